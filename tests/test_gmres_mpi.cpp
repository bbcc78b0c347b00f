// GMRES and block GMRES over a user operator distributed by rows (rank 1 holds no row from 4 ranks on).
// References: a dense LAPACK solve of the global system and residuals formed by plain loops.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "QUORL_BGMRES.hpp"
#include "QUORL_GMRES.hpp"
#include "QUORL_iterative"
#include "QUORL_MUMPS"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "redundant_coarse.hpp"

#include "reduction_log.hpp"

using QUORL_test::reductions;

namespace {

using QUORL::IterativeMethod;

int commRank() {
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

// A dense global matrix applied by rows: every GMV gathers the full columns. The preconditioner is the
// identity, or the inverse of this rank's diagonal block (block Jacobi), or, for flexible runs, one that
// alternates between block Jacobi and a damped identity from call to call.
struct RowOperator : public QUORL::OptionsPrefix<double> {
    enum class Preconditioner { identity, blockJacobi, alternating };
    int global = 0, first = 0, localSize = 0;
    std::vector<double> matrix; // global, column-major
    std::vector<int> counts, displacements;
    std::vector<double> inverse; // of the local diagonal block, column-major
    Preconditioner kind = Preconditioner::identity;
    int failure = 0, applyFailure = 0; // returned by GMV, by apply, when not 0
    mutable int applyCalls = 0;
    mutable std::vector<int> gmvColumns;
    mutable std::vector<double> full;

    RowOperator(std::vector<double> A, int n) : global(n), matrix(std::move(A)) {
        int size;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        const bool skipOne = size >= 4;
        const int owners = skipOne ? size - 1 : size;
        for(int p = 0, start = 0; p < size; ++p) {
            int count = 0;
            if(!(skipOne && p == 1)) {
                const int position = skipOne && p > 1 ? p - 1 : p;
                count = n / owners + (position < n % owners ? 1 : 0);
            }
            counts.push_back(count);
            displacements.push_back(start);
            start += count;
        }
        first = displacements[commRank()];
        localSize = counts[commRank()];
        // Inverse of the diagonal block by a dense solve against the identity.
        inverse.assign(std::size_t(localSize) * localSize, 0.0);
        std::vector<double> block(inverse.size());
        for(int c = 0; c < localSize; ++c) {
            inverse[std::size_t(c) * localSize + c] = 1.0;
            for(int r = 0; r < localSize; ++r)
                block[std::size_t(c) * localSize + r] = matrix[std::size_t(first + c) * global + first + r];
        }
        if(localSize > 0) {
            std::vector<int> ipiv(localSize);
            int info;
            QUORL::Lapack<double>::gesv(&localSize, &localSize, block.data(), &localSize, ipiv.data(), inverse.data(),
                                        &localSize, &info);
        }
    }
    int GMV(const double* in, double* out, const int& mu) const {
        gmvColumns.push_back(mu);
        full.resize(std::size_t(global) * mu);
        for(int j = 0; j < mu; ++j)
            MPI_Allgatherv(in + std::size_t(j) * localSize, localSize, MPI_DOUBLE, full.data() + std::size_t(j) * global,
                           counts.data(), displacements.data(), MPI_DOUBLE, MPI_COMM_WORLD);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < localSize; ++i) {
                double sum = 0;
                for(int c = 0; c < global; ++c)
                    sum += matrix[std::size_t(c) * global + first + i] * full[std::size_t(j) * global + c];
                out[std::size_t(j) * localSize + i] = sum;
            }
        return failure;
    }
    template<bool = false>
    int apply(const double* in, double* out, const unsigned short& mu, double* = nullptr) const {
        const bool jacobi = kind == Preconditioner::blockJacobi || (kind == Preconditioner::alternating && applyCalls % 2);
        ++applyCalls;
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < localSize; ++i) {
                const double* const x = in + std::size_t(j) * localSize;
                double sum = kind == Preconditioner::identity ? x[i] : 0.5 * x[i];
                if(jacobi) {
                    sum = 0;
                    for(int c = 0; c < localSize; ++c)
                        sum += inverse[std::size_t(c) * localSize + i] * x[c];
                }
                out[std::size_t(j) * localSize + i] = sum;
            }
        return applyFailure;
    }
};

std::vector<double> tridiagonal(int n, double lower, double diagonal, double upper) {
    std::vector<double> A(std::size_t(n) * n, 0.0);
    for(int i = 0; i < n; ++i) {
        A[std::size_t(i) * n + i] = diagonal;
        if(i > 0)
            A[std::size_t(i - 1) * n + i] = lower;
        if(i + 1 < n)
            A[std::size_t(i + 1) * n + i] = upper;
    }
    return A;
}

// Columns of global right-hand sides, local rows of them, and the dense solution.
struct System {
    RowOperator A;
    int mu;
    std::vector<double> B; // global, n x mu
    System(std::vector<double> matrix, int n, std::vector<double> columns)
        : A(std::move(matrix), n), mu(int(columns.size()) / n), B(std::move(columns)) {}
    std::vector<double> local(const std::vector<double>& global) const {
        std::vector<double> v(std::size_t(A.localSize) * mu);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < A.localSize; ++i)
                v[std::size_t(j) * A.localSize + i] = global[std::size_t(j) * A.global + A.first + i];
        return v;
    }
    std::vector<double> b() const { return local(B); }
    std::vector<double> solution() const {
        std::vector<double> M = A.matrix, X = B;
        std::vector<int> ipiv(A.global);
        int info, n = A.global, m = mu;
        QUORL::Lapack<double>::gesv(&n, &m, M.data(), &n, ipiv.data(), X.data(), &n, &info);
        return local(X);
    }
    // ||b_j - A x_j|| / ||b_j|| by plain loops over the global rows.
    double relativeResidual(const std::vector<double>& x, int j) const {
        std::vector<double> full(A.global, 0.0);
        MPI_Allgatherv(x.data() + std::size_t(j) * A.localSize, A.localSize, MPI_DOUBLE, full.data(), A.counts.data(),
                       A.displacements.data(), MPI_DOUBLE, MPI_COMM_WORLD);
        double r = 0, b = 0;
        for(int i = 0; i < A.global; ++i) {
            double Ax = 0;
            for(int c = 0; c < A.global; ++c)
                Ax += A.matrix[std::size_t(c) * A.global + i] * full[c];
            const double bi = B[std::size_t(j) * A.global + i];
            r += (bi - Ax) * (bi - Ax);
            b += bi * bi;
        }
        return std::sqrt(r / b);
    }
};

System textbook(int mu = 1) {
    return System(tridiagonal(20, -1.2, 2.0, -0.8), 20, std::vector<double>(20 * mu, 1.0));
}

class Krylov : public ::testing::Test {
  protected:
    void SetUp() override { options().libraryOptions.clear(); }
    void TearDown() override { options().libraryOptions.clear(); }
    static QUORL::Option& options() { return *QUORL::Singleton::get<QUORL::Option, 0>(); }
    static void set(const std::string& key, double value) { options()[key] = value; }
};

// tridiag(-1.2, 2, -0.8), n = 20, b = ones, tol 1e-6: the iteration counts of textbook GMRES.
TEST_F(Krylov, GMRESIterationCountsOfTextbookGMRES) {
    for(const int orthogonalization : {0, 1})
        for(const int variant : {0, 1})
            for(const int restart : {40, 6}) {
                set("orthogonalization", orthogonalization);
                set("variant", variant);
                set("gmres_restart", restart);
                System S = textbook();
                const std::vector<double> b = S.b();
                std::vector<double> x(b.size(), 0.0);
                const int it = IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 1, MPI_COMM_WORLD);
                EXPECT_EQ(it, restart == 40 ? 20 : 66) << "orthogonalization " << orthogonalization << " variant "
                                                       << variant << " restart " << restart;
                // One application per step and per cycle: the update on the right; on the left M^-1 b, which
                // from the zero guess is also the first cycle's residual, then the residual of each later cycle.
                const int cycles = (it + restart - 1) / restart;
                EXPECT_EQ(S.A.applyCalls, it + cycles);
                EXPECT_LE(S.relativeResidual(x, 0), 1e-6 * (1 + 1e-9));
            }
}

// Left preconditioning from a guess that is zero on every rank but the last: the first residual is M^-1 (b - A x),
// not the M^-1 b of the reference norm, on every rank alike (the ranks agree on it in one reduction).
TEST_F(Krylov, LeftPreconditionedGuessZeroOnSomeRanksOnly) {
    set("variant", 0);
    set("gmres_restart", 40);
    for(const bool block : {false, true}) {
        System S = textbook(2);
        const std::vector<double> b = S.b();
        std::vector<double> x(b.size(), 0.0);
        int size;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        if(commRank() == size - 1)
            for(double& v : x)
                v = 3.0;
        const int it = block ? IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD)
                             : IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        EXPECT_GT(it, 0);
        if(!block) { // M^-1 b, the first residual, then one application per step
            EXPECT_EQ(S.A.applyCalls, it + 2);
        }
        for(int j = 0; j < 2; ++j)
            EXPECT_LE(S.relativeResidual(x, j), 1e-6 * (1 + 1e-9)) << (block ? "BGMRES" : "GMRES") << " rhs " << j;
    }
}

// With a real preconditioner the three variants reach the dense solution; flexible also with a preconditioner
// that changes from one application to the next.
TEST_F(Krylov, GMRESLeftRightFlexibleAgreeOnTheSolution) {
    set("tol", 1e-10);
    set("gmres_restart", 8);
    for(const int variant : {0, 1, 2, 3}) {
        set("variant", variant == 3 ? 2 : variant);
        System S(tridiagonal(30, -1.2, 2.0, -0.8), 30, [] {
            std::vector<double> B(60);
            for(int i = 0; i < 60; ++i)
                B[i] = std::cos(0.3 * i);
            return B;
        }());
        S.A.kind = variant == 3 ? RowOperator::Preconditioner::alternating : RowOperator::Preconditioner::blockJacobi;
        const std::vector<double> b = S.b(), reference = S.solution();
        std::vector<double> x(b.size(), 0.1);
        const int it = IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        EXPECT_GT(it, 0);
        EXPECT_LT(it, 100);
        for(std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(x[i], reference[i], 1e-7) << "variant " << variant;
    }
}

// Right-hand sides solved side by side converge in different cycles, each with its own correction: every column
// equals the solution of a solve of that column alone, and the count is the later one.
TEST_F(Krylov, GMRESSeveralRightHandSidesKeepTheirOwnCorrection) {
    set("gmres_restart", 6);
    for(const int variant : {0, 1, 2}) {
        set("variant", variant);
        std::vector<double> B(60);
        for(int i = 0; i < 20; ++i) {
            B[i] = 1.0;
            B[20 + i] = i == 9 ? 1.0 : 0.0;
            B[40 + i] = std::sin(0.5 * i);
        }
        System S(tridiagonal(20, -1.2, 2.0, -0.8), 20, B);
        const std::vector<double> b = S.b();
        std::vector<double> x(b.size(), 0.0);
        const int together = IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 3, MPI_COMM_WORLD);
        std::vector<int> alone;
        for(int j = 0; j < 3; ++j) {
            std::vector<double> xj(S.A.localSize, 0.0);
            alone.push_back(IterativeMethod::GMRES<false>(S.A, b.data() + j * S.A.localSize, xj.data(), 1,
                                                          MPI_COMM_WORLD));
            for(int i = 0; i < S.A.localSize; ++i)
                EXPECT_NEAR(x[std::size_t(j) * S.A.localSize + i], xj[i], 1e-13) << "variant " << variant;
            EXPECT_LE(S.relativeResidual(x, j), 1e-6 * (1 + 1e-9));
        }
        ASSERT_NE((alone[0] - 1) / 6, (alone[1] - 1) / 6) << "the fixture must converge in different cycles";
        EXPECT_EQ(together, *std::max_element(alone.begin(), alone.end()));
    }
}

// x already solves the first right-hand side exactly: that one is done at once and keeps its x, the other is
// solved as it would be alone; when x solves both, nothing is iterated.
TEST_F(Krylov, ZeroInitialResidualStopsOnlyThatRightHandSide) {
    for(const bool block : {false, true}) {
        System S = textbook(2);
        const int n = S.A.localSize;
        std::vector<double> x(2 * std::size_t(n));
        for(int i = 0; i < n; ++i)
            x[i] = 1.0 + 0.25 * (S.A.first + i);
        std::vector<double> b = S.b();
        S.A.GMV(x.data(), b.data(), 1); // b_0 = A x_0 exactly as the method forms it
        const std::vector<double> x0(x.begin(), x.begin() + n);
        std::vector<double> alone(n, 0.0);
        const int expected = IterativeMethod::GMRES<false>(S.A, b.data() + n, alone.data(), 1, MPI_COMM_WORLD);
        const int it = block ? IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD)
                             : IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        EXPECT_EQ(std::vector<double>(x.begin(), x.begin() + n), x0);
        EXPECT_LE(S.relativeResidual(x, 1), 1e-6 * (1 + 1e-9)) << (block ? "BGMRES" : "GMRES");
        if(!block) {
            EXPECT_EQ(it, expected);
        }

        std::copy(x0.begin(), x0.end(), x.begin() + n);
        std::copy(b.begin(), b.begin() + n, b.begin() + n);
        const std::vector<double> before = x;
        set("verbosity", 1);
        testing::internal::CaptureStdout();
        const int none = block ? IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD)
                               : IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string(block ? "B" : "") + "GMRES converges after 0 iteration\n");
        options().libraryOptions.clear();
        EXPECT_EQ(none, 0);
        EXPECT_EQ(x, before);
    }
}

// A zero right-hand side has a zero reference norm, taken as 1: its test becomes absolute, so a nonzero guess
// is driven to |A x| <= tol instead of never passing a test relative to 0.
TEST_F(Krylov, ZeroRightHandSideIsTestedAbsolutely) {
    for(const bool block : {false, true})
        for(const int variant : {0, 1}) {
            set("variant", variant);
            std::vector<double> B(40, 0.0);
            for(int i = 0; i < 20; ++i)
                B[i] = std::cos(0.4 * i);
            System S(tridiagonal(20, -1.2, 2.0, -0.8), 20, B);
            const std::vector<double> b = S.b();
            std::vector<double> x(b.size(), 0.5);
            const int it = block ? IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD)
                                 : IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
            EXPECT_LT(it, 100) << (block ? "BGMRES" : "GMRES") << " variant " << variant;
            std::vector<double> Ax(S.A.localSize);
            S.A.GMV(x.data() + S.A.localSize, Ax.data(), 1);
            double local = 0, global = 0;
            for(const double v : Ax)
                local += v * v;
            MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            EXPECT_LE(std::sqrt(global), 1e-6 * (1 + 1e-9)) << (block ? "BGMRES" : "GMRES"); // M = I
            EXPECT_LE(S.relativeResidual(x, 0), 1e-6 * (1 + 1e-9));
        }
}

// Running out of iterations in a partial cycle: the last update uses the columns of that cycle, so 10 steps with
// restart 6 equal 6 steps followed by 4 from the x they left (restarted methods keep nothing across cycles).
TEST_F(Krylov, IterationLimitInsideACycle) {
    set("gmres_restart", 6);
    for(const bool block : {false, true})
        for(const int variant : {0, 1, 2}) {
            set("variant", variant);
            set("verbosity", 2);
            set("deflation_tol", block ? 1e-12 : -1.0);
            std::vector<double> B(40);
            for(int i = 0; i < 40; ++i)
                B[i] = std::sin(0.9 * i) + 1.0;
            System S(tridiagonal(20, -1.2, 2.0, -0.8), 20, B);
            const std::vector<double> b = S.b();
            const auto run = [&](int maxIt, std::vector<double>& x) {
                set("max_it", maxIt);
                return block ? IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD)
                             : IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
            };
            std::vector<double> once(b.size(), 0.0), twice(b.size(), 0.0);
            testing::internal::CaptureStdout();
            EXPECT_EQ(run(10, once), 10);
            const std::string name = block ? "BGMRES" : "GMRES";
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      name + " restart(6)\n" + name + " does not converge after 10 iterations\n");
            set("verbosity", 0);
            EXPECT_EQ(run(6, twice), 6);
            EXPECT_EQ(run(4, twice), 4);
            for(std::size_t i = 0; i < once.size(); ++i)
                EXPECT_NEAR(once[i], twice[i], 1e-11) << name << " variant " << variant;
        }
}

// The solution update against plain loops: per right-hand side (marks 3, 0 and -4, so 3, none and 4 columns) and
// in block mode with a deflated column (x_2 += P S12 with P the correction of the two active columns), for each
// preconditioning side, with the correction block taken from the basis or, read-only basis, from the work array.
TEST_F(Krylov, SolutionUpdateAgainstPlainLoops) {
    System S = textbook(3);
    S.A.kind = RowOperator::Preconditioner::blockJacobi;
    const int n = S.A.localSize, mu = 3, m = 4;
    const std::size_t N = n;
    for(const int d : {-1, 2})
        for(const char variant : {0, 1, 2}) {
            const int width = d < 0 ? mu : d, ldh = width * (m + 1);
            std::vector<double> basis(N * width * (m + 1)), s(std::size_t(ldh) * mu), x(N * mu), work(2 * N * mu);
            for(std::size_t i = 0; i < basis.size(); ++i)
                basis[i] = std::sin(0.3 * i + S.A.first);
            for(std::size_t i = 0; i < s.size(); ++i)
                s[i] = std::cos(1.1 * i);
            for(std::size_t i = 0; i < x.size(); ++i)
                x[i] = 0.01 * i;
            std::vector<double*> V;
            for(int k = 0; k <= m; ++k)
                V.push_back(basis.data() + k * N * width);
            const std::vector<int> marks = d < 0 ? std::vector<int>{3, 0, -4} : std::vector<int>{4};
            // Reference: y_j = V coefficients of j, preconditioned for right preconditioning.
            std::vector<double> y(N * width, 0.0), expected = x;
            for(int j = 0; j < width; ++j) {
                const int columns = d < 0 ? std::abs(marks[j]) : marks[0];
                for(int c = 0; c < columns; ++c)
                    for(std::size_t i = 0; i < N; ++i)
                        y[j * N + i] += d < 0 ? basis[c * N * mu + j * N + i] * s[std::size_t(c) * mu + j]
                                              : basis[c * N + i] * s[std::size_t(j) * ldh + c];
            }
            std::vector<double> Py = y;
            if(variant == 1)
                S.A.apply(y.data(), Py.data(), static_cast<unsigned short>(width));
            for(int j = 0; j < mu; ++j)
                for(std::size_t i = 0; i < N; ++i) {
                    if(d < 0)
                        expected[j * N + i] += marks[j] ? Py[j * N + i] : 0.0;
                    else if(j < d)
                        expected[j * N + i] += Py[j * N + i];
                    else
                        for(int l = 0; l < d; ++l)
                            expected[j * N + i] += Py[l * N + i] * s[std::size_t(j) * ldh + l];
                }
            for(const bool readOnly : {false, true}) {
                std::vector<double> updated = x;
                const int r = readOnly
                                  ? IterativeMethod::addSol<false, RowOperator, double, const double>(
                                        S.A, variant, n, updated.data(), ldh, s.data(), V.data(), marks.data(), mu,
                                        work.data(), d)
                                  : IterativeMethod::addSol<false>(S.A, variant, n, updated.data(), ldh, s.data(),
                                                                   V.data(), marks.data(), mu, work.data(), d);
                EXPECT_EQ(r, 0);
                for(std::size_t i = 0; i < x.size(); ++i)
                    EXPECT_NEAR(updated[i], expected[i], 1e-12) << "d " << d << " variant " << int(variant);
            }
        }
}

// max_it 0: no iteration, x untouched, result 0, for every variant and both methods; the reference norms are
// still formed, so left preconditioning applies the preconditioner to b (and a failure there is returned) while
// nothing else reaches the operator. A restart of 0 (put into the store directly) is refused before any operator
// call: x untouched, a negative result.
TEST_F(Krylov, NoIterationAllowedLeavesXUnchanged) {
    for(const char* key : {"max_it", "gmres_restart"})
        for(const int variant : {0, 1, 2})
            for(const bool block : {false, true}) {
                options().libraryOptions.clear();
                set(key, 0);
                set("variant", variant);
                set("verbosity", 1);
                System S = textbook(2);
                const std::vector<double> b = S.b();
                std::vector<double> x(b.size(), 0.5);
                const auto run = [&] {
                    return block ? IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD)
                                 : IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
                };
                const bool limit = std::string(key) == "max_it";
                testing::internal::CaptureStdout();
                const int it = run();
                EXPECT_EQ(testing::internal::GetCapturedStdout(),
                          limit ? std::string(block ? "B" : "") + "GMRES does not converge after 0 iteration\n"
                                : "WARNING -- gmres_restart 0 is below 1, the iterative method does not run\n");
                EXPECT_EQ(it, limit ? 0 : IterativeMethod::failure) << key << " variant " << variant;
                EXPECT_EQ(x, std::vector<double>(b.size(), 0.5));
                EXPECT_EQ(S.A.applyCalls, limit && variant == 0 ? 1 : 0) << key << " variant " << variant;
                EXPECT_TRUE(S.A.gmvColumns.empty());
                S.A.applyFailure = -5;
                set("verbosity", 0);
                EXPECT_EQ(run(), !limit ? IterativeMethod::failure : variant == 0 ? -5 : 0)
                    << key << " variant " << variant;
            }
    // No right-hand side at all.
    options().libraryOptions.clear();
    System S = textbook();
    const int none = 0;
    EXPECT_EQ(IterativeMethod::GMRES<false>(S.A, static_cast<const double*>(nullptr), static_cast<double*>(nullptr), none, MPI_COMM_WORLD), 0);
    EXPECT_EQ(IterativeMethod::BGMRES<false>(S.A, static_cast<const double*>(nullptr), static_cast<double*>(nullptr), none, MPI_COMM_WORLD), 0);
}

TEST_F(Krylov, FailingOperatorCallIsReturned) {
    for(const int variant : {0, 1, 2})
        for(const bool block : {false, true}) {
            set("variant", variant);
            System S = textbook(2);
            S.A.failure = -3;
            const std::vector<double> b = S.b();
            std::vector<double> x(b.size(), 0.0);
            EXPECT_EQ(block ? IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD)
                            : IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD),
                      -3);
        }
}

// The reductions of both methods, in number and size, from the counting rules of the methods: with left
// preconditioning both first ask whether the initial guess is zero everywhere (one int, after block GMRES's
// reference norms). GMRES sums 2 mu
// values at the first cycle start (reference and residual norms), mu at later ones, and per step i (from 0)
// the Gram-Schmidt coefficients, (i + 1) mu at once or mu per basis block, then the mu new norms. Block GMRES
// sums the mu reference norms once, factorises each cycle's residual block (Cholesky QR and the pivoted form:
// one packed Gram matrix of mu (mu + 1) / 2 values; Gram-Schmidt: per column e, its coefficients, e values at
// once or one per earlier column, then its norm) and its d kept columns a second time by Cholesky QR (d (d + 1)
// / 2 values, d = mu here), and per step orthogonalises the new block (classical: one
// reduction of (i + 1) d^2 values, modified: one of d^2 per block) and factorises it with the same QR. Every
// rank makes the same sequence, the one without rows too.
TEST_F(Krylov, ReductionsPerCycleAndStep) {
    const int mu = 3, m = 3, maxIt = 5;
    const auto gramSchmidt = [](std::vector<int>& e, int k, bool modified) {
        for(int c = 0; c < k; ++c) {
            if(c > 0) {
                if(modified)
                    e.insert(e.end(), c, 1);
                else
                    e.push_back(c);
            }
            e.push_back(1);
        }
    };
    struct Case {
        bool block;
        int orthogonalization, qr;
        double deflationTol;
    };
    for(const Case c : {Case{false, 0, 0, -1.0}, Case{false, 1, 0, -1.0}, Case{true, 0, 0, -1.0},
                        Case{true, 1, 1, -1.0}, Case{true, 0, 2, -1.0}, Case{true, 1, 2, 0.0}})
        for(const int variant : {0, 1, 2}) {
            options().libraryOptions.clear();
            set("gmres_restart", m);
            set("max_it", maxIt);
            set("variant", variant);
            set("orthogonalization", c.orthogonalization);
            set("qr", c.qr);
            set("deflation_tol", c.deflationTol);
            std::vector<double> B(60);
            for(int i = 0; i < 60; ++i)
                B[i] = std::cos(0.37 * i * i + 0.1 * (i / 20));
            System S(tridiagonal(20, -1.2, 2.0, -0.8), 20, B);
            const std::vector<double> b = S.b();
            std::vector<double> x(b.size(), 0.0);
            std::vector<int> seen, expected;
            const bool modified = c.orthogonalization == 1;
            if(c.block) {
                expected.push_back(mu);
                if(variant == 0)
                    expected.push_back(-1);
                const auto qr = [&](int k) {
                    if(c.qr == 0)
                        expected.push_back(k * (k + 1) / 2);
                    else
                        gramSchmidt(expected, k, c.qr == 2);
                };
                for(int j = 1; j <= maxIt;) {
                    if(c.deflationTol >= -0.9)
                        expected.push_back(mu * (mu + 1) / 2);
                    else
                        qr(mu);
                    expected.push_back(mu * (mu + 1) / 2);
                    for(int i = 0; i < m && j <= maxIt; ++i, ++j) {
                        if(modified)
                            expected.insert(expected.end(), i + 1, mu * mu);
                        else
                            expected.push_back((i + 1) * mu * mu);
                        qr(mu);
                    }
                }
            }
            else {
                if(variant == 0)
                    expected.push_back(-1);
                for(int j = 1; j <= maxIt;) {
                    expected.push_back(j == 1 ? 2 * mu : mu);
                    for(int i = 0; i < m && j <= maxIt; ++i, ++j) {
                        if(modified)
                            expected.insert(expected.end(), i + 1, mu);
                        else
                            expected.push_back((i + 1) * mu);
                        expected.push_back(mu);
                    }
                }
            }
            reductions = &seen;
            const int it = c.block ? IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), mu, MPI_COMM_WORLD)
                                   : IterativeMethod::GMRES<false>(S.A, b.data(), x.data(), mu, MPI_COMM_WORLD);
            reductions = nullptr;
            ASSERT_EQ(it, maxIt) << "the fixture must not converge";
            EXPECT_EQ(seen, expected) << (c.block ? "BGMRES" : "GMRES") << " orthogonalization "
                                      << c.orthogonalization << " qr " << c.qr << " deflation_tol "
                                      << c.deflationTol << " variant " << variant;
        }
}

// Block GMRES reaches the dense solution of three independent right-hand sides with every QR variant, both
// Gram-Schmidt variants, every preconditioning side, with and without pivoting, and through restarts.
TEST_F(Krylov, BGMRESSolvesWithEveryVariant) {
    set("tol", 1e-9);
    set("gmres_restart", 5);
    set("max_it", 1000);
    for(const int qr : {0, 1, 2})
        for(const int orthogonalization : {0, 1})
            for(const int variant : {0, 1, 2})
                for(const double dtol : {-1.0, 1e-12}) {
                    set("qr", qr);
                    set("orthogonalization", orthogonalization);
                    set("variant", variant);
                    set("deflation_tol", dtol);
                    std::vector<double> B(90);
                    for(int i = 0; i < 90; ++i)
                        B[i] = std::cos(0.37 * i * i + 0.1 * (i / 30));
                    System S(tridiagonal(30, -1.2, 2.0, -0.8), 30, B);
                    const std::vector<double> b = S.b(), reference = S.solution();
                    std::vector<double> x(b.size(), 0.0);
                    const int it = IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 3, MPI_COMM_WORLD);
                    EXPECT_GT(it, 5);
                    EXPECT_LT(it, 1000);
                    for(int j = 0; j < 3; ++j)
                        EXPECT_LE(S.relativeResidual(x, j), 1e-9 * (1 + 1e-6))
                            << "qr " << qr << " orthogonalization " << orthogonalization << " variant " << variant
                            << " deflation_tol " << dtol;
                    for(std::size_t i = 0; i < x.size(); ++i)
                        EXPECT_NEAR(x[i], reference[i], 1e-6);
                }
}

// Two identical right-hand sides: the pivoted QR keeps one column, every later operator call works on one
// column but the residual of each cycle start and of the final check (on the left the first one is M^-1 b of
// the zero guess, formed without a product), and both solutions come out equal and right.
TEST_F(Krylov, BGMRESDeflatesIdenticalRightHandSides) {
    for(const int variant : {0, 1, 2}) {
        set("deflation_tol", 0.5);
        set("variant", variant);
        set("gmres_restart", 6);
        System S = textbook(2);
        const std::vector<double> b = S.b();
        std::vector<double> x(b.size(), 0.0);
        const int it = IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        EXPECT_GT(it, 0);
        EXPECT_LT(it, 100);
        int wide = 0;
        for(const int columns : S.A.gmvColumns)
            wide += columns == 2;
        EXPECT_EQ(wide, (it - 1) / 6 + (variant == 0 ? 1 : 2))
            << "only the residual products use both columns, the last one to verify";
        for(int i = 0; i < S.A.localSize; ++i)
            EXPECT_NEAR(x[i], x[S.A.localSize + i], 1e-12 * std::abs(x[i]));
        EXPECT_LE(S.relativeResidual(x, 0), 1e-6 * (1 + 1e-9));
    }
}

// Right-hand sides of very different sizes under pivoting: the larger one leads the pivoted block, the diag(R)
// line of each cycle start shows it (the first one: R_00 = |b_1| and R_11 = |b_0 - b_1 b_1^T b_0 / |b_1|^2|,
// pivots 2 and 1), and the reference norms follow the columns, so that each solution meets the tolerance
// relative to its own right-hand side.
TEST_F(Krylov, BGMRESPivotingReordersReferenceNorms) {
    set("deflation_tol", 0.0);
    set("gmres_restart", 5);
    set("verbosity", 4);
    for(const int variant : {0, 1, 2}) {
        set("variant", variant);
        std::vector<double> B(40);
        for(int i = 0; i < 20; ++i) {
            B[i] = 1.0e-4 * std::cos(0.4 * i);
            B[20 + i] = std::sin(0.9 * i) + 1.0;
        }
        System S(tridiagonal(20, -1.2, 2.0, -0.8), 20, B);
        const std::vector<double> b = S.b();
        std::vector<double> x(b.size(), 0.0);
        testing::internal::CaptureStdout();
        const int it = IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_LT(it, 100);
        for(int j = 0; j < 2; ++j)
            EXPECT_LE(S.relativeResidual(x, j), 1e-6 * (1 + 1e-9)) << "variant " << variant << " column " << j;
        if(variant == 0)
            continue; // the first residual is M^-1 b there
        const std::string prefix = "BGMRES diag(R), QR = block residual, with pivoting: ";
        ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
        double first = 0, last = 0;
        int p0 = 0, p1 = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + prefix.size(), "%lf (%d)\t%lf (%d)", &first, &p0, &last, &p1), 4) << out;
        double b00 = 0, b01 = 0, b11 = 0;
        for(int i = 0; i < 20; ++i) {
            b00 += B[i] * B[i];
            b01 += B[i] * B[20 + i];
            b11 += B[20 + i] * B[20 + i];
        }
        EXPECT_EQ(p0, 2);
        EXPECT_EQ(p1, 1);
        EXPECT_NEAR(first, std::sqrt(b11), 1e-5 * std::sqrt(b11));
        EXPECT_NEAR(last, std::sqrt(b00 - b01 * b01 / b11), 1e-5 * std::sqrt(b00));
        std::size_t lines = 0;
        for(std::size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
            ++lines;
        EXPECT_EQ(lines, std::size_t((it + 4) / 5)) << "one line per cycle";
    }
}

// One right-hand side split into two dependent columns (0.3 b and 0.7 b): one column stays active and the
// convergence test is made on the residual of the sum, which solves A x = b to the tolerance.
TEST_F(Krylov, BGMRESSplitRightHandSideWithDeflatedColumn) {
    set("enlarge_krylov_subspace", 2);
    set("deflation_tol", 1e-8);
    for(const int variant : {0, 1, 2}) {
        set("variant", variant);
        std::vector<double> B(40);
        for(int i = 0; i < 20; ++i) {
            B[i] = 0.3 * std::cos(0.4 * i);
            B[20 + i] = 0.7 * std::cos(0.4 * i);
        }
        System S(tridiagonal(20, -1.2, 2.0, -0.8), 20, B);
        const std::vector<double> b = S.b();
        std::vector<double> x(b.size(), 0.0);
        const int it = IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        EXPECT_GT(it, 1);
        EXPECT_LT(it, 100);
        System sum(tridiagonal(20, -1.2, 2.0, -0.8), 20, std::vector<double>(B.begin(), B.begin() + 20));
        for(int i = 0; i < 20; ++i)
            sum.B[i] += B[20 + i];
        std::vector<double> total(x.begin(), x.begin() + S.A.localSize);
        for(int i = 0; i < S.A.localSize; ++i)
            total[i] += x[S.A.localSize + i];
        EXPECT_LE(sum.relativeResidual(total, 0), 1e-6 * (1 + 1e-9)) << "variant " << variant;
    }
}

// Through the solve entry with the right-hand side split into two columns (from two ranks on): block GMRES runs
// on the two columns and tests their sum, and the summed solution solves the system.
TEST_F(Krylov, SplitRightHandSideThroughTheSolveEntry) {
    int size;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    for(const int variant : {0, 1, 2}) {
        options().libraryOptions.clear();
        set("enlarge_krylov_subspace", 2);
        set("variant", variant);
        set("gmres_restart", 6);
        System S = textbook();
        const std::vector<double> b = S.b();
        std::vector<double> x(b.size(), 0.0);
        const int it = IterativeMethod::solve<false>(S.A, b.data(), x.data(), 1, MPI_COMM_WORLD);
        EXPECT_GT(it, 0);
        EXPECT_LT(it, 100);
        EXPECT_LE(S.relativeResidual(x, 0), 1e-6 * (1 + 1e-9)) << "variant " << variant;
        EXPECT_EQ(options().valueOr("krylov_method", -1.0), size >= 2 ? 1.0 : -1.0);
    }
}

// Nearly dependent right-hand sides (the second is the first plus a 5% perturbation) under a loose deflation
// tolerance: the second is deflated, and convergence is only reported once both residuals pass the test.
TEST_F(Krylov, BGMRESReportsConvergenceOnlyForSolvedDeflatedColumns) {
    set("deflation_tol", 0.5);
    set("gmres_restart", 40);
    for(const int variant : {0, 1, 2}) {
        set("variant", variant);
        std::vector<double> B(40);
        for(int i = 0; i < 20; ++i) {
            B[i] = 1.0;
            B[20 + i] = 1.0 + 0.05 * std::sin(1.7 * i);
        }
        System S(tridiagonal(20, -1.2, 2.0, -0.8), 20, B);
        const std::vector<double> b = S.b();
        std::vector<double> x(b.size(), 0.0);
        const int it = IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
        EXPECT_LT(it, 100);
        for(int j = 0; j < 2; ++j)
            EXPECT_LE(S.relativeResidual(x, j), 1e-6 * (1 + 1e-9)) << "variant " << variant << " column " << j;
    }
}

// Five-point convection-diffusion on an nx x ny grid (4 on the diagonal, -1 -+ w west and east, -1 -+ w / 2 south
// and north), dense and column-major.
std::vector<double> convectionDiffusion(int nx, int ny, double w) {
    const int n = nx * ny;
    std::vector<double> A(std::size_t(n) * n, 0.0);
    const auto at = [&](int row, int column) -> double& { return A[std::size_t(column) * n + row]; };
    for(int y = 0, i = 0; y < ny; ++y)
        for(int x = 0; x < nx; ++x, ++i) {
            at(i, i) = 4.0;
            if(x > 0) at(i, i - 1) = -1.0 - w;
            if(x < nx - 1) at(i, i + 1) = -1.0 + w;
            if(y > 0) at(i, i - nx) = -1.0 - w / 2;
            if(y < ny - 1) at(i, i + nx) = -1.0 + w / 2;
        }
    return A;
}

// Every column of the returned x meets tol on its true residual |b - A x| / |b| (identity preconditioner: every
// variant tests that ratio) through restarts, without pivoting and with pivoting when the last column nearly
// depends on the first two: with a part of its own far below the resolution of the Gram matrix (about 1e-8,
// so deflated whatever the rounding, also under a tolerance of 1e-8 or 0), or of 5% under a loose tolerance.
TEST_F(Krylov, BGMRESConvergedColumnsMeetTheToleranceOnTheirTrueResidual) {
    struct Case {
        int variant;
        double deflation, part; // part of the last column's own, 1 for independent columns
    };
    const double tol = 1e-6;
    const int nx = 12, ny = 10, n = nx * ny, mu = 4;
    set("tol", tol);
    set("gmres_restart", 12);
    set("max_it", 2000);
    for(const Case c : {Case{0, -1.0, 1.0}, Case{1, -1.0, 1.0}, Case{2, -1.0, 1.0}, Case{0, 1e-8, 1e-12},
                        Case{1, 1e-8, 1e-12}, Case{2, 1e-8, 1e-12}, Case{1, 0.0, 1e-12}, Case{0, 0.5, 0.05},
                        Case{2, 0.5, 0.05}}) {
        set("variant", c.variant);
        set("deflation_tol", c.deflation);
        std::vector<double> B(std::size_t(n) * mu);
        for(std::size_t i = 0; i < B.size(); ++i)
            B[i] = std::cos(0.37 * double(i) * double(i) + 0.1 * double(i / n));
        for(int i = 0; i < n; ++i)
            B[3 * n + i] = B[i] - 0.5 * B[n + i] + c.part * B[3 * n + i];
        System S(convectionDiffusion(nx, ny, 0.4), n, B);
        const std::vector<double> b = S.b();
        std::vector<double> x(b.size(), 0.0);
        const int it = IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), mu, MPI_COMM_WORLD);
        EXPECT_LT(it, 2000);
        for(int j = 0; j < mu; ++j)
            EXPECT_LE(S.relativeResidual(x, j), tol * (1 + 1e-9))
                << "variant " << c.variant << ", deflation_tol " << c.deflation << ", part " << c.part << ", rhs " << j;
    }
}

// Restart length 1 with a block of three columns of which one is the sum of the others (deflated to two).
TEST_F(Krylov, BGMRESRestartOneWithDeflatedBlock) {
    set("deflation_tol", 1e-6);
    set("gmres_restart", 1);
    set("max_it", 3000);
    set("tol", 1e-8);
    std::vector<double> B(60);
    for(int i = 0; i < 20; ++i) {
        B[i] = 1.0;
        B[20 + i] = std::sin(0.7 * i);
        B[40 + i] = B[i] + B[20 + i];
    }
    System S(tridiagonal(20, -1.2, 2.0, -0.8), 20, B);
        const std::vector<double> b = S.b(), reference = S.solution();
    std::vector<double> x(b.size(), 0.0);
    const int it = IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 3, MPI_COMM_WORLD);
    EXPECT_LT(it, 3000);
    for(int j = 0; j < 3; ++j)
        EXPECT_LE(S.relativeResidual(x, j), 1e-7);
    for(std::size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(x[i], reference[i], 1e-5);
    EXPECT_EQ(*std::max_element(S.A.gmvColumns.begin() + 1, S.A.gmvColumns.end()), 3);
    EXPECT_EQ(S.A.gmvColumns[1], 2);
}

// A block Krylov space that closes after one step (diagonal matrix, unit right-hand sides) breaks the block
// Arnoldi process: GMRES takes over from the cycle's x and prints its own closing line.
TEST_F(Krylov, BGMRESBreakdownHandsOverToGMRES) {
    set("verbosity", 1);
    std::vector<double> D(400, 0.0), B(40, 0.0);
    for(int i = 0; i < 20; ++i)
        D[std::size_t(i) * 20 + i] = 1.0 + i;
    B[0] = 1.0;
    B[20 + 1] = 1.0;
    System S(D, 20, B);
    const std::vector<double> b = S.b(), reference = S.solution();
    std::vector<double> x(b.size(), 0.0);
    testing::internal::CaptureStdout();
    const int it = IterativeMethod::BGMRES<false>(S.A, b.data(), x.data(), 2, MPI_COMM_WORLD);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(it, 1);
    EXPECT_EQ(out, "GMRES converges after 1 iteration\n");
    for(std::size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(x[i], reference[i], 1e-14);
}

// The one-level Schwarz preconditioner on a 9 x 7 grid Laplacian, one overlapping subdomain per rank (an empty
// one beyond the blocks), weighted inner products: both methods reach the dense solution with every variant.
TEST_F(Krylov, GMRESAndBGMRESOnTheSchwarzPreconditioner) {
    int size, rank = commRank();
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int px = size == 4 ? 3 : size;
    const QUORL_test::Decomposition part = QUORL_test::gridLaplacian(9, 7, px, 1, 1, rank);
    const int N = part.globalSize, n = part.localSize();
    // Partition of unity from weights that are 0 on the rows the box cuts.
    std::vector<double> weights = part.exactRowWeights();
    QUORL::Schwarz<QUORL::MumpsSub, QUORL_test::RedundantSolver, 'S', double> S;
    MPI_Comm comm = MPI_COMM_WORLD;
    ASSERT_TRUE(S.initialize(part.newLocalMatrix<QUORL::MatrixCSR<double>>(), part.neighbours, part.shared, &comm));
    S.multiplicityScaling(weights.data());
    S.partitionWeights = weights.data();
    S.ownPrefix = new char[3]{'s', '_', '\0'};
    S.callNumfact();
    std::vector<double> A = part.denseGlobal(), B(2 * std::size_t(N)), X;
    for(int g = 0; g < 2 * N; ++g)
        B[g] = std::cos(0.7 * g) + 0.05 * (g % N);
    X = B;
    std::vector<int> ipiv(N);
    int info, two = 2;
    QUORL::Lapack<double>::gesv(&N, &two, A.data(), &N, ipiv.data(), X.data(), &N, &info);
    std::vector<double> b(2 * std::size_t(n));
    for(int j = 0; j < 2; ++j)
        for(int i = 0; i < n; ++i)
            b[std::size_t(j) * n + i] = B[std::size_t(j) * N + part.global[i]];
    set("s_tol", 1e-10);
    set("s_gmres_restart", 5);
    for(const int method : {0, 1})
        for(const int variant : {0, 1, 2}) {
            set("s_krylov_method", method);
            set("s_variant", variant);
            set("s_deflation_tol", variant == 2 ? 1e-12 : -1.0);
            std::vector<double> x(b.size(), 0.0);
            const int it = IterativeMethod::solve<false>(S, b.data(), x.data(), 2, MPI_COMM_WORLD);
            EXPECT_GT(it, 0);
            EXPECT_LT(it, 100);
            for(int j = 0; j < 2; ++j)
                for(int i = 0; i < n; ++i)
                    EXPECT_NEAR(x[std::size_t(j) * n + i], X[std::size_t(j) * N + part.global[i]], 1e-8)
                        << (method ? "BGMRES" : "GMRES") << " variant " << variant;
        }
}

} // namespace
