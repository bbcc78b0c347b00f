// Failures of the Krylov methods told apart from successes by their result, and results that do not depend on
// the scale of the right-hand side. Every rank holds one block of a block-diagonal system through the user
// operator of the bindings; references are residuals formed by plain loops.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "QUORL_iterative"
#include "QUORL_matrix.hpp"
#include "mpi_helpers.hpp"
#include "user_operator.hpp"

namespace {

using QUORL::IterativeMethod;
using QUORL_test::store;
using QUORL_test::UserOperator;
using QUORL_test::worldRank;
using Vector = std::vector<double>;
using Method = int (*)(const UserOperator&, const double*, double*, const int&, const MPI_Comm&);

constexpr int mu = 2; // right-hand sides of every solve

// One solve of A x = b for the mu columns of b from x = 0: the method's result, its standard output and x.
struct Solved {
    int it = 0;
    std::string out;
    Vector x;
};
Solved solve(Method method, const UserOperator& A, const Vector& b, MPI_Comm comm = MPI_COMM_WORLD) {
    Solved s;
    s.x.assign(b.size(), 0.0);
    s.out = QUORL_test::captured([&] { s.it = method(A, b.data(), s.x.data(), mu, comm); });
    return s;
}

struct MethodCase {
    const char* name;
    Method method;
    int variant;      // of the preconditioning, for the GMRES family
    int recycle;      // vectors kept by the recycling methods, else 0
    int qr = 0;       // distributed QR of the block methods: cholqr, cgs or mgs
};

const MethodCase methods[] = {
    {"GMRES left", &IterativeMethod::GMRES<false, UserOperator, double>, 0, 0},
    {"GMRES right", &IterativeMethod::GMRES<false, UserOperator, double>, 1, 0},
    {"GMRES flexible", &IterativeMethod::GMRES<false, UserOperator, double>, 2, 0},
    {"BGMRES", &IterativeMethod::BGMRES<false, UserOperator, double>, 1, 0},
    {"BGMRES left", &IterativeMethod::BGMRES<false, UserOperator, double>, 0, 0},
    {"BGMRES mgs", &IterativeMethod::BGMRES<false, UserOperator, double>, 1, 0, 2},
    {"GCRODR", &IterativeMethod::GCRODR<false, UserOperator, double>, 1, 3},
    {"GCRODR left", &IterativeMethod::GCRODR<false, UserOperator, double>, 0, 3},
    {"BGCRODR", &IterativeMethod::BGCRODR<false, UserOperator, double>, 1, 3},
    {"CG", &IterativeMethod::CG<false, UserOperator, double>, 1, 0},
    {"BCG", &IterativeMethod::BCG<false, UserOperator, double>, 1, 0},
    {"BCG cgs", &IterativeMethod::BCG<false, UserOperator, double>, 1, 0, 1},
    {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, 1, 0},
};

// The local block: tridiag(-1, 3 + i / n, -1) of order n, symmetric positive definite with a condition number
// below 5, so every method converges in a few tens of steps.
struct Block {
    int n;
    std::vector<int> ia{0}, ja;
    Vector a;
    std::unique_ptr<QUORL::MatrixCSR<double>> matrix;

    explicit Block(int order) : n(order) {
        for(int i = 0; i < n; ++i) {
            for(int j = std::max(i - 1, 0); j <= std::min(i + 1, n - 1); ++j) {
                ja.push_back(j);
                a.push_back(i == j ? 3.0 + static_cast<double>(i) / n : -1.0);
            }
            ia.push_back(static_cast<int>(ja.size()));
        }
        matrix.reset(new QUORL::MatrixCSR<double>(n, n, static_cast<int>(ja.size()), a.data(), ia.data(), ja.data(),
                                                  false));
    }
    // Right-hand sides of every rank and column, different from each other and of norm about sqrt(n).
    Vector rhs(double scale) const {
        Vector b(static_cast<std::size_t>(n) * mu);
        for(std::size_t i = 0; i < b.size(); ++i)
            b[i] = scale * std::cos(0.7 * static_cast<double>(i * i) + worldRank() + 0.3);
        return b;
    }
    // Largest relative residual ||b - A x|| / ||b|| over the columns, global.
    double relativeResidual(const Vector& b, const Vector& x) const {
        std::vector<double> sums(2 * mu, 0.0);
        for(int c = 0; c < mu; ++c)
            for(int i = 0; i < n; ++i) {
                double r = b[c * n + i];
                for(int k = ia[i]; k < ia[i + 1]; ++k)
                    r -= a[k] * x[c * n + ja[k]];
                sums[2 * c] += r * r;
                sums[2 * c + 1] += b[c * n + i] * b[c * n + i];
            }
        MPI_Allreduce(MPI_IN_PLACE, sums.data(), 2 * mu, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        double worst = 0.0;
        for(int c = 0; c < mu; ++c)
            worst = std::max(worst, std::sqrt(sums[2 * c] / sums[2 * c + 1]));
        return worst;
    }
};

class KrylovFailures : public ::testing::Test {
  protected:
    void SetUp() override { store().libraryOptions.clear(); }
    void TearDown() override { store().libraryOptions.clear(); }
    static void set(const std::string& key, double value) { store().libraryOptions[key] = value; }
    static void choose(const MethodCase& c) {
        set("variant", c.variant);
        set("qr", c.qr);
        if(c.recycle)
            set("recycle", c.recycle);
        else
            store().libraryOptions.erase("recycle");
    }
    static UserOperator::Preconditioner identity() {
        return [](const double* in, double* out, int n, int columns) {
            std::copy_n(in, static_cast<std::size_t>(n) * columns, out);
            return 0;
        };
    }
};

// A preconditioner that gives NaN everywhere, one NaN entry (on rank 0 only) or zero: no method may return a
// success count (below the limit and not negative), and none may say that it converges.
TEST_F(KrylovFailures, BrokenPreconditionerIsNoSuccess) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        UserOperator::Preconditioner precond;
    } preconditioners[] = {
        {"NaN", [nan](const double*, double* out, int n, int columns) {
             std::fill_n(out, static_cast<std::size_t>(n) * columns, nan);
             return 0;
         }},
        {"one NaN entry", [nan](const double* in, double* out, int n, int columns) {
             std::copy_n(in, static_cast<std::size_t>(n) * columns, out);
             if(worldRank() == 0 && n > 0)
                 out[n / 2] = nan;
             return 0;
         }},
        {"zero", [](const double*, double* out, int n, int columns) {
             std::fill_n(out, static_cast<std::size_t>(n) * columns, 0.0);
             return 0;
         }},
    };
    const int maxIt = 50;
    const Block block(24);
    const Vector b = block.rhs(1.0);
    for(const auto& p : preconditioners)
        for(const MethodCase& c : methods) {
            SCOPED_TRACE(std::string(c.name) + ", preconditioner " + p.name);
            set("max_it", maxIt);
            set("tol", 1e-8);
            set("verbosity", worldRank() == 0 ? 1 : 0);
            choose(c);
            UserOperator A(block.matrix.get(), p.precond);
            const auto [it, out, x] = solve(c.method, A, b);
            EXPECT_TRUE(it < 0 || it == maxIt) << "result " << it;
            EXPECT_EQ(out.find("converges after"), std::string::npos) << out;
        }
}

// Preconditioners that break after some sound applications: zero or NaN from the sixth on, one column zeroed from
// the fourth on, negated from the sixth on (r^T z < 0, for CG). No method of the CG family may take the zero
// preconditioned residual for convergence: a failure, the breakdown line, the same result on every rank.
TEST_F(KrylovFailures, PreconditionerBreakingLaterIsAFailure) {
    enum Fault { zero, nan, column, negated };
    const struct {
        const char* name;
        Fault fault;
        int from; // the first application that breaks
    } preconditioners[] = {{"zero", zero, 6}, {"NaN", nan, 6}, {"one column zero", column, 4}, {"negated", negated, 6}};
    const struct {
        const char* name;
        Method method;
        int variant;
        double deflation;
    } cgFamily[] = {
        {"CG", &IterativeMethod::CG<false, UserOperator, double>, 1, -1},
        {"CG flexible", &IterativeMethod::CG<false, UserOperator, double>, 2, -1},
        {"BCG", &IterativeMethod::BCG<false, UserOperator, double>, 0, -1},
        {"BFBCG", &IterativeMethod::BFBCG<false, UserOperator, double>, 0, -1},
        {"BFBCG deflation_tol 1e-8", &IterativeMethod::BFBCG<false, UserOperator, double>, 0, 1e-8},
    };
    const Block block(24);
    const Vector b = block.rhs(1.0);
    for(const auto& p : preconditioners)
        for(const auto& c : cgFamily) {
            // The block methods never form r^T z of one column; a negated preconditioner is sound for them.
            if(p.fault == negated && c.method != &IterativeMethod::CG<false, UserOperator, double>)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", preconditioner " + p.name);
            store().libraryOptions.clear();
            set("max_it", 100);
            set("tol", 1e-8);
            set("verbosity", worldRank() == 0 ? 1 : 0);
            set("variant", c.variant);
            set("deflation_tol", c.deflation);
            int applications = 0;
            UserOperator A(block.matrix.get(), [&](const double* in, double* out, int n, int columns) {
                const std::size_t size = static_cast<std::size_t>(n) * columns;
                std::copy_n(in, size, out);
                if(++applications < p.from)
                    return 0;
                if(p.fault == zero)
                    std::fill_n(out, size, 0.0);
                else if(p.fault == nan)
                    std::fill_n(out, size, std::numeric_limits<double>::quiet_NaN());
                else if(p.fault == column)
                    std::fill_n(out + n, n, 0.0);
                else
                    std::transform(out, out + size, out, [](double v) { return -v; });
                return 0;
            });
            const auto [it, out, x] = solve(c.method, A, b);
            EXPECT_EQ(it, IterativeMethod::failure);
            int least = it, most = it;
            MPI_Allreduce(MPI_IN_PLACE, &least, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
            MPI_Allreduce(MPI_IN_PLACE, &most, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
            EXPECT_EQ(least, most);
            EXPECT_EQ(out.find("converges after"), std::string::npos) << out;
            if(worldRank() == 0) {
                EXPECT_NE(out.find("breaks down without a solution"), std::string::npos) << out;
            }
        }
}

// The same well-posed system with b (and so x) scaled by 1, 1e-15 and 1e-19: the same method finishes (no
// hand-over to another one), the same iteration count to one step, and a true relative residual within the
// tolerance up to rounding (a few hundred eps times the condition number, below 5). A relative and an absolute
// tolerance scaled with b alike.
TEST_F(KrylovFailures, ScaleOfRightHandSideChangesNothing) {
    const double tol = 1e-8, rounding = 1e-12;
    const Block block(24);
    for(const MethodCase& c : methods)
        for(const bool absolute : {false, true}) {
            int reference = -1;
            std::string finisher;
            for(const double scale : {1.0, 1e-15, 1e-19}) {
                SCOPED_TRACE(::testing::Message() << c.name
                                                  << (absolute ? ", absolute tolerance" : ", relative tolerance")
                                                  << ", scale " << scale);
                const Vector b = block.rhs(scale);
                // ||b|| is about sqrt(2 n) scale per column on every rank: an absolute tolerance of tol ||b||.
                set("tol", absolute ? -tol * scale * std::sqrt(24.0) : tol);
                set("max_it", 200);
                set("gmres_restart", 40);
                set("verbosity", 1);
                choose(c);
                UserOperator A(block.matrix.get(), identity());
                const auto [it, out, x] = solve(c.method, A, b);
                ASSERT_GT(it, 0);
                ASSERT_LT(it, 200);
                // The name on the final line: the method that finished the solve.
                const std::size_t last = out.rfind('\n', out.size() - 2) + 1;
                const std::string name = out.substr(last, out.find(' ', last) - last);
                if(reference < 0) {
                    reference = it;
                    finisher = name;
                }
                EXPECT_NEAR(it, reference, 1);
                EXPECT_EQ(name, finisher) << out;
                if(!absolute) {
                    EXPECT_LE(block.relativeResidual(b, x), tol + rounding);
                }
            }
        }
}

// Limits the methods cannot honour, put into the store past the option checks: every method refuses them
// (a negative result, no operator call, a line naming the accepted range); a restart of 0 too. The check of the
// option refuses them itself.
TEST_F(KrylovFailures, LimitOutOfRangeIsRefused) {
    const Block block(24);
    const Vector b = block.rhs(1.0);
    const struct {
        const char* key;
        double value;
        const char* line;
    } settings[] = {
        {"max_it", 65536, "WARNING -- max_it 65536 is out of range (0 to 65535), the iterative method does not run\n"},
        {"max_it", 70000, "WARNING -- max_it 70000 is out of range (0 to 65535), the iterative method does not run\n"},
        {"max_it", -1, "WARNING -- max_it -1 is out of range (0 to 65535), the iterative method does not run\n"},
        {"gmres_restart", 0, "WARNING -- gmres_restart 0 is below 1, the iterative method does not run\n"}};
    for(const auto& s : settings)
        for(const MethodCase& c : methods) {
            const bool restarted = c.method != &IterativeMethod::CG<false, UserOperator, double> &&
                                   c.method != &IterativeMethod::BCG<false, UserOperator, double> &&
                                   c.method != &IterativeMethod::BFBCG<false, UserOperator, double>;
            if(std::string(s.key) == "gmres_restart" && !restarted)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", " + s.key + " " + std::to_string(s.value));
            store().libraryOptions.clear();
            set("tol", -1e-300); // never met: a limit that the method honoured would run to it
            set("verbosity", 1);
            choose(c);
            set(s.key, s.value);
            UserOperator A(block.matrix.get(), identity());
            const auto [it, out, x] = solve(c.method, A, b);
            EXPECT_LT(it, 0);
            EXPECT_EQ(A.gmvCalls, 0);
            EXPECT_EQ(out, s.line);
        }
    for(const char* value : {"65536", "70000"}) {
        store().libraryOptions.clear();
        testing::internal::CaptureStderr();
        store().parse(std::string("-quorl_max_it=") + value);
        const std::string complaint = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(store().isSet("max_it")) << value;
        EXPECT_NE(complaint.find("'max_it' requires an integer argument from 1 to 65535"), std::string::npos)
            << complaint;
    }
}

// Every limit up to 65535 is honoured, from the command line as from the store: each method runs and converges as
// with a small limit, and the limit reached above 32767 ends the solve with the limit as its count.
TEST_F(KrylovFailures, LimitsUpTo65535AreHonoured) {
    const double tol = 1e-8, rounding = 1e-12; // as for the scale test: the preconditioner is the identity
    const Block block(24);
    const Vector b = block.rhs(1.0);
    for(const char* limit : {"32768", "40000", "65535"})
        for(const bool parsed : {false, true})
            for(const MethodCase& c : methods) {
                SCOPED_TRACE(std::string(c.name) + ", max_it " + limit + (parsed ? " parsed" : " stored"));
                store().libraryOptions.clear();
                if(parsed)
                    store().parse(std::string("-quorl_max_it=") + limit);
                else
                    set("max_it", std::stod(limit));
                set("tol", tol);
                set("verbosity", 1);
                choose(c);
                UserOperator A(block.matrix.get(), identity());
                const auto [it, out, x] = solve(c.method, A, b);
                EXPECT_GT(it, 0);
                EXPECT_LT(it, 200);
                EXPECT_NE(out.find("converges after"), std::string::npos) << out;
                EXPECT_LE(block.relativeResidual(b, x), tol + rounding);
            }
    // A tolerance never met, restart 1: 65535 cycles, each process alone on its own block.
    store().libraryOptions.clear();
    set("max_it", 65535);
    set("gmres_restart", 1);
    set("tol", -1e-300);
    set("verbosity", 1);
    UserOperator A(block.matrix.get(), identity());
    const auto [it, out, x] = solve(&IterativeMethod::GMRES<false, UserOperator, double>, A, b, MPI_COMM_SELF);
    EXPECT_EQ(it, 65535);
    EXPECT_EQ(out, "GMRES does not converge after 65535 iterations\n");
    EXPECT_LE(block.relativeResidual(b, x), rounding);
}

} // namespace
