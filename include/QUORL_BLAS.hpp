// BLAS and LAPACK: Fortran prototypes and thin typed wrappers.
#ifndef QUORL_BLAS_HPP_
#define QUORL_BLAS_HPP_

#include <cstddef>

// Fortran calling convention: every argument by address, a trailing underscore, and one hidden string
// length (size_t, gfortran >= 8) per character argument, appended after all other arguments.
// LOGICAL arguments are default-kind Fortran logicals, i.e. int.
extern "C" {
// BLAS level 1
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y, const int* incy);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
// Returns the dot product as the function result rather than through an output argument;
// detail::localDots calls it once per column and skips it when n is not positive.
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
// The norm is computed with scaling, so squaring very large or very small entries neither
// overflows nor underflows.
double dnrm2_(const int* n, const double* x, const int* incx);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
// BLAS level 2
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy, std::size_t);
// Only the triangle of a named by uplo is read; the other triangle is never referenced.
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda, const double* x,
            const int* incx, const double* beta, double* y, const int* incy, std::size_t);
// There are three character arguments, so three hidden lengths follow incx, in the order uplo,
// trans, diag.
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a, const int* lda,
            double* x, const int* incx, std::size_t, std::size_t, std::size_t);
// BLAS level 3
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t, std::size_t);
// Only the uplo triangle of c receives alpha a a^T + beta c (a^T a with trans T); the other
// triangle keeps its old values.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
// The product overwrites b; the four character arguments give four trailing lengths.
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, std::size_t,
            std::size_t, std::size_t, std::size_t);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, std::size_t,
            std::size_t, std::size_t, std::size_t);
// LAPACK: Cholesky and symmetric positive definite solves
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
// The pivoted Cholesky stops at the numerical rank: rank counts the pivots above tol, piv returns
// the 1-based permutation, and work needs 2 n entries.
void dpstrf_(const char* uplo, const int* n, double* a, const int* lda, int* piv, int* rank, const double* tol,
             double* work, int* info, std::size_t);
// The call factors a in place and overwrites b with the solution; info > 0 reports a leading minor
// that is not positive definite, and b is then not solved.
void dposv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
            int* info, std::size_t);
// In packed storage, ap holds one triangle column by column in n (n + 1) / 2 entries, so there is
// no leading dimension.
void dppsv_(const char* uplo, const int* n, const int* nrhs, double* ap, double* b, const int* ldb, int* info,
            std::size_t);
void dpptrf_(const char* uplo, const int* n, double* ap, int* info, std::size_t);
// ap must hold the factor that dpptrf left, with the same uplo.
void dpptrs_(const char* uplo, const int* n, const int* nrhs, const double* ap, double* b, const int* ldb, int* info,
             std::size_t);
// LAPACK: QR, triangular solves, column permutation
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork,
             int* info);
// This applies Q, stored as k reflectors in a and tau by dgeqrf, to c; GCRODR uses side R to
// rotate basis columns from the right.
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k, const double* a,
             const int* lda, const double* tau, double* c, const int* ldc, double* work, const int* lwork, int* info,
             std::size_t, std::size_t);
// Unlike dtrsm, this reports a zero diagonal entry through info > 0 instead of dividing by it.
void dtrtrs_(const char* uplo, const char* trans, const char* diag, const int* n, const int* nrhs, const double* a,
             const int* lda, double* b, const int* ldb, int* info, std::size_t, std::size_t, std::size_t);
// forwrd is a Fortran LOGICAL, passed as int. k holds the 1-based column permutation; it is used
// as scratch during the call and restored on return.
void dlapmt_(const int* forwrd, const int* m, const int* n, double* x, const int* ldx, int* k);
// LAPACK: dense eigenproblems
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr, double* wi,
            double* vl, const int* ldvl, double* vr, const int* ldvr, double* work, const int* lwork, int* info,
            std::size_t, std::size_t);
// Eigenvalues come as (alphar + i alphai) / beta, and beta may be zero for an infinite one, which
// is why recycling::selected receives all three arrays.
void dggev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* b, const int* ldb,
            double* alphar, double* alphai, double* beta, double* vl, const int* ldvl, double* vr, const int* ldvr,
            double* work, const int* lwork, int* info, std::size_t, std::size_t);
// Only rows and columns ilo to ihi of the Hessenberg h are reduced. With job E, h is destroyed,
// which is why firstCycle hands it a copy.
void dhseqr_(const char* job, const char* compz, const int* n, const int* ilo, const int* ihi, double* h,
             const int* ldh, double* wr, double* wi, double* z, const int* ldz, double* work, const int* lwork,
             int* info, std::size_t, std::size_t);
// select and wr are writable: the flags of a complex pair may be rewritten, and close eigenvalues
// are perturbed slightly. m returns the columns filled, at most mm, and a complex pair fills two.
void dhsein_(const char* side, const char* eigsrc, const char* initv, int* select, const int* n, const double* h,
             const int* ldh, double* wr, const double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr,
             const int* mm, int* m, double* work, int* ifaill, int* ifailr, int* info, std::size_t, std::size_t,
             std::size_t);
// With jobz V, a is overwritten by orthonormal eigenvectors; w returns the eigenvalues in
// ascending order.
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, std::size_t, std::size_t);
// b is overwritten by its Cholesky factor, and info > n reports that b is not positive definite.
void dsygv_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* b,
            const int* ldb, double* w, double* work, const int* lwork, int* info, std::size_t, std::size_t);
// LAPACK: general LU solve
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb,
            int* info);
}

namespace QUORL {

// Typed BLAS: same arguments as the Fortran routines, without the type letter and the hidden lengths.
template<class K>
struct Blas;

// Every method forwards its pointers unchanged, so callers keep the Fortran rules: scalars by
// address, column-major storage, and leading dimensions at least the row count.
template<>
struct Blas<double> {
    using K = double;
    // y becomes alpha x + y in place; CG and GCRODR use it to accumulate corrections into x and
    // residuals.
    static void axpy(const int* n, const K* alpha, const K* x, const int* incx, K* y, const int* incy) {
        daxpy_(n, alpha, x, incx, y, incy);
    }
    static void copy(const int* n, const K* x, const int* incx, K* y, const int* incy) { dcopy_(n, x, incx, y, incy); }
    static K dot(const int* n, const K* x, const int* incx, const K* y, const int* incy) {
        return ddot_(n, x, incx, y, incy);
    }
    static K nrm2(const int* n, const K* x, const int* incx) { return dnrm2_(n, x, incx); }
    // x becomes alpha x in place; harmonicUpdate passes one entry of delta per recycled vector as
    // alpha.
    static void scal(const int* n, const K* alpha, K* x, const int* incx) { dscal_(n, alpha, x, incx); }
    static void gemv(const char* trans, const int* m, const int* n, const K* alpha, const K* a, const int* lda,
                     const K* x, const int* incx, const K* beta, K* y, const int* incy) {
        // The hidden length is 1 because each option string carries a single character, and the
        // routine reads only that one.
        dgemv_(trans, m, n, alpha, a, lda, x, incx, beta, y, incy, 1);
    }
    static void symv(const char* uplo, const int* n, const K* alpha, const K* a, const int* lda, const K* x,
                     const int* incx, const K* beta, K* y, const int* incy) {
        dsymv_(uplo, n, alpha, a, lda, x, incx, beta, y, incy, 1);
    }
    static void trsv(const char* uplo, const char* trans, const char* diag, const int* n, const K* a, const int* lda,
                     K* x, const int* incx) {
        // One length is passed for each of uplo, trans and diag.
        dtrsv_(uplo, trans, diag, n, a, lda, x, incx, 1, 1, 1);
    }
    static void gemm(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                     const K* alpha, const K* a, const int* lda, const K* b, const int* ldb, const K* beta, K* c,
                     const int* ldc) {
        // GCRODR passes Wrapper<K>::transc as transa to form products such as G^T G and W^T D U.
        dgemm_(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, 1, 1);
    }
    static void syrk(const char* uplo, const char* trans, const int* n, const int* k, const K* alpha, const K* a,
                     const int* lda, const K* beta, K* c, const int* ldc) {
        dsyrk_(uplo, trans, n, k, alpha, a, lda, beta, c, ldc, 1, 1);
    }
    static void trmm(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
                     const int* n, const K* alpha, const K* a, const int* lda, K* b, const int* ldb) {
        // In updateSolRecycling, side R with an upper factor multiplies the block residual basis
        // by its triangular factor.
        dtrmm_(side, uplo, transa, diag, m, n, alpha, a, lda, b, ldb, 1, 1, 1, 1);
    }
    static void trsm(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
                     const int* n, const K* alpha, const K* a, const int* lda, K* b, const int* ldb) {
        // The result overwrites b. With side R and an upper factor, the recycling code forms U
        // R^-1 without an explicit inverse.
        dtrsm_(side, uplo, transa, diag, m, n, alpha, a, lda, b, ldb, 1, 1, 1, 1);
    }
};

// Typed LAPACK, same conventions as Blas.
template<class K>
struct Lapack;

template<>
struct Lapack<double> {
    using K = double;
    // When info > 0, it is the order of the first leading minor that is not positive definite, and
    // a holds only a partial factor.
    static void potrf(const char* uplo, const int* n, K* a, const int* lda, int* info) {
        dpotrf_(uplo, n, a, lda, info, 1);
    }
    static void pstrf(const char* uplo, const int* n, K* a, const int* lda, int* piv, int* rank, const K* tol,
                      K* work, int* info) {
        // tol is read by address, so the caller must pass storage even for its default.
        dpstrf_(uplo, n, a, lda, piv, rank, tol, work, info, 1);
    }
    static void posv(const char* uplo, const int* n, const int* nrhs, K* a, const int* lda, K* b, const int* ldb,
                     int* info) {
        dposv_(uplo, n, nrhs, a, lda, b, ldb, info, 1);
    }
    static void ppsv(const char* uplo, const int* n, const int* nrhs, K* ap, K* b, const int* ldb, int* info) {
        dppsv_(uplo, n, nrhs, ap, b, ldb, info, 1);
    }
    // The factor replaces the packed matrix in ap and is then read by pptrs.
    static void pptrf(const char* uplo, const int* n, K* ap, int* info) { dpptrf_(uplo, n, ap, info, 1); }
    static void pptrs(const char* uplo, const int* n, const int* nrhs, const K* ap, K* b, const int* ldb, int* info) {
        dpptrs_(uplo, n, nrhs, ap, b, ldb, info, 1);
    }
    static void geqrf(const int* m, const int* n, K* a, const int* lda, K* tau, K* work, const int* lwork, int* info) {
        // Called with lwork = -1, as in firstCycle and HarmonicWork, it only writes the optimal
        // workspace length to work[0], which recycling::answer turns into an int of at least 1.
        dgeqrf_(m, n, a, lda, tau, work, lwork, info);
    }
    static void ormqr(const char* side, const char* trans, const int* m, const int* n, const int* k, const K* a,
                    const int* lda, const K* tau, K* c, const int* ldc, K* work, const int* lwork, int* info) {
        // side and trans each take one hidden length.
        dormqr_(side, trans, m, n, k, a, lda, tau, c, ldc, work, lwork, info, 1, 1);
    }
    static void trtrs(const char* uplo, const char* trans, const char* diag, const int* n, const int* nrhs, const K* a,
                      const int* lda, K* b, const int* ldb, int* info) {
        dtrtrs_(uplo, trans, diag, n, nrhs, a, lda, b, ldb, info, 1, 1, 1);
    }
    static void lapmt(const int* forward, const int* m, const int* n, K* x, const int* ldx, int* k) {
        // forward nonzero permutes the columns forward, zero backward.
        dlapmt_(forward, m, n, x, ldx, k);
    }
    static void geev(const char* jobvl, const char* jobvr, const int* n, K* a, const int* lda, K* wr, K* wi, K* vl,
                     const int* ldvl, K* vr, const int* ldvr, K* work, const int* lwork, int* info) {
        // A complex conjugate pair occupies consecutive positions, the one with positive imaginary
        // part first, and its eigenvector takes two columns as real and imaginary parts;
        // firstCycle relies on this when it pairs positions.
        dgeev_(jobvl, jobvr, n, a, lda, wr, wi, vl, ldvl, vr, ldvr, work, lwork, info, 1, 1);
    }
    static void ggev(const char* jobvl, const char* jobvr, const int* n, K* a, const int* lda, K* b, const int* ldb,
                     K* alphar, K* alphai, K* beta, K* vl, const int* ldvl, K* vr, const int* ldvr, K* work,
                     const int* lwork, int* info) {
        // harmonicUpdate requests only right vectors: jobvl N, with vl null and a leading
        // dimension of one.
        dggev_(jobvl, jobvr, n, a, lda, b, ldb, alphar, alphai, beta, vl, ldvl, vr, ldvr, work, lwork, info, 1, 1);
    }
    static void hseqr(const char* job, const char* compz, const int* n, const int* ilo, const int* ihi, K* h,
                      const int* ldh, K* wr, K* wi, K* z, const int* ldz, K* work, const int* lwork, int* info) {
        // firstCycle queries this with lwork = -1 on its largest order before sizing one shared
        // workspace.
        dhseqr_(job, compz, n, ilo, ihi, h, ldh, wr, wi, z, ldz, work, lwork, info, 1, 1);
    }
    static void hsein(const char* side, const char* eigsrc, const char* initv, int* select, const int* n, const K* h,
                      const int* ldh, K* wr, const K* wi, K* vl, const int* ldvl, K* vr, const int* ldvr,
                      const int* mm, int* m, K* work, int* ifaill, int* ifailr, int* info) {
        // Three single-character options give three trailing lengths.
        dhsein_(side, eigsrc, initv, select, n, h, ldh, wr, wi, vl, ldvl, vr, ldvr, mm, m, work, ifaill, ifailr, info,
                1, 1, 1);
    }
    static void syev(const char* jobz, const char* uplo, const int* n, K* a, const int* lda, K* w, K* work,
                     const int* lwork, int* info) {
        // A query with lwork = -1 returns the workspace length in work[0].
        dsyev_(jobz, uplo, n, a, lda, w, work, lwork, info, 1, 1);
    }
    static void sygv(const int* itype, const char* jobz, const char* uplo, const int* n, K* a, const int* lda, K* b,
                     const int* ldb, K* w, K* work, const int* lwork, int* info) {
        // itype selects the form of the generalized problem; jobz and uplo each add one hidden
        // length.
        dsygv_(itype, jobz, uplo, n, a, lda, b, ldb, w, work, lwork, info, 1, 1);
    }
    static void gesv(const int* n, const int* nrhs, K* a, const int* lda, int* ipiv, K* b, const int* ldb, int* info) {
        // a is overwritten by its L U factors and ipiv by 1-based row swaps; info > 0 marks an
        // exactly zero pivot, and b is then not solved.
        dgesv_(n, nrhs, a, lda, ipiv, b, ldb, info);
    }
};

} // namespace QUORL

#endif
