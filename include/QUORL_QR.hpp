// Distributed QR of tall blocks whose rows are spread over the processes, and (block) Gram-Schmidt.
// Inner products are <u, v> = sum_i D_i u_i v_i summed over the processes, or plain sums without weights D.
#ifndef QUORL_QR_HPP_
#define QUORL_QR_HPP_

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "QUORL_BLAS.hpp"
#include "QUORL_iterative_method.hpp"
#include "QUORL_wrapper.hpp"

// Free helpers first, then the distributed QR routines and the helpers the Krylov methods share.
namespace QUORL {
namespace detail {
// Workspace of a solve, left uninitialised: its vectors of n rows are each written before they are read, and
// the callers zero the small dense arrays they read first. A debug build fills it with NaN, so that a read
// before a write spoils the solve instead of passing unnoticed.
template<class K>
inline std::unique_ptr<K[]> workspace(std::size_t size) {
    std::unique_ptr<K[]> block(new K[std::max<std::size_t>(size, 1)]);
#ifndef NDEBUG
    std::fill_n(block.get(), size, K(std::numeric_limits<IterativeMethod::real<K>>::quiet_NaN()));
#endif
    return block;
}
template<class K>
inline MPI_Datatype mpiType();
template<>
inline MPI_Datatype mpiType<double>() {
    return MPI_DOUBLE;
}
template<>
inline MPI_Datatype mpiType<float>() {
    return MPI_FLOAT;
}
// Sum over the processes, in place.
template<class K>
inline void allreduce(K* values, std::size_t count, const MPI_Comm& comm) {
    MPI_Allreduce(MPI_IN_PLACE, values, static_cast<int>(count), mpiType<K>(), MPI_SUM, comm);
}
// out = D o in, n rows, cols columns of leading dimension ldIn into leading dimension n.
template<class K, class R>
inline void weighted(int n, int cols, const R* D, const K* in, std::size_t ldIn, K* out) {
    for(int c = 0; c < cols; ++c)
        for(int i = 0; i < n; ++i)
            out[static_cast<std::size_t>(c) * n + i] = D[i] * in[c * ldIn + i];
}
// C = beta C + alpha op(A) B (op: transa "N" or "T"): the product of BLAS 3, or of BLAS 2 for a single column,
// which the BLAS 3 kernels handle with a costly packing of A.
template<class K>
inline void gemm(const char* transa, int m, int n, int k, const K* alpha, const K* A, int lda, const K* B, int ldb,
                 const K* beta, K* C, int ldc) {
    if(n == 1) {
        const int one = 1;
        if(*transa == 'N')
            Blas<K>::gemv("N", &m, &k, alpha, A, &lda, B, &one, beta, C, &one);
        else
            Blas<K>::gemv(transa, &k, &m, alpha, A, &lda, B, &one, beta, C, &one);
    }
    else
        Blas<K>::gemm(transa, "N", &m, &n, &k, alpha, A, &lda, B, &ldb, beta, C, &ldc);
}
// Q = Q R^-1 for the first k columns of Q (n rows), R upper triangular; one column is a scaling.
template<class K>
inline void rightTriangularSolve(int n, int k, const K* R, int ldr, K* Q, int ldq) {
    if(k == 1) {
        const int one = 1;
        const K alpha = K(1) / *R;
        Blas<K>::scal(&n, &alpha, Q, &one);
    }
    else
        Blas<K>::trsm("R", "U", "N", "N", &n, &k, &Wrapper<K>::d_1, R, &ldr, Q, &ldq);
}
// out[j] = local sum_i D_i v_ij^2 for the mu columns of v (plain squares without weights).
template<class K, class R>
inline void squaredNorms(int n, int mu, const R* D, const K* v, K* out) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const int one = 1;
    for(int j = 0; j < mu; ++j) {
        const K* const vj = v + j * N;
        if(D) {
            K sum = K(0);
            for(std::size_t i = 0; i < N; ++i)
                sum += D[i] * vj[i] * vj[i];
            out[j] = sum;
        }
        else
            out[j] = n > 0 ? Blas<K>::dot(&n, vj, &one, vj, &one) : K(0);
    }
}
// out = op v for the d columns of v: M^-1 A v (side 0, A v in work), A M^-1 v (side 1, M^-1 v kept in work) or
// A v (side 2); out is the scratch of apply. The first negative result of the operator, else one that is not.
template<bool excluded, class Operator, class K>
inline int operatorProduct(const Operator& A, char side, const K* v, K* out, K* work, int d) {
    const unsigned short columns = static_cast<unsigned short>(d);
    int r;
    if(side == 0)
        return (r = A.GMV(v, work, d)) < 0 ? r : A.template apply<excluded>(work, out, columns);
    if(side == 1)
        return (r = A.template apply<excluded>(v, work, columns, out)) < 0 ? r : A.GMV(work, out, d);
    return A.GMV(v, out, d);
}
// out = b - A x, or M^-1 (b - A x) when left (work: n mu scratch), for mu columns of n rows; the result as above.
// known: the residual already formed elsewhere (M^-1 b of a zero x), copied instead of computed.
template<bool excluded, class Operator, class K>
inline int residual(const Operator& A, bool left, const K* b, const K* x, K* out, K* work, int n, int mu,
                    const K* known = nullptr) {
    const int size = std::max(n, 0) * mu, one = 1;
    if(known) {
        if(known != out)
            std::copy_n(known, size, out);
        return 0;
    }
    K* const r = left ? work : out;
    const int result = A.GMV(x, r, mu);
    if(result < 0)
        return result;
    Blas<K>::scal(&size, &Wrapper<K>::d_2, r, &one);
    Blas<K>::axpy(&size, &Wrapper<K>::d_1, b, &one, r, &one);
    return left ? A.template apply<excluded>(work, out, static_cast<unsigned short>(mu)) : result;
}
// Relative resolution of a factor computed from a Gram matrix (Cholesky QR, pivoted Cholesky): G holds |v|^2 to
// a few eps, so the part of a column outside the span of the others is rounding below about sqrt(eps) |v|. A
// margin of 16 keeps decisions away from the rounding level, and a kept block then has a condition below about
// 1 / (16 sqrt(eps)) = 4e6, which a second Cholesky QR pass orthonormalises to working precision.
template<class K>
inline K gramResolution() {
    return K(16) * std::sqrt(std::numeric_limits<K>::epsilon());
}
// The first columns of a Cholesky factor R (order k) that stand out of the rounding: column c is resolved when
// R_cc > gramResolution |r_c|, r_c the column up to its diagonal (|r_c| = |v_c|).
template<class K>
inline int resolvedColumns(const K* R, int ldr, int k) {
    for(int c = 0; c < k; ++c) {
        const K* const column = R + static_cast<std::size_t>(c) * ldr;
        const int len = c + 1, one = 1;
        if(!(std::abs(column[c]) > gramResolution<K>() * Blas<K>::nrm2(&len, column, &one)))
            return c;
    }
    return k;
}
// Whether an Arnoldi step broke down: the last of the rows entries of its Hessenberg column, the norm of the new
// vector after orthogonalisation, is zero or rounding noise of the column (whose norm is that of the product),
// or the column is not a number.
// The basis vector behind it is then zero or noise, orthogonal to nothing.
template<class K>
inline bool brokenDown(const K* h, int rows) {
    const int one = 1;
    return !(std::abs(h[rows - 1]) > 1.0e-12 * Blas<K>::nrm2(&rows, h, &one)); // a NaN column too
}
// First basis vectors of a per-right-hand-side cycle: column j of v divided by its norm sqrt(squares[j]) (a zero
// column stays zero), the norms into s; a right-hand side that converged in the last cycle is frozen (mark 0).
template<class K>
inline void firstBasisVectors(int n, int mu, int* marks, const K* squares, K* s, K* v) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const int one = 1;
    for(int j = 0; j < mu; ++j) {
        if(marks[j] > 0)
            marks[j] = 0;
        s[j] = std::sqrt(squares[j]);
        if(s[j] > K(0) && n > 0) {
            const K alpha = K(1) / s[j];
            Blas<K>::scal(&n, &alpha, v + j * N, &one);
        }
    }
}
// Whether the size values of x are zero on every process (one reduction). From such an initial guess the first
// residual of a left-preconditioned solve is M^-1 b, which its reference norm has already formed.
template<class K>
inline bool zeroEverywhere(const K* x, std::size_t size, const MPI_Comm& comm) {
    int zero = std::all_of(x, x + size, [](const K& v) { return v == K(0); }) ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &zero, 1, MPI_INT, MPI_LAND, comm);
    return zero != 0;
}
// Square roots of count summed squared reference norms. Only an exactly zero norm (b = 0) is special: it reads
// as 1, so that its test is the absolute one.
template<class K>
inline void rootsOfReferences(K* norm, int count) {
    for(int g = 0; g < count; ++g) {
        norm[g] = std::sqrt(norm[g]);
        if(norm[g] == K(0))
            norm[g] = K(1);
    }
}
// Reference norms of count right-hand sides from their local squared norms: summed over the processes, then
// rootsOfReferences.
template<class K>
inline void referenceNorms(K* norm, int count, const MPI_Comm& comm) {
    allreduce(norm, static_cast<std::size_t>(count), comm);
    rootsOfReferences(norm, count);
}
// The squared residual norms of a cycle start, at norm + mu behind the mu reference norms, summed over the
// processes; in the first cycle with the reference norms in the same reduction (as referenceNorms).
template<class K>
inline void cycleResiduals(bool first, K* norm, int mu, const MPI_Comm& comm) {
    allreduce(first ? norm : norm + mu, (first ? 2 : 1) * static_cast<std::size_t>(mu), comm);
    if(first)
        rootsOfReferences(norm, mu);
}
// out[j] = 1 when column j of the n x mu block v has an entry other than 0 on some process, else 0 (one
// reduction). Exact zeros: whatever the scale of v.
template<class K>
inline void nonzeroColumns(int n, int mu, const K* v, int* out, const MPI_Comm& comm) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    for(int j = 0; j < mu; ++j)
        out[j] = std::any_of(v + j * N, v + (j + 1) * N, [](const K& e) { return e != K(0); }) ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, out, mu, MPI_INT, MPI_LOR, comm);
}
// First cycle start of the per-right-hand-side methods, from the summed squared norms of the residuals they
// iterate on, M^-1 (b - A x) for left preconditioning: a positive one iterates; a zero one is solved (mark 0, x
// as it is) when b - A x is zero, and then only; a NaN, or a zero M^-1 r of a nonzero r (the preconditioner
// is singular), gives no solution: solvable false, and every mark 0. The true residuals are formed (into work,
// n mu values) only when a left-preconditioned one is zero. Returns 1 when some right-hand side iterates, 0
// when none does, or the negative result of GMV.
template<bool excluded, class Operator, class K>
inline int firstCycleStart(const Operator& A, bool left, const K* b, const K* x, const K* squares, int* marks,
                           int n, int mu, K* work, bool& solvable, const MPI_Comm& comm) {
    bool iterating = false, check = false;
    solvable = true;
    for(int nu = 0; nu < mu; ++nu) {
        if(squares[nu] > K(0))
            iterating = true;
        else if(squares[nu] == K(0))
            check = check || left;
        else
            solvable = false;
    }
    std::vector<int> nonzero(mu, 0);
    if(solvable && check) {
        const int r = residual<excluded>(A, false, b, x, work, static_cast<K*>(nullptr), n, mu);
        if(r < 0)
            return r;
        nonzeroColumns(n, mu, work, nonzero.data(), comm);
    }
    for(int nu = 0; nu < mu; ++nu)
        if(squares[nu] == K(0)) {
            solvable = solvable && !nonzero[nu];
            marks[nu] = 0;
        }
    if(!solvable)
        std::fill_n(marks, mu, 0);
    return solvable && iterating ? 1 : 0;
}
// Whether x solves every right-hand side exactly: b - A x, formed into work (n mu values), is zero on every
// process. r receives the result of GMV; false when it failed.
template<bool excluded, class Operator, class K>
inline bool solvedExactly(const Operator& A, const K* b, const K* x, K* work, int n, int mu, int& r,
                          const MPI_Comm& comm) {
    r = residual<excluded>(A, false, b, x, work, static_cast<K*>(nullptr), n, mu);
    return r >= 0 && zeroEverywhere(work, static_cast<std::size_t>(std::max(n, 0)) * mu, comm);
}
// After step i of a per-right-hand-side cycle (marks -m while iterating), whether a right-hand side broke down:
// its residual estimate is NaN (Arnoldi's mark of a column that vanished or is not a number). The iterating
// ones then keep the columns that hold: i for those, i + 1 for the others.
template<class K>
inline bool brokenEstimates(const K* estimates, int* marks, int mu, int m, int i) {
    bool broken = false;
    for(int nu = 0; nu < mu; ++nu)
        broken = broken || (marks[nu] == -m && std::isnan(estimates[nu]));
    if(broken)
        for(int nu = 0; nu < mu; ++nu)
            if(marks[nu] == -m)
                marks[nu] = std::isnan(estimates[nu]) ? i : i + 1;
    return broken;
}
// Squared norms of the caller's residuals, summed over the processes, into out: the mu columns of v, or the sum
// of the t columns of one right-hand side split into t > 1 (out then needs n + 1 values). Returns their number.
template<class K, class R>
inline int callerSquaredNorms(int n, int mu, int t, const R* D, const K* v, K* out, const MPI_Comm& comm) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const int one = 1;
    if(t > 1) {
        std::fill_n(out, N, K(0));
        for(int c = 0; c < t; ++c)
            Blas<K>::axpy(&n, &Wrapper<K>::d_1, v + c * N, &one, out, &one);
        squaredNorms(n, 1, D, out, out + N);
        out[0] = out[N];
    }
    else
        squaredNorms(n, mu, D, v, out);
    allreduce(out, mu / t, comm);
    return mu / t;
}
// The factor [R11 R12] of a block residual of rank d (leading dimension mu) made the least-squares right-hand
// side of a cycle: S12 = R11^-1 R12, the deflated columns through the active ones, then leading dimension ldh,
// zeros below R11 (columns moved in the order that lets them overlap).
template<class K>
inline void cycleRightHandSide(K* s, int mu, int d, int ldh) {
    if(d < mu) {
        const int deflated = mu - d;
        int info;
        Lapack<K>::trtrs("U", "N", "N", &d, &deflated, s, &mu, s + static_cast<std::size_t>(d) * mu, &mu, &info);
    }
    if(ldh > mu)
        for(int c = mu - 1; c >= 0; --c)
            std::memmove(s + static_cast<std::size_t>(c) * ldh, s + static_cast<std::size_t>(c) * mu, d * sizeof(K));
    else if(ldh < mu)
        for(int c = 0; c < mu; ++c)
            std::memmove(s + static_cast<std::size_t>(c) * ldh, s + static_cast<std::size_t>(c) * mu, d * sizeof(K));
    for(int c = 0; c < mu; ++c)
        std::fill(s + static_cast<std::size_t>(c) * ldh + std::min(c + 1, d), s + static_cast<std::size_t>(c + 1) * ldh,
                  K(0));
}
// Block GMRES methods: the residual block of the least-squares problem at step i is E, block row i + 1 of s
// (d x d, full: the reflectors mix it), and E S12 for deflated columns, S12 in rows 0 ... d - 1 of columns
// d ... cols - 1 of s. The block convergence test reads upper triangles: F = Q^T [E, E S12] with E = Q R, whose
// columns and sums of columns have the norms of those of [E, E S12]. F goes to out (d x cols, leading
// dimension d).
template<class K>
inline const K* triangularResidual(const K* E, const K* s, int ldh, int d, int cols, K* out) {
    for(int c = 0; c < cols; ++c)
        for(int r = 0; r < d; ++r) {
            K value = K(0);
            if(c < d)
                value = E[static_cast<std::size_t>(c) * ldh + r];
            else
                for(int l = 0; l < d; ++l)
                    value += E[static_cast<std::size_t>(l) * ldh + r] * s[static_cast<std::size_t>(c) * ldh + l];
            out[static_cast<std::size_t>(c) * d + r] = value;
        }
    // Householder QR of the first d columns, applied to the others.
    for(int c = 0; c < d; ++c) {
        K* const v = out + static_cast<std::size_t>(c) * d;
        K tail = K(0);
        for(int r = c + 1; r < d; ++r)
            tail += v[r] * v[r];
        if(tail == K(0))
            continue;
        const K norm = std::sqrt(v[c] * v[c] + tail), alpha = v[c] > K(0) ? -norm : norm;
        const K head = v[c] - alpha, beta = head * head + tail;
        for(int q = c + 1; q < cols; ++q) {
            K* const w = out + static_cast<std::size_t>(q) * d;
            K dot = head * w[c];
            for(int r = c + 1; r < d; ++r)
                dot += v[r] * w[r];
            const K f = 2 * dot / beta;
            w[c] -= f * head;
            for(int r = c + 1; r < d; ++r)
                w[r] -= f * v[r];
        }
        v[c] = alpha;
        std::fill(v + c + 1, v + d, K(0));
    }
    return out;
}
} // namespace detail


// Work sizes (in scalars) of the routines below, valid on every process whatever its number of local rows:
//   orthogonalization:       n mu with weights and the classical variant, else none;
//   VR, QR cholqr:           k (k + 1) mu / 2 when ldr != k, plus n k with weights;
//   QR cgs/mgs:              k k mu, plus n mu with weights (R serves when work is null: then R must hold
//                            that much, and R receives the coefficients in their interleaved layout);
//   RRQR:                    max(2 k, n k with weights), or what QR needs without pivoting;
//   blockOrthogonalization:  k mu mu, plus n mu with weights.

// Gram-Schmidt of the mu vectors v_j against the k basis vectors V_{l,j} (at l n mu + j n), coefficients at
// h[l mu + j]. Classical: one reduction of k mu values; modified: k reductions of mu values.
template<bool excluded, class K>
inline void IterativeMethod::orthogonalization(char id, int n, int k, int mu, const K* V, K* v, K* h,
                                               const real<K>* D, K* work, const MPI_Comm& comm) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0)), ldV = N * mu;
    const int one = 1;
    if(id == 1) {
        for(int l = 0; l < k; ++l) {
            K* const hl = h + static_cast<std::size_t>(l) * mu;
            for(int j = 0; j < mu; ++j) {
                const K* const basis = V + l * ldV + j * N;
                const K* const vj = v + j * N;
                if(D) {
                    K sum = K(0);
                    for(std::size_t i = 0; i < N; ++i)
                        sum += D[i] * basis[i] * vj[i];
                    hl[j] = sum;
                }
                else
                    hl[j] = n > 0 ? Blas<K>::dot(&n, basis, &one, vj, &one) : K(0);
            }
            detail::allreduce(hl, mu, comm);
            if(n > 0)
                for(int j = 0; j < mu; ++j) {
                    const K alpha = -hl[j];
                    Blas<K>::axpy(&n, &alpha, V + l * ldV + j * N, &one, v + j * N, &one);
                }
        }
        return;
    }
    if(n > 0) {
        const int ld = static_cast<int>(ldV);
        if(D)
            detail::weighted(n, mu, D, v, N, work);
        const K* const w = D ? work : v;
        for(int j = 0; j < mu; ++j)
            Blas<K>::gemv(&Wrapper<K>::transc, &n, &k, &Wrapper<K>::d_1, V + j * N, &ld, w + j * N, &one,
                          &Wrapper<K>::d_0, h + j, &mu);
    }
    else
        std::fill_n(h, static_cast<std::size_t>(k) * mu, K(0));
    detail::allreduce(h, static_cast<std::size_t>(k) * mu, comm);
    if(n > 0) {
        const int ld = static_cast<int>(ldV);
        for(int j = 0; j < mu; ++j)
            Blas<K>::gemv("N", &n, &k, &Wrapper<K>::d_2, V + j * N, &ld, h + j, &mu, &Wrapper<K>::d_1, v + j * N,
                          &one);
    }
}

// Gram matrices V_i^T D V_i of the mu interleaved blocks (block i at rows i n of leading dimension n mu) into
// the upper triangles of R (block i at i k ldr), with one reduction of the packed triangles, k (k + 1) / 2
// values per block. Packed in R itself when ldr = k (unpacked backward, so in place), else in work.
template<bool excluded, class K>
inline void IterativeMethod::VR(int n, int k, int mu, const K* V, K* R, int ldr, const real<K>* D, K* work,
                                const MPI_Comm& comm) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0)), ldV = N * mu;
    const std::size_t triangle = static_cast<std::size_t>(k) * (k + 1) / 2, block = static_cast<std::size_t>(k) * ldr;
    K* const packed = ldr == k ? R : work;
    K* const copy = ldr == k ? work : work + triangle * mu;
    for(int i = 0; i < mu; ++i) {
        K* const Ri = R + i * block;
        if(n > 0 && k > 0) {
            const int ld = static_cast<int>(ldV);
            if(D) {
                detail::weighted(n, k, D, V + i * N, ldV, copy);
                detail::gemm(&Wrapper<K>::transc, k, k, n, &Wrapper<K>::d_1, V + i * N, ld, copy, n, &Wrapper<K>::d_0,
                             Ri, ldr);
            }
            else if(k == 1) {
                const int one = 1;
                *Ri = Blas<K>::dot(&n, V + i * N, &one, V + i * N, &one);
            }
            else
                Blas<K>::syrk("U", &Wrapper<K>::transc, &k, &n, &Wrapper<K>::d_1, V + i * N, &ld, &Wrapper<K>::d_0,
                              Ri, &ldr);
            for(int c = 0; c < k; ++c)
                std::memmove(packed + i * triangle + static_cast<std::size_t>(c) * (c + 1) / 2,
                             Ri + static_cast<std::size_t>(c) * ldr, (c + 1) * sizeof(K));
        }
        else
            std::fill_n(packed + i * triangle, triangle, K(0));
    }
    detail::allreduce(packed, triangle * mu, comm);
    for(int i = mu - 1; i >= 0; --i)
        for(int c = k - 1; c >= 0; --c)
            std::memmove(R + i * block + static_cast<std::size_t>(c) * ldr,
                         packed + i * triangle + static_cast<std::size_t>(c) * (c + 1) / 2, (c + 1) * sizeof(K));
}

// Thin QR of the mu interleaved blocks Q_i = Q_i R_i, Q orthonormalised in place up to the returned rank.
// cholqr (0): R_i = chol(Q_i^T D Q_i), then Q_i R_i^-1 when update is set; the rank is the first column over the
// blocks where the factorisation fails or whose diagonal entry is rounding (resolvedColumns). cgs (1), mgs (2):
// column by column; the rank is the first column whose norm after orthogonalisation is zero, NaN or below 1e-12
// times its norm before in some block, and that column is left as it was.
template<bool excluded, class K>
inline int IterativeMethod::QR(char variant, int n, int k, K* Q, K* R, int ldr, const real<K>* D, K* work,
                               const MPI_Comm& comm, bool update, int mu) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0)), ldQ = N * mu;
    int rank = k;
    if(k < 1 || mu < 1)
        return std::max(k, 0);
    if(variant == 0) {
        VR<excluded>(n, k, mu, Q, R, ldr, D, work, comm);
        for(int i = 0; i < mu; ++i) {
            K* const Ri = R + static_cast<std::size_t>(i) * k * ldr;
            int info;
            Lapack<K>::potrf("U", &k, Ri, &ldr, &info);
            rank = std::min(rank, info > 0 ? info - 1 : detail::resolvedColumns(Ri, ldr, k));
        }
        if(update && n > 0 && rank > 0) {
            const int ld = static_cast<int>(ldQ);
            for(int i = 0; i < mu; ++i)
                detail::rightTriangularSolve(n, rank, R + static_cast<std::size_t>(i) * k * ldr, ldr, Q + i * N, ld);
        }
        return rank;
    }
    const bool separate = work && work != R;
    K* const coefficients = separate ? work : R;
    const std::size_t kk = static_cast<std::size_t>(k) * k * mu;
    K* const scratch = (D || !separate) ? coefficients + kk : coefficients;
    const int one = 1;
    for(int e = 0; e < rank; ++e) {
        K* const column = Q + e * ldQ;
        if(e > 0)
            orthogonalization<excluded>(variant == 2 ? 1 : 0, n, e, mu, Q, column, coefficients + e * k * mu, D,
                                        scratch, comm);
        K* const diagonal = coefficients + (static_cast<std::size_t>(e) * k + e) * mu;
        for(int i = 0; i < mu; ++i) {
            const K* const q = column + i * N;
            if(D) {
                K sum = K(0);
                for(std::size_t l = 0; l < N; ++l)
                    sum += D[l] * q[l] * q[l];
                diagonal[i] = sum;
            }
            else
                diagonal[i] = n > 0 ? Blas<K>::dot(&n, q, &one, q, &one) : K(0);
        }
        detail::allreduce(diagonal, mu, comm);
        // A column zero, NaN or rounding noise of the column before its orthogonalisation, whose norm is that
        // of its coefficients and the new norm together: no new direction, whatever the scale of the block.
        constexpr real<K> noise = 1.0e-12;
        const K* const coefficientsOfE = coefficients + static_cast<std::size_t>(e) * k * mu;
        bool breakdown = false;
        for(int i = 0; i < mu; ++i) {
            diagonal[i] = std::sqrt(diagonal[i]);
            K whole = diagonal[i] * diagonal[i];
            for(int l = 0; l < e; ++l)
                whole += coefficientsOfE[l * mu + i] * coefficientsOfE[l * mu + i];
            breakdown = breakdown || !(diagonal[i] > noise * std::sqrt(whole));
        }
        if(breakdown) {
            rank = e;
            break;
        }
        if(n > 0)
            for(int i = 0; i < mu; ++i) {
                const K alpha = K(1) / diagonal[i];
                Blas<K>::scal(&n, &alpha, column + i * N, &one);
            }
    }
    if(separate)
        for(int i = 0; i < mu; ++i)
            for(int c = 0; c < rank; ++c)
                for(int r = 0; r <= c; ++r)
                    R[(static_cast<std::size_t>(i) * k + c) * ldr + r] = coefficients[(static_cast<std::size_t>(c) * k + r) * mu + i];
    return rank;
}

// Rank-revealing QR of one n x mu block by pivoted Cholesky of its Gram matrix: P^T G P = R^T R, trailing
// directions with |R_jj / R_00| <= max(tol, gramResolution) are cut (the rank never below 1 by the cut), the columns of V are
// permuted by piv (1-based) and the first rank of them orthonormalised. A tolerance below -0.9 means the
// plain QR of the variant instead, and the result false (piv untouched).
template<bool excluded, class K>
inline bool IterativeMethod::RRQR(char variant, int n, int mu, K* V, K* R, int& rank, const real<K>& tol, int* piv,
                                  const real<K>* D, K* work, const MPI_Comm& comm) {
    if(mu < 1) {
        rank = 0;
        return tol >= -0.9;
    }
    if(tol < -0.9) {
        rank = QR<excluded>(variant, n, mu, V, R, mu, D, work, comm, true, 1);
        return false;
    }
    VR<excluded>(n, mu, 1, V, R, mu, D, work, comm);
    int info;
    const K lapackTol = K(0);
    Lapack<K>::pstrf("U", &mu, R, &mu, piv, &rank, &lapackTol, work, &info);
    // Below the resolution of the Gram matrix a ratio is rounding: such a direction is dependent whatever tol.
    const real<K> cut = std::max(tol, detail::gramResolution<real<K>>());
    while(rank >= 2 && cut >= std::abs(R[static_cast<std::size_t>(rank - 1) * (mu + 1)] / R[0]))
        --rank;
    if(n > 0) {
        const int forward = 1;
        Lapack<K>::lapmt(&forward, &n, &mu, V, &n, piv);
        if(rank > 0)
            detail::rightTriangularSolve(n, rank, R, mu, V, n);
    }
    return true;
}

// Block Gram-Schmidt of the n x mu block v against k previous blocks V_l (at l mu n, leading dimension n);
// coefficients V_l^T D v into rows l mu of H (leading dimension ldh). Classical: one reduction of k mu mu values;
// modified: one of mu mu values per block. v is not normalised.
template<bool excluded, class K>
inline void IterativeMethod::blockOrthogonalization(char id, int n, int k, int mu, const K* V, K* v, K* h, int ldh,
                                                    const real<K>* D, K* work, const MPI_Comm& comm) {
    if(k < 1 || mu < 1)
        return;
    const std::size_t square = static_cast<std::size_t>(mu) * mu;
    K* const copy = work + square * k;
    const auto copyInto = [&](const K* C, int rows, int row0) {
        for(int c = 0; c < mu; ++c)
            std::copy_n(C + static_cast<std::size_t>(c) * rows, rows, h + static_cast<std::size_t>(c) * ldh + row0);
    };
    if(id == 1) {
        for(int l = 0; l < k; ++l) {
            const K* const Vl = V + static_cast<std::size_t>(l) * mu * std::max(n, 0);
            if(n > 0) {
                if(D)
                    detail::weighted(n, mu, D, v, n, copy);
                detail::gemm(&Wrapper<K>::transc, mu, mu, n, &Wrapper<K>::d_1, Vl, n, D ? copy : v, n, &Wrapper<K>::d_0,
                             work, mu);
            }
            else
                std::fill_n(work, square, K(0));
            detail::allreduce(work, square, comm);
            if(n > 0)
                detail::gemm("N", n, mu, mu, &Wrapper<K>::d_2, Vl, n, work, mu, &Wrapper<K>::d_1, v, n);
            copyInto(work, mu, l * mu);
        }
        return;
    }
    const int rows = k * mu;
    if(n > 0) {
        if(D)
            detail::weighted(n, mu, D, v, n, copy);
        detail::gemm(&Wrapper<K>::transc, rows, mu, n, &Wrapper<K>::d_1, V, n, D ? copy : v, n, &Wrapper<K>::d_0,
                     work, rows);
    }
    else
        std::fill_n(work, square * k, K(0));
    detail::allreduce(work, square * k, comm);
    if(n > 0)
        detail::gemm("N", n, mu, rows, &Wrapper<K>::d_2, V, n, work, rows, &Wrapper<K>::d_1, v, n);
    copyInto(work, rows, 0);
}

} // namespace QUORL

#endif
