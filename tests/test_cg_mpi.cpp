// CG, block CG, breakdown-free block CG and the enlarged Krylov subspace, on a user operator and on the Schwarz
// preconditioner. References: dense LAPACK solves and a textbook preconditioned CG loop.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QUORL_BLAS.hpp"
#include "QUORL_BCG.hpp"
#include "QUORL_CG.hpp"
#include "QUORL_enlarge.hpp"
#include "QUORL_iterative"
#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "redundant_coarse.hpp"
#include "user_operator.hpp"
#include "mpi_helpers.hpp"

using QUORL_test::store;
using QUORL_test::worldRank;
using QUORL_test::worldSize;
using QUORL_test::captured;

#include "reduction_log.hpp"

using QUORL_test::reductions;

namespace QUORL_test {
// The Schwarz side of the operator contract reduced to what the CG family calls: start and end, counted, and
// no weights.
struct Counted : public UserOperator {
    const double* partitionWeights = nullptr;
    mutable int starts = 0, ends = 0;
    using UserOperator::UserOperator;
    template<bool = false>
    bool start(const double*, double*, const unsigned short&) const {
        ++starts;
        return true;
    }
    void end(bool) const { ++ends; }
    double boundaryCond(unsigned) const { return 0.0; } // for the GMRES instance the hand-over compiles
};
} // namespace QUORL_test

template<>
struct QUORL::quorl_method_id<QUORL_test::Counted> : std::integral_constant<int, 1> {};

namespace {

using QUORL::IterativeMethod;
using QUORL_test::UserOperator;
using Vector = std::vector<double>;

// Dense column-major solve of the m x m system for the columns of B.
Vector denseSolve(Vector A, Vector B, int m) {
    const int columns = static_cast<int>(B.size()) / m;
    std::vector<int> pivots(m);
    int info = 0;
    QUORL::Lapack<double>::gesv(&m, &columns, A.data(), &m, pivots.data(), B.data(), &m, &info);
    EXPECT_EQ(info, 0);
    return B;
}

double maxDifference(const double* u, const Vector& v) {
    double d = 0.0;
    for(std::size_t i = 0; i < v.size(); ++i)
        d = std::max(d, std::abs(u[i] - v[i]));
    return d;
}

// A symmetric positive definite system of order m held whole by rank 0: the other ranks have no rows and only
// join the reductions. tridiag(-1, d_i, -1), with d_i = 2 for the model problem.
struct Serial {
    int m, N;
    std::vector<int> ia{0}, ja;
    Vector a, dense;
    std::unique_ptr<QUORL::MatrixCSR<double>> matrix;

    explicit Serial(int order, double growth = 0.0)
        : m(order), N(order), dense(static_cast<std::size_t>(order) * order, 0.0) {
        const bool mine = worldRank() == 0;
        for(int i = 0; i < m; ++i) {
            for(int j = std::max(i - 1, 0); j <= std::min(i + 1, m - 1); ++j) {
                const double v = i == j ? 2.0 + growth * i : -1.0;
                dense[static_cast<std::size_t>(j) * m + i] = v;
                if(mine) {
                    ja.push_back(j);
                    a.push_back(v);
                }
            }
            if(mine)
                ia.push_back(static_cast<int>(ja.size()));
        }
        const int n = mine ? m : 0;
        matrix.reset(new QUORL::MatrixCSR<double>(n, n, static_cast<int>(ja.size()), a.data(), ia.data(), ja.data(),
                                                  false));
    }
    int n() const { return matrix->n; }
    // Preconditioners: identity, and the SPD diagonal scaling out_i = in_i / (1 + 0.3 i).
    static UserOperator::Preconditioner identity() {
        return [](const double* in, double* out, int n, int mu) {
            std::copy_n(in, static_cast<std::size_t>(n) * mu, out);
            return 0;
        };
    }
    static double scaling(int i) { return 1.0 / (1.0 + 0.3 * i); }
    static UserOperator::Preconditioner diagonal() {
        return [](const double* in, double* out, int n, int mu) {
            for(int j = 0; j < mu; ++j)
                for(int i = 0; i < n; ++i)
                    out[j * n + i] = in[j * n + i] * scaling(i);
            return 0;
        };
    }
    // Largest difference of the solutions of rank 0 from the reference, the same on every rank.
    double error(const double* x, const Vector& reference) const {
        double e = worldRank() == 0 ? maxDifference(x, reference) : 0.0;
        MPI_Allreduce(MPI_IN_PLACE, &e, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        return e;
    }
    // The rows of rank 0 of the mu global columns (nothing elsewhere).
    Vector local(const Vector& v) const {
        return worldRank() == 0 ? v : Vector();
    }
    // Textbook preconditioned CG with the diagonal scaling, `steps` iterations from x, one column.
    Vector textbookCG(Vector x, const Vector& b, int steps) const {
        const auto product = [&](const Vector& v) {
            Vector y(m, 0.0);
            for(int j = 0; j < m; ++j)
                for(int i = 0; i < m; ++i)
                    y[i] += dense[static_cast<std::size_t>(j) * m + i] * v[j];
            return y;
        };
        const auto dot = [](const Vector& u, const Vector& v) {
            double s = 0.0;
            for(std::size_t i = 0; i < u.size(); ++i)
                s += u[i] * v[i];
            return s;
        };
        Vector r = product(x), z(m), p(m);
        for(int i = 0; i < m; ++i)
            r[i] = b[i] - r[i];
        for(int i = 0; i < m; ++i)
            p[i] = z[i] = r[i] * scaling(i);
        for(int s = 0; s < steps; ++s) {
            const Vector q = product(p);
            const double rz = dot(r, z), alpha = rz / dot(p, q);
            for(int i = 0; i < m; ++i) {
                x[i] += alpha * p[i];
                r[i] -= alpha * q[i];
                z[i] = r[i] * scaling(i);
            }
            const double beta = dot(r, z) / rz;
            for(int i = 0; i < m; ++i)
                p[i] = z[i] + beta * p[i];
        }
        return x;
    }
};

// The five-point Laplacian on a 10 x 8 grid cut into the blocks of the rank count, overlap 1, under the Schwarz
// preconditioner chosen by the store's schwarz_method at construction.
using Schwarz = QUORL::Schwarz<QUORL::MumpsSub, QUORL_test::RedundantSolver, 'S', double>;
struct Laplacian {
    QUORL_test::Decomposition d;
    Vector weights, dense;
    Schwarz S;
    int N;

    Laplacian() {
        const int size = worldSize(), px = size == 4 ? 2 : size, py = size == 4 ? 2 : 1;
        d = QUORL_test::gridLaplacian(10, 8, px, py, 1, worldRank());
        N = d.globalSize;
        dense = d.denseGlobal(); // symmetric: row- and column-major alike
        MPI_Comm comm = MPI_COMM_WORLD;
        EXPECT_TRUE(S.initialize(d.newLocalMatrix<QUORL::MatrixCSR<double>>(), d.neighbours, d.shared, &comm));
        // Own weights 0 where the box cuts the row of a point, so that the weighted sums keep exact rows only.
        const std::vector<double> exact = d.exactRowWeights();
        weights.insert(weights.end(), exact.begin(), exact.end());
        S.multiplicityScaling(weights.data());
        S.partitionWeights = weights.data();
        S.callNumfact();
    }
    int n() const { return d.localSize(); }
    // Global test columns and their local rows.
    Vector globalColumns(int mu, double seed = 0.0) const {
        Vector v(static_cast<std::size_t>(N) * mu);
        for(int j = 0; j < mu; ++j)
            for(int g = 0; g < N; ++g)
                v[j * N + g] = 1.0 + std::sin(0.37 * g + 1.1 * j + seed);
        return v;
    }
    Vector local(const Vector& v) const {
        const int mu = static_cast<int>(v.size()) / N;
        Vector l(static_cast<std::size_t>(n()) * mu);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n(); ++i)
                l[j * n() + i] = v[j * N + d.global[i]];
        return l;
    }
    // Largest difference between local columns and the global reference at their points.
    double error(const double* x, const Vector& reference) const {
        const int mu = static_cast<int>(reference.size()) / N;
        double e = 0.0;
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n(); ++i)
                e = std::max(e, std::abs(x[j * n() + i] - reference[j * N + d.global[i]]));
        MPI_Allreduce(MPI_IN_PLACE, &e, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        return e;
    }
};

template<class Operator>
using Method = int (*)(const Operator&, const double*, double*, const int&, const MPI_Comm&);
template<class Operator>
struct Named {
    const char* name;
    Method<Operator> method;
};

class Krylov : public testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        store().libraryOptions.clear();
        store().keyPrefix.clear();
    }
    static void set(const std::string& key, double value) { store()[key] = value; }
};

// ---------------------------------------------------------------------------------------------------------
// CG
// ---------------------------------------------------------------------------------------------------------

TEST_F(Krylov, CGSolvesTheModelProblemInFiveIterations) {
    // tridiag(-1, 2, -1) of order 10 and b = 1 excite 5 eigenvectors only: CG ends after 5 steps, as GMRES.
    const Serial S(10);
    const Vector b(10, 1.0), reference = denseSolve(S.dense, b, 10);
    set("tol", 1e-6);
    set("verbosity", 1);
    for(double variant : {0.0, 1.0, 2.0}) {
        set("variant", variant);
        UserOperator A(S.matrix.get(), Serial::identity());
        const Vector bl = S.local(b);
        Vector x(bl.size(), 0.0);
        int iterations = -1;
        const std::string out = captured([&] {
            iterations = IterativeMethod::CG<false>(A, bl.data(), x.data(), 1, MPI_COMM_WORLD);
        });
        EXPECT_EQ(iterations, 5) << "variant " << variant;
        EXPECT_EQ(out, "CG converges after 5 iterations\n") << "variant " << variant;
        if(worldRank() == 0) {
            EXPECT_LT(maxDifference(x.data(), reference), 1e-10) << "variant " << variant;
        }
        if(variant == 0.0) {
            std::fill(x.begin(), x.end(), 0.0);
            captured([&] { iterations = IterativeMethod::GMRES<false>(A, bl.data(), x.data(), 1, MPI_COMM_WORLD); });
            EXPECT_EQ(iterations, 5) << "GMRES";
        }
    }
}

TEST_F(Krylov, CGFollowsTheTextbookIterationUntilMaxIt) {
    // Diagonal matrix growth and a diagonal preconditioner keep CG from converging within 4 steps.
    const int m = 12;
    const Serial S(m, 0.5);
    Vector b(m), x0(m);
    for(int i = 0; i < m; ++i) {
        b[i] = std::cos(1.0 + i);
        x0[i] = 0.1 * i;
    }
    set("max_it", 4);
    set("tol", 1e-12);
    set("verbosity", 1);
    const Vector reference = S.textbookCG(x0, b, 4);
    for(double variant : {1.0, 2.0}) {
        set("variant", variant);
        UserOperator A(S.matrix.get(), Serial::diagonal());
        const Vector bl = S.local(b);
        Vector x = S.local(x0);
        int iterations = -1;
        const std::string out = captured([&] {
            iterations = IterativeMethod::CG<false>(A, bl.data(), x.data(), 1, MPI_COMM_WORLD);
        });
        EXPECT_EQ(iterations, 4);
        EXPECT_EQ(out, "CG does not converge after 4 iterations\n");
        // One product and one preconditioner application per step, after one of each for the set-up.
        EXPECT_EQ(A.gmvCalls, 5);
        EXPECT_EQ(A.applyCalls, 5);
        if(worldRank() == 0) {
            EXPECT_LT(maxDifference(x.data(), reference), 1e-12) << "variant " << variant;
        }
    }
}

TEST_F(Krylov, CGRightHandSidesConvergeOnTheirOwn) {
    // Column 0: b = 1 (5 steps); column 1: e_0 (all 10 modes); column 2: already solved by its initial guess,
    // which must stay untouched while the others iterate.
    const int m = 10;
    const Serial S(m);
    Vector b(3 * m, 0.0), x0(3 * m, 0.0);
    for(int i = 0; i < m; ++i) {
        b[i] = 1.0;
        x0[2 * m + i] = 0.25 * (i + 1);
    }
    b[m] = 1.0;
    for(int i = 0; i < m; ++i) // b_2 = A x0_2
        for(int j = 0; j < m; ++j)
            b[2 * m + i] += S.dense[static_cast<std::size_t>(j) * m + i] * x0[2 * m + j];
    const Vector reference = denseSolve(S.dense, b, m);
    set("tol", 1e-10);
    UserOperator A(S.matrix.get(), Serial::identity());
    const Vector bl = S.local(b);
    Vector x = S.local(x0);
    EXPECT_EQ(IterativeMethod::CG<false>(A, bl.data(), x.data(), 3, MPI_COMM_WORLD), 10);
    if(worldRank() == 0) {
        EXPECT_LT(maxDifference(x.data(), reference), 1e-9);
        EXPECT_TRUE(std::equal(x.begin() + 2 * m, x.end(), x0.begin() + 2 * m)) << "solved column moved";
    }

    // Every column solved already: no iteration at all.
    set("verbosity", 1);
    Vector solved = S.local(Vector(x0.begin() + 2 * m, x0.end()));
    const Vector b2 = S.local(Vector(b.begin() + 2 * m, b.end()));
    int iterations = -1;
    const std::string out = captured([&] {
        iterations = IterativeMethod::CG<false>(A, b2.data(), solved.data(), 1, MPI_COMM_WORLD);
    });
    EXPECT_EQ(iterations, 0);
    EXPECT_EQ(out, "CG converges after 0 iteration\n");
    EXPECT_EQ(solved, S.local(Vector(x0.begin() + 2 * m, x0.end())));
}

TEST_F(Krylov, CGArgumentsAndLimits) {
    const Serial S(10);
    UserOperator A(S.matrix.get(), Serial::identity());
    Vector b = S.local(Vector(10, 1.0)), x(b.size(), 0.0);
    set("max_it", 0);
    set("verbosity", 1);
    EXPECT_EQ(IterativeMethod::CG<false>(A, b.data(), x.data(), 0, MPI_COMM_WORLD), 0);
    EXPECT_EQ(IterativeMethod::CG<false>(A, b.data(), x.data(), 65536, MPI_COMM_WORLD), -1);
    EXPECT_EQ(A.gmvCalls + A.applyCalls, 0);
    // max_it 0: the set-up runs, no step is made.
    int iterations = -1;
    const std::string out = captured([&] {
        iterations = IterativeMethod::CG<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD);
    });
    EXPECT_EQ(iterations, 0);
    EXPECT_EQ(out, "CG does not converge after 0 iteration\n");
    EXPECT_EQ(A.gmvCalls, 1);
    EXPECT_EQ(A.applyCalls, 1);
    EXPECT_EQ(x, Vector(x.size(), 0.0));
    // A failing operator call is passed up at once.
    store().remove("max_it");
    UserOperator failing(S.matrix.get(), [](const double*, double*, int, int) { return -7; });
    EXPECT_EQ(IterativeMethod::CG<false>(failing, b.data(), x.data(), 1, MPI_COMM_WORLD), -7);
}

TEST_F(Krylov, CGOnAUserOperatorNeverHandsOver) {
    // schwarz_method unset (ras) or set to oras means nothing to a user operator.
    const Serial S(10);
    UserOperator A(S.matrix.get(), Serial::identity());
    const Vector b = S.local(Vector(10, 1.0));
    set("verbosity", 1);
    for(double method : {-1.0, 1.0}) {
        if(method >= 0)
            set("schwarz_method", method);
        Vector x(b.size(), 0.0);
        const std::string out = captured([&] { IterativeMethod::CG<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD); });
        EXPECT_EQ(out, "CG converges after 5 iterations\n");
    }
}

TEST_F(Krylov, CGOnTheDistributedLaplacianWithASM) {
    set("schwarz_method", 3);
    set("tol", 1e-10);
    const Laplacian L;
    const Vector B = L.globalColumns(2), reference = denseSolve(L.dense, B, L.N);
    for(double variant : {1.0, 2.0}) {
        set("variant", variant);
        const Vector b = L.local(B);
        Vector x(b.size(), 0.0);
        const int iterations = IterativeMethod::CG<false>(L.S, b.data(), x.data(), 2, MPI_COMM_WORLD);
        EXPECT_GT(iterations, 0);
        EXPECT_LT(iterations, 100);
        EXPECT_LT(L.error(x.data(), reference), 1e-8) << "variant " << variant;
    }
}

TEST_F(Krylov, FlexibleCGOnRanksWithFewerRowsThanSteps) {
    // Rank 0 holds a system needing about 12 steps, the other ranks one row each (3 x = 3): the coefficients of
    // all kept directions must not be gathered into a vector of local length.
    const int m = 12;
    const Serial S(m, 0.5);
    std::vector<int> ia{0, 1}, ja{0};
    Vector a{3.0};
    QUORL::MatrixCSR<double> one(1, 1, 1, a.data(), ia.data(), ja.data(), false);
    UserOperator A(worldRank() == 0 ? S.matrix.get() : &one, Serial::identity());
    Vector B(m);
    for(int i = 0; i < m; ++i)
        B[i] = std::cos(2.0 * i);
    const Vector b = worldRank() == 0 ? B : Vector{3.0};
    Vector x(b.size(), 0.0);
    set("variant", 2);
    set("tol", 1e-10);
    EXPECT_GT(IterativeMethod::CG<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD), 2);
    EXPECT_LT(S.error(x.data(), denseSolve(S.dense, B, m)), 1e-8);
    if(worldRank() != 0) {
        EXPECT_NEAR(x[0], 1.0, 1e-10);
    }
}

TEST_F(Krylov, StartAndEndPairUpOnEveryPath) {
    // A failing operator call, a hand-over from block CG to CG and a plain solve: every start has its end.
    const Serial S(10);
    const Vector B(20, 1.0), b = S.local(B);
    set("schwarz_method", 3);
    const Named<QUORL_test::Counted> methods[] = {{"CG", &IterativeMethod::CG<false, QUORL_test::Counted, double>},
                                                  {"BCG", &IterativeMethod::BCG<false, QUORL_test::Counted, double>},
                                                  {"BFBCG", &IterativeMethod::BFBCG<false, QUORL_test::Counted, double>}};
    for(const auto& m : methods) {
        QUORL_test::Counted failing(S.matrix.get(), [](const double*, double*, int, int) { return -7; });
        Vector x(b.size(), 0.0);
        EXPECT_EQ(m.method(failing, b.data(), x.data(), 2, MPI_COMM_WORLD), -7) << m.name;
        EXPECT_EQ(failing.starts, 1) << m.name;
        EXPECT_EQ(failing.ends, 1) << m.name;
        QUORL_test::Counted A(S.matrix.get(), Serial::identity());
        EXPECT_EQ(m.method(A, b.data(), x.data(), 2, MPI_COMM_WORLD), 5) << m.name; // two equal columns
        EXPECT_EQ(A.starts, A.ends) << m.name;
        EXPECT_GE(A.starts, 1) << m.name;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Block CG and breakdown-free block CG
// ---------------------------------------------------------------------------------------------------------

template<class Operator>
std::vector<Named<Operator>> blockMethods() {
    return {{"BCG", &IterativeMethod::BCG<false, Operator, double>},
            {"BFBCG", &IterativeMethod::BFBCG<false, Operator, double>}};
}

// Three right-hand sides, the third a copy of the first or of the second; both block methods must solve all of
// them, whether rows are spread over the ranks (Schwarz) or held by one rank while the others have none.
template<class System, class Operator>
void blockSolves(const System& L, const Operator& A, const Vector& B, const std::string& kind) {
    const Vector reference = denseSolve(L.dense, B, L.N);
    for(const auto& m : blockMethods<Operator>())
        for(double dtol : {-1.0, 0.5})
            for(double qr : {0.0, 1.0, 2.0}) { // cholqr, cgs, mgs
                store()["deflation_tol"] = dtol;
                store()["qr"] = qr;
                const Vector b = L.local(B);
                Vector x(b.size(), 0.0);
                const int iterations = m.method(A, b.data(), x.data(), 3, MPI_COMM_WORLD);
                const std::string what = kind + " " + m.name + " deflation_tol " + std::to_string(dtol) + " qr " +
                                         std::to_string(qr);
                EXPECT_GT(iterations, 0) << what;
                EXPECT_LT(iterations, 100) << what;
                EXPECT_LT(L.error(x.data(), reference), 1e-7) << what;
            }
}

Vector withCopy(const Vector& two, int N, int copied) {
    Vector B(two);
    B.insert(B.end(), two.begin() + copied * N, two.begin() + (copied + 1) * N);
    return B;
}

TEST_F(Krylov, BlockMethodsSolveRightHandSidesWithACopy) {
    set("tol", 1e-10);
    const int m = 12;
    const Serial S(m, 0.5);
    UserOperator A(S.matrix.get(), Serial::diagonal());
    Vector two(2 * m);
    for(int i = 0; i < 2 * m; ++i)
        two[i] = std::cos(0.5 + 1.7 * i);
    blockSolves(S, A, withCopy(two, m, 0), "user operator");
    blockSolves(S, A, withCopy(two, m, 1), "user operator, copy of the second");
    set("schwarz_method", 3);
    const Laplacian L;
    blockSolves(L, L.S, withCopy(L.globalColumns(2), L.N, 1), "Schwarz");
}

TEST_F(Krylov, BlockCGHandsARankDeficientBlockToCG) {
    // Two equal right-hand sides: block CG continues as CG from the same x, with CG's count and solution.
    set("tol", 1e-10);
    const int m = 12;
    const Serial S(m, 0.5);
    UserOperator A(S.matrix.get(), Serial::diagonal());
    Vector B(2 * m);
    for(int i = 0; i < m; ++i)
        B[i] = B[m + i] = std::sin(1.0 + i);
    const Vector b = S.local(B);
    Vector x(b.size(), 0.0), y(b.size(), 0.0);
    const int cg = IterativeMethod::CG<false>(A, b.data(), y.data(), 2, MPI_COMM_WORLD);
    EXPECT_EQ(IterativeMethod::BCG<false>(A, b.data(), x.data(), 2, MPI_COMM_WORLD), cg);
    EXPECT_EQ(x, y);
    EXPECT_LT(S.error(x.data(), denseSolve(S.dense, B, m)), 1e-8);
    // A zero column: CG takes over, solves the other column and leaves the solved one alone.
    std::fill_n(B.begin() + m, m, 0.0);
    const Vector c = S.local(B);
    std::fill(x.begin(), x.end(), 0.0);
    std::fill(y.begin(), y.end(), 0.0);
    EXPECT_EQ(IterativeMethod::BCG<false>(A, c.data(), x.data(), 2, MPI_COMM_WORLD),
              IterativeMethod::CG<false>(A, c.data(), y.data(), 2, MPI_COMM_WORLD));
    EXPECT_EQ(x, y);
    EXPECT_LT(S.error(x.data(), denseSolve(S.dense, B, m)), 1e-8);
}

TEST_F(Krylov, BreakdownFreeBlockCGDeflatesAndStops) {
    const int m = 12;
    const Serial S(m, 0.5);
    UserOperator A(S.matrix.get(), Serial::diagonal());
    Vector B(2 * m);
    for(int i = 0; i < m; ++i)
        B[i] = B[m + i] = std::sin(1.0 + i);
    set("tol", 1e-10);
    set("verbosity", 3);
    set("deflation_tol", 0.5);
    {
        // Equal columns: one direction serves both.
        const Vector b = S.local(B);
        Vector x(b.size(), 0.0);
        const std::string out =
            captured([&] { IterativeMethod::BFBCG<false>(A, b.data(), x.data(), 2, MPI_COMM_WORLD); });
        EXPECT_NE(out.find("BFBCG:   1 "), std::string::npos) << out;
        EXPECT_NE(out.find(", 1 deflated rhs)"), std::string::npos) << out;
        EXPECT_NE(out.find("BFBCG converges after "), std::string::npos) << out;
        EXPECT_LT(S.error(x.data(), denseSolve(S.dense, B, m)), 1e-8);
    }
    set("verbosity", 1);
    for(double dtol : {-1.0, 0.5}) {
        store()["deflation_tol"] = dtol;
        // Solved from the start: rank 0, nothing moves.
        Vector x0(2 * m), b0(2 * m, 0.0);
        for(int i = 0; i < 2 * m; ++i)
            x0[i] = 0.1 * i;
        for(int c = 0; c < 2; ++c)
            for(int i = 0; i < m; ++i)
                for(int j = 0; j < m; ++j)
                    b0[c * m + i] += S.dense[static_cast<std::size_t>(j) * m + i] * x0[c * m + j];
        const Vector b = S.local(b0);
        Vector x = S.local(x0);
        int iterations = -1;
        const std::string out =
            captured([&] { iterations = IterativeMethod::BFBCG<false>(A, b.data(), x.data(), 2, MPI_COMM_WORLD); });
        EXPECT_EQ(iterations, 0);
        EXPECT_EQ(out, "BFBCG converges after 0 iteration\n");
        EXPECT_EQ(x, S.local(x0));
    }
}

TEST_F(Krylov, BlockMethodsSolveEveryColumnBesideASolvedOne) {
    // Columns 's' are solved by their initial guess (b = A x0 exactly: dyadic values); columns 'k' are solved by
    // the first step (x - x0 is z0 of column 0, so their residual drops to rounding noise mid-iteration); columns
    // 'b' are neither. Wherever 's' or 'k' stands, every column must converge on its true residual and 's' keep
    // its x. The methods stop at ||M^-1 r_j|| <= tol ||M^-1 r0_j||; with M^-1 = diag(s_i), s_i in [1 / kappa, 1],
    // kappa = 1 + 0.3 (m - 1), that gives ||r_j|| <= kappa tol ||r0_j||, plus the drift of the recursive residual
    // from the true one, a few epsilon times cond(A) <= 47 (Gershgorin) per step: 1e-10 covers it.
    // A column kept out of the directions is solved only once the others' Krylov space fills all m dimensions:
    // max_it m - 1 keeps that from passing, while a sound solve needs far fewer steps.
    const int m = 40;
    const Serial S(m, 0.5);
    const double tol = 1e-8, kappa = 1.0 + 0.3 * (m - 1), bound = kappa * tol + 1e-10;
    const char* const patterns[] = {"sb", "bs", "bsb", "sbb", "bbs", "bkb"};
    struct Setting {
        const char* name;
        Method<UserOperator> method;
        double dtol;
    };
    const Setting settings[] = {{"BCG", &IterativeMethod::BCG<false, UserOperator, double>, -1.0},
                                {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, -1.0},
                                {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, 0.5},
                                {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, 1e-10}};
    const auto product = [&](const double* v) { // A v
        Vector y(m, 0.0);
        for(int j = 0; j < m; ++j)
            for(int i = 0; i < m; ++i)
                y[i] += S.dense[static_cast<std::size_t>(j) * m + i] * v[j];
        return y;
    };
    for(const std::string pattern : patterns) {
        const int mu = static_cast<int>(pattern.size());
        Vector B(static_cast<std::size_t>(m) * mu), X0(B.size());
        for(int c = 0; c < mu; ++c) {
            double* const b = B.data() + c * m;
            double* const x0 = X0.data() + c * m;
            for(int i = 0; i < m; ++i) {
                x0[i] = 0.125 * ((3 * i + 5 * c) % 7) - 0.25;
                b[i] = std::cos(0.5 + 1.7 * i + 0.9 * c);
            }
            if(pattern[c] == 's')
                std::copy_n(product(x0).begin(), m, b);
            else if(pattern[c] == 'k') {
                Vector solution = product(X0.data());
                for(int i = 0; i < m; ++i)
                    solution[i] = x0[i] + (B[i] - solution[i]) * Serial::scaling(i);
                std::copy_n(product(solution.data()).begin(), m, b);
            }
        }
        const auto residuals = [&](const Vector& X) {
            Vector norms(mu, 0.0);
            for(int c = 0; c < mu; ++c) {
                const Vector y = product(X.data() + c * m);
                for(int i = 0; i < m; ++i)
                    norms[c] += (B[c * m + i] - y[i]) * (B[c * m + i] - y[i]);
                norms[c] = std::sqrt(norms[c]);
            }
            return norms;
        };
        const Vector initial = residuals(X0), b = S.local(B);
        for(const Setting& setting : settings)
            for(double qr : {0.0, 1.0, 2.0}) { // cholqr, cgs, mgs
                clear();
                set("tol", tol);
                set("max_it", m - 1);
                set("verbosity", 1);
                set("deflation_tol", setting.dtol);
                set("qr", qr);
                UserOperator A(S.matrix.get(), Serial::diagonal());
                Vector x = S.local(X0);
                int iterations = -1;
                const std::string out =
                    captured([&] { iterations = setting.method(A, b.data(), x.data(), mu, MPI_COMM_WORLD); });
                const std::string what = pattern + " " + setting.name + " deflation_tol " +
                                         std::to_string(setting.dtol) + " qr " + std::to_string(qr);
                EXPECT_GT(iterations, 0) << what;
                EXPECT_NE(out.find(" converges after "), std::string::npos) << what << "\n" << out;
                // The whole solution on every rank, as rank 0 holds every row.
                Vector X(B.size());
                if(worldRank() == 0)
                    X = x;
                MPI_Bcast(X.data(), static_cast<int>(X.size()), MPI_DOUBLE, 0, MPI_COMM_WORLD);
                const Vector final = residuals(X);
                for(int c = 0; c < mu; ++c)
                    if(pattern[c] == 's') {
                        EXPECT_TRUE(std::equal(X.begin() + c * m, X.begin() + (c + 1) * m, X0.begin() + c * m))
                            << what << ": solved column " << c << " moved";
                    }
                    else {
                        EXPECT_LE(final[c], bound * initial[c]) << what << ", column " << c;
                    }
            }
    }
}

TEST_F(Krylov, BlockMethodsLimitsAndFlexibleVariant) {
    const int m = 12;
    const Serial S(m, 0.5);
    UserOperator A(S.matrix.get(), Serial::diagonal());
    Vector B(2 * m);
    for(int i = 0; i < 2 * m; ++i)
        B[i] = std::cos(0.3 * i);
    const Vector b = S.local(B);
    set("verbosity", 1);
    set("max_it", 0);
    for(const auto& method : blockMethods<UserOperator>()) {
        Vector x(b.size(), 0.0);
        int iterations = -1;
        const std::string out = captured([&] { iterations = method.method(A, b.data(), x.data(), 2, MPI_COMM_WORLD); });
        EXPECT_EQ(iterations, 0) << method.name;
        EXPECT_EQ(out, std::string(method.name) + " does not converge after 0 iteration\n");
        EXPECT_EQ(x, Vector(x.size(), 0.0));
    }
    // variant flexible: the whole solve is flexible CG's. 258 is flexible too (its low 8 bits), as CG reads it.
    store().remove("max_it");
    set("verbosity", 0);
    for(double variant : {2.0, 258.0}) {
        set("variant", variant);
        Vector y(b.size(), 0.0);
        const int cg = IterativeMethod::CG<false>(A, b.data(), y.data(), 2, MPI_COMM_WORLD);
        for(const auto& method : blockMethods<UserOperator>()) {
            Vector x(b.size(), 0.0);
            EXPECT_EQ(method.method(A, b.data(), x.data(), 2, MPI_COMM_WORLD), cg) << method.name << " " << variant;
            EXPECT_EQ(x, y) << method.name << " " << variant;
        }
    }
}

TEST_F(Krylov, BlockMethodsReportTheFirstFactorAndReferenceNorms) {
    // At verbosity 4 the diag(R) line of the first block's factor, pivoted or not, comes first; the reference
    // norm of a step line is the weighted norm of z_j = M^-1 b_j, or of the sum of the columns of a split
    // right-hand side. Norms computed here from the diagonal preconditioner.
    const int m = 12;
    const Serial S(m, 0.5);
    Vector B(3 * m), norms(4, 0.0); // of z_0, z_1, z_2 and of their sum
    for(int i = 0; i < 3 * m; ++i)
        B[i] = std::sin(0.7 * i * i + 0.3 * i);
    for(int i = 0; i < m; ++i) {
        double sum = 0.0;
        for(int c = 0; c < 3; ++c) {
            const double z = B[c * m + i] * Serial::scaling(i);
            norms[c] += z * z;
            sum += z;
        }
        norms[3] += sum * sum;
    }
    for(double& v : norms)
        v = std::sqrt(v);
    const int largest = static_cast<int>(std::max_element(norms.begin(), norms.begin() + 3) - norms.begin());
    ASSERT_NE(largest, 0); // so that the pivot shows
    struct Case {
        const char* name;
        Method<UserOperator> method;
        double dtol, split;
    };
    const Case cases[] = {{"BCG", &IterativeMethod::BCG<false, UserOperator, double>, -1, 1},
                          {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, -1, 1},
                          {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, 1e-10, 1},
                          {"BCG", &IterativeMethod::BCG<false, UserOperator, double>, -1, 3},
                          {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, -1, 3}};
    const Vector b = S.local(B);
    for(const Case& c : cases) {
        clear();
        set("tol", 1e-14);
        set("max_it", 1);
        set("verbosity", 4);
        set("deflation_tol", c.dtol);
        set("enlarge_krylov_subspace", c.split);
        UserOperator A(S.matrix.get(), Serial::diagonal());
        Vector x(b.size(), 0.0);
        std::istringstream out(captured([&] { c.method(A, b.data(), x.data(), 3, MPI_COMM_WORLD); }));
        const std::string what = std::string(c.name) + " deflation_tol " + std::to_string(c.dtol) + " split " +
                                 std::to_string(c.split);
        const bool pivoting = c.dtol > -0.9;
        std::string diag, step, word;
        std::getline(out, diag);
        std::getline(out, step);
        const std::string prefix = std::string(c.name) + " diag(R), QR = block residual" +
                                   (pivoting ? ", with pivoting: " : ": ");
        ASSERT_EQ(diag.substr(0, prefix.size()), prefix) << what << "\n" << diag;
        std::istringstream factor(diag.substr(prefix.size()));
        double first = 0.0;
        factor >> first;
        EXPECT_NEAR(first, norms[pivoting ? largest : 0], 1e-5 * first) << what;
        if(pivoting) {
            factor >> word;
            EXPECT_EQ(word, "(" + std::to_string(largest + 1) + ")") << what;
        }
        // "<name>: 1 <residual> <reference> <ratio> < <tol>", then "(rhs #h" for unsplit columns.
        std::istringstream line(step);
        double residual = 0.0, reference = 0.0;
        line >> word >> word >> residual >> reference;
        EXPECT_EQ(step.substr(0, std::strlen(c.name) + 5), std::string(c.name) + ":   1") << what;
        if(c.split > 1) {
            EXPECT_NEAR(reference, norms[3], 1e-5 * reference) << what;
            EXPECT_EQ(step.find("rhs"), std::string::npos) << what;
        }
        else if(!pivoting) {
            const std::size_t at = step.find("(rhs #");
            ASSERT_NE(at, std::string::npos) << what;
            const int h = std::stoi(step.substr(at + 6));
            EXPECT_NEAR(reference, norms[h - 1], 1e-5 * reference) << what;
        }
    }
}

TEST_F(Krylov, ReductionsOfSetUpAndSteps) {
    // Three independent right-hand sides, two steps without convergence: the sizes of all reductions, the same on
    // the ranks without rows. CG: norms of z0; per step rho with gamma, then sigma with beta (flexible: sigma,
    // gamma and the j conjugation coefficients). Block CG: packed R^T D Z and the Cholesky QR; per step packed
    // P^T D A P, the squared norms (one per split group) with the packed new Gram matrix, then the QR of the new
    // block. BFBCG: reference norms and the QR; per step packed P^T D A P with P^T D R, then (A P)^T D Z with
    // the squared norms, and the QR.
    struct Case {
        const char* what;
        Method<UserOperator> method;
        const char* key; // one more setting, or null
        double value;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {"CG", &IterativeMethod::CG<false, UserOperator, double>, "variant", 1, {3, 6, 6, 6, 6}},
        {"flexible CG", &IterativeMethod::CG<false, UserOperator, double>, "variant", 2, {3, 6, 9, 6, 12}},
        {"BCG", &IterativeMethod::BCG<false, UserOperator, double>, nullptr, 0, {6, 6, 6, 9, 6, 6, 9}},
        {"BCG split", &IterativeMethod::BCG<false, UserOperator, double>, "enlarge_krylov_subspace", 3,
         {6, 6, 6, 7, 6, 6, 7}},
        {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, nullptr, 0, {3, 6, 15, 12, 6, 15, 12}},
        {"BFBCG pivoted", &IterativeMethod::BFBCG<false, UserOperator, double>, "deflation_tol", 1e-10,
         {3, 6, 15, 12, 6, 15, 12}},
        {"BFBCG split", &IterativeMethod::BFBCG<false, UserOperator, double>, "enlarge_krylov_subspace", 3,
         {1, 6, 15, 10, 6, 15, 10}},
    };
    const int m = 12;
    const Serial S(m, 0.5);
    Vector B(3 * m);
    for(int i = 0; i < 3 * m; ++i)
        B[i] = std::sin(0.7 * i * i + 0.3 * i);
    const Vector b = S.local(B);
    for(const Case& c : cases) {
        clear();
        set("tol", 1e-14);
        set("max_it", 2);
        if(c.key)
            set(c.key, c.value);
        UserOperator A(S.matrix.get(), Serial::diagonal());
        Vector x(b.size(), 0.0);
        std::vector<int> sizes;
        reductions = &sizes;
        const int iterations = c.method(A, b.data(), x.data(), 3, MPI_COMM_WORLD);
        reductions = nullptr;
        EXPECT_EQ(iterations, 2) << c.what;
        EXPECT_EQ(sizes, c.sizes) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Enlarged Krylov subspace
// ---------------------------------------------------------------------------------------------------------

// Columns of n rows: the global counts of entries above 1e-12 per column, and the sum of the columns.
struct Split {
    std::vector<unsigned> global;
    Vector sum;
    Split(const double* columns, int n, int k) : global(k, 0), sum(n, 0.0) {
        for(int c = 0; c < k; ++c)
            for(int i = 0; i < n; ++i) {
                global[c] += std::abs(columns[c * n + i]) > 1e-12;
                sum[i] += columns[c * n + i];
            }
        MPI_Allreduce(MPI_IN_PLACE, global.data(), k, MPI_UNSIGNED, MPI_SUM, MPI_COMM_WORLD);
    }
};

TEST_F(Krylov, EquilibrateFillsEmptyColumnsAndAlwaysEnds) {
    // Rows of each rank's columns: value c + 1 + 0.1 i for the entries given, the split solution their negatives.
    struct Case {
        const char* what;
        int size;                                   // run on this many ranks only (0: any)
        int k, q;
        std::vector<std::vector<int>> entries;      // per rank: the column of each local row (-1: none)
        bool filled;                                // every column nonempty afterwards
    };
    const int size = worldSize(), k = std::max(size, 2);
    std::vector<std::vector<int>> rankZeroHoldsAll(size);
    rankZeroHoldsAll[0].assign(2 * k, 0);
    const Case cases[] = {
        {"rank 0 holds every entry", 0, k, std::max(size / k, 1), rankZeroHoldsAll, true},
        // Ranks 0 and 1 both fill column 2 in their pass; column 3 is left to a second donor of rank 0.
        {"two donors fill the same column", 4, 4, 1, {{0, 0}, {1, 1}, {}, {}}, true},
        {"too few entries", 4, 4, 1, {{0, 0}, {}, {}, {}}, false},
    };
    for(const Case& c : cases) {
        if(c.size && c.size != size)
            continue;
        const std::vector<int>& mine = c.entries[worldRank()];
        const int n = static_cast<int>(mine.size());
        Vector sb(static_cast<std::size_t>(n) * c.k, 0.0), sx(sb.size(), 0.0);
        std::vector<unsigned> counts(2 * c.k, 0);
        for(int i = 0; i < n; ++i)
            if(mine[i] >= 0) {
                sb[mine[i] * n + i] = mine[i] + 1 + 0.1 * i;
                sx[mine[i] * n + i] = -sb[mine[i] * n + i];
                ++counts[mine[i]];
            }
        MPI_Allreduce(counts.data(), counts.data() + c.k, c.k, MPI_UNSIGNED, MPI_SUM, MPI_COMM_WORLD);
        const Split before(sb.data(), n, c.k);
        auto finder = [](double* base, unsigned* first, unsigned* mine, int rows) {
            double* const column = base + (mine - first) * rows;
            return std::find_if(column, column + rows, [](double v) { return std::abs(v) > 1e-12; });
        };
        IterativeMethod::equilibrate<false>(n, sb.data(), sx.data(), finder, counts.data(), c.k, worldRank(), c.q,
                                            MPI_COMM_WORLD);
        const Split after(sb.data(), n, c.k), solution(sx.data(), n, c.k);
        EXPECT_EQ(after.sum, before.sum) << c.what;
        for(int i = 0; i < n; ++i)
            EXPECT_EQ(solution.sum[i], -before.sum[i]) << c.what;
        EXPECT_EQ(std::vector<unsigned>(counts.begin() + c.k, counts.end()), after.global) << c.what;
        EXPECT_EQ(std::count(after.global.begin(), after.global.end(), 0u) == 0, c.filled) << c.what;
        if(c.entries == rankZeroHoldsAll && worldRank() == 0)
            for(int col = 1; col < c.k; ++col) {
                // Column col received the (col - 1)-th entry of column 0.
                EXPECT_EQ(sb[col * n + col - 1], 1 + 0.1 * (col - 1)) << col;
            }
    }
}

TEST_F(Krylov, CheckEnlargedMethodRecordsTheOutcome) {
    struct Case {
        double method;    // -1: unset
        double verbosity; // -1: unset
        double stored;    // krylov_method afterwards
        bool warned;
    };
    const Case cases[] = {{-1, 1, 1, true}, {0, 1, 1, true}, {2, 2, 1, true}, {7, -1, 1, false}, {2, 256, 1, false},
                          {1, 1, 1, false}, {3, 1, 3, false}, {5, 1, 5, false}, {6, 1, 6, false}};
    UserOperator A(nullptr, Serial::identity(), "p_");
    for(const Case& c : cases) {
        clear();
        if(c.method >= 0)
            set("p_krylov_method", c.method);
        if(c.verbosity >= 0)
            set("p_verbosity", c.verbosity);
        const std::string out = captured([&] { IterativeMethod::checkEnlargedMethod(A, 3); });
        EXPECT_EQ(store().valueOr("p_enlarge_krylov_subspace", -1), 3);
        EXPECT_EQ(store().valueOr("p_krylov_method", -1), c.stored) << c.method;
        EXPECT_EQ(out, c.warned ? "WARNING -- block iterative methods should be used when enlarging Krylov subspaces, "
                                  "now switching to BGMRES\n"
                                : "")
            << c.method << " " << c.verbosity;
    }
    set("p_krylov_method", 2);
    IterativeMethod::checkEnlargedMethod(A, 1);
    EXPECT_FALSE(store().isSet("p_enlarge_krylov_subspace"));
    EXPECT_EQ(store().valueOr("p_krylov_method", -1), 2);
}

TEST_F(Krylov, SplitOfAUserOperatorRightHandSide) {
    // Rank 0 holds every row; only two entries of b are nonzero, so k = size is lowered to 2 and one entry moves.
    const int m = 10, size = worldSize();
    const Serial S(m);
    UserOperator A(S.matrix.get(), Serial::identity());
    Vector B(m, 0.0), X0(m);
    B[3] = 1.0, B[7] = -2.0;
    for(int i = 0; i < m; ++i)
        X0[i] = 0.5 * i;
    const Vector b = S.local(B);
    Vector x = S.local(X0);
    double *sb = nullptr, *sx = nullptr;
    unsigned short k = static_cast<unsigned short>(std::max(size, 2));
    set("krylov_method", 3);
    IterativeMethod::preprocess<false>(A, b.data(), sb, x.data(), sx, 1, k, MPI_COMM_WORLD);
    if(size == 1) {
        EXPECT_EQ(k, 1);
        EXPECT_EQ(sb, b.data());
        EXPECT_FALSE(store().isSet("enlarge_krylov_subspace"));
        return;
    }
    ASSERT_EQ(k, 2);
    EXPECT_EQ(store().valueOr("enlarge_krylov_subspace", -1), 2);
    const Split rhs(sb, S.n(), k), solution(sx, S.n(), k);
    EXPECT_EQ(rhs.global, (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(rhs.sum, b);
    EXPECT_EQ(solution.sum, x);
    delete[] sb;
    delete[] sx;
    // More columns asked for than there are ranks, with enough entries: one column per rank.
    const Vector full = S.local(Vector(m, 1.0));
    k = 16;
    IterativeMethod::preprocess<false>(A, full.data(), sb, x.data(), sx, 1, k, MPI_COMM_WORLD);
    EXPECT_EQ(k, size);
    std::vector<unsigned> expected(size, 1);
    expected[0] = m - (size - 1); // rank 0 gives one entry to each other column
    EXPECT_EQ(Split(sb, S.n(), k).global, expected);
    delete[] sb;
    delete[] sx;
    // Two right-hand sides, or a zero one: no split, and the key goes.
    for(int mu : {2, 1}) {
        set("enlarge_krylov_subspace", 4);
        k = 4;
        const Vector zero(b.size() * mu, 0.0);
        Vector y(zero.size(), 0.0);
        IterativeMethod::preprocess<false>(A, zero.data(), sb, y.data(), sx, mu, k, MPI_COMM_WORLD);
        EXPECT_EQ(k, 1);
        EXPECT_EQ(sb, zero.data());
        EXPECT_EQ(sx, y.data());
        EXPECT_FALSE(store().isSet("enlarge_krylov_subspace"));
    }
}

TEST_F(Krylov, SplitColumnsFollowTheGroupsOfRanks) {
    // Every rank holds three nonzero rows, so no column is empty and nothing moves: each rank's rows lie in the
    // column of its group, the last group taking the remaining ranks, and no more columns than ranks are used.
    struct Case {
        int size;
        unsigned short asked;
        std::vector<int> columns; // column of each rank
    };
    const Case cases[] = {
        {2, 2, {0, 1}}, {2, 3, {0, 1}}, {4, 2, {0, 0, 1, 1}}, {4, 3, {0, 1, 2, 2}}, {4, 4, {0, 1, 2, 3}}};
    const int n = 3, rank = worldRank();
    std::vector<int> ia{0, 1, 2, 3}, ja{0, 1, 2};
    Vector a(n, 1.0), b(n), x(n);
    for(int i = 0; i < n; ++i) {
        b[i] = 10.0 * rank + i + 1;
        x[i] = -b[i];
    }
    const QUORL::MatrixCSR<double> identity(n, n, n, a.data(), ia.data(), ja.data(), false);
    UserOperator A(&identity, Serial::identity());
    set("krylov_method", 3);
    for(const Case& c : cases) {
        if(c.size != worldSize())
            continue;
        double *sb = nullptr, *sx = nullptr;
        unsigned short k = c.asked;
        IterativeMethod::preprocess<false>(A, b.data(), sb, x.data(), sx, 1, k, MPI_COMM_WORLD);
        const int used = *std::max_element(c.columns.begin(), c.columns.end()) + 1;
        ASSERT_EQ(k, used) << "asked " << c.asked;
        for(int column = 0; column < k; ++column)
            for(int i = 0; i < n; ++i) {
                const bool mine = column == c.columns[rank];
                EXPECT_EQ(sb[column * n + i], mine ? b[i] : 0.0) << "asked " << c.asked << ", column " << column;
                EXPECT_EQ(sx[column * n + i], mine ? x[i] : 0.0) << "asked " << c.asked << ", column " << column;
            }
        delete[] sb;
        delete[] sx;
    }
}

TEST_F(Krylov, SplitOfASchwarzRightHandSide) {
    // Two groups of ranks; a shared row lies in the column of the highest rank sharing it on every rank.
    set("schwarz_method", 3);
    set("krylov_method", 6);
    const Laplacian L;
    const int size = worldSize(), rank = worldRank();
    const Vector b = L.local(L.globalColumns(1));
    Vector x = L.local(L.globalColumns(1, 2.0));
    double *sb = nullptr, *sx = nullptr;
    unsigned short k = 2;
    IterativeMethod::preprocess<false>(L.S, b.data(), sb, x.data(), sx, 1, k, MPI_COMM_WORLD);
    if(size == 1) {
        EXPECT_EQ(k, 1);
        return;
    }
    ASSERT_EQ(k, 2);
    const int n = L.n(), q = size / 2;
    const Split rhs(sb, n, k), solution(sx, n, k);
    EXPECT_EQ(rhs.sum, b);
    EXPECT_EQ(solution.sum, x);
    EXPECT_GT(rhs.global[0], 0u);
    EXPECT_GT(rhs.global[1], 0u);
    for(std::size_t j = 0; j < L.d.neighbours.size(); ++j)
        for(int i : L.d.shared[j]) {
            int highest = rank;
            for(std::size_t l = 0; l < L.d.neighbours.size(); ++l)
                if(std::count(L.d.shared[l].begin(), L.d.shared[l].end(), i))
                    highest = std::max(highest, L.d.neighbours[l]);
            const int column = std::min(highest / q, 1);
            EXPECT_EQ(sb[column * n + i], b[i]) << "shared row " << i << " on rank " << rank;
            EXPECT_EQ(sx[column * n + i], x[i]) << "shared row " << i << " on rank " << rank;
        }
    delete[] sb;
    delete[] sx;
}

TEST_F(Krylov, EnlargedSolveGivesThePlainSolution) {
    // The Laplacian in two groups of ranks, solved by both block CG methods with and without the split.
    set("schwarz_method", 3);
    set("tol", 1e-10);
    const Laplacian L;
    const Vector B = L.globalColumns(1), reference = denseSolve(L.dense, B, L.N);
    const Vector b = L.local(B);
    for(double method : {3.0, 6.0}) {
        store().remove("enlarge_krylov_subspace");
        set("krylov_method", method);
        Vector plain(b.size(), 0.0), enlarged(b.size(), 0.0);
        EXPECT_GT(IterativeMethod::solve<false>(L.S, b.data(), plain.data(), 1, MPI_COMM_WORLD), 0);
        EXPECT_FALSE(store().isSet("enlarge_krylov_subspace"));
        set("enlarge_krylov_subspace", 2);
        EXPECT_GT(IterativeMethod::solve<false>(L.S, b.data(), enlarged.data(), 1, MPI_COMM_WORLD), 0);
        EXPECT_LT(L.error(plain.data(), reference), 1e-8) << method;
        EXPECT_LT(L.error(enlarged.data(), reference), 1e-8) << method;
        EXPECT_EQ(store().valueOr("krylov_method", -1), method);
        if(worldSize() == 1) {
            EXPECT_FALSE(store().isSet("enlarge_krylov_subspace"));
        }
        else {
            EXPECT_EQ(store().valueOr("enlarge_krylov_subspace", -1), 2);
        }
    }
    // No block method asked for: the split solve switches to block GMRES, for this solve and the next ones.
    store().remove("krylov_method");
    set("enlarge_krylov_subspace", 2);
    Vector x(b.size(), 0.0);
    EXPECT_GT(IterativeMethod::solve<false>(L.S, b.data(), x.data(), 1, MPI_COMM_WORLD), 0);
    EXPECT_LT(L.error(x.data(), reference), 1e-8);
    EXPECT_EQ(store().valueOr("krylov_method", -1), worldSize() == 1 ? -1 : 1);
}

TEST_F(Krylov, CGFamilyHandsNonsymmetricSchwarzSettingsToGMRES) {
    struct Case {
        double method, correction; // -1: unset
        bool symmetric;
    };
    const Case cases[] = {{-1, -1, false}, {1, -1, false}, {3, 0, false}, {3, 1, true}, {2, 2, true}, {5, -1, true}};
    const Named<Schwarz> methods[] = {{"CG", &IterativeMethod::CG<false, Schwarz, double>},
                                      {"BCG", &IterativeMethod::BCG<false, Schwarz, double>},
                                      {"BFBCG", &IterativeMethod::BFBCG<false, Schwarz, double>}};
    for(const Case& c : cases) {
        clear();
        if(c.method >= 0)
            set("schwarz_method", c.method);
        if(c.correction >= 0)
            set("schwarz_coarse_correction", c.correction);
        set("verbosity", 1);
        const Laplacian L;
        const Vector B = L.globalColumns(1), reference = denseSolve(L.dense, B, L.N);
        const Vector b = L.local(B);
        for(const auto& m : methods) {
            Vector x(b.size(), 0.0);
            const std::string out = captured([&] { m.method(L.S, b.data(), x.data(), 1, MPI_COMM_WORLD); });
            EXPECT_EQ(out.substr(0, out.find(' ')), c.symmetric ? m.name : "GMRES")
                << m.name << ", schwarz_method " << c.method << ", correction " << c.correction << ": " << out;
            EXPECT_LT(L.error(x.data(), reference), 1e-4) << m.name << " " << c.method << " " << c.correction;
        }
    }
}

} // namespace
