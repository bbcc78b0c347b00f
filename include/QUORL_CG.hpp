// Preconditioned conjugate gradient for mu right-hand sides side by side: the standard form (one previous
// direction) and the flexible form (each new direction made A-conjugate to every previous one).
#ifndef QUORL_CG_HPP_
#define QUORL_CG_HPP_

#include "QUORL_QR.hpp"
#include "QUORL_GMRES.hpp"

namespace QUORL {
namespace detail {
// Whether the Schwarz settings describe a symmetric preconditioner, the condition of the CG family: a one-level
// method soras (2), asm (3) or none (5), and no deflated (0) coarse correction. Looked up under the operator's
// own prefix alone.
template<class Operator>
inline bool symmetricSchwarz(const Operator& A) {
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    const auto method = opt->libraryOptions.find(A.prefix("schwarz_method"));
    if(method == opt->libraryOptions.end())
        return false;
    const long long id = truncated(method->second);
    if(id != 2 && id != 3 && id != 5)
        return false;
    const auto correction = opt->libraryOptions.find(A.prefix("schwarz_coarse_correction"));
    return correction == opt->libraryOptions.end() || truncated(correction->second) != 0;
}

// out_j = local <u_j, v_j> for mu columns of n entries.
template<class K>
inline void localDots(int n, int mu, const K* u, const K* v, K* out) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const int one = 1;
    for(int j = 0; j < mu; ++j)
        out[j] = n > 0 ? Blas<K>::dot(&n, u + j * N, &one, v + j * N, &one) : K(0);
}

// Whether the preconditioned residuals of a CG-type step break down. squares: the reduced squared norms of the
// units, the columns (t = 1) or the sums of the groups of t columns (column c in group (piv[c] - 1) / t, or c / t
// without piv). An active unit breaks down when its square is NaN, or zero while its residual (the sum of the
// group's columns of r) is not zero on some process: M^-1 r = 0 is no solution for r != 0. r is looked at (one
// reduction, the same on every process since squares are reduced) only when some active square is zero.
// flags: mu / t values, sum: n values, both overwritten.
template<class K, class Active>
inline bool brokenPreconditioned(int n, int mu, int t, const K* squares, const K* r, const int* piv, Active active,
                                 K* flags, K* sum, const MPI_Comm& comm) {
    const int units = mu / t;
    bool zero = false;
    for(int g = 0; g < units; ++g)
        if(active(g)) {
            if(!(squares[g] >= K(0)))
                return true;
            zero = zero || squares[g] == K(0);
        }
    if(!zero)
        return false;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const auto nonzero = [N](const K* v) { return std::any_of(v, v + N, [](const K& e) { return e != K(0); }); };
    const int one = 1;
    for(int g = 0; g < units; ++g) {
        const K* column = r + g * N;
        if(t > 1) {
            std::fill_n(sum, N, K(0));
            for(int c = 0; c < mu && n > 0; ++c)
                if((piv ? piv[c] - 1 : c) / t == g)
                    Blas<K>::axpy(&n, &Wrapper<K>::d_1, r + c * N, &one, sum, &one);
            column = sum;
        }
        flags[g] = nonzero(column) ? K(1) : K(0);
    }
    allreduce(flags, static_cast<std::size_t>(units), comm);
    for(int g = 0; g < units; ++g)
        if(active(g) && squares[g] == K(0) && flags[g] > K(0))
            return true;
    return false;
}

// Hands the solve to GMRES when the Schwarz settings are not symmetric; true when it did, with its result in r.
template<bool excluded, class Operator, class K>
inline bool handToGMRES(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm, int& r) {
    if constexpr(IterativeMethod::isSchwarz<Operator>())
        if(!detail::symmetricSchwarz(A)) {
            r = IterativeMethod::GMRES<excluded>(A, b, x, mu, comm);
            return true;
        }
    (void)A, (void)b, (void)x, (void)mu, (void)comm, (void)r;
    return false;
}
} // namespace detail

// Inner products are <u, v> = sum_i D_i u_i v_i over all processes: D o v is formed once per step into the
// first slot and dotted locally, and the sums of all right-hand sides and quantities go in one reduction.
// A right-hand side whose first residual is zero takes no part (mark 0, x unchanged).
template<bool excluded, class Operator, class K>
inline int IterativeMethod::CG(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm) {
    static_assert(std::is_same<K, real<K>>::value, "CG is written for real scalars");
    if(mu < 1)
        return 0;
    if(mu > 65535)
        return -1;
    {
        int r;
        if(detail::handToGMRES<excluded>(A, b, x, mu, comm, r))
            return r;
    }
    real<K> tol;
    unsigned short maxIt;
    char codes[2];
    if(!options<2, K>(A, &tol, nullptr, &maxIt, codes))
        return failure;
    const char verbosity = codes[0];
    const bool flexible = codes[1] == 2;
    const int n = A.localSize;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0)), size = N * mu;
    const std::size_t history = flexible ? maxIt : 0;
    // Scalars in blocks of mu: norm0, rho / sigma, gamma / beta, then (flexible) the conjugation coefficients of
    // the current step and the curvature of every kept direction. Vectors: w, q, r, p, then (flexible) the
    // kept directions and their products.
    const std::unique_ptr<K[]> storage = detail::workspace<K>((2 * history + 3) * mu + (2 * history + 4) * size);
    K* const norm0 = storage.get();
    K* const rho = norm0 + mu;
    K* const gamma = rho + mu;
    K* const coefficients = gamma + mu;
    K* const curvature = norm0 + (history + 3) * mu;
    K* const w = storage.get() + (2 * history + 3) * mu;
    std::fill_n(norm0, (2 * history + 3) * mu, K(0)); // the scalars; the vectors are written first
    K* const q = w + size;
    K* const r = q + size;
    K* const p = r + size;
    K* const directions = p + size;
    K* const products = directions + history * size;
    const int iterating = -static_cast<int>(maxIt);
    std::vector<int> marks(mu, iterating);
    const real<K>* const D = weights<K>(A);
    const unsigned short columns = static_cast<unsigned short>(mu);
    const int total = static_cast<int>(size), one = 1;
    const auto weigh = [&](const K* v) {
        const int m = mu;
        Wrapper<K>::diag(&n, D, v, w, &m);
    };

    const bool allocated = start<excluded>(A, b, x, columns);
    const auto fail = [&](int status) {
        end(A, allocated);
        return status;
    };
    int status = A.GMV(x, q, mu);
    if(status < 0)
        return fail(status);
    std::copy_n(b, size, r);
    Blas<K>::axpy(&total, &Wrapper<K>::d_2, q, &one, r, &one);
    if((status = A.template apply<excluded>(r, p, columns, q)) < 0)
        return fail(status);
    weigh(p);
    detail::localDots(n, mu, p, w, rho);
    detail::allreduce(rho, mu, comm);
    bool any = false, definite = true;
    for(int nu = 0; nu < mu; ++nu) {
        norm0[nu] = std::sqrt(rho[nu]);
        any = any || rho[nu] > K(0);
        definite = definite && rho[nu] >= K(0);
    }
    // r^T M^-1 r = 0 solves a right-hand side only with r itself zero (b = A x); with r not zero, as for a
    // negative or NaN value, the preconditioner is not positive definite.
    if(definite && !std::all_of(rho, rho + mu, [](const K& v) { return v > K(0); })) {
        std::vector<int> nonzero(mu);
        detail::nonzeroColumns(n, mu, r, nonzero.data(), comm);
        for(int nu = 0; nu < mu; ++nu)
            if(rho[nu] == K(0)) {
                definite = definite && !nonzero[nu];
                marks[nu] = 0;
            }
    }
    if(!definite) {
        breakdown<2>(verbosity, 0);
        return fail(failure);
    }
    const auto active = [&](int nu) { return marks[nu] == iterating; };
    int j = 0;
    while(any && j < maxIt) {
        detail::localDots(n, mu, r, w, rho);
        if((status = A.GMV(p, q, mu)) < 0)
            return fail(status);
        if(!flexible)
            weigh(p);
        detail::localDots(n, mu, q, w, gamma);
        detail::allreduce(rho, 2 * static_cast<std::size_t>(mu), comm);
        // r^T M^-1 r not positive with r not zero (a zero one was told apart when z was formed): the
        // preconditioner is not positive definite.
        for(int nu = 0; nu < mu; ++nu)
            if(active(nu) && !(rho[nu] > K(0))) {
                breakdown<2>(verbosity, j);
                return fail(failure);
            }
        if(flexible) {
            std::copy_n(p, size, directions + j * size);
            std::copy_n(q, size, products + j * size);
            std::copy_n(gamma, mu, curvature + j * mu);
        }
        ++j;
        for(int nu = 0; nu < mu; ++nu)
            if(marks[nu] == iterating && n > 0) {
                const K alpha = rho[nu] / gamma[nu], minus = -alpha;
                Blas<K>::axpy(&n, &alpha, p + nu * N, &one, x + nu * N, &one);
                Blas<K>::axpy(&n, &minus, q + nu * N, &one, r + nu * N, &one);
            }
        if((status = A.template apply<excluded>(r, q, columns, w)) < 0)
            return fail(status);
        K* const z = q;
        weigh(z);
        if(!flexible) {
            detail::localDots(n, mu, r, w, gamma);
            for(int nu = 0; nu < mu; ++nu)
                gamma[nu] = marks[nu] == iterating ? gamma[nu] / rho[nu] : K(0);
        }
        detail::localDots(n, mu, z, w, rho);
        if(flexible)
            for(int k = 0; k < j; ++k) {
                K* const c = coefficients + k * mu;
                detail::localDots(n, mu, w, products + k * size, c);
                for(int nu = 0; nu < mu; ++nu)
                    c[nu] = marks[nu] == iterating ? -c[nu] / curvature[k * mu + nu] : K(0);
            }
        detail::allreduce(rho, static_cast<std::size_t>(flexible ? j + 2 : 2) * mu, comm);
        if(!flexible) {
            for(int nu = 0; nu < mu; ++nu) {
                K* const pnu = p + nu * N;
                if(gamma[nu] == K(0))
                    std::copy_n(z + nu * N, N, pnu);
                else if(n > 0) {
                    Blas<K>::scal(&n, gamma + nu, pnu, &one);
                    Blas<K>::axpy(&n, &Wrapper<K>::d_1, z + nu * N, &one, pnu, &one);
                }
            }
        }
        else if(n > 0) {
            std::copy_n(z, size, p);
            // p_nu += sum_k c_{k,nu} p_{k,nu}: the kept directions of nu at stride n mu, its coefficients at
            // stride mu.
            const int ld = static_cast<int>(size);
            for(int nu = 0; nu < mu; ++nu)
                Blas<K>::gemv("N", &n, &j, &Wrapper<K>::d_1, directions + nu * N, &ld, coefficients + nu, &mu,
                              &Wrapper<K>::d_1, p + nu * N, &one);
            weigh(p);
        }
        // A zero or NaN z of one still iterating whose r is not zero: no solution (gamma is free here).
        if(detail::brokenPreconditioned(n, mu, 1, rho, r, static_cast<const int*>(nullptr), active, gamma,
                                        static_cast<K*>(nullptr), comm)) {
            breakdown<2>(verbosity, j);
            return fail(failure);
        }
        for(int nu = 0; nu < mu; ++nu)
            rho[nu] = std::sqrt(rho[nu]);
        checkConvergence<2, K>(verbosity, j, j, tol, mu, norm0, rho, marks.data(), -iterating);
        if(std::none_of(marks.begin(), marks.end(), [=](int mark) { return mark == iterating; }))
            break;
    }
    if(any && j == maxIt && std::any_of(marks.begin(), marks.end(), [=](int mark) { return mark == iterating; }))
        j = maxIt + 1;
    convergence<2>(verbosity, j, maxIt);
    end(A, allocated);
    return std::min<int>(j, maxIt);
}

} // namespace QUORL

#endif
