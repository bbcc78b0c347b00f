// Local eigensolver: ARPACK shift-invert Lanczos against LAPACK dsygv, selection of eigenpairs, and the
// ordering of the recycling methods' eigenvalues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "QUORL_ARPACK"
#include "QUORL_BLAS.hpp"
#include "QUORL_eigensolver.hpp"
#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"

using QUORL::Arpack;
using QUORL::Eigensolver;
using QUORL::MatrixCSR;

namespace {

// What the eigensolver hands to ARPACK, seen by the wrappers of dsaupd and dseupd below.
struct ArpackRun {
    // The strings are built from the hidden Fortran length arguments, so they hold exactly the
    // characters passed, with no terminating NUL expected.
    std::string bmat, which;
    // info holds the value passed in, before dsaupd overwrites it.
    int n, nev, ncv, ldv, lworkl, info;
    double tol;
    // Eleven entries, the length of ARPACK's iparam array.
    std::vector<int> iparam; // as given to the first dsaupd call
};
// Arguments of each dseupd call, recorded on entry before the library runs; z, select and the work
// arrays are not kept.
struct ArpackExtraction {
    int rvec, nev, ncv, ldz;
    std::string howmny, bmat, which;
    double sigma, tol;
};
// A single global log shared by both wrappers and the tests; EigensolverTest::SetUp replaces it
// with a fresh one, which also switches off failingRuns and badPointer.
struct ArpackLog {
    std::vector<ArpackRun> runs;
    std::vector<ArpackExtraction> extractions;
    int failingRuns = 0; // runs ended at once with info -9999 (no Arnoldi factorisation)
    int badPointer = -1; // >= 0: the first request of a run is an ido -1 with ipntr[badPointer] = 0
} arpackLog;

} // namespace

// Wrappers around ARPACK's routines (linked with --wrap): they record the arguments and call the library, or
// play a failure.
extern "C" void __real_dsaupd_(int* ido, const char* bmat, const int* n, const char* which, const int* nev,
                               const double* tol, double* resid, const int* ncv, double* v, const int* ldv,
                               int* iparam, int* ipntr, double* workd, double* workl, const int* lworkl, int* info,
                               std::size_t bmatLength, std::size_t whichLength);
// With the linker's --wrap option, calls to dsaupd_ and dseupd_ land in the __wrap_ functions, and
// the __real_ names reach the library's own routines.
extern "C" void __real_dseupd_(const int* rvec, const char* howmny, int* select, double* d, double* z,
                               const int* ldz, const double* sigma, const char* bmat, const int* n, const char* which,
                               const int* nev, const double* tol, double* resid, const int* ncv, double* v,
                               const int* ldv, int* iparam, int* ipntr, double* workd, double* workl,
                               const int* lworkl, int* info, std::size_t howmnyLength, std::size_t bmatLength,
                               std::size_t whichLength);
// Only the first call of each run (ido 0) is logged or altered; every later reverse-communication
// call goes straight to the library, so one run adds one entry.
extern "C" void __wrap_dsaupd_(int* ido, const char* bmat, const int* n, const char* which, const int* nev,
                               const double* tol, double* resid, const int* ncv, double* v, const int* ldv,
                               int* iparam, int* ipntr, double* workd, double* workl, const int* lworkl, int* info,
                               std::size_t bmatLength, std::size_t whichLength) {
    if(*ido == 0) {
        arpackLog.runs.push_back({std::string(bmat, bmatLength), std::string(which, whichLength), *n, *nev, *ncv,
                                  *ldv, *lworkl, *info, *tol, std::vector<int>(iparam, iparam + 11)});
        // Each simulated failure uses up one count, so with failingRuns k the first k runs fail
        // and any later run reaches ARPACK.
        if(arpackLog.failingRuns > 0) {
            --arpackLog.failingRuns;
            // With 77 in iparam[2] and iparam[4..10], a retry that reuses this array without
            // resetting it shows 77s in the next run's logged iparam, which RetryWithFewerPairs
            // compares against the fresh settings; ido 99 ends the run.
            std::fill(iparam + 4, iparam + 11, 77); // left over for the next run
            iparam[2] = 77;
            *ido = 99;
            *info = -9999;
            return;
        }
        // All three pointers are first set to 1, a valid position, so only the chosen entry is out
        // of range; ido -1 asks for an operator application without ARPACK ever having run.
        if(arpackLog.badPointer >= 0) {
            std::fill_n(ipntr, 3, 1);
            ipntr[arpackLog.badPointer] = 0;
            *ido = -1;
            return;
        }
    }
    __real_dsaupd_(ido, bmat, n, which, nev, tol, resid, ncv, v, ldv, iparam, ipntr, workd, workl, lworkl, info,
                   bmatLength, whichLength);
}
// Every dseupd call is logged, not only the first, and the library routine is always called
// afterwards.
extern "C" void __wrap_dseupd_(const int* rvec, const char* howmny, int* select, double* d, double* z,
                               const int* ldz, const double* sigma, const char* bmat, const int* n, const char* which,
                               const int* nev, const double* tol, double* resid, const int* ncv, double* v,
                               const int* ldv, int* iparam, int* ipntr, double* workd, double* workl,
                               const int* lworkl, int* info, std::size_t howmnyLength, std::size_t bmatLength,
                               std::size_t whichLength) {
    arpackLog.extractions.push_back({*rvec, *nev, *ncv, *ldz, std::string(howmny, howmnyLength),
                                     std::string(bmat, bmatLength), std::string(which, whichLength), *sigma, *tol});
    __real_dseupd_(rvec, howmny, select, d, z, ldz, sigma, bmat, n, which, nev, tol, resid, ncv, v, ldv, iparam,
                   ipntr, workd, workl, lworkl, info, howmnyLength, bmatLength, whichLength);
}

namespace {

// Shared option store read by the eigensolver; tests write libraryOptions entries such as
// eigensolver_tol and arpack_ncv into it.
std::shared_ptr<QUORL::Option> options() { return QUORL::Singleton::get<QUORL::Option, 0>(); }

// Dense Cholesky stand-in for the local direct solver (same numfact/solve contract), so that the eigensolver
// runs without MPI.
template<class K>
struct DenseCholesky {
    int n = 0;
    std::vector<K> L;
    // Counted so a test can check how many times a given solver was factorised during one solve.
    int factorisations = 0;
    // Copies each CSR entry to both (i, j) and (j, i) of a dense column-major matrix, so
    // lower-triangle and full-row storage give the same matrix, then factors it in place with
    // potrf; the bool and K* arguments are ignored. Returns -1 when potrf reports an error, such
    // as a matrix that is not positive definite.
    int numfact(MatrixCSR<K>* const& A, bool, K*) {
        n = A->n;
        // assign zeroes every entry, so a second numfact keeps nothing from the previous matrix.
        L.assign(static_cast<size_t>(n) * n, 0);
        for(int i = 0; i < n; ++i)
            for(int k = A->ia[i]; k < A->ia[i + 1]; ++k) {
                L[i + static_cast<size_t>(A->ja[k]) * n] = A->a[k];
                L[A->ja[k] + static_cast<size_t>(i) * n] = A->a[k];
            }
        int info;
        // Only the lower triangle is factored; the mirrored upper part stays in L, but both trsv
        // calls read the lower triangle only.
        QUORL::Lapack<K>::potrf("L", &n, L.data(), &n, &info);
        ++factorisations;
        return info == 0 ? 0 : -1;
    }
    // Solves in place: forward substitution with L, then back substitution with L^T, for one
    // right-hand side; it relies on a successful numfact and ignores the second argument.
    int solve(K* x, const unsigned short&) {
        const int one = 1;
        QUORL::Blas<K>::trsv("L", "N", "N", &n, L.data(), &n, x, &one);
        QUORL::Blas<K>::trsv("L", "T", "N", &n, L.data(), &n, x, &one);
        return 0;
    }
};

// Sparse tridiagonal matrix (lower triangle with the diagonal last when symmetric, else full rows).
struct Tridiagonal {
    // CSR arrays: ia starts at 0 and gains one row end per row, so it ends with n + 1 entries.
    std::vector<int> ia{0}, ja;
    std::vector<double> a;
    // With lower, row i stores columns i-1 then i (diagonal last); otherwise i-1, i, i+1. The
    // diagonal grows linearly: with diagonal 2 and growth 0.05, row 10 holds 2.5. The same n must
    // be passed to view and dense.
    Tridiagonal(int n, double diagonal, double offDiagonal, bool lower, double growth = 0) {
        for(int i = 0; i < n; ++i) {
            if(i > 0) {
                ja.push_back(i - 1);
                a.push_back(offDiagonal);
            }
            ja.push_back(i);
            a.push_back(diagonal + growth * i);
            if(!lower && i + 1 < n) {
                ja.push_back(i + 1);
                a.push_back(offDiagonal);
            }
            ia.push_back(static_cast<int>(ja.size()));
        }
    }
    // Passes pointers to this object's vectors, so the Tridiagonal must outlive the returned
    // matrix and stay unmodified while it is in use.
    MatrixCSR<double> view(int n, bool symmetric) {
        return MatrixCSR<double>(n, n, static_cast<int>(ja.size()), a.data(), ia.data(), ja.data(), symmetric);
    }
    // Writes each stored entry at both mirrored positions, so both storages give the same full
    // symmetric column-major matrix.
    std::vector<double> dense(int n) const {
        std::vector<double> d(static_cast<size_t>(n) * n, 0);
        for(int i = 0; i < n; ++i)
            for(int k = ia[i]; k < ia[i + 1]; ++k) {
                d[i + static_cast<size_t>(ja[k]) * n] = a[k];
                d[ja[k] + static_cast<size_t>(i) * n] = a[k];
            }
        return d;
    }
};

// All eigenvalues of A v = lambda B v, ascending (LAPACK dsygv).
std::vector<double> denseEigenvalues(std::vector<double> A, std::vector<double> B, int n) {
    // A and B are taken by value because dsygv overwrites them.
    std::vector<double> w(n);
    // itype 1 selects the form A v = lambda B v; lwork -1 makes the first call only report the
    // optimal workspace size in query.
    int lwork = -1, info, itype = 1;
    double query;
    QUORL::Lapack<double>::sygv(&itype, "N", "L", &n, A.data(), &n, B.data(), &n, w.data(), &query, &lwork, &info);
    lwork = static_cast<int>(query);
    std::vector<double> work(lwork);
    QUORL::Lapack<double>::sygv(&itype, "N", "L", &n, A.data(), &n, B.data(), &n, w.data(), work.data(), &lwork,
                                &info);
    EXPECT_EQ(info, 0);
    return w;
}

// max_j |A v_j - lambda_j B v_j| / (|lambda_j| |B v_j|), dense column-major A and B.
double worstResidual(const std::vector<double>& A, const std::vector<double>& B, int n, const double* values,
                     double* const* vectors, int nu) {
    // Relative residual per pair, scaled by |lambda_j B v_j|; each vectors[j] must hold n entries.
    double worst = 0;
    for(int j = 0; j < nu; ++j) {
        std::vector<double> Av(n, 0), Bv(n, 0);
        for(int c = 0; c < n; ++c)
            for(int r = 0; r < n; ++r) {
                Av[r] += A[r + static_cast<size_t>(c) * n] * vectors[j][c];
                Bv[r] += B[r + static_cast<size_t>(c) * n] * vectors[j][c];
            }
        double res = 0, scale = 0;
        for(int r = 0; r < n; ++r) {
            res += std::pow(Av[r] - values[j] * Bv[r], 2);
            scale += std::pow(values[j] * Bv[r], 2);
        }
        worst = std::max(worst, std::sqrt(res / scale));
    }
    return worst;
}

// Frees the layout of one contiguous block owned by ev[0] with the other rows pointing into it, as
// SelectionByThreshold builds; a null ev or ev[0] is accepted and ev is left null.
void release(double**& ev) {
    if(ev)
        delete[] ev[0];
    delete[] ev;
    ev = nullptr;
}

// Clears the option store and the ARPACK log before and after each test, so options or simulated
// failures set in one test do not reach the next.
class EigensolverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        options()->libraryOptions.clear();
        options()->keyPrefix.clear();
        arpackLog = ArpackLog();
    }
    void TearDown() override { SetUp(); }
};

} // namespace

// A: tridiagonal with growing diagonal (distinct eigenvalues), B: mass-like tridiagonal, both SPD.
// Every storage of B that the eigensolver accepts gives the eigenvalues of dsygv, in ascending order.
TEST_F(EigensolverTest, SmallestEigenpairsMatchDenseGeneralisedSolve) {
    const int n = 60;
    Tridiagonal Astore(n, 2.0, -1.0, true, 0.05);
    MatrixCSR<double> A = Astore.view(n, true);
    const std::vector<double> denseA = Astore.dense(n);
    // B is tridiag(1/6, 4/6, 1/6), symmetric positive definite, stored once as a lower triangle
    // and once as full rows.
    Tridiagonal lowerB(n, 4.0 / 6, 1.0 / 6, true), fullB(n, 4.0 / 6, 1.0 / 6, false);
    std::vector<double> identity(static_cast<size_t>(n) * n, 0);
    for(int i = 0; i < n; ++i)
        identity[i + static_cast<size_t>(i) * n] = 1;
    // Both storages mirror to the same dense matrix, so one dense B serves as reference for all
    // four non-identity cases.
    std::vector<double> denseB = lowerB.dense(n);

    MatrixCSR<double> symmetricB = lowerB.view(n, true), generalB = fullB.view(n, false);
    // Zero nonzeros and null ia, ja give the dense-block form, read from denseB as a column-major
    // n by n array.
    MatrixCSR<double> denseSymmetricB(n, n, 0, denseB.data(), nullptr, nullptr, true);
    MatrixCSR<double> denseGeneralB(n, n, 0, denseB.data(), nullptr, nullptr, false);
    // The identity case passes a null B and is checked against a dense identity, so the
    // eigensolver must take a null B as B = I.
    struct Case {
        const char* name;
        MatrixCSR<double>* B;
        const std::vector<double>* dense;
    } cases[] = {{"lower-triangle CSR", &symmetricB, &denseB},
                 {"full CSR", &generalB, &denseB},
                 {"dense block, symmetric", &denseSymmetricB, &denseB},
                 {"dense block, general", &denseGeneralB, &denseB},
                 {"identity", nullptr, &identity}};
    options()->libraryOptions["eigensolver_tol"] = 1e-12;
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> reference = denseEigenvalues(denseA, *c.dense, n);
        // Threshold 0 and 8 pairs for n 60: 8 is below n / 4 = 15, so no cap applies.
        Arpack<double> solver(0, n, 8);
        DenseCholesky<double> cholesky;
        DenseCholesky<double>* given = &cholesky;
        double** ev = nullptr;
        MatrixCSR<double>* Ap = &A;
        solver.solve(Ap, c.B, ev, MPI_COMM_SELF, given, std::ios_base::out);
        ASSERT_EQ(solver.nu, 8);
        ASSERT_NE(ev[0], nullptr);
        // The given solver is factorised exactly once per solve, whatever the storage of B.
        EXPECT_EQ(cholesky.factorisations, 1);
        // values are not returned; recover them from the Rayleigh quotients v^T A v / v^T B v
        std::vector<double> values(8);
        for(int j = 0; j < 8; ++j) {
            double vAv = 0, vBv = 0;
            for(int r = 0; r < n; ++r)
                for(int s = 0; s < n; ++s) {
                    vAv += ev[j][r] * denseA[r + static_cast<size_t>(s) * n] * ev[j][s];
                    vBv += ev[j][r] * (*c.dense)[r + static_cast<size_t>(s) * n] * ev[j][s];
                }
            values[j] = vAv / vBv;
            // A is positive definite, so every reference value is positive and 1e-8 * reference[j]
            // is a positive bound.
            EXPECT_NEAR(values[j], reference[j], 1e-8 * reference[j]) << "eigenpair " << j;
        }
        EXPECT_LT(worstResidual(denseA, *c.dense, n, values.data(), ev, 8), 1e-8);
        release(ev);
    }
}

// The number of pairs asked for is capped at n, then at n / 4 (at least 1); a temporary solver is used
// when none is given; a positive threshold keeps the pairs up to it.
TEST_F(EigensolverTest, CountOfEigenpairs) {
    const int n = 40;
    Tridiagonal Astore(n, 2.0, -1.0, true, 0.05), Bstore(n, 4.0 / 6, 1.0 / 6, true);
    MatrixCSR<double> A = Astore.view(n, true), B = Bstore.view(n, true);
    const std::vector<double> reference = denseEigenvalues(Astore.dense(n), Bstore.dense(n), n);
    const double between = 0.5 * (reference[2] + reference[3]); // threshold between the 3rd and 4th value
    // With n 40, n / 4 is 10: nu 20 becomes 10, nu 100 is cut to 40 then to 10, nu 3 and 0 stay. A
    // threshold between the third and fourth values keeps 3 of 8; 1e-9 lies below every value yet
    // still keeps 1.
    struct Case {
        double threshold;
        int nu, kept;
    } cases[] = {{0, 20, 10}, {0, 100, 10}, {0, 3, 3}, {0, 0, 0}, {between, 8, 3}, {1e-9, 8, 1}};
    for(const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << ", nu " << c.nu);
        Arpack<double> solver(c.threshold, n, c.nu);
        // A null solver pointer makes the eigensolver use a temporary solver of its own.
        DenseCholesky<double>* none = nullptr;
        double** ev = nullptr;
        MatrixCSR<double>* Ap = &A;
        MatrixCSR<double>* Bp = &B;
        solver.solve(Ap, Bp, ev, MPI_COMM_SELF, none, std::ios_base::out);
        EXPECT_EQ(solver.nu, c.kept);
        ASSERT_NE(ev, nullptr);
        // ev itself is always allocated; its block ev[0] is null exactly when no pair is kept.
        EXPECT_EQ(ev[0] == nullptr, c.kept == 0);
        release(ev);
    }
}

// What ARPACK receives: symmetric generalised problem in shift-invert mode 3 ("G", "LM", sigma 0), exact
// shifts, 100 update iterations, nu capped at n / 4, ncv = arpack_ncv when above 2 nu (else 2 nu + 1) but at
// most n, and the tolerance of the eigensolver.
TEST_F(EigensolverTest, ArpackParameters) {
    // Traced: n 100, nu 20 gives ncv 2 * 20 + 1 = 41 unless arpack_ncv exceeds 40, so 5 is ignored
    // and 60 is used; n 50 caps nev at 12 and ncv 60 at 50; n 40 caps nev at 10, giving ncv 21. A
    // positive threshold sets the tolerance to 1e-12 instead of the option.
    struct Case {
        int n, nu;
        double ncvOption, threshold;
        int nev, ncv;
        double tol;
    } cases[] = {{100, 20, 0, 0, 20, 41, 1e-9},  {100, 20, 5, 0, 20, 41, 1e-9},  {100, 20, 60, 0, 20, 60, 1e-9},
                 {50, 20, 60, 0, 12, 50, 1e-9},  {40, 20, 0, 0, 10, 21, 1e-9},   {40, 3, 0, 1e-9, 3, 7, 1e-12}};
    for(const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", nu " << c.nu << ", arpack_ncv " << c.ncvOption);
        // Called per case so the log holds one run and an arpack_ncv from an earlier case does not
        // carry over.
        SetUp();
        options()->libraryOptions["eigensolver_tol"] = 1e-9;
        if(c.ncvOption > 0)
            options()->libraryOptions["arpack_ncv"] = c.ncvOption;
        Tridiagonal Astore(c.n, 2.0, -1.0, true, 0.05), Bstore(c.n, 4.0 / 6, 1.0 / 6, true);
        MatrixCSR<double> A = Astore.view(c.n, true), B = Bstore.view(c.n, true);
        MatrixCSR<double>* Ap = &A;
        MatrixCSR<double>* Bp = &B;
        Arpack<double> solver(c.threshold, c.n, c.nu);
        DenseCholesky<double> cholesky;
        DenseCholesky<double>* given = &cholesky;
        double** ev = nullptr;
        solver.solve(Ap, Bp, ev, MPI_COMM_SELF, given, std::ios_base::out);
        release(ev);
        ASSERT_EQ(arpackLog.runs.size(), 1u);
        const ArpackRun& run = arpackLog.runs[0];
        EXPECT_EQ(run.bmat, "G");
        EXPECT_EQ(run.which, "LM");
        EXPECT_EQ(run.n, c.n);
        EXPECT_EQ(run.ldv, c.n);
        EXPECT_EQ(run.nev, c.nev);
        EXPECT_EQ(run.ncv, c.ncv);
        // ncv * (ncv + 8) is ARPACK's minimum lworkl for dsaupd; for ncv 41 that is 2009.
        EXPECT_EQ(run.lworkl, c.ncv * (c.ncv + 8));
        EXPECT_EQ(run.info, 0); // ARPACK draws the start vector
        EXPECT_EQ(run.tol, c.tol);
        // Index 0 is 1 for exact shifts, index 2 is 100 iterations, index 3 is block size 1 and
        // index 6 is mode 3; the rest are zero.
        EXPECT_EQ(run.iparam, std::vector<int>({1, 0, 100, 1, 0, 0, 3, 0, 0, 0, 0}));
        ASSERT_EQ(arpackLog.extractions.size(), 1u);
        const ArpackExtraction& extraction = arpackLog.extractions[0];
        EXPECT_EQ(extraction.rvec, 1);
        EXPECT_EQ(extraction.howmny, "A");
        EXPECT_EQ(extraction.sigma, 0.0);
        EXPECT_EQ(extraction.bmat, "G");
        EXPECT_EQ(extraction.which, "LM");
        EXPECT_EQ(extraction.nev, c.nev);
        EXPECT_EQ(extraction.ncv, c.ncv);
        EXPECT_EQ(extraction.ldz, c.n);
        EXPECT_EQ(extraction.tol, c.tol);
    }
}

// When ARPACK cannot build an Arnoldi factorisation (info -9999), the run is repeated with a third of the pairs
// (ncv 2 nu + 1, the iteration settings reset) as long as at least 6 pairs were asked for.
TEST_F(EigensolverTest, RetryWithFewerPairs) {
    // n 100 caps nu at 25, so 20 stays. Traced: 20 fails, then 20 / 3 = 6 with ncv 13; 6 fails,
    // then 6 / 3 = 2 with ncv 5; 2 is below 6, so a third failure ends with nothing kept. nu 5 is
    // below 6 and is never retried.
    struct Case {
        int nu, failingRuns;
        std::vector<int> nev, ncv;
        int kept;
    } cases[] = {{20, 1, {20, 6}, {41, 13}, 6},
                 {20, 2, {20, 6, 2}, {41, 13, 5}, 2},
                 {20, 3, {20, 6, 2}, {41, 13, 5}, 0},
                 {5, 1, {5}, {11}, 0}};
    const int n = 100;
    for(const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "nu " << c.nu << ", failing runs " << c.failingRuns);
        SetUp();
        arpackLog.failingRuns = c.failingRuns;
        Tridiagonal Astore(n, 2.0, -1.0, true, 0.05);
        MatrixCSR<double> A = Astore.view(n, true);
        MatrixCSR<double>* Ap = &A;
        MatrixCSR<double>* identity = nullptr;
        Arpack<double> solver(0, n, c.nu);
        DenseCholesky<double>* none = nullptr;
        double** ev = nullptr;
        // The -9999 report is expected on stderr only when the solver gives up, not after a
        // successful retry.
        testing::internal::CaptureStderr();
        solver.solve(Ap, identity, ev, MPI_COMM_SELF, none, std::ios_base::out);
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(solver.nu, c.kept);
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev[0] == nullptr, c.kept == 0);
        EXPECT_EQ(report.find("-9999") != std::string::npos, c.kept == 0) << report;
        release(ev);
        ASSERT_EQ(arpackLog.runs.size(), c.nev.size());
        for(std::size_t r = 0; r < c.nev.size(); ++r) {
            EXPECT_EQ(arpackLog.runs[r].nev, c.nev[r]) << "run " << r;
            EXPECT_EQ(arpackLog.runs[r].ncv, c.ncv[r]) << "run " << r;
            // The wrapper left info -9999 and iparam entries of 77 behind after each failure, so
            // these checks show every retry starts from fresh settings.
            EXPECT_EQ(arpackLog.runs[r].info, 0) << "run " << r;
            EXPECT_EQ(arpackLog.runs[r].iparam, std::vector<int>({1, 0, 100, 1, 0, 0, 3, 0, 0, 0, 0})) << "run " << r;
        }
        // dseupd runs once after a successful run and not at all when every run failed.
        EXPECT_EQ(arpackLog.extractions.size(), c.kept ? 1u : 0u);
    }
}

#ifndef NDEBUG
// A request of ARPACK pointing outside its work array stops the process with the failed check.
TEST_F(EigensolverTest, ReverseCommunicationChecks) {
    // The threadsafe style re-executes the test binary for each death test rather than forking the
    // current process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const int n = 20;
    Tridiagonal Astore(n, 2.0, -1.0, true, 0.05);
    MatrixCSR<double> A = Astore.view(n, true);
    MatrixCSR<double>* Ap = &A;
    MatrixCSR<double>* identity = nullptr;
    // Sets the index the wrapper zeroes, so the first dsaupd call of the solve asks for an
    // operation with that pointer out of range and the eigensolver's assertion must abort.
    const auto run = [&](int badPointer) {
        arpackLog.badPointer = badPointer;
        Arpack<double> solver(0, n, 2);
        DenseCholesky<double>* none = nullptr;
        double** ev = nullptr;
        solver.solve(Ap, identity, ev, MPI_COMM_SELF, none, std::ios_base::out);
    };
    // With only ipntr[1] zeroed, the other pointers are valid, so the range check of ipntr[1]
    // against 1 to 2n + 1 is the one that fails.
    EXPECT_DEATH(run(1), "include/QUORL_ARPACK:[0-9]+: .*operator\\(\\).*Assertion .ipntr\\[1\\] >= 1 && "
                         "ipntr\\[1\\] <= 2 \\* \\*n \\+ 1. failed");
    // With ipntr[0] zeroed and ido -1, the index chosen by ido == 1 ? 2 : 0 is 0, so that check
    // fails.
    EXPECT_DEATH(run(0), "include/QUORL_ARPACK:[0-9]+: .*operator\\(\\).*Assertion .ipntr\\[ido == 1 \\? 2 : "
                         "0\\] >= 1 && ipntr\\[ido == 1 \\? 2 : 0\\] <= 2 \\* \\*n \\+ 1. failed");
}
#endif

TEST_F(EigensolverTest, ConstructorSettings) {
    options()->libraryOptions["eigensolver_tol"] = 1e-4;
    // plain asks for 50 pairs with n 30 and keeps 30, which shows a cap at n but no n / 4 cap for
    // the base Eigensolver.
    const Eigensolver<double> plain(0, 30, 50), selecting(0.5, 30, 10);
    EXPECT_EQ(plain.tolerance, 1e-4);
    EXPECT_EQ(plain.nu, 30);
    // A positive threshold fixes the tolerance at 1e-12, overriding eigensolver_tol.
    EXPECT_EQ(selecting.tolerance, 1e-12);
    EXPECT_EQ(selecting.nu, 10);
    options()->libraryOptions.clear();
    // Without the option, the tolerance defaults to 1e-6.
    EXPECT_EQ(Eigensolver<double>(0, 30, 5).tolerance, 1e-6);
}

// Without uniformity, selection keeps max(1, count of values <= threshold) and frees everything at 0.
TEST_F(EigensolverTest, SelectionByThreshold) {
    const double values[] = {0.1, 0.5, 2.0};
    // With values 0.1, 0.5 and 2.0: threshold 1.0 keeps 2, 5.0 keeps all 3, and 0.01 has none
    // below it but the floor of 1 applies; nu 0 stays 0.
    struct Case {
        double threshold;
        int nu, kept;
    } cases[] = {{1.0, 3, 2}, {0.01, 3, 1}, {5.0, 3, 3}, {0.01, 1, 1}, {5.0, 0, 0}};
    for(const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << ", nu " << c.nu);
        Eigensolver<double> solver(c.threshold, 4, c.nu);
        // At least one row pointer is allocated even for nu 0, so vectors[0] can hold null and
        // release works.
        double** vectors = new double*[std::max(c.nu, 1)];
        vectors[0] = c.nu ? new double[4 * c.nu] : nullptr;
        // Entry k of the block holds k, so after selection vectors[kept - 1][3] must equal 4 *
        // (kept - 1) + 3, showing the kept vectors are the leading ones, unmoved.
        for(int i = 0; i < 4 * c.nu; ++i)
            vectors[0][i] = i;
        for(int j = 1; j < c.nu; ++j)
            vectors[j] = vectors[0] + 4 * j;
        solver.selectNu(values, vectors, MPI_COMM_SELF);
        EXPECT_EQ(solver.nu, c.kept);
        ASSERT_NE(vectors, nullptr);
        if(c.kept == 0)
            EXPECT_EQ(vectors[0], nullptr);
        else
            EXPECT_EQ(vectors[c.kept - 1][3], 4 * (c.kept - 1) + 3);
        release(vectors);
    }
}

// Ordering of (index, eigenvalue) pairs for the recycling methods, by target.
TEST(RecyclingSelection, OrdersByTarget) {
    using Pairs = std::vector<std::pair<unsigned short, std::complex<double>>>;
    // The values 3, -1+2i, 0.5 and -4i have moduli 3, about 2.24, 0.5 and 4.
    const double re[] = {3, -1, 0.5, 0}, im[] = {0, 2, 0, -4};
    // Traced: target 0 sorts by ascending modulus (2, 1, 0, 3), 1 by descending modulus, 2 and 3
    // by ascending and descending real part, 4 and 5 by ascending and descending imaginary part;
    // target 9 gives the order of target 0.
    struct Case {
        unsigned short target;
        std::vector<unsigned short> order;
    } cases[] = {{0, {2, 1, 0, 3}}, {1, {3, 0, 1, 2}}, {2, {1, 3, 2, 0}},
                 {3, {0, 2, 3, 1}}, {4, {3, 0, 2, 1}}, {5, {1, 0, 2, 3}}, {9, {2, 1, 0, 3}}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Pairs p;
        // A null beta leaves the values undivided; new pairs are appended to p, indexed by their
        // position in re and im.
        QUORL::selectNu<double>(c.target, p, 4, re, im, nullptr);
        ASSERT_EQ(p.size(), 4u);
        for(int i = 0; i < 4; ++i) {
            if(c.target == 4 || c.target == 5) { // equal imaginary parts of 0 and 2 come in no defined order
                EXPECT_EQ(p[i].second.imag(), im[c.order[i]]);
                continue;
            }
            EXPECT_EQ(p[i].first, c.order[i]) << "position " << i;
        }
    }
    // beta divides both parts; pairs already in the array are sorted with the new ones
    const double beta[] = {2, 2, 2};
    // With beta 2 the three new values are 1.5, -0.5+i and 0.25, sorted by ascending real part
    // after the existing -10 at index 7.
    Pairs p{{7, {-10, 0}}};
    QUORL::selectNu<double>(2, p, 3, re, im, beta);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].first, 7);
    EXPECT_EQ(p[1].second, std::complex<double>(-0.5, 1));
    EXPECT_EQ(p[2].second, std::complex<double>(0.25, 0));
    EXPECT_EQ(p[3].second, std::complex<double>(1.5, 0));
    // an infinite part counts as the largest modulus
    const double reInf[] = {INFINITY, 1}, imZero[] = {0, 0};
    Pairs q;
    // Target 0 puts the smallest modulus first, so the finite value at index 1 leads.
    QUORL::selectNu<double>(0, q, 2, reInf, imZero, nullptr);
    EXPECT_EQ(q[0].first, 1);
}
