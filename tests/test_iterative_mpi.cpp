// Solve entry, method settings, convergence tests and reports, Richardson: on a user operator and on a small
// operator that presents the Schwarz side of the operator contract.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QUORL_MUMPS"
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

namespace QUORL_test {

// The Schwarz side of the contract, recorded: start (Dirichlet rows take b / diagonal, as the Schwarz operator
// makes its initial guess consistent), end, partition-of-unity weights, Dirichlet rows and a residual report
// that is already reduced (it returns fixed values, so a second reduction would show).
struct MockSchwarz : public UserOperator {
    // Partition-of-unity weight for each local row, or null. The mock only stores the pointer. The
    // reference-norm test expects the library to scale each squared entry by it, e.g. weight 0.25
    // on row 3.
    const double* partitionWeights = nullptr;
    // Each Dirichlet row, with the diagonal that start divides by and boundaryCond returns. For a
    // row listed twice, start writes the same value twice and boundaryCond returns the first
    // entry.
    std::vector<std::pair<unsigned, double>> dirichlet; // (row, diagonal)
    // Value that start returns. The tests see it come back as the argument of end and as the
    // allocate flag set by initializeNorm: true gives end(1), false gives end(0).
    bool startResult = true;
    // Counters are mutable because every contract method is const, yet the tests must count calls
    // made through a const reference.
    mutable int startCalls = 0, endCalls = 0, applyWithWork = 0;
    // Stays -1 until end runs, so a test can tell "end never called" apart from end(false), which
    // stores 0.
    mutable int endArgument = -1;
    // Ordered log of start, GMV, apply and end. Tests compare the whole sequence, so both the
    // order and any extra call are checked.
    mutable std::vector<std::string> calls;

    using UserOperator::UserOperator;

    // The unnamed defaulted bool parameter lets the library call start with or without an explicit
    // template argument. The mock ignores it.
    template<bool = false>
    bool start(const double* b, double* x, const unsigned short& mu) const {
        // Counted before any work, so a call with mu = 0 still shows up.
        ++startCalls;
        calls.push_back("start");
        // Columns are stored one after another with stride localSize, taken from UserOperator.
        // Example: row 2 with diagonal 6 and b[2] = 3 sets x[2] = 0.5, the start that the
        // Richardson test reproduces.
        for(unsigned short j = 0; j < mu; ++j)
            for(const auto& d : dirichlet)
                x[j * localSize + d.first] = b[j * localSize + d.first] / d.second;
        // Returned as given, whatever happened to x. The library passes it on to end.
        return startResult;
    }
    // Only records the call. endArgument receives the bool as 0 or 1.
    void end(bool allocated) const {
        ++endCalls;
        endArgument = allocated;
        calls.push_back("end");
    }
    // Gives the Dirichlet diagonal for listed rows and 0 for every other row. The reference-norm
    // test relies on this nonzero value to tell the penalised rows apart from the rest.
    double boundaryCond(unsigned i) const {
        for(const auto& d : dirichlet)
            if(d.first == i)
                return d.second;
        return 0.0;
    }
    // Logs, then forwards to the user operator's product and returns its code, including an
    // injected failure. The trailing matrix pointer is accepted and ignored.
    int GMV(const double* in, double* out, const int& mu, QUORL::MatrixCSR<double>* const& = nullptr) const {
        calls.push_back("GMV");
        return UserOperator::GMV(in, out, mu);
    }
    // The unnamed bool parameter is there for the same reason as in start. The work pointer is
    // optional, so the call also compiles without it.
    template<bool = false>
    int apply(const double* in, double* out, const unsigned short& mu, double* work = nullptr) const {
        calls.push_back("apply");
        // Counts only the calls that come with a work buffer. The none test expects exactly one
        // such call on the Schwarz path.
        applyWithWork += work != nullptr;
        // The work buffer is not passed on, so the result is the plain preconditioner applied to
        // mu columns.
        return UserOperator::apply(in, out, mu);
    }
    // Writes fixed pairs per column, reference norm first and residual second: column j gets
    // 10(j+1) and 0.5+j, the same on every rank. If the library summed these over ranks again, the
    // printed values would grow with the rank count.
    void computeResidual(const double*, const double*, double* storage, unsigned short mu, unsigned short) const {
        for(unsigned short j = 0; j < mu; ++j) {
            storage[2 * j] = 10.0 * (j + 1);
            storage[2 * j + 1] = 0.5 + j;
        }
    }
};

} // namespace QUORL_test

// Gives MockSchwarz the value 1 in the library's quorl_method_id trait. The tests below expect the
// library to then use the Schwarz-side calls (start, end, weights, boundaryCond, computeResidual)
// on it.
template<>
struct QUORL::quorl_method_id<QUORL_test::MockSchwarz> : std::integral_constant<int, 1> {};

namespace {

using QUORL::IterativeMethod;
using QUORL_test::MockSchwarz;
using QUORL_test::UserOperator;

// Standard output in scientific notation for the duration of a test, as during a solve.
struct ScientificOutput {
    // The default member initializer runs before the constructor body, so saved holds the caller's
    // flags, not the scientific ones set next.
    std::ios_base::fmtflags saved = std::cout.flags();
    // Changes only the floatfield. Width, justification and other flags stay as the caller left
    // them.
    ScientificOutput() { std::cout.setf(std::ios_base::scientific, std::ios_base::floatfield); }
    // Restores every flag, including any floatfield a test changed in between.
    ~ScientificOutput() { std::cout.flags(saved); }
};

// Default precision 6 in scientific form, e.g. 1e-20 becomes "1.000000e-20", the same form the
// library prints while ScientificOutput is active.
std::string sci(double v) {
    std::ostringstream s;
    s << std::scientific << v;
    return s.str();
}

// A 4 x 4 nonsymmetric diagonally dominant matrix, full storage.
struct Fixture {
    // Row pointers: the entries of row i are ia[i] to ia[i+1]-1, so the rows hold 2, 3, 3 and 2 of
    // the 10 entries. The diagonal is 4, 5, 6, 7, and A(0,1) = -1 differs from A(1,0) = -2.
    std::vector<int> ia{0, 2, 5, 8, 10};
    std::vector<int> ja{0, 1, 0, 1, 2, 1, 2, 3, 2, 3};
    std::vector<double> a{4, -1, -2, 5, -1, -1, 6, -2, -3, 7};
    // Built from the data pointers of the three vectors above. Members initialize in declaration
    // order, so those vectors must stay declared before matrix.
    QUORL::MatrixCSR<double> matrix{4, 4, 10, a.data(), ia.data(), ja.data(), false};
    // Also the row stride of every dense copy in this fixture.
    static constexpr int n = 4;

    // Row-major n x n. The diagonal sits at d[i*n+i], i.e. d[0], d[5], d[10], d[15] = 4, 5, 6, 7.
    std::vector<double> dense() const {
        std::vector<double> d(n * n, 0.0);
        for(int i = 0; i < n; ++i)
            for(int k = ia[i]; k < ia[i + 1]; ++k)
                d[i * n + ja[k]] = a[k];
        return d;
    }
    // out = D^-1 in, column by column.
    UserOperator::Preconditioner jacobi() const {
        // Captured by value, so the returned preconditioner keeps working after the Fixture that
        // built it is gone.
        const std::vector<double> d = dense();
        // m is the row count of each column and also the stride into d. It is 4 in every use here.
        return [d](const double* in, double* out, int m, int mu) {
            for(int j = 0; j < mu; ++j)
                for(int i = 0; i < m; ++i)
                    out[j * m + i] = in[j * m + i] / d[i * m + i];
            // 0 means success. Nonzero codes from preconditioners are what the failure tests
            // expect the solve to pass up.
            return 0;
        };
    }
    // out = A^-1 in by Gaussian elimination with partial pivoting.
    UserOperator::Preconditioner exact() const {
        // Captured by value for the same reason as in jacobi.
        const std::vector<double> d = dense();
        return [d](const double* in, double* out, int m, int mu) {
            for(int j = 0; j < mu; ++j) {
                // Each column gets a fresh copy of the matrix, because the elimination overwrites
                // M. r starts as column j of in.
                std::vector<double> M = d, r(in + j * m, in + (j + 1) * m);
                for(int c = 0; c < m; ++c) {
                    // Partial pivoting: among the rows at or below c, keep the one whose entry in
                    // column c is largest in absolute value. On ties the first such row stays.
                    int p = c;
                    for(int i = c + 1; i < m; ++i)
                        if(std::abs(M[i * m + c]) > std::abs(M[p * m + c]))
                            p = i;
                    for(int k = 0; k < m; ++k)
                        std::swap(M[c * m + k], M[p * m + k]);
                    // The right-hand side is swapped with the rows of M, so the permuted system
                    // stays the same.
                    std::swap(r[c], r[p]);
                    for(int i = c + 1; i < m; ++i) {
                        // Elimination multiplier for row i. The pivot is nonzero for this
                        // diagonally dominant matrix.
                        const double f = M[i * m + c] / M[c * m + c];
                        for(int k = c; k < m; ++k)
                            M[i * m + k] -= f * M[c * m + k];
                        r[i] -= f * r[c];
                    }
                }
                // Back substitution from the last row upward: each row uses the entries of out
                // already solved below it.
                for(int i = m - 1; i >= 0; --i) {
                    double s = r[i];
                    for(int k = i + 1; k < m; ++k)
                        s -= M[i * m + k] * out[j * m + k];
                    out[j * m + i] = s / M[i * m + i];
                }
            }
            return 0;
        };
    }
    // Plain-loop damped Richardson with Jacobi, mu columns.
    std::vector<double> richardson(std::vector<double> x, const std::vector<double>& b, int mu, double omega,
                                   int sweeps) const {
        // x is taken by value, so the caller's vector stays as it was. next is built from the
        // previous sweep only (a Jacobi update), which is the form the library's Richardson is
        // compared to.
        const std::vector<double> d = dense();
        for(int s = 0; s < sweeps; ++s) {
            std::vector<double> next = x;
            for(int j = 0; j < mu; ++j)
                for(int i = 0; i < n; ++i) {
                    double r = b[j * n + i];
                    for(int k = 0; k < n; ++k)
                        r -= d[i * n + k] * x[j * n + k];
                    // The damped update x_i += omega (b - A x)_i / A_ii. With omega 1 this is one
                    // plain Jacobi sweep.
                    next[j * n + i] += omega * r / d[i * n + i];
                }
            x = next;
        }
        return x;
    }
};

class Iterative : public testing::Test {
  protected:
    void SetUp() override {
        // The option store is shared by all tests, so options and prefixes set in one test are
        // cleared before the next starts and again after it ends.
        store().libraryOptions.clear();
        store().keyPrefix.clear();
    }
    void TearDown() override {
        store().libraryOptions.clear();
        store().keyPrefix.clear();
    }
    // Google Test creates a new fixture object for each test, so every test starts with fresh
    // vectors and matrix.
    Fixture f;
};

// ---------------------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------------------

struct Slots {
    // Sentinel values that no options call is expected to write. Expected and read Slots both
    // start from them, so a slot written by mistake shows up as a mismatch.
    double d[2] = {-7, -7};
    int i = -7;
    unsigned short m[3] = {7777, 7777, 7777};
    char c[5] = {99, 99, 99, 99, 99};
    // NaN is treated as equal to NaN so that the "tol NaN left alone" case can match at all.
    bool operator==(const Slots& o) const {
        const auto same = [](double u, double v) { return u == v || (std::isnan(u) && std::isnan(v)); };
        return same(d[0], o.d[0]) && same(d[1], o.d[1]) && i == o.i && std::equal(m, m + 3, o.m) &&
               std::equal(c, c + 5, o.c);
    }
};
// Lets Google Test print both Slots on failure. The chars are widened to int so that codes like 0
// or 9 appear as numbers.
std::ostream& operator<<(std::ostream& os, const Slots& s) {
    return os << "d{" << s.d[0] << ", " << s.d[1] << "} i " << s.i << " m{" << s.m[0] << ", " << s.m[1] << ", "
              << s.m[2] << "} c{" << int(s.c[0]) << ", " << int(s.c[1]) << ", " << int(s.c[2]) << ", "
              << int(s.c[3]) << ", " << int(s.c[4]) << "}";
}

// Maps a runtime method number to the template argument. Every value outside 0 to 6 reads the
// settings of method 7.
template<class Op>
Slots readSettings(int method, const Op& A) {
    Slots s;
    switch(method) {
        case 0: IterativeMethod::options<0, double>(A, s.d, &s.i, s.m, s.c); break;
        case 1: IterativeMethod::options<1, double>(A, s.d, &s.i, s.m, s.c); break;
        case 2: IterativeMethod::options<2, double>(A, s.d, &s.i, s.m, s.c); break;
        case 3: IterativeMethod::options<3, double>(A, s.d, &s.i, s.m, s.c); break;
        case 4: IterativeMethod::options<4, double>(A, s.d, &s.i, s.m, s.c); break;
        case 5: IterativeMethod::options<5, double>(A, s.d, &s.i, s.m, s.c); break;
        case 6: IterativeMethod::options<6, double>(A, s.d, &s.i, s.m, s.c); break;
        default: IterativeMethod::options<7, double>(A, s.d, &s.i, s.m, s.c); break;
    }
    return s;
}

struct SettingsCase {
    const char* what;
    int method;
    std::vector<std::pair<const char*, double>> set; // under the operator's prefix "p_"
    // Gets a default Slots and writes only the slots that options must fill. All other slots keep
    // their sentinels.
    std::function<void(Slots&)> expect;              // applied to untouched slots
};

// 2^-50, about 8.881784e-16 and four times the double epsilon 2^-52. It is the value that a zero
// or too small relative tolerance is raised to, as the warning text below also states.
const double floorTol = std::ldexp(1.0, -50);
// Shared NaN for the option values and the expected slots.
const double nan = std::numeric_limits<double>::quiet_NaN();

// For GMRES (method 0): d[0] is the tolerance, m[0] the restart, m[1] max_it, and c[0] to c[2] are
// verbosity, variant and the orthogonalization code. The restart defaults to 40, never exceeds
// max_it (max_it 30 gives restart 30) and is capped at 32767. A max_it above 65535 leaves both
// counts at 0. A negative tolerance is absolute, and only a relative one is floored.
const std::vector<SettingsCase> settingsCases = {
    {"GMRES defaults", 0, {},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 40, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"restart follows a smaller max_it", 0, {{"max_it", 30}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 30, s.m[1] = 30, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"restart at most 32767", 0, {{"gmres_restart", 40000}, {"max_it", 50000}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 32767, s.m[1] = 50000, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"restart at most 32767 at the largest max_it", 0, {{"gmres_restart", 70000}, {"max_it", 65535}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 32767, s.m[1] = 65535, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"max_it above 32767 kept whole", 1, {{"max_it", 40000}},
     [](Slots& s) {
         // For the block methods the slots shift: d[0] holds the deflation tolerance (default -1),
         // d[1] the tolerance, m[1] the enlargement and m[2] max_it. Here 40000 fits in the
         // unsigned short and is kept, while the restart stays at its default 40.
         s.d[0] = -1, s.d[1] = 1e-6, s.m[0] = 40, s.m[1] = 1, s.m[2] = 40000, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0;
     }},
    {"max_it beyond 65535 refused, not wrapped", 0, {{"max_it", 65536}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 0, s.m[1] = 0, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"gmres_restart taken whole before the clamp", 0, {{"gmres_restart", 70000}, {"max_it", 5000.9}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 5000, s.m[1] = 5000, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"verbosity keeps its low byte, variant truncated", 0, {{"verbosity", 256}, {"variant", 0.9}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 40, s.m[1] = 100, s.c[0] = 0, s.c[1] = 0, s.c[2] = 0; }},
    {"mgs and qr mgs pack into 9", 0, {{"orthogonalization", 1}, {"qr", 2}, {"variant", 2}, {"verbosity", 4}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 40, s.m[1] = 100, s.c[0] = 4, s.c[1] = 2, s.c[2] = 9; }},
    {"tol 0 floored", 0, {{"tol", 0}},
     [](Slots& s) { s.d[0] = floorTol, s.m[0] = 40, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"tiny absolute tol kept", 0, {{"tol", -1e-20}},
     [](Slots& s) { s.d[0] = -1e-20, s.m[0] = 40, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"absolute tol above the floor kept", 0, {{"tol", -1e-15}},
     [](Slots& s) { s.d[0] = -1e-15, s.m[0] = 40, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"tol NaN left alone", 0, {{"tol", nan}},
     [](Slots& s) { s.d[0] = nan, s.m[0] = 40, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0; }},
    {"BGMRES defaults", 1, {},
     [](Slots& s) {
         // Default enlargement 1 means one column per right-hand side.
         s.d[0] = -1, s.d[1] = 1e-6, s.m[0] = 40, s.m[1] = 1, s.m[2] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0;
     }},
    {"BGMRES settings", 1, {{"deflation_tol", 0.5}, {"enlarge_krylov_subspace", 4}, {"max_it", 20}, {"tol", 0}},
     [](Slots& s) {
         // The zero tolerance is floored in d[1]. The restart follows the smaller max_it 20, as in
         // GMRES.
         s.d[0] = 0.5, s.d[1] = floorTol, s.m[0] = 20, s.m[1] = 4, s.m[2] = 20, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0;
     }},
    {"CG defaults", 2, {}, [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 100, s.c[0] = 0, s.c[1] = 1; }},
    {"CG flexible", 2, {{"variant", 2}, {"max_it", 7}, {"gmres_restart", 3}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[0] = 7, s.c[0] = 0, s.c[1] = 2; }},
    {"BCG leaves counts[0], qr in codes[1]", 3, {{"qr", 1}, {"variant", 2}},
     [](Slots& s) { s.d[0] = 1e-6, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1; }},
    {"GCRODR defaults", 4, {},
     [](Slots& s) {
         // GCRODR adds the recycled subspace size in i and two codes in c[3] and c[4], all 0 by
         // default.
         s.d[0] = 1e-6, s.i = 0, s.m[0] = 40, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0, s.c[3] = 0,
         s.c[4] = 0;
     }},
    {"recycle below the restart", 4, {{"recycle", 10}, {"gmres_restart", 8}, {"recycle_target", 3}},
     [](Slots& s) {
         // The recycle size is capped one below the restart: 10 requested with restart 8 gives 8 -
         // 1 = 7. recycle_target 3 lands in c[3].
         s.d[0] = 1e-6, s.i = 7, s.m[0] = 8, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0, s.c[3] = 3,
         s.c[4] = 0;
     }},
    {"recycle with restart 1", 4, {{"recycle", 45}, {"gmres_restart", 1}},
     [](Slots& s) {
         // With restart 1 the cap 1 - 1 = 0 removes recycling altogether, although 45 was
         // requested.
         s.d[0] = 1e-6, s.i = 0, s.m[0] = 1, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0, s.c[3] = 0,
         s.c[4] = 0;
     }},
    {"strategy B, same system 5", 4, {{"recycle_strategy", 1}, {"recycle_same_system", 5}},
     [](Slots& s) {
         // The recycling strategy and same-system settings end up combined in c[4], which reads 9
         // for strategy 1 with same-system 5.
         s.d[0] = 1e-6, s.i = 0, s.m[0] = 40, s.m[1] = 100, s.c[0] = 0, s.c[1] = 1, s.c[2] = 0, s.c[3] = 0,
         s.c[4] = 9;
     }},
    {"strategy B, same system 1", 5, {{"recycle_strategy", 1}, {"recycle_same_system", 1}, {"recycle", 45}},
     [](Slots& s) {
         // BGCRODR uses the block layout, and its recycle cap comes from the default restart: 45
         // requested gives 40 - 1 = 39.
         s.d[0] = -1, s.d[1] = 1e-6, s.i = 39, s.m[0] = 40, s.m[1] = 1, s.m[2] = 100, s.c[0] = 0, s.c[1] = 1,
         s.c[2] = 0, s.c[3] = 0, s.c[4] = 5;
     }},
    {"same system -1 counts as 2", 5, {{"recycle_same_system", -1}},
     [](Slots& s) {
         // The expected c[4] of 8 is what the case name calls "counts as 2" for same-system -1.
         s.d[0] = -1, s.d[1] = 1e-6, s.i = 0, s.m[0] = 40, s.m[1] = 1, s.m[2] = 100, s.c[0] = 0, s.c[1] = 1,
         s.c[2] = 0, s.c[3] = 0, s.c[4] = 8;
     }},
    {"BFBCG defaults", 6, {},
     [](Slots& s) { s.d[0] = -1, s.d[1] = 1e-6, s.m[0] = 1, s.m[1] = 100, s.c[0] = 0, s.c[1] = 0; }},
    {"BFBCG settings", 6, {{"enlarge_krylov_subspace", 3}, {"qr", 2}, {"deflation_tol", 1e-8}},
     [](Slots& s) { s.d[0] = 1e-8, s.d[1] = 1e-6, s.m[0] = 3, s.m[1] = 100, s.c[0] = 0, s.c[1] = 2; }},
    {"Richardson defaults", 7, {}, [](Slots& s) { s.d[0] = 1.0, s.m[0] = 100; }},
    {"Richardson reads no tolerance", 7, {{"tol", 0}, {"verbosity", 3}, {"richardson_damping_factor", 0.25}},
     [](Slots& s) { s.d[0] = 0.25, s.m[0] = 100; }},
};

// For each row: clear the store, set the prefixed options, read them back and compare with the
// expected slots. It also checks that reading added no keys to the store.
template<class Op>
void runSettingsTable(const Op& A) {
    for(const auto& row : settingsCases) {
        store().libraryOptions.clear();
        // The bare max_it 3 must not reach an operator whose prefix is "p_". Every expectation
        // therefore keeps max_it at its default 100 unless a "p_" key sets it.
        store()["max_it"] = 3; // a bare key belongs to an operator without prefix
        for(const auto& kv : row.set)
            store()[std::string("p_") + kv.first] = kv.second;
        // Taken after all writes, so any growth seen later can only come from reading.
        const std::size_t size = store().libraryOptions.size();
        Slots expected;
        row.expect(expected);
        Slots read;
        // captured runs the call and returns what it printed, so warnings from cases like tol 0
        // stay out of the test log.
        captured([&] { read = readSettings(row.method, A); });
        EXPECT_EQ(read, expected) << row.what;
        EXPECT_EQ(store().libraryOptions.size(), size) << row.what << ": reading changed the store";
    }
}

TEST_F(Iterative, SettingsTableUnderThePrefixOnBothOperatorKinds) {
    // The same table must hold for a user operator and for the Schwarz kind under the same prefix.
    UserOperator user(&f.matrix, f.jacobi(), "p_");
    MockSchwarz schwarz(&f.matrix, f.jacobi(), "p_");
    runSettingsTable(user);
    runSettingsTable(schwarz);
}

TEST_F(Iterative, SettingsFollowTheStoreKeyPrefix) {
    UserOperator A(&f.matrix, f.jacobi(), "p_");
    // The store's own prefix goes in front of every key written through store()[...], so the
    // operator reads level_2_p_... keys.
    store().keyPrefix = "level_2_";
    store()["p_max_it"] = 50;      // level_2_p_max_it
    // Written directly into libraryOptions without the store prefix, so this operator never sees
    // it and the restart stays at its default 40.
    store().libraryOptions["p_gmres_restart"] = 10; // without the store's prefix: not this operator's
    const Slots s = readSettings(0, A);
    EXPECT_EQ(s.m[1], 50);
    EXPECT_EQ(s.m[0], 40);
}

// A tolerance below the floor prints the warning when verbosity is set, for GMRES and BGCRODR
// alike. Richardson reads no tolerance and stays silent, and verbosity 0 silences CG.
TEST_F(Iterative, ToleranceWarningWhereVerbosityIsSet) {
    ScientificOutput scientific;
    UserOperator user(&f.matrix, f.jacobi());
    MockSchwarz schwarz(&f.matrix, f.jacobi());
    // Only the requested value goes through sci(). The floor is fixed text, and it matches because
    // ScientificOutput puts the stream in the form the library prints with.
    const std::string warning = "WARNING -- the tolerance of the iterative method was set to " + sci(1e-20) +
                                " which is lower than the machine epsilon for type double, forcing the tolerance "
                                "to 8.881784e-16\n";
    // Bare keys, so they apply to both operators, which were built without a prefix.
    store()["tol"] = 1e-20;
    store()["verbosity"] = 1;
    EXPECT_EQ(captured([&] { readSettings(0, user); }), warning);
    EXPECT_EQ(captured([&] { readSettings(5, schwarz); }), warning);
    EXPECT_EQ(captured([&] { readSettings(7, user); }), "");
    store()["verbosity"] = 0;
    EXPECT_EQ(captured([&] { readSettings(2, schwarz); }), "");
}

// ---------------------------------------------------------------------------------------------------------
// Convergence tests and lines
// ---------------------------------------------------------------------------------------------------------

struct ConvergenceCase {
    const char* what;
    // The name of the method's line depends on this number.
    int method; // 0, 2 or 4
    // Only values above 2 print a line.
    char verbosity;
    // j is the iteration number printed in the line, and i is the value written into marks when a
    // right-hand side converges now.
    unsigned short j, i;
    double tol;
    // norm holds the reference norms and res the current residuals, one per right-hand side.
    // Residuals may be negative and are compared by absolute value.
    std::vector<double> norm, res;
    // A mark of -m means still iterating, and any other mark means converged earlier. after is the
    // expected marks once the check is done.
    std::vector<int> marks, after;
    std::string line;
};

// Relative tests compare |res| / norm with tol, and absolute tests (negative tol) compare |res|
// with |tol|; equality converges, e.g. 2e-6 / 2 = 1e-6. The line shows the largest remaining ratio
// and its right-hand side. Ties keep the lower index. Converged marks are never tested again.
TEST(Convergence, PerStepTestAndLine) {
    ScientificOutput scientific;
    // The restart length: unconverged marks hold -m, here -40.
    const int m = 40;
    const std::vector<ConvergenceCase> cases = {
        {"relative equality converges", 0, 0, 1, 5, 1e-6, {2}, {2e-6}, {-m}, {5}, ""},
        {"absolute equality converges", 0, 0, 1, 5, -1e-6, {1}, {-1e-6}, {-m}, {5}, ""},
        {"NaN never converges", 0, 0, 1, 5, 1e-6, {1}, {nan}, {-m}, {-m}, ""},
        {"earlier marks are not tested again", 0, 0, 1, 5, 1e-6, {1, 1}, {1e-9, 1e-9}, {3, 0}, {3, 0}, ""},
        {"verbosity 2 prints nothing", 2, 2, 4, 4, 1e-6, {1}, {1e-3}, {-m}, {-m}, ""},
        {"one right-hand side", 0, 3, 7, 7, 1e-6, {1}, {1e-3}, {-m}, {-m},
         "GMRES:   7 1.000000e-03 1.000000e+00 1.000000e-03 < 1.000000e-06\n"},
        {"largest still iterating, one converged", 0, 3, 12, 2, 1e-6, {1, 1, 1}, {1e-7, 3e-5, -2e-5}, {-m, -m, -m},
         {2, -m, -m}, "GMRES:  12 3.000000e-05 1.000000e+00 3.000000e-05 < 1.000000e-06 (rhs #2, 1 converged rhs)\n"},
        {"absolute test, none converged", 2, 5, 3, 3, -1e-8, {1, 1, 1}, {1e-3, -4e-3, 2e-3}, {-m, -m, -m},
         {-m, -m, -m}, "CG:   3 4.000000e-03 < 1.000000e-08 (rhs #2)\n"},
        {"first right-hand side shown from the start", 4, 3, 100, 9, 1e-6, {1, 2}, {5e-1, 1e-2}, {0, -m}, {0, -m},
         "GCRODR: 100 5.000000e-01 1.000000e+00 5.000000e-01 < 1.000000e-06 (rhs #1, 1 converged rhs)\n"},
        {"tie keeps the lower index", 0, 3, 1, 1, 1e-6, {1, 1, 1}, {1e-9, 2e-3, 2e-3}, {-m, -m, -m}, {1, -m, -m},
         "GMRES:   1 2.000000e-03 1.000000e+00 2.000000e-03 < 1.000000e-06 (rhs #2, 1 converged rhs)\n"},
    };
    // The marks are copied per case because checkConvergence writes into them.
    for(const auto& c : cases) {
        std::vector<int> marks = c.marks;
        // The number of right-hand sides comes from the marks, so norm and res must be at least
        // this long.
        const int mu = static_cast<int>(marks.size());
        const std::string out = captured([&] {
            if(c.method == 0)
                IterativeMethod::checkConvergence<0, double>(c.verbosity, c.j, c.i, c.tol, mu, c.norm.data(),
                                                             c.res.data(), marks.data(), m);
            else if(c.method == 2)
                IterativeMethod::checkConvergence<2, double>(c.verbosity, c.j, c.i, c.tol, mu, c.norm.data(),
                                                             c.res.data(), marks.data(), m);
            else
                IterativeMethod::checkConvergence<4, double>(c.verbosity, c.j, c.i, c.tol, mu, c.norm.data(),
                                                             c.res.data(), marks.data(), m);
        });
        // Marks are checked as well as output, since "verbosity 2 prints nothing" still runs the
        // test part.
        EXPECT_EQ(marks, c.after) << c.what;
        EXPECT_EQ(out, c.line) << c.what;
    }
    // After the help text the stream is left-justified, and so is the step number.
    std::cout << std::left;
    // With left justification the width-3 iteration field becomes "7  " instead of "  7". Only the
    // padding side moves, and the rest of the line is unchanged.
    std::vector<int> marks = {-m};
    const double norm = 1, res = 1e-3, tol = 1e-6;
    // This single right-hand side has no converged ones, so the line has no bracketed part.
    EXPECT_EQ(captured([&] {
                  IterativeMethod::checkConvergence<0, double>(3, 7, 7, tol, 1, &norm, &res, marks.data(), m);
              }),
              "GMRES: 7   1.000000e-03 1.000000e+00 1.000000e-03 < 1.000000e-06\n");
}

// Prints nothing at verbosity 0. A j above maxIt reports "does not converge after maxIt",
// otherwise "converges after j". The word is "iteration" for counts 0 and 1 and "iterations" from
// 2 on. j equal to maxIt, e.g. 65535, still counts as converged.
TEST(Convergence, ClosingLines) {
    struct Case {
        int method;
        char verbosity;
        unsigned short j, maxIt;
        const char* line;
    };
    // Covers every method name, the singular/plural edge at 0 and 1, and j just past maxIt (101
    // against 100).
    const Case cases[] = {
        {0, 0, 5, 100, ""},
        {0, 1, 0, 100, "GMRES converges after 0 iteration\n"},
        {2, 1, 1, 100, "CG converges after 1 iteration\n"},
        {0, 2, 12, 100, "GMRES converges after 12 iterations\n"},
        {1, 1, 101, 100, "BGMRES does not converge after 100 iterations\n"},
        {3, 1, 2, 1, "BCG does not converge after 1 iteration\n"},
        {4, 1, 1, 0, "GCRODR does not converge after 0 iteration\n"},
        {5, 3, 0, 65535, "BGCRODR converges after 0 iteration\n"},
        {6, 1, 65535, 65535, "BFBCG converges after 65535 iterations\n"},
    };
    for(const Case& c : cases) {
        const std::string out = captured([&] {
            switch(c.method) {
                case 0: IterativeMethod::convergence<0>(c.verbosity, c.j, c.maxIt); break;
                case 1: IterativeMethod::convergence<1>(c.verbosity, c.j, c.maxIt); break;
                case 2: IterativeMethod::convergence<2>(c.verbosity, c.j, c.maxIt); break;
                case 3: IterativeMethod::convergence<3>(c.verbosity, c.j, c.maxIt); break;
                case 4: IterativeMethod::convergence<4>(c.verbosity, c.j, c.maxIt); break;
                case 5: IterativeMethod::convergence<5>(c.verbosity, c.j, c.maxIt); break;
                default: IterativeMethod::convergence<6>(c.verbosity, c.j, c.maxIt); break;
            }
        });
        // The expected line is used as the failure label, since it names the method.
        EXPECT_EQ(out, c.line) << c.line;
    }
}

// Shared scratch space for all three groups. Four doubles cover the largest column count used.
TEST(Convergence, BlockTests) {
    ScientificOutput scientific;
    std::vector<double> work(4);
    // Triangular kind, 4 columns of which one deflated: d = 3 rows, leading dimension 3.
    {
        // Column-major with leading dimension 3. The first three columns have norms 3e-7,
        // hypot(3e-3, 4e-3) = 5e-3 and hypot(6e-3, 8e-3) = 1e-2. Against norm 1 only the first
        // passes 1e-6, and 1e-2 (rhs #3) is printed.
        const std::vector<double> res = {3e-7, 0, 0, 3e-3, 4e-3, 0, 0, 6e-3, 8e-3, 1, 1, 1};
        const std::vector<double> norm = {1, 1, 1};
        unsigned short count = 0;
        const std::string out = captured([&] {
            count = IterativeMethod::checkBlockConvergence<1, double>(3, 2, 1e-6, 4, 3, norm.data(), res.data(), 3,
                                                                      work.data(), 1);
        });
        // The return value counts the converged columns plus the mu - d = 4 - 3 = 1 deflated one.
        EXPECT_EQ(count, 2); // one passes, one deflated
        EXPECT_EQ(out, "BGMRES:   2 1.000000e-02 1.000000e+00 1.000000e-02 < 1.000000e-06 (rhs #3, 1 converged rhs, "
                       "1 deflated rhs)\n");
    }
    // Triangular kind, one right-hand side split into 2 columns: the residual is the sum of the columns.
    {
        // Two columns of length 2 form one right-hand side. Their sum, {3e-3, 5e-4}, has norm
        // about 3.04e-3, below the absolute tolerance 1e-2, so both columns count as converged.
        const std::vector<double> res = {1e-3, 0, 2e-3, 5e-4};
        const std::vector<double> norm = {1};
        unsigned short count = 0;
        const std::string out = captured([&] {
            count = IterativeMethod::checkBlockConvergence<5, double>(3, 1, -1e-2, 2, 2, norm.data(), res.data(), 2,
                                                                      work.data(), 2);
        });
        EXPECT_EQ(count, 2);
        // With a single right-hand side the line has no bracketed part. The absolute form prints
        // only the residual and the tolerance.
        EXPECT_EQ(out, "BGCRODR:   1 " + sci(std::hypot(3e-3, 5e-4)) + " < 1.000000e-02\n");
    }
    // Squared-norm kind: square roots of the squared residual norms.
    {
        // The squared norms 1e-14, 16e-6 and 9e-6 give residuals 1e-7, 4e-3 and 3e-3. In relative
        // terms rhs #2 gives 4e-3 / 2 and rhs #3 gives 3e-3 / 1, so rhs #3 is the worst and is
        // printed.
        const std::vector<double> res = {1e-14, 16e-6, 9e-6};
        const std::vector<double> norm = {1, 2, 1};
        unsigned short count = 0;
        const std::string out = captured([&] {
            count = IterativeMethod::checkBlockConvergence<3, double>(3, 9, 1e-6, 3, 3, norm.data(), res.data(), 3,
                                                                      work.data(), 1);
        });
        // Only the first residual, 1e-7, is below 1e-6.
        EXPECT_EQ(count, 1);
        EXPECT_EQ(out, "BCG:   9 3.000000e-03 1.000000e+00 3.000000e-03 < 1.000000e-06 (rhs #3, 1 converged rhs)\n");
        const std::string absolute = captured([&] {
            count = IterativeMethod::checkBlockConvergence<6, double>(3, 9, -1e-6, 3, 3, norm.data(), res.data(), 3,
                                                                      work.data(), 1);
        });
        // In absolute terms the norms are ignored, so the largest residual, 4e-3 of rhs #2, is
        // printed instead.
        EXPECT_EQ(absolute, "BFBCG:   9 4.000000e-03 < 1.000000e-06 (rhs #2, 1 converged rhs)\n");
        // Verbosity 2 is below the printing level for block tests too.
        EXPECT_EQ(captured([&] {
                      IterativeMethod::checkBlockConvergence<6, double>(2, 9, -1e-6, 3, 3, norm.data(), res.data(), 3,
                                                                        work.data(), 1);
                  }),
                  "");
    }
}

// The diagonal of R is read with stride k+1 in column-major storage: 2, 3 and 1 for the 3 x 3 R.
// With more than two entries only the first and last are shown around "...". Verbosity 5 with dtol
// 0 adds "with pivoting" and the pivot index of each shown entry, while verbosity 3 or k = 0
// prints nothing.
TEST(Convergence, DiagonalOfTheBlockResidual) {
    ScientificOutput scientific;
    const std::vector<double> R = {2, 0, 0, 7, 3, 0, 7, 7, 1};
    // Pivot indices printed next to the first and last diagonal entries, (3) and (1).
    const int piv[] = {3, 2, 1};
    const auto line = [&](char verbosity, int k, double dtol) {
        return captured([&] { IterativeMethod::diagonal<1, double>(verbosity, R.data(), k, dtol, piv); });
    };
    // 2 x 2 column-major: its diagonal 2 and 3 is printed whole, since two entries need no "...".
    std::vector<double> R2 = {2, 0, 5, 3};
    EXPECT_EQ(line(4, 1, -1), "BGMRES diag(R), QR = block residual: 2.000000e+00\n");
    EXPECT_EQ(captured([&] { IterativeMethod::diagonal<3, double>(4, R2.data(), 2, -1.0, piv); }),
              "BCG diag(R), QR = block residual: 2.000000e+00\t3.000000e+00\n");
    EXPECT_EQ(line(4, 3, -1), "BGMRES diag(R), QR = block residual: 2.000000e+00\t...\t1.000000e+00\n");
    EXPECT_EQ(line(5, 3, 0), "BGMRES diag(R), QR = block residual, with pivoting: 2.000000e+00 (3)\t...\t"
                             "1.000000e+00 (1)\n");
    EXPECT_EQ(line(3, 3, 0), "");
    EXPECT_EQ(line(4, 0, 0), "");
}

// ---------------------------------------------------------------------------------------------------------
// Reference norms and residual reports
// ---------------------------------------------------------------------------------------------------------

TEST_F(Iterative, ReferenceNormsOfAUserOperator) {
    // The bare-key options of the fixture apply, since this operator has no prefix.
    UserOperator A(&f.matrix, f.jacobi());
    // Two columns, {1, 2, 3, 1e20} and {4, 0, 0, 3}.
    const std::vector<double> b = {1, 2, 3, 1e20, 4, 0, 0, 3};
    std::vector<double> x(8, 0.0), v(8), work(8);
    double norm[2] = {-1, -1};
    bool allocate = true;
    // For variants 1 and 2 the squared norms of b itself are taken, one per column. The user
    // operator keeps the 1e20 entry whole, giving 14 + 1e40.
    for(char variant : {1, 2}) {
        ASSERT_EQ(IterativeMethod::initializeNorm<false>(A, variant, b.data(), x.data(), v.data(), 4, work.data(),
                                                          norm, 2, 1, allocate),
                  0);
        // A user operator leaves allocate false, while the Schwarz kind sets it from start.
        EXPECT_FALSE(allocate);
        EXPECT_DOUBLE_EQ(norm[0], 14 + 1e40); // no penalty filter on a user operator
        EXPECT_DOUBLE_EQ(norm[1], 25);
    }
    // Left: norms of M^-1 b.
    const std::vector<double> d = f.dense();
    // Variant 0 measures M^-1 b. For the second column that is (4/4)^2 + (3/7)^2, as only rows 0
    // and 3 are nonzero.
    ASSERT_EQ(IterativeMethod::initializeNorm<false>(A, 0, b.data() + 4, x.data(), v.data(), 4, work.data(), norm, 1,
                                                      1, allocate),
              0);
    EXPECT_DOUBLE_EQ(norm[0], std::pow(4 / d[0], 2) + std::pow(3 / d[15], 2));
    // Two columns of one right-hand side: the norm of their sum.
    ASSERT_EQ(IterativeMethod::initializeNorm<false>(A, 1, b.data() + 4, x.data(), v.data(), 2, work.data(), norm, 2,
                                                      2, allocate),
              0);
    // Four entries seen as two columns of length 2, {4, 0} and {0, 3}, summed to {4, 3}, whose
    // squared norm is 25.
    EXPECT_DOUBLE_EQ(norm[0], 16 + 9);
    // More columns per group than columns: nothing to measure, but left preconditioning still gives v = M^-1 b.
    norm[0] = -1;
    std::fill(v.begin(), v.end(), 0.0);
    // Taken before the loop, so the check below counts only applies made by these two calls.
    const int applied = A.applyCalls;
    for(char variant : {1, 0})
        EXPECT_EQ(IterativeMethod::initializeNorm<false>(A, variant, b.data(), x.data(), v.data(), 4, work.data(), norm,
                                                          1, 2, allocate),
                  0);
    // With 1 column in groups of 2 no norm is formed, so the sentinel -1 survives.
    EXPECT_EQ(norm[0], -1);
    // Only the left variant (0) applies the preconditioner, once. The right variant (1) applies
    // nothing.
    EXPECT_EQ(A.applyCalls, applied + 1);
    // v is the Jacobi image of b: 3/6 = 0.5 in row 2.
    EXPECT_DOUBLE_EQ(v[2], 3 / d[10]);
    // A failing preconditioner is passed up.
    UserOperator failing(&f.matrix, [](const double*, double*, int, int) { return -4; });
    // The preconditioner's -4 comes back unchanged as the return value.
    EXPECT_EQ(IterativeMethod::initializeNorm<false>(failing, 0, b.data(), x.data(), v.data(), 4, work.data(), norm,
                                                      2, 1, allocate),
              -4);
}

TEST_F(Iterative, ReferenceNormsOfASchwarzOperator) {
    MockSchwarz A(&f.matrix, f.jacobi());
    // Partition-of-unity weights multiply each squared local entry.
    const double weights[] = {0.5, 1, 1, 0.25};
    A.partitionWeights = weights;
    A.dirichlet = {{0, 4.0}, {3, 7.0}};
    A.startResult = true;
    // Dirichlet 1e20 is damped, non-Dirichlet 1e20 is not, Dirichlet 1e18 exactly is not.
    const std::vector<double> b = {1e20, 1e20, 2, 1e18};
    std::vector<double> x(4, 0.0), v(4), work(4);
    double norm = 0;
    bool allocate = false;
    ASSERT_EQ(IterativeMethod::initializeNorm<false>(A, 1, b.data(), x.data(), v.data(), 4, work.data(), &norm, 1, 1,
                                                      allocate),
              0);
    // start ran and returned true, and that result is handed back as allocate for the later end
    // call.
    EXPECT_TRUE(allocate);
    EXPECT_EQ(A.startCalls, 1);
    // The sum of weighted squares before any reduction over ranks. The norm stays squared.
    EXPECT_DOUBLE_EQ(norm, 0.5 * 1e-20 + 1e40 + 4 + 0.25 * 1e36);
    // Left: the weighted norm of M^-1 b, without filter.
    ASSERT_EQ(IterativeMethod::initializeNorm<false>(A, 0, b.data(), x.data(), v.data(), 4, work.data(), &norm, 1, 1,
                                                      allocate),
              0);
    // Each entry of b is divided by its Jacobi diagonal 4, 5, 6, 7, then weighted. The penalty
    // filter is not applied to M^-1 b.
    EXPECT_DOUBLE_EQ(norm, 0.5 * std::pow(1e20 / 4, 2) + std::pow(1e20 / 5, 2) + std::pow(2.0 / 6, 2) +
                               0.25 * std::pow(1e18 / 7, 2));
}

struct UserData {
    // Rank-dependent right-hand sides and guesses, 4 rows and 3 columns, so that every rank's part differs.
    static std::vector<double> b(int rank) {
        // Column-major, 4 rows by 3 columns. The first and last columns depend on the rank, so a
        // wrong or missing reduction changes the report.
        return {1.0 + rank, 2, -3, 0.5, 4, 0, 1, -2, 0, 0, 0, 1.0 * rank};
    }
    // The third entry depends on the rank, so the residual of column 1 differs between ranks too.
    static std::vector<double> x(int rank) { return {1, 0, 0.5 * rank, -1, 0, 0, 0, 0, 1, 1, 1, 1}; }
};

// Independent reference of the report numbers: plain loops over every rank's data.
std::vector<double> referenceNorms(const Fixture& f, int mu, int norm) {
    const std::vector<double> d = f.dense();
    std::vector<double> out(2 * mu, 0.0);
    // Loops over all ranks' data on every rank, so each rank can build the full expected line
    // independently.
    for(int r = 0; r < worldSize(); ++r) {
        const std::vector<double> b = UserData::b(r), x = UserData::x(r);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < 4; ++i) {
                double res = -b[j * 4 + i];
                for(int k = 0; k < 4; ++k)
                    res += d[i * 4 + k] * x[j * 4 + k];
                const double beta = std::abs(b[j * 4 + i]);
                if(norm == 1)
                    out[2 * j] += beta, out[2 * j + 1] += std::abs(res);
                else if(norm == 2)
                    out[2 * j] = std::max(out[2 * j], beta), out[2 * j + 1] = std::max(out[2 * j + 1], std::abs(res));
                else
                    out[2 * j] += beta * beta, out[2 * j + 1] += res * res;
            }
    }
    // Only norm 0 is squared during the sum, so only it needs the root.
    if(norm == 0)
        for(double& v : out)
            v = std::sqrt(v);
    return out;
}

TEST_F(Iterative, FinalResidualReportOfAUserOperator) {
    ScientificOutput scientific;
    const int rank = worldRank();
    const std::vector<double> b = UserData::b(rank), x = UserData::x(rank);
    struct Case {
        unsigned short mu, norm;
        const char* prefix;
    };
    // Covers one and three columns, all three norm codes, and a prefix, which changes the label.
    for(const Case c : {Case{1, 0, ""}, Case{3, 1, ""}, Case{2, 2, "p_"}, Case{3, 0, "p_"}}) {
        UserOperator A(&f.matrix, f.jacobi(), c.prefix);
        const std::vector<double> ref = referenceNorms(f, c.mu, c.norm);
        // The plural appears for any mu other than 1, and the prefix is shown in parentheses.
        std::string label = std::string("Final residual") + (c.mu != 1 ? "s" : "");
        if(*c.prefix)
            label += std::string(" (") + c.prefix + ")";
        label += ": ";
        // The printed order is residual first, then the norm of b. rhs numbers appear only when
        // there are several columns.
        std::string expected = label + sci(ref[1]) + " / " + sci(ref[0]) + (c.mu == 1 ? "\n" : " (rhs #1)\n");
        // Later lines are indented with blanks as wide as the label, so the numbers line up under
        // the first.
        for(int j = 2; j <= c.mu; ++j)
            expected += std::string(label.size(), ' ') + sci(ref[2 * j - 1]) + " / " + sci(ref[2 * j - 2]) +
                        " (rhs #" + std::to_string(j) + ")\n";
        const std::string out =
            captured([&] { IterativeMethod::printResidual(A, b.data(), x.data(), c.mu, c.norm, MPI_COMM_WORLD); });
        // Only rank 0 prints. Other ranks must print nothing at all.
        EXPECT_EQ(out, rank == 0 ? expected : "") << "mu " << c.mu << " norm " << c.norm;
    }
    // Three right-hand sides without prefix: 17 blanks before the later lines.
    UserOperator A(&f.matrix, f.jacobi());
    const std::string three =
        captured([&] { IterativeMethod::printResidual(A, b.data(), x.data(), 3, 0, MPI_COMM_WORLD); });
    if(rank == 0) {
        // The first character after the first newline is where the second right-hand side's line
        // starts.
        const std::size_t second = three.find('\n') + 1;
        // "Final residuals: " is 17 characters, so the indent is exactly that wide and no wider.
        EXPECT_EQ(three.substr(second, 17), std::string(17, ' '));
        EXPECT_NE(three[second + 17], ' ');
    }
    // mu = 0 prints nothing, not even the label.
    EXPECT_EQ(captured([&] { IterativeMethod::printResidual(A, b.data(), x.data(), 0, 0, MPI_COMM_WORLD); }), "");
}

TEST_F(Iterative, FinalResidualPenalisedEntryCountsDividedBy1e30) {
    ScientificOutput scientific;
    UserOperator A(&f.matrix, f.jacobi());
    // x is zero, so the residual is -b.
    const std::vector<double> b = {5e20, 1e-11, 0, 0}, x(4, 0.0);
    const std::string out =
        captured([&] { IterativeMethod::printResidual(A, b.data(), x.data(), 1, 2, MPI_COMM_WORLD); });
    // With the max norm (code 2) the residual keeps 5e20, while b's entry counts as 5e20 / 1e30 =
    // 5e-10. That beats the other entry, 1e-11, so it is the printed norm. Every rank holds the
    // same data, so the maximum over ranks does not change.
    EXPECT_EQ(out, worldRank() == 0 ? "Final residual: 5.000000e+20 / 5.000000e-10\n" : "");
}

TEST_F(Iterative, FinalResidualReportOfASchwarzOperatorIsNotReducedAgain) {
    ScientificOutput scientific;
    MockSchwarz A(&f.matrix, f.jacobi(), "p_");
    // The values of b and x do not matter, since the mock reports fixed numbers.
    const std::vector<double> b(8, 1.0), x(8, 0.0);
    const std::string out =
        captured([&] { IterativeMethod::printResidual(A, b.data(), x.data(), 2, 0, MPI_COMM_WORLD); });
    // The printed values are the mock's 0.5 / 10 and 1.5 / 20 unchanged. A sum over ranks would
    // scale them by the rank count. The indent is 22, the width of "Final residuals (p_): ".
    EXPECT_EQ(out, worldRank() == 0 ? "Final residuals (p_): 5.000000e-01 / 1.000000e+01 (rhs #1)\n" +
                                          std::string(22, ' ') + "1.500000e+00 / 2.000000e+01 (rhs #2)\n"
                                    : "");
}

// ---------------------------------------------------------------------------------------------------------
// Solve entry, none and Richardson
// ---------------------------------------------------------------------------------------------------------

TEST_F(Iterative, RichardsonMatchesThePlainIteration) {
    // All options use the "r_" prefix. tol 0 and verbosity 5 show that Richardson neither warns
    // nor prints.
    UserOperator A(&f.matrix, f.jacobi(), "r_");
    store()["r_krylov_method"] = 7;
    store()["r_max_it"] = 5;
    store()["r_richardson_damping_factor"] = 0.7;
    store()["r_verbosity"] = 5;
    store()["r_tol"] = 0;
    const std::vector<double> b = {1, 2, 3, 4, -1, 0, 2, 5};
    std::vector<double> x = {0, 1, 0, 1, 1, 1, 1, 1};
    // Computed before the solve, from a copy of the starting x.
    const std::vector<double> ref = f.richardson(x, b, 2, 0.7, 5);
    const int mu = 2;
    int r = 0;
    EXPECT_EQ(captured([&] { r = IterativeMethod::solve<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD); }), "");
    // Richardson returns the number of sweeps it made.
    EXPECT_EQ(r, 5);
    for(int i = 0; i < 8; ++i)
        EXPECT_NEAR(x[i], ref[i], 1e-13);
    // One operator product and one preconditioner application per sweep.
    EXPECT_EQ(A.gmvCalls, 5);
    // lastApplyColumns records how many columns the last apply received.
    EXPECT_EQ(A.applyCalls, 5); // both columns in one call
    EXPECT_EQ(A.lastApplyColumns, 2);
    // Settings are read anew at every solve.
    store()["r_max_it"] = 2;
    EXPECT_EQ(IterativeMethod::solve<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD), 2);
    EXPECT_EQ(A.gmvCalls, 7);
}

TEST_F(Iterative, RichardsonWithTheExactPreconditionerSolvesInOneSweep) {
    UserOperator A(&f.matrix, f.exact());
    // The bare key applies because this operator has no prefix. The damping is left at its default
    // 1.
    store()["max_it"] = 1;
    const std::vector<double> b = {1, 2, 3, 4};
    std::vector<double> x(4, 3.0);
    // Called directly rather than through solve. With the exact inverse, one sweep gives x = x0 +
    // A^-1 (b - A x0) = A^-1 b for any x0, here all 3.
    ASSERT_EQ(IterativeMethod::Richardson<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD), 1);
    const std::vector<double> d = f.dense();
    for(int i = 0; i < 4; ++i) {
        double Ax = 0;
        for(int k = 0; k < 4; ++k)
            Ax += d[i * 4 + k] * x[k];
        EXPECT_NEAR(Ax, b[i], 1e-13);
    }
    // Later sweeps see a residual near zero, so x should not move.
    const std::vector<double> once = x;
    store()["max_it"] = 3;
    ASSERT_EQ(IterativeMethod::Richardson<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD), 3);
    for(int i = 0; i < 4; ++i)
        EXPECT_NEAR(x[i], once[i], 1e-13);
}

TEST_F(Iterative, RichardsonStartsAndEndsASchwarzSolve) {
    MockSchwarz A(&f.matrix, f.jacobi());
    // start sets x[2] = 3 / 6 = 0.5 before any sweep, and the reference starts from that same
    // vector.
    A.dirichlet = {{2, 6.0}};
    A.startResult = true;
    store()["max_it"] = 2;
    const std::vector<double> b = {1, 2, 3, 4};
    std::vector<double> x(4, 0.0), start = x;
    start[2] = 3.0 / 6.0;
    // Undamped, because no damping option is set.
    const std::vector<double> ref = f.richardson(start, b, 1, 1.0, 2);
    ASSERT_EQ(IterativeMethod::Richardson<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD), 2);
    for(int i = 0; i < 4; ++i)
        EXPECT_NEAR(x[i], ref[i], 1e-14);
    // start comes first and end last, with one GMV and one apply per sweep.
    EXPECT_EQ(A.calls, (std::vector<std::string>{"start", "GMV", "apply", "GMV", "apply", "end"}));
    // start returned true, and end receives that value.
    EXPECT_EQ(A.endArgument, 1);
    // No sweep: start and end all the same, x as start left it.
    store()["max_it"] = 0;
    A.calls.clear();
    // With start returning false, end must receive false, shown as 0.
    A.startResult = false;
    std::fill(x.begin(), x.end(), 0.0);
    EXPECT_EQ(IterativeMethod::Richardson<false>(A, b.data(), x.data(), 1, MPI_COMM_WORLD), 0);
    EXPECT_EQ(A.calls, (std::vector<std::string>{"start", "end"}));
    EXPECT_EQ(A.endArgument, 0);
    // start still ran and set x[2], so x equals that start and not the zeros written before.
    EXPECT_EQ(x, start);
}

TEST_F(Iterative, FailingOperatorCallsStopTheMethodOnBothKinds) {
    // Bare keys, shared by every operator built here without a prefix.
    store()["krylov_method"] = 7;
    store()["max_it"] = 4;
    // Turns the residual report off, so any printed text would come from the failure path.
    store()["compute_residual"] = 0;
    const std::vector<double> b = {1, 2, 3, 4};
    const int mu = 1;
    // apply fails on its second call: x holds the first sweep.
    int calls = 0;
    const auto jacobi = f.jacobi();
    // calls is shared by reference, so the failure fires on the second apply overall. In a
    // Richardson solve that is the second sweep.
    const auto failSecond = [&](const double* in, double* out, int n, int m) {
        return ++calls == 2 ? -7 : jacobi(in, out, n, m);
    };
    UserOperator user(&f.matrix, failSecond);
    std::vector<double> x(4, 0.0);
    int r = 0;
    const std::string out = captured([&] { r = IterativeMethod::solve<false>(user, b.data(), x.data(), mu, MPI_COMM_WORLD); });
    // The preconditioner's code comes back from solve unchanged.
    EXPECT_EQ(r, -7);
    EXPECT_EQ(out, ""); // no residual report after a failure
    // The first sweep completed before the failure, so x holds exactly one undamped Jacobi sweep
    // from zero.
    const std::vector<double> once = f.richardson(std::vector<double>(4, 0.0), b, 1, 1.0, 1);
    for(int i = 0; i < 4; ++i)
        EXPECT_NEAR(x[i], once[i], 1e-14);
    // GMV fails: the Schwarz kind still ends its solve.
    MockSchwarz schwarz(&f.matrix, f.jacobi());
    // The injected product code -5. The mock forwards it.
    schwarz.gmvResult = -5;
    std::fill(x.begin(), x.end(), 0.0);
    EXPECT_EQ(IterativeMethod::solve<false>(schwarz, b.data(), x.data(), mu, MPI_COMM_WORLD), -5);
    // After GMV fails, no apply follows, but end still runs.
    EXPECT_EQ(schwarz.calls, (std::vector<std::string>{"start", "GMV", "end"}));
    // There are no Dirichlet rows, so start leaves x zero, and no update happens.
    EXPECT_EQ(x, std::vector<double>(4, 0.0));
    // none passes a failing application up as well.
    store()["krylov_method"] = 8;
    // Set to 1 so that the next application is call number 2 and fails.
    calls = 1;
    EXPECT_EQ(IterativeMethod::solve<false>(user, b.data(), x.data(), mu, MPI_COMM_WORLD), -7);
    MockSchwarz failingSchwarz(&f.matrix, [](const double*, double*, int, int) { return -3; });
    EXPECT_EQ(IterativeMethod::solve<false>(failingSchwarz, b.data(), x.data(), mu, MPI_COMM_WORLD), -3);
    // none applies the preconditioner once, between start and end, and returns its -3.
    EXPECT_EQ(failingSchwarz.calls, (std::vector<std::string>{"start", "apply", "end"}));
    // A failure after a split (on two ranks or more): x keeps the initial guess, the store holds the outcome of
    // the split, and the caller's number format is back.
    store().remove("krylov_method");
    // With the method unset, the default (GMRES in the dispatch test) is used with enlargement 2
    // for a single right-hand side.
    store()["enlarge_krylov_subspace"] = 2;
    UserOperator failingProduct(&f.matrix, f.jacobi());
    failingProduct.gmvResult = -5;
    x.assign(4, 1.0);
    const std::ios_base::fmtflags saved = std::cout.flags();
    // The caller's fixed format. It must be back after the solve, even on failure.
    std::cout << std::fixed;
    const std::string split = captured(
        [&] { r = IterativeMethod::solve<false>(failingProduct, b.data(), x.data(), mu, MPI_COMM_WORLD); });
    const bool fixed = (std::cout.flags() & std::ios_base::floatfield) == std::ios_base::fixed;
    std::cout.flags(saved);
    EXPECT_EQ(r, -5);
    EXPECT_EQ(split, "");
    EXPECT_TRUE(fixed);
    // x keeps the initial 1.0 entries, because the failure comes before any update.
    EXPECT_EQ(x, std::vector<double>(4, 1.0));
    // One product call is made, and it fails.
    EXPECT_EQ(failingProduct.gmvCalls, 1);
    // On one rank both keys are missing afterwards (valueOr falls back to -1). On more ranks the
    // store reads method 1 and enlargement 2.
    EXPECT_EQ(store().valueOr("krylov_method", -1), worldSize() > 1 ? 1 : -1);
    EXPECT_EQ(store().valueOr("enlarge_krylov_subspace", -1), worldSize() > 1 ? 2 : -1);
}

TEST_F(Iterative, NoneAppliesThePreconditionerOnce) {
    // Method 8 is none.
    store()["krylov_method"] = 8;
    const std::vector<double> b = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<double> d = f.dense();
    const int mu = 2;
    UserOperator user(&f.matrix, f.jacobi());
    MockSchwarz schwarz(&f.matrix, f.jacobi());
    std::vector<double> x(8, 0.0), y(8, 0.0);
    // none returns 1.
    EXPECT_EQ(IterativeMethod::solve<false>(user, b.data(), x.data(), mu, MPI_COMM_WORLD), 1);
    EXPECT_EQ(IterativeMethod::solve<false>(schwarz, b.data(), y.data(), mu, MPI_COMM_WORLD), 1);
    for(int i = 0; i < 8; ++i) {
        // x = D^-1 b, where row i % 4 has its diagonal at d[5(i % 4)]. For example, i = 6 is row
        // 2, giving 7 / 6.
        EXPECT_DOUBLE_EQ(x[i], b[i] / d[(i % 4) * 5]);
        EXPECT_DOUBLE_EQ(y[i], x[i]);
    }
    // One application covers both columns, and no operator product is made.
    EXPECT_EQ(user.applyCalls, 1);
    EXPECT_EQ(user.lastApplyColumns, 2);
    EXPECT_EQ(user.gmvCalls, 0);
    EXPECT_EQ(schwarz.calls, (std::vector<std::string>{"start", "apply", "end"}));
    // The Schwarz path hands apply a work buffer on its one call.
    EXPECT_EQ(schwarz.applyWithWork, 1);
}

TEST_F(Iterative, DispatchOnTheLowByteOfKrylovMethod) {
    // Verbosity 1 prints only the closing line, whose first word names the method that ran.
    store()["verbosity"] = 1;
    store()["max_it"] = 3;
    // The settings cap recycling at restart - 1, and a recycle size of 2 is well within that, so
    // both recycling methods use it.
    store()["recycle"] = 2; // so that GCRODR and BGCRODR run themselves
    const std::vector<double> b = {1, 2, 3, 4};
    const int mu = 1;
    struct Case {
        double id; // NaN: unset
        const char* method; // first word of the closing line; empty: Richardson or none, which print nothing
    };
    // 263 = 256 + 7 has low byte 7, so it runs Richardson. 9, 200 and -1 fall back to GMRES, as
    // does an unset key.
    const Case cases[] = {{nan, "GMRES"}, {0, "GMRES"},   {1, "BGMRES"}, {2, "CG"},     {3, "BCG"},
                          {4, "GCRODR"},  {5, "BGCRODR"}, {6, "BFBCG"},  {7, ""},       {263, ""},
                          {8, ""},        {9, "GMRES"},   {200, "GMRES"}, {-1, "GMRES"}};
    for(const Case& c : cases) {
        if(std::isnan(c.id))
            store().remove("krylov_method");
        else
            store()["krylov_method"] = c.id;
        // Rebuilt for each case, so counters and x start fresh.
        UserOperator A(&f.matrix, f.jacobi());
        std::vector<double> x(4, 0.0);
        int r = -1;
        const std::string out =
            captured([&] { r = IterativeMethod::solve<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD); });
        const std::string method = c.method;
        if(method.empty()) {
            // none returns 1, and Richardson runs all max_it = 3 sweeps.
            EXPECT_EQ(r, c.id == 8 ? 1 : 3) << c.id;
            EXPECT_EQ(out, "") << c.id;
        }
        else {
            // The Krylov methods may stop early but never go past max_it.
            EXPECT_GE(r, 0) << c.id;
            EXPECT_LE(r, 3) << c.id;
            // The text up to the first blank, e.g. "GMRES" from "GMRES converges after 2
            // iterations".
            EXPECT_EQ(out.substr(0, out.find(' ')), method) << c.id << ": " << out;
        }
    }
}

TEST_F(Iterative, SolveWithoutRightHandSideTouchesNothing) {
    store()["krylov_method"] = 7;
    store()["compute_residual"] = 0;
    UserOperator user(&f.matrix, f.jacobi());
    MockSchwarz schwarz(&f.matrix, f.jacobi());
    // No right-hand sides, so b and x may be null.
    const int mu = 0;
    const double* b = nullptr;
    double* x = nullptr;
    int r = -1;
    EXPECT_EQ(captured([&] { r = IterativeMethod::solve<false>(user, b, x, mu, MPI_COMM_WORLD); }), "");
    // Returns 0 without calling anything.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(IterativeMethod::solve<false>(schwarz, b, x, mu, MPI_COMM_WORLD), 0);
    EXPECT_EQ(user.gmvCalls + user.applyCalls, 0);
    // The Schwarz kind does not even start or end.
    EXPECT_TRUE(schwarz.calls.empty());
}

TEST_F(Iterative, SolveReportsInScientificAndRestoresTheStream) {
    store()["krylov_method"] = 8;
    // compute_residual 1 asks for the report in the norm that referenceNorms calls 1: sums of
    // absolute values.
    store()["compute_residual"] = 1;
    UserOperator A(&f.matrix, f.jacobi());
    const int rank = worldRank();
    const std::vector<double> b = UserData::b(rank);
    // Value-initialized to zeros, which none overwrites with M^-1 b.
    std::vector<double> x(4);
    const std::ios_base::fmtflags saved = std::cout.flags();
    std::cout << std::fixed;
    const int mu = 1;
    const std::string out = captured([&] { IterativeMethod::solve<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD); });
    // The report is printed in scientific form, yet the caller's fixed format must be back
    // afterwards.
    const bool fixed = (std::cout.flags() & std::ios_base::floatfield) == std::ios_base::fixed;
    std::cout.flags(saved);
    EXPECT_TRUE(fixed);
    // The report is made with the caller's b and the x that the method left.
    std::vector<double> local = {0, 0};
    const std::vector<double> d = f.dense();
    for(int i = 0; i < 4; ++i) {
        local[0] += std::abs(b[i]);
        double res = -b[i];
        for(int k = 0; k < 4; ++k)
            res += d[i * 4 + k] * x[k];
        local[1] += std::abs(res);
    }
    std::vector<double> global(2);
    // Each rank holds its own block, so the global l1 norms are the sums of the local ones.
    MPI_Allreduce(local.data(), global.data(), 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    // Only rank 0 prints.
    EXPECT_EQ(out, rank == 0 ? "Final residual: " + sci(global[1]) + " / " + sci(global[0]) + "\n" : "");
}

// ---------------------------------------------------------------------------------------------------------
// The Schwarz preconditioner as operator
// ---------------------------------------------------------------------------------------------------------

using SchwarzOperator = QUORL::Schwarz<QUORL::MumpsSub, QUORL_test::RedundantSolver, 'S', double>;

// A 9 × 7 grid Laplacian with one overlapping subdomain per rank, one-level restricted additive Schwarz under
// the prefix "s_", and the dense references: the global A and P = Σ_q R_qᵀ D_q A_q⁻¹ R_q with the partition of
// unity D_q.
struct SchwarzProblem {
    // N, the global number of unknowns, is set in the constructor.
    int size = worldSize(), rank = worldRank(), N = 0;
    std::vector<QUORL_test::Decomposition> parts;
    std::vector<double> A, P, weights;
    std::unique_ptr<SchwarzOperator> S;

    SchwarzProblem() {
        // Four ranks give 2 x 2 boxes, and any other count gives strips of size x 1.
        const int px = size == 4 ? 2 : size, py = size == 4 ? 2 : 1;
        // Every rank builds every rank's decomposition, so that the dense references cover the
        // whole problem.
        for(int q = 0; q < size; ++q)
            parts.push_back(QUORL_test::gridLaplacian(9, 7, px, py, 1, q));
        N = parts[0].globalSize;
        // Denser than needed, but it lets A and P be compared to the solver entry by entry.
        A = parts[0].denseGlobal(); // row-major; the Laplacian is symmetric, so also column-major
        // Own weights: 0 on the rows that the box cuts (there A_q x misses terms), 1 elsewhere.
        std::vector<std::vector<double>> own;
        // Sum of own weights per global row, used to normalize them into a partition of unity.
        std::vector<double> total(N, 0.0);
        for(const auto& d : parts) {
            own.push_back(d.exactRowWeights());
            for(int i = 0; i < d.localSize(); ++i)
                total[d.global[i]] += own.back()[i];
        }
        // Column-major N x N, the same layout that times reads.
        P.assign(static_cast<std::size_t>(N) * N, 0.0);
        for(int q = 0; q < size; ++q) {
            const auto& d = parts[q];
            const int m = d.localSize();
            // M is A_q stored column-major, with M[j*m+i] = A(g_i, g_j). X starts as the identity,
            // so gesv leaves X = A_q^-1.
            std::vector<double> M(static_cast<std::size_t>(m) * m), X(M.size(), 0.0);
            for(int j = 0; j < m; ++j) {
                X[j * m + j] = 1.0;
                for(int i = 0; i < m; ++i)
                    M[j * m + i] = A[static_cast<std::size_t>(d.global[i]) * N + d.global[j]];
            }
            std::vector<int> pivots(m);
            int info = 0;
            // gesv overwrites M with its LU factors and X with the solution. info 0 means the
            // factorization succeeded.
            QUORL::Lapack<double>::gesv(&m, &m, M.data(), &m, pivots.data(), X.data(), &m, &info);
            EXPECT_EQ(info, 0);
            // Adds R_q^T D_q A_q^-1 R_q: entry (g_i, g_j) gets the normalized weight of row i
            // times A_q^-1(i, j).
            for(int j = 0; j < m; ++j)
                for(int i = 0; i < m; ++i)
                    P[static_cast<std::size_t>(d.global[j]) * N + d.global[i]] +=
                        own[q][i] / total[d.global[i]] * X[j * m + i];
        }
        S.reset(new SchwarzOperator());
        MPI_Comm comm = MPI_COMM_WORLD;
        const auto& mine = parts[rank];
        // The operator is given this rank's local matrix together with its neighbours and
        // shared-row lists.
        EXPECT_TRUE(S->initialize(mine.newLocalMatrix<QUORL::MatrixCSR<double>>(), mine.neighbours, mine.shared,
                                  &comm));
        // Kept as a member, so the pointer handed to the operator below stays valid as long as S
        // does.
        weights = own[rank];
        // The same own weights that P uses, so the library's preconditioner matches the dense
        // reference.
        S->multiplicityScaling(weights.data());
        S->partitionWeights = weights.data();
        // The operator reads its options under "s_", the prefix used in the test below.
        S->ownPrefix = new char[3]{'s', '_', '\0'};
        // Factors the local matrix, so that applying S can solve with A_q.
        S->callNumfact();
    }
    int n() const { return parts[rank].localSize(); }
    // y = M x for a global column-major M.
    std::vector<double> times(const std::vector<double>& M, const std::vector<double>& x) const {
        std::vector<double> y(N, 0.0);
        for(int j = 0; j < N; ++j)
            for(int i = 0; i < N; ++i)
                y[i] += M[static_cast<std::size_t>(j) * N + i] * x[j];
        return y;
    }
    // Picks this rank's unknowns out of a global vector through its global numbering.
    std::vector<double> local(const std::vector<double>& v) const {
        std::vector<double> x(n());
        for(int i = 0; i < n(); ++i)
            x[i] = v[parts[rank].global[i]];
        return x;
    }
    // Checks only this rank's unknowns. Each rank covers its own part of the global reference.
    void expectLocal(const std::vector<double>& reference, const std::vector<double>& x, const char* what) const {
        for(int i = 0; i < n(); ++i)
            EXPECT_NEAR(x[i], reference[parts[rank].global[i]], 1e-12) << what << ", rank " << rank << ", unknown " << i;
    }
    // Deterministic and identical on every rank, so global references agree everywhere. The seed
    // gives different vectors for b and x0.
    std::vector<double> globalVector(double seed) const {
        std::vector<double> v(N);
        for(int g = 0; g < N; ++g)
            v[g] = std::cos(0.7 * g + seed) + 0.05 * g;
        return v;
    }
};

TEST_F(Iterative, RichardsonAndNoneOnTheSchwarzPreconditioner) {
    SchwarzProblem problem;
    const std::vector<double> b = problem.globalVector(0.0), x0 = problem.globalVector(1.0);
    const std::vector<double> lb = problem.local(b);
    const int mu = 1;
    // Richardson: three damped sweeps.
    store()["s_krylov_method"] = 7;
    store()["s_max_it"] = 3;
    store()["s_richardson_damping_factor"] = 0.8;
    std::vector<double> x = problem.local(x0);
    EXPECT_EQ(IterativeMethod::solve<false>(*problem.S, lb.data(), x.data(), mu, MPI_COMM_WORLD), 3);
    std::vector<double> ref = x0;
    // The global reference x += 0.8 P (b - A x), three times, starting from the same x0.
    for(int sweep = 0; sweep < 3; ++sweep) {
        std::vector<double> r = problem.times(problem.A, ref);
        for(int g = 0; g < problem.N; ++g)
            r[g] = b[g] - r[g];
        const std::vector<double> z = problem.times(problem.P, r);
        for(int g = 0; g < problem.N; ++g)
            ref[g] += 0.8 * z[g];
    }
    problem.expectLocal(ref, x, "Richardson");
    // none: x = P b, and the l2 report of the caller's b and that x.
    store()["s_krylov_method"] = 8;
    // compute_residual 0 selects the l2 report.
    store()["s_compute_residual"] = 0;
    x.assign(problem.n(), 0.0);
    int r = 0;
    const std::string out = captured(
        [&] { r = IterativeMethod::solve<false>(*problem.S, lb.data(), x.data(), mu, MPI_COMM_WORLD); });
    EXPECT_EQ(r, 1);
    // Global P b, whose local part x must match after none.
    const std::vector<double> Pb = problem.times(problem.P, b);
    problem.expectLocal(Pb, x, "none");
    // Reference norms: the weighted local sums add up to the global squared norms of b (right preconditioning)
    // and of P b (left).
    std::vector<double> v(problem.n()), work(problem.n());
    // Variant 1 (right) measures b, and variant 0 (left) measures P b.
    for(char variant : {1, 0}) {
        std::vector<double> guess = problem.local(x0);
        double norm = -1, total = 0, expected = 0;
        bool allocate = false;
        // guess is a fresh copy of x0 for each variant, since start may write into it.
        ASSERT_EQ(IterativeMethod::initializeNorm<false>(*problem.S, variant, lb.data(), guess.data(), v.data(),
                                                          problem.n(), work.data(), &norm, 1, 1, allocate),
                  0);
        // Closes the start that initializeNorm made, passing the allocate flag it returned.
        IterativeMethod::end(*problem.S, allocate);
        // Local norms are weighted squared sums, so their sum over ranks is the global squared
        // norm.
        MPI_Allreduce(&norm, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        // Chooses b for variant 1 and P b for variant 0, matching what each variant measures.
        for(double e : variant ? b : Pb)
            expected += e * e;
        EXPECT_NEAR(total, expected, 1e-12 * expected) << "variant " << int(variant);
    }
    // The residual of the none result: A P b - b.
    std::vector<double> res = problem.times(problem.A, Pb);
    double normB = 0, normR = 0;
    for(int g = 0; g < problem.N; ++g) {
        normB += b[g] * b[g];
        normR += (res[g] - b[g]) * (res[g] - b[g]);
    }
    if(problem.rank == 0) {
        const std::string label = "Final residual (s_): ";
        ASSERT_EQ(out.substr(0, label.size()), label);
        double reportedR = 0, reportedB = 0;
        char slash = 0;
        // Reads the two numbers on either side of the slash from rank 0's line.
        std::istringstream(out.substr(label.size())) >> reportedR >> slash >> reportedB;
        EXPECT_EQ(slash, '/');
        // The printed six decimals limit the precision, hence the relative 1e-5. The small
        // absolute term covers a residual near zero.
        EXPECT_NEAR(reportedR, std::sqrt(normR), 1e-5 * std::sqrt(normR) + 1e-12 * std::sqrt(normB));
        EXPECT_NEAR(reportedB, std::sqrt(normB), 1e-5 * std::sqrt(normB));
        EXPECT_EQ(out.back(), '\n');
    }
    else
        EXPECT_EQ(out, "");
}

} // namespace
