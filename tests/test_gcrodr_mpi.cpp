// GCRO-DR and block GCRO-DR with subspace recycling between solves, on a user operator: each process owns a
// nonsymmetric convection-diffusion block of a block-diagonal system, so every reduction spans the communicator
// while the reference solution is a dense solve of the local block.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QUORL_BLAS.hpp"
#include "QUORL_BGCRODR.hpp"
#include "QUORL_GCRODR.hpp"
#include "QUORL_iterative"
#include "QUORL_matrix.hpp"
#include "QUORL_MUMPS"
#include "QUORL_option.hpp"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "redundant_coarse.hpp"
#include "user_operator.hpp"
#include "mpi_helpers.hpp"

using QUORL_test::store;
using QUORL_test::worldRank;
using QUORL_test::captured;

namespace {

using QUORL::IterativeMethod;
using QUORL_test::UserOperator;

// Five-point convection-diffusion on an nx x ny grid: 4 on the diagonal, -1 -+ w to the west and east,
// -1 -+ w / 2 to the south and north; the wind w differs between processes. With tiny > 0 the grid follows a
// decoupled tiny x tiny block (4 on the diagonal, 1 above, -1 below), the same on every process: a right-hand
// side supported on it spans an invariant subspace of at most tiny dimensions under M^-1 A with M = 4 I.
struct Problem {
    int n;
    std::vector<int> ia{0}, ja;
    std::vector<double> a, dense;
    std::unique_ptr<QUORL::MatrixCSR<double>> matrix;

    Problem(int nx, int ny, double w, int tiny = 0) : n(tiny + nx * ny), dense(static_cast<size_t>(n) * n, 0.0) {
        int i = 0;
        const auto add = [&](int c, double v) {
            ja.push_back(c);
            a.push_back(v);
            dense[static_cast<size_t>(i) * n + c] = v;
        };
        for(; i < tiny; ++i) {
            if(i > 0) add(i - 1, -1.0);
            add(i, 4.0);
            if(i < tiny - 1) add(i + 1, 1.0);
            ia.push_back(static_cast<int>(ja.size()));
        }
        for(int y = 0; y < ny; ++y)
            for(int x = 0; x < nx; ++x, ++i) {
                if(y > 0) add(i - nx, -1.0 - w / 2);
                if(x > 0) add(i - 1, -1.0 - w);
                add(i, 4.0);
                if(x < nx - 1) add(i + 1, -1.0 + w);
                if(y < ny - 1) add(i + nx, -1.0 + w / 2);
                ia.push_back(static_cast<int>(ja.size()));
            }
        matrix = std::make_unique<QUORL::MatrixCSR<double>>(n, n, static_cast<int>(ja.size()), a.data(), ia.data(),
                                                            ja.data(), false);
    }

    // Jacobi: out = in / 4.
    static UserOperator::Preconditioner jacobi() {
        return [](const double* in, double* out, int n, int mu) {
            for(long i = 0; i < static_cast<long>(n) * mu; ++i)
                out[i] = in[i] / 4.0;
            return 0;
        };
    }
    // A^-1 b by LAPACK dgesv on the dense block, column by column.
    std::vector<double> solve(const std::vector<double>& b, int mu) const {
        std::vector<double> At(dense.size()), x = b;
        for(int i = 0; i < n; ++i)
            for(int j = 0; j < n; ++j)
                At[static_cast<size_t>(j) * n + i] = dense[static_cast<size_t>(i) * n + j];
        std::vector<int> piv(n);
        int info;
        QUORL::Lapack<double>::gesv(&n, &mu, At.data(), &n, piv.data(), x.data(), &n, &info);
        return x;
    }
    std::vector<double> times(const std::vector<double>& v, int mu) const {
        std::vector<double> out(v.size(), 0.0);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n; ++i)
                for(int c = 0; c < n; ++c)
                    out[j * n + i] += dense[static_cast<size_t>(i) * n + c] * v[j * n + c];
        return out;
    }
    // ||b_j - A x_j|| / ||b_j|| of each column, summed over the processes.
    std::vector<double> relativeResiduals(const std::vector<double>& b, const std::vector<double>& x, int mu) const {
        const std::vector<double> Ax = times(x, mu);
        std::vector<double> sums(2 * mu, 0.0);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n; ++i) {
                sums[j] += (b[j * n + i] - Ax[j * n + i]) * (b[j * n + i] - Ax[j * n + i]);
                sums[mu + j] += b[j * n + i] * b[j * n + i];
            }
        MPI_Allreduce(MPI_IN_PLACE, sums.data(), 2 * mu, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        std::vector<double> relative(mu);
        for(int j = 0; j < mu; ++j)
            relative[j] = std::sqrt(sums[j] / sums[mu + j]);
        return relative;
    }
};

std::vector<double> random(int size, unsigned seed) {
    std::mt19937 engine(seed + 97u * worldRank());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(size);
    for(double& e : v)
        e = u(engine);
    return v;
}

// worst = max(worst, defect), a NaN defect counting as infinite (std::max and MPI_MAX would drop it).
void worsen(double& worst, double defect) {
    worst = std::isnan(defect) ? INFINITY : std::max(worst, defect);
}

// Largest relative error over the processes.
double error(const std::vector<double>& x, const std::vector<double>& reference) {
    double local[2] = {0.0, 0.0};
    for(size_t i = 0; i < x.size(); ++i) {
        local[0] += (x[i] - reference[i]) * (x[i] - reference[i]);
        local[1] += reference[i] * reference[i];
    }
    MPI_Allreduce(MPI_IN_PLACE, local, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return std::sqrt(local[0] / local[1]);
}

QUORL::recycling::Header header(const UserOperator& A) { return QUORL::recycling::header(A.recyclingStore); }

class Recycling : public testing::Test {
  protected:
    Problem problem{12, 10, 0.4 + 0.1 * worldRank()};
    void SetUp() override {
        store().libraryOptions.clear();
        store()["tol"] = 1e-9;
        store()["gmres_restart"] = 20;
        store()["max_it"] = 600;
        store()["recycle"] = 5;
    }
    void TearDown() override { store().libraryOptions.clear(); }
    UserOperator op() const { return UserOperator(problem.matrix.get(), Problem::jacobi()); }
};

// A sequence of solves with new right-hand sides: the solutions of GMRES, and from the second solve on fewer
// iterations (strategy A), for every preconditioning side, both strategies and one or two right-hand sides side by side.
TEST_F(Recycling, SequenceConvergesLikeGMRESInFewerIterations) {
    struct Case {
        int variant, strategy, mu;
    };
    for(const Case& c : {Case{0, 0, 1}, Case{1, 0, 1}, Case{2, 0, 2}, Case{1, 1, 2}, Case{0, 1, 1}}) {
        SCOPED_TRACE("variant " + std::to_string(c.variant) + ", strategy " + std::to_string(c.strategy) + ", mu " +
                     std::to_string(c.mu));
        store()["variant"] = c.variant;
        store()["recycle_strategy"] = c.strategy;
        UserOperator recycled = op(), plain = op();
        const int size = problem.n * c.mu;
        for(unsigned solve = 0; solve < 3; ++solve) {
            const std::vector<double> b = random(size, 11 + solve);
            std::vector<double> x(size, 0.0), y(size, 0.0);
            const int gcrodr = IterativeMethod::GCRODR<false>(recycled, b.data(), x.data(), c.mu, MPI_COMM_WORLD);
            const int gmres = IterativeMethod::GMRES<false>(plain, b.data(), y.data(), c.mu, MPI_COMM_WORLD);
            const std::vector<double> reference = problem.solve(b, c.mu);
            EXPECT_LT(error(x, reference), 1e-6);
            EXPECT_LT(error(y, reference), 1e-6);
            EXPECT_GT(gcrodr, 0);
            // Strategy B takes W^T U as the identity: its space is not the harmonic Ritz one. The Gram matrix W^T U
            // of a flexible solve is taken with the preconditioned U: its space helps less, and whether it saves an
            // iteration over GMRES depends on rounding (kernels, process counts), so it only must not cost any.
            if(solve > 0 && c.strategy == 0 && c.variant != 2) {
                EXPECT_LT(gcrodr, gmres) << "solve " << solve;
            }
            else if(solve > 0 && c.strategy == 0) {
                EXPECT_LE(gcrodr, gmres) << "solve " << solve;
            }
            ASSERT_NE(recycled.recyclingStore, nullptr);
            EXPECT_EQ(header(recycled).mu, c.mu);
            EXPECT_EQ(header(recycled).k, 5);
        }
    }
}

// Largest defects of the stored pairs of right-hand side j over the processes: |op u - c| with op = M^-1 A, A M^-1
// or A (by variant, M = 4 I), and |C_j^T C_j - I|, from the dense matrix.
std::pair<double, double> pairDefects(const Problem& problem, const UserOperator& A, int variant, int j) {
    const QUORL::recycling::Header h = header(A);
    const int n = problem.n, mu = h.mu, k = h.k;
    const double* U = A.recyclingStore + 1;
    const double* C = U + static_cast<size_t>(k) * n * mu;
    const auto at = [&](const double* base, int l) { return base + static_cast<size_t>(l * mu + j) * n; };
    double worst[2] = {0.0, 0.0};
    std::vector<double> gram(static_cast<size_t>(k) * k, 0.0);
    for(int l = 0; l < k; ++l) {
        std::vector<double> u(at(U, l), at(U, l) + n);
        if(variant == 1)
            for(double& e : u)
                e /= 4.0;
        std::vector<double> Au = problem.times(u, 1);
        if(variant == 0)
            for(double& e : Au)
                e /= 4.0;
        for(int i = 0; i < n; ++i)
            worsen(worst[0], std::abs(Au[i] - at(C, l)[i]));
        for(int l2 = 0; l2 < k; ++l2)
            for(int i = 0; i < n; ++i)
                gram[l * k + l2] += at(C, l)[i] * at(C, l2)[i];
    }
    MPI_Allreduce(MPI_IN_PLACE, gram.data(), k * k, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    for(int l = 0; l < k; ++l)
        for(int l2 = 0; l2 < k; ++l2)
            worsen(worst[1], std::abs(gram[l * k + l2] - (l == l2 ? 1.0 : 0.0)));
    MPI_Allreduce(MPI_IN_PLACE, worst, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return {worst[0], worst[1]};
}

// The stored pairs satisfy op U = C with C orthonormal per right-hand side, after a first solve and after a
// solve that updated a stored space, with and without the C^T r reduction.
TEST_F(Recycling, StoredVectorsAreImagesWithOrthonormalImages) {
    for(int variant : {0, 1, 2}) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        store()["variant"] = variant;
        UserOperator A = op();
        const int mu = 2, n = problem.n;
        for(unsigned solve = 0; solve < 2; ++solve) {
            const std::vector<double> b = random(n * mu, 3 + solve);
            std::vector<double> x(n * mu, 0.0);
            IterativeMethod::GCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
            ASSERT_NE(A.recyclingStore, nullptr);
            for(int j = 0; j < mu; ++j) {
                const auto defects = pairDefects(problem, A, variant, j);
                EXPECT_LT(defects.first, 1e-8) << "solve " << solve << ", rhs " << j;
                EXPECT_LT(defects.second, 1e-8) << "solve " << solve << ", rhs " << j;
            }
        }
    }
}

// Harmonic Ritz values of the stored space, theta = 1 / eig(C^T U) (C = op U orthonormal), of right-hand side j
// (per right-hand side) or of the whole block, by LAPACK dgeev on the reduced k x k matrix.
std::vector<std::complex<double>> storedValues(const UserOperator& A, int n, bool block, int j) {
    const QUORL::recycling::Header h = header(A);
    const int k = block ? h.k * h.mu : h.k, stride = block ? 1 : h.mu, offset = block ? 0 : j;
    const double* U = A.recyclingStore + 1;
    const double* C = U + static_cast<size_t>(h.k) * h.mu * n;
    std::vector<double> M(static_cast<size_t>(k) * k, 0.0);
    for(int c = 0; c < k; ++c)
        for(int r = 0; r < k; ++r)
            for(int i = 0; i < n; ++i)
                M[c * k + r] += C[(static_cast<size_t>(r) * stride + offset) * n + i] * U[(static_cast<size_t>(c) * stride + offset) * n + i];
    MPI_Allreduce(MPI_IN_PLACE, M.data(), k * k, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    std::vector<double> wr(k), wi(k), work(8 * k);
    int info, one = 1, lwork = 8 * k;
    double none = 0.0;
    QUORL::Lapack<double>::geev("N", "N", &k, M.data(), &k, wr.data(), wi.data(), &none, &one, &none, &one, work.data(),
                                &lwork, &info);
    std::vector<std::complex<double>> theta;
    for(int l = 0; l < k; ++l)
        theta.push_back(1.0 / std::complex<double>(wr[l], wi[l]));
    return theta;
}

// recycle_target picks the ends of the harmonic Ritz spectrum: the stored values of SM lie below those of LM in
// modulus, those of SR left of those of LR, for both methods. (A real stored space holds both members of a
// complex pair, so SI and LI are only run.)
TEST_F(Recycling, TargetSelectsTheEndsOfTheSpectrum) {
    store()["variant"] = 0;
    store()["recycle"] = 3;
    const int n = problem.n, mu = 2;
    const std::vector<double> b = random(n * mu, 31);
    for(const bool block : {false, true}) {
        SCOPED_TRACE(block ? "BGCRODR" : "GCRODR");
        std::vector<std::vector<std::complex<double>>> values(6);
        for(int target = 0; target < 6; ++target) {
            store()["recycle_target"] = target;
            UserOperator A = op();
            std::vector<double> x(n * mu, 0.0);
            if(block)
                IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
            else
                IterativeMethod::GCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
            ASSERT_NE(A.recyclingStore, nullptr);
            values[target] = storedValues(A, n, block, 0);
        }
        const auto extreme = [&](int target, double (*f)(const std::complex<double>&), bool largest) {
            double e = f(values[target][0]);
            for(const auto& z : values[target])
                e = largest ? std::max(e, f(z)) : std::min(e, f(z));
            return e;
        };
        const auto modulus = [](const std::complex<double>& z) { return std::abs(z); };
        const auto re = [](const std::complex<double>& z) { return z.real(); };
        EXPECT_LT(extreme(0, modulus, true), extreme(1, modulus, false));
        EXPECT_LT(extreme(2, re, true), extreme(3, re, false));
    }
}

// recycle_same_system 1: the first converged solve raises it to 2; the next solve trusts and keeps the store
// (no operator call on U, no update) and raises it to 3; a solve stopped by max_it leaves it. Both methods.
TEST_F(Recycling, SameSystemTrustsAndFreezesTheStore) {
    const int n = problem.n, mu = 2;
    for(const bool block : {false, true}) {
        SCOPED_TRACE(block ? "BGCRODR" : "GCRODR");
        store()["recycle_same_system"] = 1;
        store()["max_it"] = 600;
        UserOperator A = op();
        const auto solve = [&](const std::vector<double>& b, std::vector<double>& x) {
            std::fill(x.begin(), x.end(), 0.0);
            return block ? IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD)
                         : IterativeMethod::GCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
        };
        std::vector<double> b = random(n * mu, 5), x(n * mu);
        solve(b, x);
        EXPECT_EQ(store()["recycle_same_system"], 2.0);
        ASSERT_NE(A.recyclingStore, nullptr);
        const std::vector<double> kept(A.recyclingStore, A.recyclingStore + 2 * header(A).k * header(A).mu * n + 1);
        b = random(n * mu, 6);
        A.gmvCalls = 0;
        const int it = solve(b, x);
        EXPECT_LT(error(x, problem.solve(b, mu)), 1e-6);
        EXPECT_EQ(store()["recycle_same_system"], 3.0);
        EXPECT_EQ(std::memcmp(kept.data(), A.recyclingStore, kept.size() * sizeof(double)), 0);
        // One product per cycle residual and per step, none on the stored vectors.
        EXPECT_LE(A.gmvCalls, it + it / 15 + 2);
        store()["max_it"] = 3;
        EXPECT_EQ(solve(b, x), 3);
        EXPECT_EQ(store()["recycle_same_system"], 3.0);
    }
}

// A sequence of solves on one operator whose settings shrink (restart, max_it, recycle) while the number of
// right-hand sides changes: the stored vectors are clamped to what each solve allows; every solve still
// converges or stops at its limit, and the store always describes its arrays.
TEST_F(Recycling, DecreasingSettingsClampTheStoredSpace) {
    struct Step {
        int restart, maxIt, recycle, mu;
    };
    UserOperator A = op();
    const int n = problem.n;
    unsigned seed = 40;
    for(const Step& st : {Step{30, 600, 12, 2}, Step{12, 600, 6, 4}, Step{6, 600, 3, 1}, Step{8, 4, 2, 3},
                          Step{3, 600, 2, 2}, Step{2, 2, 1, 8}, Step{20, 600, 4, 1}}) {
        SCOPED_TRACE("restart " + std::to_string(st.restart) + ", mu " + std::to_string(st.mu));
        store()["gmres_restart"] = st.restart;
        store()["max_it"] = st.maxIt;
        store()["recycle"] = st.recycle;
        const std::vector<double> b = random(n * st.mu, ++seed);
        std::vector<double> x(n * st.mu, 0.0);
        const int it = IterativeMethod::GCRODR<false>(A, b.data(), x.data(), st.mu, MPI_COMM_WORLD);
        EXPECT_GE(it, 1);
        EXPECT_LE(it, st.maxIt);
        if(it < st.maxIt) {
            EXPECT_LT(error(x, problem.solve(b, st.mu)), 1e-6);
        }
        ASSERT_NE(A.recyclingStore, nullptr);
        EXPECT_EQ(header(A).mu, st.mu);
        EXPECT_LE(header(A).k, std::min(st.restart, st.maxIt) - 1);
    }
}

// Right-hand sides whose initial residual is already zero are done at iteration 0 with x as it was, the others
// iterate; when all are, the solve stops at 0 iterations without a stored space.
TEST_F(Recycling, ZeroInitialResiduals) {
    store()["verbosity"] = 1;
    const int n = problem.n, mu = 3;
    // Column 1: x = e_0 and b = A e_0 (exact in floating point); column 2: b = 0 and x = 0.
    std::vector<double> b = random(n * mu, 8), e(n, 0.0);
    e[0] = 1.0;
    const std::vector<double> column = problem.times(e, 1);
    std::copy(column.begin(), column.end(), b.begin() + n);
    std::fill_n(b.begin() + 2 * n, n, 0.0);
    const std::vector<double> reference = problem.solve(b, mu);
    // Block GCRO-DR: the unpivoted block QR loses rank, GCRODR takes over with the same rule.
    for(const bool block : {false, true}) {
        SCOPED_TRACE(block ? "BGCRODR" : "GCRODR");
        UserOperator A = op();
        std::vector<double> x(n * mu, 0.0);
        std::copy(e.begin(), e.end(), x.begin() + n);
        int it = 0;
        captured([&] {
            it = block ? IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD)
                       : IterativeMethod::GCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
        });
        EXPECT_GT(it, 0);
        EXPECT_EQ(std::vector<double>(x.begin() + n, x.begin() + 2 * n), e);
        EXPECT_EQ(std::vector<double>(x.begin() + 2 * n, x.end()), std::vector<double>(n, 0.0));
        EXPECT_LT(error(std::vector<double>(x.begin(), x.begin() + n),
                        std::vector<double>(reference.begin(), reference.begin() + n)), 1e-6);
        // The stored vectors of the right-hand sides that took no step are valid pairs too.
        ASSERT_NE(A.recyclingStore, nullptr);
        EXPECT_EQ(header(A).k, 5);
        for(int j = 1; j < mu; ++j) {
            const auto defects = pairDefects(problem, A, 1, j);
            EXPECT_LT(defects.first, 1e-8);
            EXPECT_LT(defects.second, 1e-8);
        }
    }
    // Every residual zero: 0 iterations, no store.
    for(const bool block : {false, true}) {
        UserOperator B = op();
        std::vector<double> zero(n * mu, 0.0), x(n * mu, 0.0);
        int it = -1;
        const std::string out = captured([&] {
            it = block ? IterativeMethod::BGCRODR<false>(B, zero.data(), x.data(), mu, MPI_COMM_WORLD)
                       : IterativeMethod::GCRODR<false>(B, zero.data(), x.data(), mu, MPI_COMM_WORLD);
        });
        EXPECT_EQ(it, 0);
        EXPECT_EQ(B.recyclingStore, nullptr);
        EXPECT_EQ(out, std::string(block ? "BGCRODR" : "GCRODR") + " converges after 0 iteration\n");
    }
}

// recycle 0 hands the solve to GMRES with a warning; restart lines name m and k; a failing product is returned.
TEST_F(Recycling, FallbackMessagesAndFailures) {
    store()["verbosity"] = 2;
    store()["recycle"] = 0;
    UserOperator A = op(), B = op();
    const int n = problem.n;
    const std::vector<double> b = random(n, 9);
    std::vector<double> x(n, 0.0), y(n, 0.0);
    int it = 0;
    const std::string out = captured([&] { it = IterativeMethod::GCRODR<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD); });
    EXPECT_EQ(it, IterativeMethod::GMRES<false>(B, b.data(), y.data(), 1, MPI_COMM_WORLD));
    EXPECT_EQ(x, y);
    EXPECT_EQ(A.recyclingStore, nullptr);
    EXPECT_EQ(out.rfind("WARNING -- please choose a positive number of Ritz vectors to compute, now switching to GMRES\n", 0), 0u);
    EXPECT_NE(out.find("GMRES restart(20)"), std::string::npos);

    store()["recycle"] = 5;
    std::fill(x.begin(), x.end(), 0.0);
    const std::string restarts = captured([&] { IterativeMethod::GCRODR<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD); });
    EXPECT_NE(restarts.find("GCRODR restart(20, 5)\n"), std::string::npos) << restarts;
    A.gmvResult = -7;
    std::fill(x.begin(), x.end(), 0.0);
    EXPECT_EQ(IterativeMethod::GCRODR<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD), -7);
    EXPECT_EQ(IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD), -7);
}

// A first cycle in which one right-hand side converges within a few steps while the other restarts: the
// recycled space is built from all m columns of the cycle, so the store keeps the k vectors asked for.
TEST_F(Recycling, FirstCycleWithAnEarlyConvergedRightHandSideKeepsK) {
    store()["recycle"] = 8;
    store()["variant"] = 1;
    const int n = problem.n, mu = 2;
    const std::vector<double> b = random(n * mu, 14);
    // Column 0 starts next to its solution: its residual is 1e-7 A e_0.
    std::vector<double> x(n * mu, 0.0);
    const std::vector<double> reference = problem.solve(b, mu);
    std::copy_n(reference.begin(), n, x.begin());
    x[0] += 1e-7;
    UserOperator A = op();
    const int it = IterativeMethod::GCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
    EXPECT_GT(it, 20);
    EXPECT_LT(error(x, reference), 1e-6);
    ASSERT_NE(A.recyclingStore, nullptr);
    EXPECT_EQ(header(A).k, 8);
    for(int j = 0; j < mu; ++j) {
        const auto defects = pairDefects(problem, A, 1, j);
        EXPECT_LT(defects.first, 1e-8) << "rhs " << j;
        EXPECT_LT(defects.second, 1e-8) << "rhs " << j;
    }
}

// A first solve with m = 10, k = 3 and max_it = 25 that does not converge: cycles of 10, 7, 7 and 1 steps, three
// restart lines, result 25, and a store of k = 3 vectors; then a solve with the store cut within its second cycle.
TEST_F(Recycling, CyclesOfAFirstSolveCutByTheLimit) {
    store()["verbosity"] = 2;
    store()["tol"] = 1e-15;
    store()["gmres_restart"] = 10;
    store()["recycle"] = 3;
    store()["max_it"] = 25;
    UserOperator A = op();
    const int n = problem.n;
    const std::vector<double> b = random(n, 12);
    std::vector<double> x(n, 0.0);
    int it = 0;
    const std::string out = captured([&] { it = IterativeMethod::GCRODR<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD); });
    EXPECT_EQ(it, 25);
    EXPECT_EQ(A.gmvCalls, 25 + 4);
    const std::string restart = "GCRODR restart(10, 3)\n";
    EXPECT_EQ(out, restart + restart + restart + "GCRODR does not converge after 25 iterations\n");
    ASSERT_NE(A.recyclingStore, nullptr);
    EXPECT_EQ(header(A).k, 3);

    // The next solve starts with the store and stops after 12 steps: cycles of 7 and 5 steps behind the 3
    // recycled columns, one restart line, products for the stored vectors, 2 residuals and 12 steps; x holds
    // the update of the 8 columns of the cut cycle, so its true residual |b - A x| (right preconditioning, the
    // default) is the last one reported.
    store()["verbosity"] = 3;
    store()["max_it"] = 12;
    A.gmvCalls = 0;
    std::fill(x.begin(), x.end(), 0.0);
    const std::string second =
        captured([&] { it = IterativeMethod::GCRODR<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD); });
    EXPECT_EQ(it, 12);
    EXPECT_EQ(A.gmvCalls, 1 + 2 + 12);
    EXPECT_EQ(second.find(restart), second.rfind(restart)) << second;
    EXPECT_NE(second.find(restart), std::string::npos) << second;
    std::istringstream lines(second);
    std::string line, last;
    while(std::getline(lines, line))
        if(line.rfind("GCRODR:  12 ", 0) == 0)
            last = line;
    ASSERT_FALSE(last.empty()) << second;
    const double reported = std::stod(last.substr(12));
    const std::vector<double> Ax = problem.times(x, 1);
    double residual = 0.0;
    for(int i = 0; i < n; ++i)
        residual += (b[i] - Ax[i]) * (b[i] - Ax[i]);
    MPI_Allreduce(MPI_IN_PLACE, &residual, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_NEAR(std::sqrt(residual), reported, 1e-5 * reported); // six digits printed
}

} // namespace

namespace {

// Largest defects of a block store over the processes: |op u - c| and |C^T C - I| over all its vectors.
std::pair<double, double> blockDefects(const Problem& problem, const UserOperator& A, int variant) {
    const QUORL::recycling::Header h = header(A);
    const int n = problem.n, count = h.mu * h.k;
    const double* U = A.recyclingStore + 1;
    const double* C = U + static_cast<size_t>(count) * n;
    double worst[2] = {0.0, 0.0};
    std::vector<double> gram(static_cast<size_t>(count) * count, 0.0);
    for(int l = 0; l < count; ++l) {
        std::vector<double> u(U + l * n, U + (l + 1) * n);
        if(variant == 1)
            for(double& e : u)
                e /= 4.0;
        std::vector<double> Au = problem.times(u, 1);
        if(variant == 0)
            for(double& e : Au)
                e /= 4.0;
        for(int i = 0; i < n; ++i)
            worsen(worst[0], std::abs(Au[i] - C[l * n + i]));
        for(int l2 = 0; l2 < count; ++l2)
            for(int i = 0; i < n; ++i)
                gram[l * count + l2] += C[l * n + i] * C[l2 * n + i];
    }
    MPI_Allreduce(MPI_IN_PLACE, gram.data(), count * count, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    for(int l = 0; l < count; ++l)
        for(int l2 = 0; l2 < count; ++l2)
            worsen(worst[1], std::abs(gram[l * count + l2] - (l == l2 ? 1.0 : 0.0)));
    MPI_Allreduce(MPI_IN_PLACE, worst, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return {worst[0], worst[1]};
}

using BlockRecycling = Recycling;

// Block GCRO-DR on a sequence of blocks of right-hand sides: the solutions of block GMRES, fewer iterations from
// the second solve on (strategy A), and a store of k block columns with op U = C, C orthonormal.
TEST_F(BlockRecycling, SequenceConvergesLikeBlockGMRESInFewerIterations) {
    struct Case {
        int variant, strategy;
        double deflation;
    };
    store()["recycle"] = 3;
    const int mu = 3, n = problem.n;
    for(const Case& c : {Case{0, 0, -1.0}, Case{1, 0, 1e-12}, Case{2, 0, -1.0}, Case{1, 1, 0.0}}) {
        SCOPED_TRACE("variant " + std::to_string(c.variant) + ", strategy " + std::to_string(c.strategy) +
                     ", deflation_tol " + std::to_string(c.deflation));
        store()["variant"] = c.variant;
        store()["recycle_strategy"] = c.strategy;
        store()["deflation_tol"] = c.deflation;
        UserOperator recycled = op(), plain = op();
        for(unsigned solve = 0; solve < 3; ++solve) {
            const std::vector<double> b = random(n * mu, 21 + solve);
            std::vector<double> x(n * mu, 0.0), y(n * mu, 0.0);
            const int bgcrodr = IterativeMethod::BGCRODR<false>(recycled, b.data(), x.data(), mu, MPI_COMM_WORLD);
            const int bgmres = IterativeMethod::BGMRES<false>(plain, b.data(), y.data(), mu, MPI_COMM_WORLD);
            const std::vector<double> reference = problem.solve(b, mu);
            EXPECT_LT(error(x, reference), 1e-6);
            EXPECT_LT(error(y, reference), 1e-6);
            EXPECT_GT(bgcrodr, 0);
            // The Gram matrix W^T U of a flexible solve is taken with the preconditioned U: its recycled space
            // helps less than the right-preconditioned one.
            if(solve > 0 && c.strategy == 0 && c.variant != 2) {
                EXPECT_LT(bgcrodr, bgmres) << "solve " << solve;
            }
            ASSERT_NE(recycled.recyclingStore, nullptr);
            EXPECT_EQ(header(recycled).mu, mu);
            EXPECT_EQ(header(recycled).k, 3);
            const auto defects = blockDefects(problem, recycled, c.variant);
            EXPECT_LT(defects.first, 1e-8) << "solve " << solve;
            EXPECT_LT(defects.second, 1e-8) << "solve " << solve;
        }
    }
}

// The block convergence test reads the whole residual block of the least-squares problem: every column of the
// returned x meets tol on its true residual |b - A x| / |b| (M = 4 I, so every variant measures the same ratio),
// in a first solve and in solves with a recycled space, with and without deflation.
TEST_F(BlockRecycling, ConvergedColumnsMeetTheToleranceOnTheirTrueResidual) {
    const int mu = 4, n = problem.n;
    const double tol = 1e-6;
    store()["tol"] = tol;
    store()["recycle"] = 2;
    store()["gmres_restart"] = 12;
    for(const int variant : {0, 1, 2})
        for(const double deflation : {-1.0, 1e-8, 0.5}) {
            SCOPED_TRACE("variant " + std::to_string(variant) + ", deflation_tol " + std::to_string(deflation));
            store()["variant"] = variant;
            store()["deflation_tol"] = deflation;
            UserOperator A = op();
            for(unsigned solve = 0; solve < 3; ++solve) {
                std::vector<double> b = random(n * mu, 90 + solve);
                // With deflation the last column nearly depends on the first two (a loose tolerance deflates
                // it with a 5% part of its own).
                if(deflation > 0.0)
                    for(int i = 0; i < n; ++i)
                        b[3 * n + i] = b[i] - 0.5 * b[n + i] + (deflation > 1e-3 ? 0.05 : 1e-12) * b[3 * n + i];
                std::vector<double> x(n * mu, 0.0);
                IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
                const std::vector<double> relative = problem.relativeResiduals(b, x, mu);
                for(int j = 0; j < mu; ++j)
                    EXPECT_LE(relative[j], tol * (1 + 1e-6)) << "solve " << solve << ", rhs " << j;
            }
        }
}

// A right-hand side supported on the tiny block converges in at most tiny steps by an exact breakdown of its
// Arnoldi process (a new vector zero or rounding noise), next to one that restarts: the recycled vectors of each
// right-hand side stay valid pairs, none built on the vectors behind the breakdown, so the following solves, with
// such a right-hand side again and then with general ones, still give the solutions. Block GCRO-DR meets the
// breakdown in its block QR and hands over to GCRODR; a store it writes itself is checked as one block.
TEST_F(BlockRecycling, ExactBreakdownKeepsTheStoredSpaceValid) {
    const int mu = 2;
    for(const int tiny : {1, 2})
        for(const int variant : {0, 1, 2})
            for(const bool block : {false, true}) {
                SCOPED_TRACE(std::string(block ? "BGCRODR" : "GCRODR") + ", tiny " + std::to_string(tiny) +
                             ", variant " + std::to_string(variant));
                store()["variant"] = variant;
                const Problem split(12, 10, 0.4 + 0.1 * worldRank(), tiny);
                const int n = split.n;
                UserOperator A(split.matrix.get(), Problem::jacobi());
                for(unsigned solve = 0; solve < 3; ++solve) {
                    std::vector<double> b = random(n * mu, 30 + solve), x(n * mu, 0.0);
                    if(solve < 2)
                        std::fill(b.begin() + tiny, b.begin() + n, 0.0);
                    if(block)
                        IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
                    else
                        IterativeMethod::GCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
                    EXPECT_LT(error(x, split.solve(b, mu)), 1e-6) << "solve " << solve;
                    ASSERT_NE(A.recyclingStore, nullptr);
                    const bool asBlock = header(A).block;
                    for(int j = 0; j < (asBlock ? 1 : mu); ++j) {
                        const auto defects = asBlock ? blockDefects(split, A, variant) : pairDefects(split, A, variant, j);
                        EXPECT_LT(defects.first, 1e-8) << "solve " << solve << ", rhs " << j;
                        EXPECT_LT(defects.second, 1e-8) << "solve " << solve << ", rhs " << j;
                    }
                }
            }
}

// A sequence alternating block and per-right-hand-side solves on one operator, with shrinking settings and
// changing numbers of right-hand sides: stores too small for a block column are dropped, the others clamped.
TEST_F(BlockRecycling, DecreasingSettingsAndMixedMethodsOnOneStore) {
    struct Step {
        bool block;
        int restart, maxIt, recycle, mu;
    };
    UserOperator A = op();
    const int n = problem.n;
    unsigned seed = 60;
    for(const Step& st : {Step{true, 24, 600, 6, 4}, Step{true, 10, 600, 3, 8}, Step{false, 8, 600, 4, 2},
                          Step{true, 6, 600, 2, 3}, Step{true, 4, 3, 2, 1}, Step{false, 3, 600, 2, 5},
                          Step{true, 3, 600, 1, 2}, Step{true, 20, 600, 4, 6}}) {
        SCOPED_TRACE(std::string(st.block ? "block" : "per rhs") + ", restart " + std::to_string(st.restart) +
                     ", mu " + std::to_string(st.mu));
        store()["gmres_restart"] = st.restart;
        store()["max_it"] = st.maxIt;
        store()["recycle"] = st.recycle;
        const std::vector<double> b = random(n * st.mu, ++seed);
        std::vector<double> x(n * st.mu, 0.0);
        const int it = st.block ? IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), st.mu, MPI_COMM_WORLD)
                                : IterativeMethod::GCRODR<false>(A, b.data(), x.data(), st.mu, MPI_COMM_WORLD);
        EXPECT_GE(it, 1);
        EXPECT_LE(it, st.maxIt);
        if(it < st.maxIt) {
            EXPECT_LT(error(x, problem.solve(b, st.mu)), 1e-6);
        }
        ASSERT_NE(A.recyclingStore, nullptr);
        EXPECT_LE(header(A).k, std::min(st.restart, st.maxIt) - 1);
    }
}

// A trusted store (recycle_same_system 1) written by GCRODR for two right-hand sides and read for another
// count, or as one block: the vectors then mix the old right-hand sides, whose images are not orthogonal to
// each other (nearly dependent, even: harmonic Ritz vectors of one operator), so C is orthonormalised again;
// the solutions meet tol on their true residuals and the store stays orthonormal.
TEST_F(BlockRecycling, TrustedStoreReadForAnotherCountIsOrthonormalisedAgain) {
    const int n = problem.n;
    const double tol = 1e-8;
    store()["tol"] = tol;
    for(const auto& [block, later] : {std::pair<bool, int>{false, 1}, {false, 3}, {true, 2}}) {
        SCOPED_TRACE(std::string(block ? "BGCRODR" : "GCRODR") + ", mu " + std::to_string(later));
        store()["recycle_same_system"] = 0;
        UserOperator A = op();
        std::vector<double> b = random(n * 2, 17), x(n * 2, 0.0);
        IterativeMethod::GCRODR<false>(A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        store()["recycle_same_system"] = 1;
        b = random(n * later, 18);
        x.assign(n * later, 0.0);
        if(block)
            IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), later, MPI_COMM_WORLD);
        else
            IterativeMethod::GCRODR<false>(A, b.data(), x.data(), later, MPI_COMM_WORLD);
        const std::vector<double> relative = problem.relativeResiduals(b, x, later);
        for(int j = 0; j < later; ++j)
            EXPECT_LE(relative[j], tol * (1 + 1e-4)) << "rhs " << j;
        ASSERT_NE(A.recyclingStore, nullptr);
        if(block)
            EXPECT_LT(blockDefects(problem, A, 0).second, 1e-8);
        else
            for(int j = 0; j < later; ++j)
                EXPECT_LT(pairDefects(problem, A, 0, j).second, 1e-8) << "rhs " << j;
    }
}

// A store of mu = 4, k = 1 met by a block of 8: dropped (recycle_same_system 2 back to 1) and built anew with
// the setting's k.
TEST_F(BlockRecycling, StoreWithTooFewVectorsIsDropped) {
    store()["recycle"] = 1;
    UserOperator A = op();
    const int n = problem.n;
    std::vector<double> b = random(n * 4, 70), x(n * 4, 0.0);
    IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), 4, MPI_COMM_WORLD);
    ASSERT_NE(A.recyclingStore, nullptr);
    EXPECT_EQ(header(A).mu, 4);
    EXPECT_EQ(header(A).k, 1);
    store()["recycle"] = 2;
    store()["recycle_same_system"] = 2;
    b = random(n * 8, 71);
    x.assign(n * 8, 0.0);
    IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), 8, MPI_COMM_WORLD);
    EXPECT_LT(error(x, problem.solve(b, 8)), 1e-6);
    ASSERT_NE(A.recyclingStore, nullptr);
    EXPECT_EQ(header(A).mu, 8);
    EXPECT_EQ(header(A).k, 2);
    EXPECT_EQ(store()["recycle_same_system"], 2.0); // set back to 1, then raised by the converged solve
}

// recycle 0: block GMRES with a warning. A block whose columns repeat breaks the unpivoted block QR: GCRODR
// finishes the solve and prints its own closing line.
TEST_F(BlockRecycling, FallbacksToBlockGMRESAndGCRODR) {
    store()["verbosity"] = 1;
    store()["recycle"] = 0;
    UserOperator A = op(), B = op();
    const int n = problem.n, mu = 2;
    std::vector<double> b = random(n * mu, 80), x(n * mu, 0.0), y(n * mu, 0.0);
    int it = 0;
    std::string out = captured([&] { it = IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD); });
    int reference = 0;
    captured([&] { reference = IterativeMethod::BGMRES<false>(B, b.data(), y.data(), mu, MPI_COMM_WORLD); });
    EXPECT_EQ(it, reference);
    EXPECT_EQ(x, y);
    EXPECT_EQ(out.rfind("WARNING -- please choose a positive number of Ritz vectors to compute, now switching to BGMRES\n", 0), 0u);

    store()["recycle"] = 3;
    std::copy_n(b.begin(), n, b.begin() + n);
    x.assign(n * mu, 0.0);
    out = captured([&] { it = IterativeMethod::BGCRODR<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD); });
    EXPECT_GT(it, 0);
    EXPECT_LT(error(x, problem.solve(b, mu)), 1e-6);
    EXPECT_NE(out.find("GCRODR converges after"), std::string::npos) << out;
    EXPECT_EQ(out.find("BGCRODR converges"), std::string::npos) << out;
}

} // namespace

namespace {

using Schwarz = QUORL::Schwarz<QUORL::MumpsSub, QUORL_test::RedundantSolver, 'S', double>;

// A 16 x 12 grid Laplacian over overlapping subdomains (an empty one at 4 ranks), the partition of unity as the
// weights of the inner products, one deflation vector of ones per subdomain and the redundant coarse solver.
struct SchwarzProblem {
    QUORL_test::Decomposition part;
    std::vector<double> weights, dense;
    Schwarz S;

    SchwarzProblem() {
        int size;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        part = QUORL_test::gridLaplacian(16, 12, size == 4 ? 3 : size, 1, 1, worldRank());
        const int N = part.globalSize, n = part.localSize();
        weights = part.exactRowWeights();
        MPI_Comm comm = MPI_COMM_WORLD;
        EXPECT_TRUE(S.initialize(part.newLocalMatrix<QUORL::MatrixCSR<double>>(), part.neighbours, part.shared, &comm));
        S.multiplicityScaling(weights.data());
        S.partitionWeights = weights.data();
        S.ownPrefix = new char[3]{'s', '_', '\0'};
        S.callNumfact();
        dense = part.denseGlobal();
        const int nu = n > 0 ? 1 : 0;
        S.eigenvectors = new double*[1]();
        if(nu) {
            S.eigenvectors[0] = new double[n];
            std::fill_n(S.eigenvectors[0], n, 1.0);
        }
        S.coarseOperator = new QUORL::CoarseOperator<QUORL_test::RedundantSolver, 'S', double>();
        S.coarseOperator->setup(S.eigenvectors[0], n, nu, S.partitionWeights, part.global, dense, N, MPI_COMM_WORLD);
    }
    // Global right-hand sides (mu columns) and their local parts; the dense solutions.
    std::vector<double> global(int mu, unsigned seed) const {
        std::vector<double> B(static_cast<size_t>(part.globalSize) * mu);
        for(size_t g = 0; g < B.size(); ++g)
            B[g] = std::cos(0.37 * g + seed) + 0.1 * seed;
        return B;
    }
    std::vector<double> local(const std::vector<double>& B, int mu) const {
        const int N = part.globalSize, n = part.localSize();
        std::vector<double> b(static_cast<size_t>(n) * mu);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n; ++i)
                b[static_cast<size_t>(j) * n + i] = B[static_cast<size_t>(j) * N + part.global[i]];
        return b;
    }
    double error(const std::vector<double>& x, std::vector<double> B, int mu) const {
        const int N = part.globalSize;
        std::vector<double> A = dense;
        std::vector<int> piv(N);
        int info;
        QUORL::Lapack<double>::gesv(&N, &mu, A.data(), &N, piv.data(), B.data(), &N, &info);
        const std::vector<double> X = local(B, mu);
        double worst = 0.0;
        for(size_t i = 0; i < x.size(); ++i)
            if(!(std::abs(x[i] - X[i]) <= worst))
                worst = std::abs(x[i] - X[i]); // NaN included
        MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        return worst;
    }
};

class SchwarzRecycling : public testing::Test {
  protected:
    void SetUp() override {
        store().libraryOptions.clear();
        store()["s_tol"] = 1e-10;
        store()["s_gmres_restart"] = 8;
        store()["s_recycle"] = 3;
        store()["s_schwarz_coarse_correction"] = 1;
    }
    void TearDown() override { store().libraryOptions.clear(); }
};

// Through the solve entry on the two-level Schwarz operator: GCRODR and block GCRODR reach the dense solutions
// of a sequence of right-hand sides, from the second solve on in fewer iterations than (block) GMRES. With
// restricted additive Schwarz on one process the preconditioner is exact: every Krylov block after the first is
// rounding noise and the stored vectors become dependent (their rebuilt images lose rank and the store is
// given up instead of dividing by a singular factor).
TEST_F(SchwarzRecycling, SequenceThroughTheSolveEntry) {
    const int mu = 2;
    for(const int schwarz : {5, 0}) {
        store()["s_schwarz_method"] = schwarz;
        SchwarzProblem P;
        for(const int method : {4, 5})
            for(const int variant : {0, 1, 2}) {
                SCOPED_TRACE("schwarz_method " + std::to_string(schwarz) + ", krylov_method " + std::to_string(method) +
                             ", variant " + std::to_string(variant));
                store()["s_variant"] = variant;
                P.S.destroy<true>();
                for(unsigned solve = 0; solve < 3; ++solve) {
                    const std::vector<double> B = P.global(mu, solve), b = P.local(B, mu);
                    std::vector<double> x(b.size(), 0.0), y(b.size(), 0.0);
                    store()["s_krylov_method"] = method;
                    const int recycled = IterativeMethod::solve<false>(P.S, b.data(), x.data(), mu, MPI_COMM_WORLD);
                    QUORL::OptionsPrefix<double>& base = P.S;
                    double* const kept = base.recyclingStore;
                    base.recyclingStore = nullptr;
                    store()["s_krylov_method"] = method - 4;
                    const int plain = IterativeMethod::solve<false>(P.S, b.data(), y.data(), mu, MPI_COMM_WORLD);
                    base.recyclingStore = kept;
                    EXPECT_LT(P.error(x, B, mu), 1e-7) << "solve " << solve;
                    EXPECT_LT(P.error(y, B, mu), 1e-7) << "solve " << solve;
                    EXPECT_GT(recycled, 0);
                    if(solve > 0 && schwarz == 5) {
                        EXPECT_LT(recycled, plain) << "solve " << solve;
                    }
                }
            }
    }
}

// On the two-level operator a stored space may hold more vectors than `recycle` asks for (k taken from the
// store): the coarse work vector of start follows the store, and a sequence with decreasing settings, both
// strategies and trusted stores stays within its arrays (checked by the sanitizer build).
TEST_F(SchwarzRecycling, DecreasingSettingsOnTheTwoLevelOperator) {
    struct Step {
        int method, recycle, mu, restart, strategy, same;
    };
    store()["s_schwarz_method"] = 5;
    store()["s_max_it"] = 2000;
    SchwarzProblem P;
    unsigned seed = 3;
    for(const Step& st : {Step{4, 5, 3, 12, 0, 0}, Step{4, 2, 1, 12, 1, 0}, Step{5, 1, 2, 8, 1, 0},
                          Step{4, 1, 4, 6, 0, 1}, Step{5, 3, 5, 4, 0, 0}, Step{5, 2, 2, 10, 1, 1}}) {
        SCOPED_TRACE("krylov_method " + std::to_string(st.method) + ", recycle " + std::to_string(st.recycle) +
                     ", mu " + std::to_string(st.mu));
        store()["s_krylov_method"] = st.method;
        store()["s_recycle"] = st.recycle;
        store()["s_gmres_restart"] = st.restart;
        store()["s_recycle_strategy"] = st.strategy;
        store()["s_recycle_same_system"] = st.same;
        const std::vector<double> B = P.global(st.mu, ++seed), b = P.local(B, st.mu);
        std::vector<double> x(b.size(), 0.0);
        const int it = IterativeMethod::solve<false>(P.S, b.data(), x.data(), st.mu, MPI_COMM_WORLD);
        EXPECT_GT(it, 0);
        EXPECT_LT(it, 2000);
        EXPECT_LT(P.error(x, B, st.mu), 1e-7);
    }
}

} // namespace
