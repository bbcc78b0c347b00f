// Restarted block GMRES: one block Krylov basis for all right-hand sides, the block residual factorised by a
// (rank-revealing) QR at every restart with deflation of dependent columns, the block Hessenberg matrix
// triangularised by Householder reflections step by step, and GMRES as the fallback on breakdown.
#ifndef QUORL_BGMRES_HPP_
#define QUORL_BGMRES_HPP_

#include "QUORL_GMRES.hpp"
#include "QUORL_QR.hpp"

namespace QUORL {
namespace detail {
// A second Cholesky QR of the d kept columns of a factorised block v = Q R (R: d rows of leading dimension mu,
// the rows of the deflated columns below): one pass leaves Q orthonormal only to eps cond(v)^2. With Q = Q' R',
// R becomes R' R. False when Q is not of full rank (work: d^2 values, then n d with weights).
template<bool excluded, class K>
inline bool secondPass(int n, int mu, int d, K* v, K* R, const IterativeMethod::real<K>* D, K* work,
                       const MPI_Comm& comm) {
    K* const factor = work;
    if(IterativeMethod::QR<excluded>(0, n, d, v, factor, d, D, work + static_cast<std::size_t>(d) * d, comm, true, 1) <
       d)
        return false;
    for(int c = 0; c + 1 < d; ++c)
        std::fill(R + static_cast<std::size_t>(c) * mu + c + 1, R + static_cast<std::size_t>(c) * mu + d, K(0));
    Blas<K>::trmm("L", "U", "N", "N", &d, &mu, &Wrapper<K>::d_1, factor, &d, R, &mu);
    return true;
}
// Frobenius norm of the factor R of a residual block (d rows of leading dimension mu, upper trapezoidal): that of
// the block up to the deflated rows.
template<class K>
inline K factorNorm(const K* R, int mu, int d) {
    K sum = K(0);
    for(int c = 0; c < mu; ++c)
        for(int r = 0; r < std::min(c + 1, d); ++r)
            sum += R[static_cast<std::size_t>(c) * mu + r] * R[static_cast<std::size_t>(c) * mu + r];
    return std::sqrt(sum);
}
} // namespace detail

// Block Arnoldi step i on the d columns of V_{i+1}: block Gram-Schmidt against V_k ... V_i into block rows
// k ... i of H_i, QR of the new block into block row i + 1 (true on rank loss, also at the rounding level of a
// column: breakdown), optional unrotated copy, then the reflectors of the earlier steps and a new Householder QR
// of the 2d x d block at row i d, applied to s as well. Block row i + 1 of s is then the residual block of the
// least-squares problem.
template<bool excluded, class K>
inline bool IterativeMethod::BlockArnoldi(char id, unsigned short m, K* const* H, K* const* V, K* tau, K* s,
                                          int lwork, int n, int i, int d, const real<K>* D, K* work,
                                          const MPI_Comm& comm, K* const* save, unsigned short k) {
    const int ldh = d * (m + 1), twice = 2 * d;
    K* const h = H[i];
    blockOrthogonalization<excluded>(id & 3, n, i + 1 - k, d, V[k], V[i + 1], h + k * d, ldh, D, work, comm);
    if(QR<excluded>((id >> 2) & 7, n, d, V[i + 1], h + (i + 1) * d, ldh, D, work, comm, i < m - 1, 1) != d)
        return true;
    // A column of rounding noise is no direction (a Cholesky QR normalises it all the same).
    for(int kappa = 0; kappa < d; ++kappa)
        if(detail::brokenDown(h + static_cast<std::size_t>(kappa) * ldh, (i + 1) * d + kappa + 1))
            return true;
    for(int kappa = 0; kappa < d; ++kappa) {
        K* const column = h + static_cast<std::size_t>(kappa) * ldh;
        std::fill(column + (i + 1) * d + kappa + 1, column + ldh, K(0));
        if(save)
            std::copy_n(column + k * d, d * (i + 1 - k) + kappa + 1, save[i - k] + static_cast<std::size_t>(kappa) * ldh);
    }
    int info;
    for(int r = k; r < i; ++r)
        Lapack<K>::ormqr("L", &Wrapper<K>::transc, &twice, &d, &d, H[r] + r * d, &ldh, tau + twice * r, h + r * d,
                         &ldh, work, &lwork, &info);
    Lapack<K>::geqrf(&twice, &d, h + i * d, &ldh, tau + twice * i, work, &lwork, &info);
    Lapack<K>::ormqr("L", &Wrapper<K>::transc, &twice, &d, &d, h + i * d, &ldh, tau + twice * i, s + i * d, &ldh,
                     work, &lwork, &info);
    return false;
}

template<char N, bool excluded, class K>
inline int IterativeMethod::blockCycleStart(char code, int n, int mu, int t, K* v, K* s, int& d,
                                            const real<K>& dtol, int* piv, const real<K>* D, K* work, real<K>* norm,
                                            char verbosity, bool first, bool& pivoting, const MPI_Comm& comm) {
    const int one = 1, forward = 1;
    pivoting = RRQR<excluded>((code >> 2) & 7, n, mu, v, s, d, dtol, piv, D, work, comm);
    if(d > 0 && !detail::secondPass<excluded>(n, mu, d, v, s, D, work, comm))
        return -1;
    diagonal<N, K>(verbosity, s, mu, dtol, piv);
    if(pivoting && t <= 1)
        Lapack<K>::lapmt(&forward, &one, &mu, norm, &one, piv);
    if(d == 0 && first)
        return 1;
    // Without pivoting a rank loss says nothing about which columns depend on the others, and a later zero
    // block ends the block method.
    return d < mu && (!pivoting || d == 0) ? -1 : 0;
}

template<class K>
inline bool IterativeMethod::confirmConvergence(int n, int mu, int t, const real<K>* D, const K* v, K* work,
                                                const real<K>& tol, const real<K>* norm, int& j, int maxIt,
                                                const MPI_Comm& comm) {
    const int groups = detail::callerSquaredNorms(n, mu, t, D, v, work, comm);
    bool solved = true;
    for(int g = 0; g < groups; ++g)
        solved = solved && passes(tol, std::sqrt(work[g]), norm[g]);
    if(solved)
        return true;
    if(j >= maxIt) {
        j = maxIt + 1;
        return true;
    }
    ++j;
    return false;
}

template<bool excluded, class Operator, class K>
inline int IterativeMethod::BGMRES(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm) {
    static_assert(std::is_same<K, real<K>>::value, "block GMRES is written for real scalars");
    real<K> tolerances[2];
    unsigned short settings[3];
    char codes[3];
    if(!options<1, K>(A, tolerances, nullptr, settings, codes))
        return failure;
    const real<K> dtol = tolerances[0], tol = tolerances[1];
    const unsigned short m = settings[0], maxIt = settings[2];
    // Columns per right-hand side of the caller: only a split into equal groups makes sense.
    unsigned short t = settings[1];
    if(t < 1 || mu % t != 0)
        t = 1;
    const char verbosity = codes[0], variant = codes[1], code = codes[2];
    const bool flexible = variant == 2;
    const int n = A.localSize;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    if(mu < 1) {
        convergence<1>(verbosity, 0, maxIt);
        return 0;
    }
    const real<K>* const D = weights<K>(A);
    const std::size_t square = static_cast<std::size_t>(mu) * mu;
    const std::size_t W = D ? static_cast<std::size_t>(mu) * (m + 1) + N : std::max<std::size_t>(mu * (m + 1), N);
    const int blocks = m * (flexible ? 2 : 1) + 1;
    const std::size_t hessenberg = square * (m + 1) * m, basisSize = N * mu * blocks;
    std::unique_ptr<K[]> storage = detail::workspace<K>(hessenberg + basisSize + square * (m + 1) +
                                                        2 * static_cast<std::size_t>(m) * mu + mu * W + mu);
    std::vector<int> piv(mu);
    std::vector<K*> pointers((flexible ? 3 : 2) * m + 1);
    K** const H = pointers.data();
    K** const V = H + m;
    V[0] = storage.get() + hessenberg;
    K* const s = V[0] + basisSize;
    K* const tau = s + square * (m + 1);
    K* const work = tau + 2 * static_cast<std::size_t>(m) * mu;
    K* const norm = work + mu * W;
    K* const* const basis = flexible ? V + m + 1 : V;
    const int lwork = static_cast<int>(mu * W), one = 1, forward = 1, backward = 0;
    // The dense arrays; the vectors and the work block are written first.
    std::fill_n(storage.get(), hessenberg, K(0));
    std::fill_n(s, square * (m + 1) + 2 * static_cast<std::size_t>(m) * mu, K(0));
    std::fill_n(norm, mu, K(0));

    bool allocate;
    int r = initializeNorm<excluded>(A, variant, b, x, V[0], n, work, norm, static_cast<unsigned short>(mu), t,
                                     allocate);
    if(r < 0) {
        end(A, allocate);
        return r;
    }
    detail::referenceNorms(norm, mu / t, comm);
    if(m == 0) {
        // No Krylov block can be built (max_it or gmres_restart 0): x stays as it is.
        end(A, allocate);
        convergence<1>(verbosity, maxIt + 1, maxIt);
        return 0;
    }
    int previous = -1, d = 0;
    int j = 1;
    int columns = 0; // basis columns of the pending update
    bool pivoting = false, fallback = false;
    // A converged cycle is confirmed on the true residuals of the next cycle start: the least-squares residual
    // counts deflated columns on their part in the block Krylov space only, and it equals the true one only as
    // far as the basis is orthonormal.
    bool verify = false;
    // x in the pivoted column order around each update, and back.
    const auto update = [&]() {
        if(pivoting && n > 0)
            Lapack<K>::lapmt(&forward, &n, &mu, x, &n, piv.data());
        const int ldh = d * (m + 1);
        K* const Hd[2] = {H[0], H[0] + static_cast<std::size_t>(d) * ldh};
        computeMin(Hd, s, &columns, mu, d);
        const int result = addSol<excluded>(A, variant, n, x, ldh, s, basis, &columns, mu, work, d);
        if(pivoting && n > 0)
            Lapack<K>::lapmt(&backward, &n, &mu, x, &n, piv.data());
        return result;
    };
    // From a zero guess the first left-preconditioned residual is M^-1 b, already in V_0.
    bool formed = variant == 0 && detail::zeroEverywhere(x, N * mu, comm);
    while(true) {
        // Block residual of all mu columns.
        if((r = detail::residual<excluded>(A, variant == 0, b, x, V[0], work, n, mu, formed ? V[0] : nullptr)) < 0)
            break;
        formed = false;
        if(verify && confirmConvergence(n, mu, t, D, V[0], work, tol, norm, j, maxIt, comm))
            break;
        verify = false;
        int start = blockCycleStart<1, excluded>(code, n, mu, t, V[0], s, d, dtol, piv.data(), D, work, norm,
                                                 verbosity, previous == -1, pivoting, comm);
        // A first residual block of rank 0: x solves the system when b - A x is zero, GMRES decides otherwise.
        if(start > 0 && !detail::solvedExactly<excluded>(A, b, x, work, n, mu, r, comm))
            start = -1;
        if(r < 0)
            break;
        if(start > 0)
            j = 0;
        fallback = start < 0; // GMRES instead
        if(start != 0)
            break;
        const int ldh = d * (m + 1);
        if(d != previous) {
            previous = d;
            for(int i = 0; i < m; ++i)
                H[i] = storage.get() + static_cast<std::size_t>(i) * d * ldh;
            for(int i = 1; i < blocks; ++i)
                V[i] = V[0] + static_cast<std::size_t>(i) * N * d;
        }
        std::fill_n(tau, 2 * static_cast<std::size_t>(m) * d, K(0));
        detail::cycleRightHandSide(s, mu, d, ldh);
        std::fill_n(storage.get(), static_cast<std::size_t>(m) * d * ldh, K(0));
        int i = 0;
        bool converged = false;
        while(i < m && j + i <= maxIt) {
            if((r = detail::operatorProduct<excluded>(A, variant == 0 ? 0 : 1, V[i], V[i + 1],
                                                      flexible ? basis[i] : work, d)) < 0)
                break;
            if(BlockArnoldi<excluded>(code, m, H, V, tau, s, lwork, n, i, d, D, work, comm)) {
                fallback = true;
                break;
            }
            const K* const residual = detail::triangularResidual(s + (i + 1) * d, s, ldh, d, t > 1 ? mu : d, work);
            if(checkBlockConvergence<1, K>(verbosity, j + i, tol, mu, d, norm, residual, d, work + d * mu, t) == mu) {
                converged = true;
                break;
            }
            ++i;
        }
        if(r < 0 || fallback)
            break;
        columns = (converged ? i + 1 : i) * d;
        j += i;
        const bool last = !converged && (i < m || j > maxIt);
        if((r = update()) < 0 || last)
            break;
        if(pivoting && t <= 1)
            Lapack<K>::lapmt(&backward, &one, &mu, norm, &one, piv.data());
        if(converged)
            verify = true;
        else if(verbosity > 1)
            std::cout << "BGMRES restart(" << m << ")" << std::endl;
    }
    if(fallback) {
        // x as at the start of the cycle; the arrays go before GMRES takes over.
        storage.reset();
        end(A, allocate);
        return GMRES<excluded>(A, b, x, mu, comm);
    }
    end(A, allocate);
    if(r < 0)
        return r;
    convergence<1>(verbosity, j, maxIt);
    return std::min<int>(j, maxIt);
}

} // namespace QUORL

#endif
