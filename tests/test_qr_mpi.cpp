// Distributed QR, rank-revealing QR and block Gram-Schmidt: blocks whose rows are spread over the ranks
// (rank 1 holds none from 4 ranks on). References are plain loops over the rows, summed over the ranks.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <functional>
#include <vector>

#include "QUORL_QR.hpp"

#include "reduction_log.hpp"

using QUORL_test::reductions;

namespace {

using QUORL::IterativeMethod;

// Rows [first, first + count) of a global block with `rows` rows.
struct Rows {
    int first = 0, count = 0;
};

Rows localRows(int rows) {
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const bool skipOne = size >= 4; // rank 1 owns nothing
    const int owners = skipOne ? size - 1 : size;
    if(skipOne && rank == 1)
        return {rows, 0};
    const int position = skipOne && rank > 1 ? rank - 1 : rank;
    const int base = rows / owners, extra = rows % owners;
    Rows r;
    r.first = position * base + std::min(position, extra);
    r.count = base + (position < extra ? 1 : 0);
    return r;
}

double entry(int row, int column, int block) {
    return std::sin(1.3 * row + 0.7 * column + 2.1 * block + 0.4) + (row == column ? 2.0 : 0.0);
}

double weight(int row) {
    return row == 0 ? 1.0 : 0.5 + 0.25 * std::cos(row);
}

// Global D-inner product of local column pieces.
double dot(const Rows& r, const double* u, const double* v, const double* D) {
    double sum = 0;
    for(int i = 0; i < r.count; ++i)
        sum += (D ? D[i] : 1.0) * u[i] * v[i];
    MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return sum;
}

// Interleaved block array: column c of block i at c n mu + i n.
struct Block {
    Rows r;
    int k, mu;
    std::vector<double> values, D;
    Block(int rows, int k_, int mu_) : r(localRows(rows)), k(k_), mu(mu_), values(std::size_t(r.count) * k * mu) {
        for(int i = 0; i < r.count; ++i)
            D.push_back(weight(r.first + i));
        for(int b = 0; b < mu; ++b)
            for(int c = 0; c < k; ++c)
                for(int i = 0; i < r.count; ++i)
                    at(c, b)[i] = entry(r.first + i, c, b);
    }
    double* at(int column, int block) { return values.data() + (std::size_t(column) * mu + block) * r.count; }
};

// Q[:, :rank] has D-orthonormal columns and Q[:, :rank] R[:rank, :rank] equals the original columns.
void expectFactorisation(Block& Q, Block& original, const std::vector<double>& R, int ldr, int rank,
                         const double* D) {
    for(int b = 0; b < Q.mu; ++b) {
        for(int c = 0; c < rank; ++c)
            for(int e = 0; e <= c; ++e)
                EXPECT_NEAR(dot(Q.r, Q.at(c, b), Q.at(e, b), D), c == e ? 1.0 : 0.0, 1e-12)
                    << "block " << b << " columns " << c << ", " << e;
        const double* Rb = R.data() + std::size_t(b) * Q.k * ldr;
        for(int c = 0; c < rank; ++c)
            for(int i = 0; i < Q.r.count; ++i) {
                double qr = 0;
                for(int e = 0; e <= c; ++e)
                    qr += Q.at(e, b)[i] * Rb[std::size_t(c) * ldr + e];
                EXPECT_NEAR(qr, original.at(c, b)[i], 1e-12);
            }
    }
}

struct QRCase {
    char variant;
    bool weighted;
    int mu, extraLd; // ldr = k + extraLd
};

class QRFullRank : public ::testing::TestWithParam<QRCase> {};

TEST_P(QRFullRank, OrthonormalFactorAndTriangleReproduceTheBlock) {
    const QRCase p = GetParam();
    const int k = 4;
    Block Q(23, k, p.mu);
    Block original = Q;
    const int ldr = k + p.extraLd;
    std::vector<double> R(std::size_t(ldr) * k * p.mu, -7.0), work(std::size_t(k) * k * p.mu + Q.r.count * k * p.mu + 1);
    const double* D = p.weighted ? Q.D.data() : nullptr;
    const int rank = IterativeMethod::QR<false>(p.variant, Q.r.count, k, Q.values.data(), R.data(), ldr, D,
                                                work.data(), MPI_COMM_WORLD, true, p.mu);
    EXPECT_EQ(rank, k);
    expectFactorisation(Q, original, R, ldr, k, D);
}

INSTANTIATE_TEST_SUITE_P(Variants, QRFullRank,
                         ::testing::Values(QRCase{0, false, 1, 0}, QRCase{0, true, 1, 0}, QRCase{0, false, 2, 0},
                                           QRCase{0, true, 2, 3}, QRCase{0, false, 2, 3}, QRCase{1, false, 1, 0},
                                           QRCase{1, true, 2, 2}, QRCase{2, false, 2, 0}, QRCase{2, true, 1, 1}));

// Column 1 = 2 column 0 with column 0 the first unit vector (weight 1): every variant finds rank 1 exactly.
TEST(QR, DependentColumnGivesRankOfEveryVariant) {
    for(const bool weighted : {false, true})
        for(const char variant : {0, 1, 2}) {
            Block Q(17, 3, 1);
            for(int i = 0; i < Q.r.count; ++i) {
                Q.at(0, 0)[i] = Q.r.first + i == 0 ? 1.0 : 0.0;
                Q.at(1, 0)[i] = 2.0 * Q.at(0, 0)[i];
            }
            Block original = Q;
            std::vector<double> R(9), work(9 + 3 * Q.r.count + 1);
            const double* D = weighted ? Q.D.data() : nullptr;
            const int rank = IterativeMethod::QR<false>(variant, Q.r.count, 3, Q.values.data(), R.data(), 3, D,
                                                        work.data(), MPI_COMM_WORLD);
            EXPECT_EQ(rank, 1) << "variant " << int(variant) << (weighted ? " weighted" : "");
            expectFactorisation(Q, original, R, 3, rank, D);
        }
}

// Two blocks losing rank at different columns (block 0 at column 1, block 1 at column 2): the rank is the
// smaller one for every variant, and the first rank columns of both blocks are factorised.
TEST(QR, RankOfSeveralBlocksIsTheSmallest) {
    for(const char variant : {0, 1, 2}) {
        Block Q(13, 3, 2);
        for(int i = 0; i < Q.r.count; ++i) {
            Q.at(0, 0)[i] = Q.r.first + i == 0 ? 1.0 : 0.0;
            Q.at(1, 0)[i] = 2.0 * Q.at(0, 0)[i];
            Q.at(0, 1)[i] = Q.r.first + i == 0 ? 1.0 : 0.0;
            Q.at(1, 1)[i] = Q.r.first + i == 1 ? 1.0 : 0.0;
            Q.at(2, 1)[i] = Q.at(0, 1)[i] + 3.0 * Q.at(1, 1)[i];
        }
        Block original = Q;
        std::vector<double> R(18), work(18 + 6 * Q.r.count + 1);
        const int rank = IterativeMethod::QR<false>(variant, Q.r.count, 3, Q.values.data(), R.data(), 3, nullptr,
                                                    work.data(), MPI_COMM_WORLD, true, 2);
        EXPECT_EQ(rank, 1) << "variant " << int(variant);
        expectFactorisation(Q, original, R, 3, rank, nullptr);
    }
}

TEST(QR, ZeroFirstColumnGramSchmidtGivesRankZeroAndLeavesQ) {
    for(const char variant : {1, 2}) {
        Block Q(9, 2, 2);
        std::fill_n(Q.at(0, 1), Q.r.count, 0.0); // block 1 only
        Block original = Q;
        std::vector<double> R(8, -3.0), work(8 + 2 * Q.r.count + 1);
        EXPECT_EQ(IterativeMethod::QR<false>(variant, Q.r.count, 2, Q.values.data(), R.data(), 2, nullptr,
                                             work.data(), MPI_COMM_WORLD, true, 2),
                  0);
        EXPECT_EQ(Q.values, original.values);
        EXPECT_EQ(R, std::vector<double>(8, -3.0));
    }
}

// Column 2 = column 0 + column 1: the pivoted form cuts it at a small tolerance; the permuted columns are
// reproduced by the first rank columns of Q times R.
TEST(RRQR, PivotedCutAndPlainFallback) {
    for(const bool weighted : {false, true}) {
        Block Q(21, 3, 1);
        for(int i = 0; i < Q.r.count; ++i)
            Q.at(2, 0)[i] = Q.at(0, 0)[i] + Q.at(1, 0)[i];
        Block original = Q;
        std::vector<double> R(9), work(9 + 3 * Q.r.count + 6);
        std::vector<int> piv(3, 0);
        const double* D = weighted ? Q.D.data() : nullptr;
        int rank = -1;
        EXPECT_TRUE(IterativeMethod::RRQR<false>(0, Q.r.count, 3, Q.values.data(), R.data(), rank, 1e-6, piv.data(),
                                                 D, work.data(), MPI_COMM_WORLD));
        EXPECT_EQ(rank, 2);
        Block permuted = original;
        for(int c = 0; c < 3; ++c)
            std::copy_n(original.at(piv[c] - 1, 0), Q.r.count, permuted.at(c, 0));
        expectFactorisation(Q, permuted, R, 3, rank, D);

        Block plain = original;
        std::vector<int> untouched(3, 42);
        EXPECT_FALSE(IterativeMethod::RRQR<false>(2, plain.r.count, 3, plain.values.data(), R.data(), rank, -1.0,
                                                  untouched.data(), D, work.data(), MPI_COMM_WORLD));
        EXPECT_EQ(untouched, std::vector<int>(3, 42));
        EXPECT_EQ(rank, 2); // the dependent column is left at a rounding-sized norm
    }
}

// Columns 2 e_0 and e_1: |R_11 / R_00| = 0.5, cut when the tolerance reaches it (equality included).
TEST(RRQR, RatioCutIncludesEquality) {
    for(const double tol : {0.5, 0.49, 0.0, -0.5}) {
        Block Q(6, 2, 1);
        for(int i = 0; i < Q.r.count; ++i) {
            Q.at(0, 0)[i] = Q.r.first + i == 0 ? 2.0 : 0.0;
            Q.at(1, 0)[i] = Q.r.first + i == 1 ? 1.0 : 0.0;
        }
        std::vector<double> R(4), work(4 + 2 * Q.r.count);
        std::vector<int> piv(2);
        int rank = -1;
        IterativeMethod::RRQR<false>(0, Q.r.count, 2, Q.values.data(), R.data(), rank, tol, piv.data(), nullptr,
                                     work.data(), MPI_COMM_WORLD);
        EXPECT_EQ(rank, tol >= 0.5 ? 1 : 2) << tol;
        EXPECT_EQ(piv, (std::vector<int>{1, 2}));
    }
}

// Column 2 = column 0 + column 1 plus a part of its own. The Gram matrix holds |v|^2 to a few eps, so a part
// below about sqrt(eps) is rounding: Cholesky QR reports the rank loss (whether dpotrf fails or returns a pivot
// of rounding size) and the pivoted form cuts it under any pivoting tolerance; a part of 1e-4 is resolved and
// kept by both unless the tolerance reaches it.
TEST(RRQR, PartsBelowTheResolutionOfTheGramMatrixAreDependent) {
    struct Case {
        double part, tol;
        int rank;
    };
    for(const bool weighted : {false, true})
        for(const Case c : {Case{1e-12, 1e-8, 2}, Case{1e-12, 0.0, 2}, Case{1e-12, -0.5, 2}, Case{1e-10, 1e-12, 2},
                            Case{1e-4, 1e-8, 3}, Case{1e-4, 0.0, 3}, Case{1e-4, 1e-3, 2}}) {
            Block Q(40, 3, 1);
            for(int i = 0; i < Q.r.count; ++i)
                Q.at(2, 0)[i] = Q.at(0, 0)[i] + Q.at(1, 0)[i] + c.part * Q.at(2, 0)[i];
            const Block original = Q;
            const double* D = weighted ? Q.D.data() : nullptr;
            std::vector<double> R(9), work(9 + 3 * Q.r.count + 6);
            std::vector<int> piv(3);
            int rank = -1;
            IterativeMethod::RRQR<false>(0, Q.r.count, 3, Q.values.data(), R.data(), rank, c.tol, piv.data(), D,
                                         work.data(), MPI_COMM_WORLD);
            EXPECT_EQ(rank, c.rank) << "part " << c.part << ", tol " << c.tol << (weighted ? ", weighted" : "");
            Block plain = original;
            const int unpivoted = IterativeMethod::QR<false>(0, plain.r.count, 3, plain.values.data(), R.data(), 3, D,
                                                             work.data(), MPI_COMM_WORLD);
            EXPECT_EQ(unpivoted, c.part < 1e-8 ? 2 : 3) << "part " << c.part << (weighted ? ", weighted" : "");
        }
}

// v minus its projection on two orthonormal blocks: D-orthogonal to them, and v_old = v_new + V H.
TEST(BlockOrthogonalization, ClassicalAndModified) {
    const int p = 2, kb = 2;
    for(const bool weighted : {false, true})
        for(const char id : {0, 1}) {
            Block basis(19, kb * p, 1), v(19, p, 1);
            for(int c = 0; c < p; ++c)
                for(int i = 0; i < v.r.count; ++i)
                    v.at(c, 0)[i] = entry(v.r.first + i, c + 7, 3);
            const double* D = weighted ? basis.D.data() : nullptr;
            const int n = basis.r.count;
            std::vector<double> R(16), work(kb * p * p + n * kb * p + 16);
            ASSERT_EQ(IterativeMethod::QR<false>(0, n, kb * p, basis.values.data(), R.data(), kb * p, D, work.data(),
                                                 MPI_COMM_WORLD),
                      kb * p);
            Block before = v;
            const int ldh = kb * p + 3;
            std::vector<double> H(std::size_t(ldh) * p, 0.0);
            IterativeMethod::blockOrthogonalization<false>(id, n, kb, p, basis.values.data(), v.values.data(), H.data(),
                                                           ldh, D, work.data(), MPI_COMM_WORLD);
            for(int c = 0; c < p; ++c) {
                for(int l = 0; l < kb * p; ++l)
                    EXPECT_NEAR(dot(v.r, basis.at(l, 0), v.at(c, 0), D), 0.0, 1e-12);
                for(int i = 0; i < n; ++i) {
                    double sum = v.at(c, 0)[i];
                    for(int l = 0; l < kb * p; ++l)
                        sum += basis.at(l, 0)[i] * H[std::size_t(c) * ldh + l];
                    EXPECT_NEAR(sum, before.at(c, 0)[i], 1e-12);
                }
            }
        }
}

// Work arrays of exactly the documented sizes, on every rank including one without rows (overruns show under
// the sanitizers), with the ranks and factorisations still right.
TEST(QR, WorkOfTheDocumentedSizeOnEveryRank) {
    const int k = 3, mu = 2;
    for(const bool weighted : {false, true}) {
        const auto exact = [](std::size_t size) { return std::vector<double>(size, 0.0); };
        {
            Block Q(11, k, mu);
            Block original = Q;
            const int n = Q.r.count, ldr = k + 2;
            const double* D = weighted ? Q.D.data() : nullptr;
            std::vector<double> R(std::size_t(ldr) * k * mu);
            std::vector<double> work = exact(k * (k + 1) * mu / 2 + (weighted ? n * k : 0));
            EXPECT_EQ(IterativeMethod::QR<false>(0, n, k, Q.values.data(), R.data(), ldr, D, work.data(), MPI_COMM_WORLD,
                                                 true, mu),
                      k);
            expectFactorisation(Q, original, R, ldr, k, D);
        }
        for(const char variant : {1, 2}) {
            Block Q(11, k, mu);
            Block original = Q;
            const int n = Q.r.count;
            const double* D = weighted ? Q.D.data() : nullptr;
            std::vector<double> R(std::size_t(k) * k * mu), work = exact(k * k * mu + (weighted ? n * mu : 0));
            EXPECT_EQ(IterativeMethod::QR<false>(variant, n, k, Q.values.data(), R.data(), k, D, work.data(),
                                                 MPI_COMM_WORLD, true, mu),
                      k);
            expectFactorisation(Q, original, R, k, k, D);
        }
        {
            Block Q(11, k, 1);
            const int n = Q.r.count;
            const double* D = weighted ? Q.D.data() : nullptr;
            std::vector<double> R(k * k), work = exact(std::max(2 * k, weighted ? n * k : 0));
            std::vector<int> piv(k);
            int rank = -1;
            EXPECT_TRUE(IterativeMethod::RRQR<false>(0, n, k, Q.values.data(), R.data(), rank, 0.0, piv.data(), D,
                                                     work.data(), MPI_COMM_WORLD));
            EXPECT_EQ(rank, k);
        }
        {
            Block basis(11, 2 * mu, 1), v(11, mu, 1);
            const int n = v.r.count;
            const double* D = weighted ? v.D.data() : nullptr;
            std::vector<double> H(4 * mu * mu), work = exact(2 * mu * mu + (weighted ? n * mu : 0));
            for(const char id : {0, 1})
                IterativeMethod::blockOrthogonalization<false>(id, n, 2, mu, basis.values.data(), v.values.data(),
                                                               H.data(), 2 * mu, D, work.data(), MPI_COMM_WORLD);
        }
    }
}

// The reductions of each routine, in number and size, on every rank (the one without rows too), for k = 3
// columns in mu = 2 blocks: the Gram matrices travel packed, k (k + 1) / 2 values per block, in one reduction;
// Gram-Schmidt reduces per column e its coefficients (e mu values at once, or mu per earlier column) and then
// its mu norms; the pivoted factorisation reduces one packed Gram matrix; block Gram-Schmidt of a block of p = 2
// columns against kb = 2 blocks reduces kb p^2 values at once, or p^2 per block.
TEST(Reductions, NumberAndSizeOfEachRoutine) {
    const int k = 3, mu = 2;
    for(const bool weighted : {false, true}) {
        const auto count = [](const std::function<void()>& call) {
            std::vector<int> seen;
            reductions = &seen;
            call();
            reductions = nullptr;
            return seen;
        };
        Block Q(11, k, mu);
        const int n = Q.r.count;
        const double* D = weighted ? Q.D.data() : nullptr;
        std::vector<double> R(std::size_t(k) * k * mu), work(k * k * mu + n * k * mu + 2 * k);
        std::vector<int> piv(k);
        int rank;
        const std::vector<int> gram = count(
            [&] { IterativeMethod::VR<false>(n, k, mu, Q.values.data(), R.data(), k, D, work.data(), MPI_COMM_WORLD); });
        EXPECT_EQ(gram, std::vector<int>{12});
        const auto qr = [&](char variant) {
            return count([&] {
                Block P(11, k, mu);
                IterativeMethod::QR<false>(variant, n, k, P.values.data(), R.data(), k, D, work.data(), MPI_COMM_WORLD,
                                           true, mu);
            });
        };
        EXPECT_EQ(qr(0), std::vector<int>{12});
        EXPECT_EQ(qr(1), (std::vector<int>{2, 2, 2, 4, 2}));
        EXPECT_EQ(qr(2), (std::vector<int>{2, 2, 2, 2, 2, 2}));
        for(const double tol : {0.0, -1.0}) {
            Block P(11, k, 1);
            const std::vector<int> seen = count([&] {
                IterativeMethod::RRQR<false>(1, n, k, P.values.data(), R.data(), rank, tol, piv.data(), D, work.data(),
                                             MPI_COMM_WORLD);
            });
            EXPECT_EQ(seen, (tol < -0.9 ? std::vector<int>{1, 1, 1, 2, 1} : std::vector<int>{6}));
        }
        for(const char id : {0, 1}) {
            Block basis(11, 4, 1), v(11, 2, 1);
            std::vector<double> H(16);
            const std::vector<int> seen = count([&] {
                IterativeMethod::blockOrthogonalization<false>(id, n, 2, 2, basis.values.data(), v.values.data(), H.data(),
                                                               4, D, work.data(), MPI_COMM_WORLD);
            });
            EXPECT_EQ(seen, (id == 1 ? std::vector<int>{4, 4} : std::vector<int>{8}));
        }
    }
}

} // namespace
