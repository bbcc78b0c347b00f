// Block GCRO-DR: block GMRES over a block Krylov basis kept orthogonal to one recycled subspace for the whole
// block: k block columns of d vectors U with images C = op U (C orthonormal), d the block size of the cycle.
// The store holds U and C as n by (k d) matrices one after the other, header {d, k}.
#ifndef QUORL_BGCRODR_HPP_
#define QUORL_BGCRODR_HPP_

#include "QUORL_BGMRES.hpp"
#include "QUORL_GCRODR.hpp"

namespace QUORL {
namespace recycling {

// Harmonic Ritz vectors of a first block cycle of b block columns of d vectors: with H_b the square part of the
// unrotated block Hessenberg matrix H_bar and H_hat its last subdiagonal block, the eigenpairs of
// H_b + H_b^-T E_b H_hat^T H_hat E_b^T (dgeev) give P_k; U = V_b P_k, H_bar P_k = Q R, C = [V_b V_{b+1}] Q,
// U = U R^-1. S holds the block columns of H_bar (leading dimension ldh = d (m + 1)).
template<class K>
inline void firstBlockCycle(int n, int d, int b, int ldh, int& k, K* const* S, K* V, K* Z, unsigned char target,
                            K*& store) {
    k = std::min(k, b);
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    delete[] store;
    store = newStore<K>(N, d, k, true);
    if(n <= 0)
        return;
    K* const U = store + 1;
    K* const C = U + static_cast<std::size_t>(k) * N * d;
    const int order = b * d, rows = order + d, kd = k * d, one = 1, minus = -1;
    const auto unrotated = [&](int row, int col) {
        return row < (col / d + 2) * d ? S[col / d][static_cast<std::size_t>(col % d) * ldh + row] : K(0);
    };
    // F = H_b^-T E_b H_hat^T H_hat by an LU factorisation of H_b^T.
    std::vector<K> Ht(static_cast<std::size_t>(order) * order), F(static_cast<std::size_t>(order) * d, K(0)),
        M(static_cast<std::size_t>(order) * order), Hhat(static_cast<std::size_t>(d) * d);
    for(int col = 0; col < order; ++col)
        for(int row = 0; row < order; ++row) {
            M[static_cast<std::size_t>(col) * order + row] = unrotated(row, col);
            Ht[static_cast<std::size_t>(row) * order + col] = unrotated(row, col);
        }
    for(int col = 0; col < d; ++col)
        for(int row = 0; row < d; ++row)
            Hhat[static_cast<std::size_t>(col) * d + row] = unrotated(order + row, order - d + col);
    Blas<K>::gemm(&Wrapper<K>::transc, "N", &d, &d, &d, &Wrapper<K>::d_1, Hhat.data(), &d, Hhat.data(), &d,
                  &Wrapper<K>::d_0, F.data() + order - d, &order);
    std::vector<int> piv(order);
    int info;
    Lapack<K>::gesv(&order, &d, Ht.data(), &order, piv.data(), F.data(), &order, &info);
    if(info != 0)
        std::fill(F.begin(), F.end(), K(0)); // singular H_b: plain Ritz vectors
    for(int col = 0; col < d; ++col)
        Blas<K>::axpy(&order, &Wrapper<K>::d_1, F.data() + static_cast<std::size_t>(col) * order, &one,
                      M.data() + static_cast<std::size_t>(order - d + col) * order, &one);
    std::vector<K> wr(order), wi(order), P(static_cast<std::size_t>(order) * order), Pk(static_cast<std::size_t>(order) * kd),
        T(static_cast<std::size_t>(rows) * kd), tau(kd);
    K query[3] = {K(0), K(0), K(0)};
    Lapack<K>::geev("N", "V", &order, M.data(), &order, wr.data(), wi.data(), nullptr, &one, P.data(), &order, query,
                    &minus, &info);
    Lapack<K>::geqrf(&rows, &kd, T.data(), &rows, tau.data(), query + 1, &minus, &info);
    Lapack<K>::ormqr("R", "N", &n, &rows, &kd, T.data(), &rows, tau.data(), V, &n, query + 2, &minus, &info);
    const int lwork = std::max({4 * order, answer(query[0]), answer(query[1]), answer(query[2])});
    std::vector<K> work(lwork);
    Lapack<K>::geev("N", "V", &order, M.data(), &order, wr.data(), wi.data(), nullptr, &one, P.data(), &order,
                    work.data(), &lwork, &info);
    const std::vector<int> chosen = selected(target, order, kd, wr.data(), wi.data(), static_cast<const K*>(nullptr));
    for(int l = 0; l < kd; ++l)
        std::copy_n(P.data() + static_cast<std::size_t>(chosen[l]) * order, order,
                    Pk.data() + static_cast<std::size_t>(l) * order);
    Blas<K>::gemm("N", "N", &n, &kd, &order, &Wrapper<K>::d_1, Z ? Z : V, &n, Pk.data(), &order, &Wrapper<K>::d_0, U,
                  &n);
    for(int l = 0; l < kd; ++l)
        for(int row = 0; row < rows; ++row) {
            K sum = K(0);
            for(int col = std::max(0, (row / d - 1) * d); col < order; ++col)
                sum += unrotated(row, col) * Pk[static_cast<std::size_t>(l) * order + col];
            T[static_cast<std::size_t>(l) * rows + row] = sum;
        }
    Lapack<K>::geqrf(&rows, &kd, T.data(), &rows, tau.data(), work.data(), &lwork, &info);
    Lapack<K>::ormqr("R", "N", &n, &rows, &kd, T.data(), &rows, tau.data(), V, &n, work.data(), &lwork, &info);
    std::copy_n(V, N * kd, C);
    Blas<K>::trsm("R", "U", "N", "N", &n, &kd, &Wrapper<K>::d_1, T.data(), &rows, U, &n);
}

// Harmonic Ritz vectors of a later block cycle: one problem with k d recycled vectors and c basis columns, the
// C-coefficients B in block rows 0 ... k - 1 of the Hessenberg block columns k ..., the unrotated Krylov columns
// in S from block row k on. On entry the first k blocks of the preconditioned basis hold U.
template<class K, class R>
inline void laterBlockCycle(int n, int d, int m, int k, int c, K* const* H, K* const* S, K* V, K* Z, const R* D,
                            bool strategyB, unsigned char target, K* U, K* C, const MPI_Comm& comm) {
    const int kd = k * d, kappa = c - kd, rows = c + d, ldh = d * (m + 1);
    if(kappa < 1 || (strategyB && n <= 0))
        return;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    if(n > 0 && Z == nullptr)
        std::copy_n(C, N * kd, V); // the update put U there
    std::vector<K> g, delta(kd, K(1));
    if(!strategyB) {
        g.assign(static_cast<std::size_t>(rows + 1) * kd, K(0));
        if(n > 0)
            gram(n, n, rows, kd, D, V, U, C, g.data(), g.data() + static_cast<std::size_t>(rows) * kd);
        detail::allreduce(g.data(), g.size(), comm);
        if(n <= 0)
            return;
        for(int l = 0; l < kd; ++l)
            delta[l] = K(1) / std::sqrt(g[static_cast<std::size_t>(rows) * kd + l]);
        if(D)
            std::copy_n(V, N * kd, C);
    }
    std::vector<K> G(static_cast<std::size_t>(rows) * c, K(0)), Y(static_cast<std::size_t>(rows) * kd);
    for(int l = 0; l < kd; ++l)
        G[static_cast<std::size_t>(l) * rows + l] = delta[l];
    for(int col = 0; col < kappa; ++col) {
        K* const column = G.data() + static_cast<std::size_t>(kd + col) * rows;
        const K* const h = H[k + col / d] + static_cast<std::size_t>(col % d) * ldh;
        const K* const saved = S[col / d] + static_cast<std::size_t>(col % d) * ldh;
        std::copy_n(h, kd, column);
        for(int r = 0; r < (col / d + 2) * d; ++r)
            column[kd + r] = saved[r];
    }
    for(int l = 0; l < kd; ++l)
        for(int r = 0; r < rows; ++r)
            Y[static_cast<std::size_t>(l) * rows + r] = strategyB ? K(r == l) : g[static_cast<std::size_t>(l) * rows + r] * delta[l];
    HarmonicWork<K> w(n, c, rows, kd, V, n);
    harmonicUpdate(w, n, n, c, d, kd, G.data(), Y.data(), delta.data(), target, V, Z, U, C);
}

} // namespace recycling

template<bool excluded, class Operator, class K>
inline int IterativeMethod::BGCRODR(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm) {
    static_assert(std::is_same<K, real<K>>::value, "block GCRODR is written for real scalars");
    real<K> tolerances[2];
    int recycle;
    unsigned short settings[3];
    char codes[5];
    if(!options<5, K>(A, tolerances, &recycle, settings, codes))
        return failure;
    const real<K> dtol = tolerances[0], tol = tolerances[1];
    const int m = settings[0], maxIt = settings[2];
    const char verbosity = codes[0], variant = codes[1], code = codes[2];
    const unsigned char target = static_cast<unsigned char>(codes[3]), strategy = static_cast<unsigned char>(codes[4]);
    if(recycle < 1) {
        if(verbosity)
            std::cout << "WARNING -- please choose a positive number of Ritz vectors to compute, now switching to BGMRES"
                      << std::endl;
        return BGMRES<excluded>(A, b, x, mu, comm);
    }
    if(mu < 1) {
        convergence<5>(verbosity, 0, maxIt);
        return 0;
    }
    // Columns per right-hand side of the caller: only a split into equal groups makes sense.
    unsigned short t = settings[1];
    if(t < 1 || mu % t != 0)
        t = 1;
    const bool strategyB = strategy % 4 == 1, left = variant == 0, flexible = variant == 2, right = !left && !flexible;
    bool same = strategy >= 4, frozen = strategy >= 8, relayout = false;
    const int n = A.localSize;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    // The stored space: dropped when it has fewer vectors than one block column, else clamped to the restart.
    Operator& owner = const_cast<Operator&>(A);
    int k = recycle;
    if(owner.recyclingStore) {
        const recycling::Header h = recycling::header(owner.recyclingStore);
        if(h.k * h.mu < mu) {
            recycling::giveUp(owner, same, frozen);
        }
        else {
            k = recycling::adoptedCount(h, mu, m);
            // C of a per-right-hand-side store is orthonormal only within each right-hand side.
            relayout = !h.block && h.mu > 1;
            recycling::reshape(owner.recyclingStore, N, mu, k, true);
        }
    }
    const bool rebuild = owner.recyclingStore && (!same || relayout);

    const real<K>* const D = weights<K>(A);
    const std::size_t square = static_cast<std::size_t>(mu) * mu;
    const std::size_t W = 2 * N * mu + square * (m + 1) + N + 2 * static_cast<std::size_t>(mu);
    const int blocks = m * (flexible ? 2 : 1) + 1;
    const std::size_t hessenberg = square * (m + 1) * m, basisSize = N * mu * blocks;
    const std::size_t kmu = static_cast<std::size_t>(k) * mu;
    const std::size_t qrSize = rebuild ? kmu * kmu + N * (kmu + 1) : 0;
    std::unique_ptr<K[]> storage = detail::workspace<K>(hessenberg + basisSize + W + square * (m + 1) +
                                                        2 * static_cast<std::size_t>(m) * mu + mu + qrSize);
    std::vector<K> unrotated(hessenberg);
    std::vector<int> piv(mu);
    std::vector<K*> pointers((flexible ? 4 : 3) * m + 1);
    K** const H = pointers.data();
    K** const S = H + m;
    K** const V = S + m;
    V[0] = storage.get() + hessenberg;
    K* const work = V[0] + basisSize;
    K* const s = work + W;
    K* const tau = s + square * (m + 1);
    K* const norm = tau + 2 * static_cast<std::size_t>(m) * mu;
    K* const qrWork = norm + mu;
    K** const Z = flexible ? V + m + 1 : nullptr;
    const int lwork = static_cast<int>(W), one = 1, forward = 1, backward = 0;
    const int size = static_cast<int>(N * mu);
    // The dense arrays; the vectors and the work blocks are written first.
    std::fill_n(storage.get(), hessenberg, K(0));
    std::fill_n(s, square * (m + 1) + 2 * static_cast<std::size_t>(m) * mu + mu, K(0));

    bool allocate;
    int r = initializeNorm<excluded>(A, variant, b, x, V[0], n, work, norm, static_cast<unsigned short>(mu), t,
                                     allocate);
    if(r < 0) {
        end(A, allocate);
        return r;
    }
    detail::referenceNorms(norm, mu / t, comm);
    int previous = -1, d = 0, j = 1;
    int columns = 0; // basis columns of the pending update
    bool pivoting = false, fallback = false;
    // A converged cycle is confirmed on the true residuals of the next cycle start (see block GMRES).
    bool verify = false;
    bool recycled = false; // whether the last cycle ran with a recycled space
    real<K> lastRestart = real<K>(0);
    // From a zero guess the first left-preconditioned residual is M^-1 b, already in V_0.
    bool formed = left && detail::zeroEverywhere(x, N * mu, comm);
    while(true) {
        // Block residual of all mu columns.
        if((r = detail::residual<excluded>(A, left, b, x, V[0], work, n, mu, formed ? V[0] : nullptr)) < 0)
            break;
        formed = false;
        if(verify && confirmConvergence(n, mu, t, D, V[0], work, tol, norm, j, maxIt, comm))
            break;
        verify = false;
        if(previous == -1 && owner.recyclingStore) {
            // First step with a stored space, on all mu columns: C = op U anew as one orthonormal block unless
            // the system is the same and C already one; dependent images give the store up.
            K* const U = owner.recyclingStore + 1;
            K* const C = U + kmu * N;
            K* const area = V[0] + N * mu;
            const int vectors = static_cast<int>(kmu);
            if(rebuild) {
                if((r = detail::operatorProduct<excluded>(A, variant, U, C, area, vectors)) < 0)
                    break;
                // U (and the kept M^-1 U) follow C = Q R. Vectors of a per-right-hand-side store may be nearly
                // dependent: a second pass restores the orthogonality that a Cholesky QR loses.
                int rank = vectors;
                for(int pass = 0; pass < (relayout ? 2 : 1) && rank == vectors; ++pass) {
                    rank = QR<excluded>((code >> 2) & 7, n, vectors, C, unrotated.data(), vectors, D, qrWork, comm,
                                        true, 1);
                    if(rank == vectors && n > 0) {
                        if(right)
                            Blas<K>::trsm("R", "U", "N", "N", &n, &vectors, &Wrapper<K>::d_1, unrotated.data(),
                                          &vectors, area, &n);
                        Blas<K>::trsm("R", "U", "N", "N", &n, &vectors, &Wrapper<K>::d_1, unrotated.data(), &vectors,
                                      U, &n);
                    }
                }
                std::fill_n(unrotated.data(), kmu * kmu, K(0));
                if(rank < vectors) {
                    // Numerically dependent images: the stored space is given up, the solve runs without it.
                    recycling::giveUp(owner, same, frozen);
                }
            }
        }
        if(previous == -1 && owner.recyclingStore) {
            // R_b -= C Y, x += U Y with Y = C^T R_b.
            K* const U = owner.recyclingStore + 1;
            K* const C = U + kmu * N;
            K* const area = V[0] + N * mu;
            const int vectors = static_cast<int>(kmu), ldY = (m + 1) * mu;
            K* const Y = storage.get();
            blockOrthogonalization<excluded>(code & 3, n, k, mu, C, V[0], Y, ldY, D, work, comm);
            if(right && !rebuild) {
                if(n > 0)
                    Blas<K>::gemm("N", "N", &n, &mu, &vectors, &Wrapper<K>::d_1, U, &n, Y, &ldY, &Wrapper<K>::d_0, work,
                                  &n);
                if((r = A.template apply<excluded>(work, area, static_cast<unsigned short>(mu))) < 0)
                    break;
                Blas<K>::axpy(&size, &Wrapper<K>::d_1, area, &one, x, &one);
            }
            else if(n > 0)
                Blas<K>::gemm("N", "N", &n, &mu, &vectors, &Wrapper<K>::d_1, right ? area : U, &n, Y, &ldY,
                              &Wrapper<K>::d_1, x, &n);
        }
        int start = blockCycleStart<5, excluded>(code, n, mu, t, V[0], s, d, dtol, piv.data(), D, work, norm,
                                                 verbosity, previous == -1, pivoting, comm);
        // A first residual block of rank 0: x solves the system when b - A x is zero, GCRODR decides otherwise.
        if(start > 0 && !detail::solvedExactly<excluded>(A, b, x, work, n, mu, r, comm))
            start = -1;
        if(r < 0)
            break;
        if(start > 0)
            j = 0;
        fallback = start < 0; // GCRODR instead
        if(start != 0)
            break;
        // A restart residual that grew over a cycle with a recycled space (recycling::grew): op U = C no longer
        // holds, and the space is given up.
        const real<K> restart = detail::factorNorm(s, mu, d);
        if(recycled && owner.recyclingStore && recycling::grew(restart, lastRestart))
            recycling::giveUp(owner, same, frozen);
        lastRestart = restart;
        // The stored space in block columns of d vectors.
        if(owner.recyclingStore) {
            const recycling::Header h = recycling::header(owner.recyclingStore);
            const int fit = std::min(k, h.k * h.mu / d);
            if(fit < 1) {
                delete[] owner.recyclingStore;
                owner.recyclingStore = nullptr;
            }
            else {
                k = fit;
                recycling::reshape(owner.recyclingStore, N, d, k, true);
            }
        }
        K* const U = owner.recyclingStore ? owner.recyclingStore + 1 : nullptr;
        K* const C = U ? U + static_cast<std::size_t>(k) * N * d : nullptr;
        const int kp = U ? k : 0;
        recycled = kp != 0;
        const int ldh = d * (m + 1);
        if(d != previous) {
            previous = d;
            for(int i = 0; i < m; ++i) {
                H[i] = storage.get() + static_cast<std::size_t>(i) * d * ldh;
                S[i] = unrotated.data() + static_cast<std::size_t>(i) * d * ldh;
            }
            for(int i = 1; i < blocks; ++i)
                V[i] = V[0] + static_cast<std::size_t>(i) * N * d;
        }
        std::fill_n(tau, 2 * static_cast<std::size_t>(m) * d, K(0));
        detail::cycleRightHandSide(s, mu, d, ldh);
        std::fill_n(storage.get(), static_cast<std::size_t>(m) * d * ldh, K(0));
        std::fill_n(unrotated.data(), static_cast<std::size_t>(m) * d * ldh, K(0));
        if(kp) {
            // Residual block and its factor behind the k recycled block columns, which hold C.
            for(int c = 0; c < d; ++c)
                std::copy_n(s + static_cast<std::size_t>(c) * ldh, c + 1, s + static_cast<std::size_t>(c) * ldh + kp * d);
            std::copy_n(V[0], N * d, V[kp]);
            std::copy_n(C, N * d * kp, V[0]);
        }
        int i = kp;
        bool converged = false;
        while(i < m && j + i - kp <= maxIt) {
            if((r = detail::operatorProduct<excluded>(A, left ? 0 : 1, V[i], V[i + 1], flexible ? Z[i] : work, d)) < 0)
                break;
            if(kp)
                blockOrthogonalization<excluded>(code & 3, n, kp, d, C, V[i + 1], H[i], ldh, D, work, comm);
            if(BlockArnoldi<excluded>(code, static_cast<unsigned short>(m), H, V, tau, s, lwork, n, i, d, D, work, comm,
                                      S, static_cast<unsigned short>(kp))) {
                fallback = true;
                break;
            }
            // The reflectors leave the residual block full: the test reads its triangular factor.
            const K* const residual = detail::triangularResidual(s + (i + 1) * d, s, ldh, d, t > 1 ? mu : d, work);
            if(checkBlockConvergence<5, K>(verbosity, j + i - kp, tol, mu, d, norm, residual, d, work + d * mu, t) ==
               mu) {
                converged = true;
                break;
            }
            ++i;
        }
        if(r < 0 || fallback)
            break;
        columns = (converged ? i + 1 : i) * d;
        j += i - kp;
        const bool cut = j > maxIt;
        if(pivoting && n > 0)
            Lapack<K>::lapmt(&forward, &n, &mu, x, &n, piv.data());
        r = updateSolRecycling<excluded, Operator, K, K>(A, variant, n, x, H, s, V, s, C, U, &columns, kp, mu, work,
                                                         comm, d);
        if(pivoting && n > 0)
            Lapack<K>::lapmt(&backward, &n, &mu, x, &n, piv.data());
        if(r < 0)
            break;
        // Cholesky QR leaves the last block of a full cycle unnormalised: V_m times the inverse of its factor.
        if(((code >> 2) & 7) == 0 && n > 0 && (i == m || (converged && i + 1 == m)))
            Blas<K>::trsm("R", "U", "N", "N", &n, &d, &Wrapper<K>::d_1,
                          S[m - kp - 1] + static_cast<std::size_t>(m - kp) * d, &ldh, V[m], &n);
        const bool renewed = !frozen && (!U || j > m - k);
        if(renewed && !U)
            recycling::firstBlockCycle(n, d, columns / d, ldh, k, S, V[0], flexible ? Z[0] : nullptr, target,
                                       owner.recyclingStore);
        else if(renewed)
            recycling::laterBlockCycle(n, d, m, k, columns, H, S, V[0], flexible ? Z[0] : nullptr, D, strategyB,
                                       target, U, C, comm);
        if(renewed && owner.recyclingStore) {
            // The new images orthonormal again, or the space given up when they lost rank.
            K* const stored = owner.recyclingStore + 1;
            const int kd = k * d;
            if(!recycling::orthonormalImages<excluded>(n, kd, 1, stored + static_cast<std::size_t>(kd) * N, stored,
                                                       unrotated.data(), D, V[0], comm))
                recycling::giveUp(owner, same, frozen);
        }
        if(cut)
            break;
        if(pivoting && t <= 1)
            Lapack<K>::lapmt(&backward, &one, &mu, norm, &one, piv.data());
        if(converged)
            verify = true;
        else if(verbosity > 1)
            std::cout << "BGCRODR restart(" << m << ", " << k << ")" << std::endl;
    }
    if(fallback) {
        // x as at the start of the cycle; the arrays go before GCRODR takes over.
        storage.reset();
        std::vector<K>().swap(unrotated);
        end(A, allocate);
        return GCRODR<excluded>(A, b, x, mu, comm);
    }
    end(A, allocate);
    if(r < 0)
        return r;
    convergence<5>(verbosity, j, maxIt);
    if(j >= 1 && j != maxIt + 1 && same)
        recycling::confirmSameSystem(A);
    return std::min(j, maxIt);
}

} // namespace QUORL

#endif
