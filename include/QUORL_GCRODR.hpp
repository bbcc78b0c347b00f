// GCRO-DR: restarted GMRES over a Krylov basis kept orthogonal to a recycled subspace. Each right-hand side j
// has k vectors U_j with images C_j = op U_j (op = M^-1 A left, A M^-1 right, A flexible), C_j orthonormal.
// At the end of a cycle U and C are replaced by harmonic Ritz vectors of the cycle's projected problem, and
// they stay in the operator's recyclingStore for the next solve.
#ifndef QUORL_GCRODR_HPP_
#define QUORL_GCRODR_HPP_

#include <complex>
#include <cstring>
#include <limits>

#include "QUORL_GMRES.hpp"
#include "QUORL_eigensolver.hpp"

namespace QUORL {
namespace recycling {

// The store: one header scalar {mu, k (16 bits each), layout (8 bits: 0 per right-hand side, 1 one block)},
// then U and C, k n mu scalars each. Per right-hand side, vector i of j is at i n mu + j n; as one block, the
// vectors follow one another.
struct Header {
    std::uint16_t mu = 0, k = 0;
    std::uint8_t block = 0;
};
template<class K>
inline Header header(const K* store) {
    static_assert(sizeof(K) >= 5, "the header needs five bytes");
    Header h;
    std::memcpy(&h.mu, store, 2);
    std::memcpy(&h.k, reinterpret_cast<const char*>(store) + 2, 2);
    std::memcpy(&h.block, reinterpret_cast<const char*>(store) + 4, 1);
    return h;
}
template<class K>
inline K* newStore(std::size_t n, int mu, int k, bool block) {
    K* const store = new K[2 * static_cast<std::size_t>(k) * n * mu + 1]();
    const std::uint16_t values[2] = {static_cast<std::uint16_t>(mu), static_cast<std::uint16_t>(k)};
    const std::uint8_t layout = block;
    std::memcpy(store, values, 4);
    std::memcpy(reinterpret_cast<char*>(store) + 4, &layout, 1);
    return store;
}

// Vectors a solve with mu right-hand sides takes from a store, clamped to the restart length: k_s when
// mu <= mu_s, k_s mu_s / mu otherwise (the first k n mu scalars of U and of C), at most m - 1.
inline int adoptedCount(const Header& h, int mu, int m) {
    const int k = mu > h.mu ? h.k * h.mu / mu : h.k;
    return std::min(k, m - 1);
}

// Replaces the store by one shaped for (mu, k, layout) holding the first k n mu scalars of U and of C, so that
// the header always describes what the arrays hold.
template<class K>
inline void reshape(K*& store, std::size_t n, int mu, int k, bool block) {
    const Header h = header(store);
    if(h.mu == mu && h.k == k && h.block == block)
        return;
    K* const reshaped = newStore<K>(n, mu, k, block);
    const std::size_t size = static_cast<std::size_t>(k) * n * mu, old = static_cast<std::size_t>(h.k) * n * h.mu;
    std::copy_n(store + 1, size, reshaped + 1);
    std::copy_n(store + 1 + old, size, reshaped + 1 + size);
    delete[] store;
    store = reshaped;
}

// Stored recycle_same_system of the operator, 0 when absent.
template<class Operator>
inline long long sameSystem(const Operator& A) {
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    const auto it = opt->libraryOptions.find(opt->keyPrefix + A.prefix("recycle_same_system"));
    return it == opt->libraryOptions.end() ? 0 : truncated(it->second);
}

// The store given up: destroy<true> also sets a recycle_same_system of 2 or more back to 1; the flags anew.
template<class Operator>
inline void giveUp(Operator& A, bool& same, bool& frozen) {
    A.template destroy<true>();
    const long long state = sameSystem(A);
    same = state >= 1;
    frozen = state >= 2;
}

// A converged solve of the same system raises recycle_same_system by one (from 2 on the space is frozen).
template<class Operator>
inline void confirmSameSystem(const Operator& A) {
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    (*opt)[A.prefix("recycle_same_system")] += 1.0;
}

// Positions of the first k eigenvalues (re + i im) / beta by the recycle_target criterion.
template<class K>
inline std::vector<int> selected(unsigned char target, int c, int k, const K* re, const K* im, const K* beta) {
    std::vector<std::pair<unsigned short, std::complex<K>>> pairs;
    pairs.reserve(c);
    selectNu<K>(target, pairs, static_cast<unsigned short>(c), re, im, beta);
    std::vector<int> positions;
    for(int l = 0; l < k && l < c; ++l)
        positions.push_back(pairs[l].first);
    return positions;
}

// LAPACK workspace length answered by a query (work[0]).
template<class K>
inline int answer(const K& w) {
    return std::max(1, static_cast<int>(w));
}

// Whether a restart residual grew over a cycle with a recycled space, from the norm before to the norm now. Over a
// valid space (op U = C, C orthonormal) the cycle minimises the residual over a space that contains the old one,
// so it cannot grow; a space that lost op U = C lets it grow without bound.
template<class K>
inline bool grew(const K& now, const K& before) {
    return now > before;
}

// Whether the triangular factor R (order k) of a new recycled space is too ill-conditioned to divide by: U R^-1
// then carries the rounding of U amplified by cond(R), and op U = C would drift from one update to the next.
// The ratio of the extreme diagonal entries bounds cond(R) from below; below sqrt(eps) the step is not taken
// (the space stays as it was).
template<class K>
inline bool illConditioned(const K* R, int ldr, int k) {
    K small = std::abs(R[0]), large = small;
    for(int c = 1; c < k; ++c) {
        const K e = std::abs(R[static_cast<std::size_t>(c) * ldr + c]);
        small = std::min(small, e);
        large = std::max(large, e);
    }
    return !(small > std::sqrt(std::numeric_limits<K>::epsilon()) * large);
}

// Orthonormality of the images checked by the Cholesky factor R of their Gram matrix (blocks of k columns
// interleaved at stride n, as in the store) and restored when |R - I| exceeds imagesDefect: C = C R^-1, U following
// as U R^-1 so that op U = C still holds. An update leaves |R - I| at a few k eps; beyond imagesDefect the
// least-squares residual of the next cycles would lose digits that the tolerance may need. False when the images
// lost rank (the store is then to be given up). R: k k blocks values, work: what the QR needs (n k with weights).
template<bool excluded, class K>
inline bool orthonormalImages(int n, int k, int blocks, K* C, K* U, K* R, const IterativeMethod::real<K>* D, K* work,
                              const MPI_Comm& comm) {
    constexpr double imagesDefect = 1.0e-12;
    if(IterativeMethod::QR<excluded>(0, n, k, C, R, k, D, work, comm, false, blocks) < k)
        return false;
    K defect = K(0);
    for(int j = 0; j < blocks; ++j)
        for(int c = 0; c < k; ++c)
            for(int r = 0; r <= c; ++r)
                defect = std::max(defect, std::abs(R[(static_cast<std::size_t>(j) * k + c) * k + r] - K(r == c)));
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    if(n > 0 && defect > imagesDefect)
        for(int j = 0; j < blocks; ++j) {
            const K* const Rj = R + static_cast<std::size_t>(j) * k * k;
            const int ld = static_cast<int>(N * blocks);
            detail::rightTriangularSolve(n, k, Rj, k, C + j * N, ld);
            detail::rightTriangularSolve(n, k, Rj, k, U + j * N, ld);
        }
    return true;
}

// Harmonic Ritz vectors of a first cycle, per right-hand side. With c columns and the unrotated Hessenberg
// matrix H_bar (c + 1 by c, square part H_c, last subdiagonal h), the eigenpairs of H_c + h^2 H_c^-T e_c e_c^T
// (dhseqr, then dhsein for the selected ones) give P_k; U = V_c P_k, [V_c v] H_bar P_k = Q R, C = Q, U = U R^-1.
// H_c^-T e_c comes from the Givens rotations of the cycle: with Q' the first c - 1 rotations, Q' H_c is upper
// triangular with last diagonal entry a = cos_{c-1} rho_{c-1}, so H_c^-T e_c = Q'^T e_c / a.
// A right-hand side whose Arnoldi process broke down (h_{b,b-1} zero up to rounding, b < c: its Krylov space is
// invariant, the basis vectors behind are zero or noise) takes its first b columns, with h = 0; when b < k, or
// when it took no step (mark 0), it receives the vectors of the first right-hand side that gave k.
template<class K>
inline void firstCycle(int n, int mu, int m, int& k, const int* marks, K* const* H, K* const* S, const K* sn,
                       K* const* V, K* const* Z, unsigned char target, K*& store) {
    // Columns of the cycle: the signed smallest nonzero mark in absolute value (a right-hand side still
    // iterating, -m, gives them all; those that converged kept their Arnoldi columns going).
    int width = 0;
    for(int j = 0; j < mu; ++j)
        if(marks[j] != 0 && (width == 0 || marks[j] < width))
            width = marks[j];
    width = std::abs(width);
    if(width == 0)
        return;
    // Columns of each right-hand side up to its breakdown (reduced values: the same on every process).
    std::vector<int> own(mu, 0);
    for(int j = 0; j < mu; ++j)
        if(marks[j] != 0) {
            int& b = own[j];
            while(++b < width && !detail::brokenDown(S[b - 1] + j * (m + 1), b + 1))
                ;
        }
    k = std::min(k, *std::max_element(own.begin(), own.end()));
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    delete[] store;
    store = newStore<K>(N, mu, k, false);
    if(n <= 0)
        return;
    K* const U = store + 1;
    K* const C = U + static_cast<std::size_t>(k) * N * mu;
    const int ldH = (m + 1) * mu, ldV = static_cast<int>(N * mu), one = 1, minus = -1;
    int info, rows = width + 1;
    K query[3] = {K(0), K(0), K(0)};
    std::vector<K> copy(static_cast<std::size_t>(width) * width), wr(width), wi(width), phi(width),
        Pk(static_cast<std::size_t>(width) * k), P(static_cast<std::size_t>(width) * (k + 1)), tau(k);
    Lapack<K>::hseqr("E", "N", &width, &one, &width, copy.data(), &width, wr.data(), wi.data(), nullptr, &one, query,
                     &minus, &info);
    Lapack<K>::geqrf(&rows, &k, H[0], &ldH, tau.data(), query + 1, &minus, &info);
    Lapack<K>::ormqr("R", "N", &n, &rows, &k, H[0], &ldH, tau.data(), V[0], &ldV, query + 2, &minus, &info);
    const int lwork = std::max({width * (width + 2), answer(query[0]), answer(query[1]), answer(query[2])});
    std::vector<K> work(lwork);
    std::vector<int> select(width), failures(k + 1);
    int first = -1;
    for(int j = 0; j < mu; ++j) {
        if(own[j] < k)
            continue;
        if(first < 0)
            first = j;
        int c = own[j];
        rows = c + 1;
        K* const Hj = H[0] + j * (m + 1);
        const int below = c < width ? c : c + 1; // rows of H_bar, without the entry of a breakdown
        const auto unrotated = [&](int row, int col) {
            return row <= col + 1 && row < below ? S[col][j * (m + 1) + row] : K(0);
        };
        // phi = H_c^-T e_c through the rotations (cosine of rotation r in row r + 1 of column r, sine in sn).
        const K a = Hj[static_cast<std::size_t>(c - 1) * ldH + c] * Hj[static_cast<std::size_t>(c - 1) * ldH + c - 1];
        std::fill(phi.begin(), phi.end(), K(0));
        if(a != K(0)) {
            K e = K(1) / a;
            for(int rho = c - 1; rho >= 1; --rho) {
                phi[rho] = Hj[static_cast<std::size_t>(rho - 1) * ldH + rho] * e;
                e = -e * sn[(rho - 1) * mu + j];
            }
            phi[0] = e;
        }
        const K h = unrotated(c, c - 1), h2 = h * h;
        for(int col = 0; col < c; ++col)
            for(int row = 0; row <= m; ++row)
                Hj[static_cast<std::size_t>(col) * ldH + row] = unrotated(row, col);
        Blas<K>::axpy(&c, &h2, phi.data(), &one, Hj + static_cast<std::size_t>(c - 1) * ldH, &one);
        for(int col = 0; col < c; ++col)
            std::copy_n(Hj + static_cast<std::size_t>(col) * ldH, c, copy.data() + static_cast<std::size_t>(col) * c);
        Lapack<K>::hseqr("E", "N", &c, &one, &c, copy.data(), &c, wr.data(), wi.data(), nullptr, &one, work.data(),
                         &lwork, &info);
        // Selection by the target; a complex pair takes two columns (real and imaginary part of its vector).
        std::fill(select.begin(), select.end(), 0);
        std::vector<int> chosen;
        int columns = 0;
        for(const int p : selected(target, c, c, wr.data(), wi.data(), static_cast<const K*>(nullptr))) {
            if(columns >= k)
                break;
            if(wi[p] == K(0)) {
                select[p] = 1;
                ++columns;
            }
            else {
                const int partner = wi[p] > K(0) ? p + 1 : p - 1;
                if(select[p] || (partner >= 0 && partner < c && select[partner]))
                    continue;
                select[p] = 1;
                columns += 2;
            }
            chosen.push_back(p);
        }
        int filled = 0;
        Lapack<K>::hsein("R", "Q", "N", select.data(), &c, Hj, &ldH, wr.data(), wi.data(), nullptr, &one, P.data(),
                         &c, &columns, &filled, work.data(), nullptr, failures.data(), &info);
        // dhsein fills P in the order of the positions: column of each selected position.
        std::vector<int> start(c, -1);
        for(int p = 0, col = 0; p < c; ++p)
            if(select[p]) {
                start[p] = col;
                col += wi[p] == K(0) ? 1 : 2;
            }
        int l = 0;
        for(const int p : chosen) {
            const int base = start[p >= 1 && start[p] < 0 ? p - 1 : p];
            const int parts = wi[p] == K(0) ? 1 : 2;
            for(int part = 0; part < parts && l < k; ++part, ++l)
                std::copy_n(P.data() + static_cast<std::size_t>(base + part) * c, c,
                            Pk.data() + static_cast<std::size_t>(l) * c);
        }
        // U_j = V_c P_k (Z_c for flexible preconditioning).
        const K* const basis = Z ? Z[0] : V[0];
        Blas<K>::gemm("N", "N", &n, &k, &c, &Wrapper<K>::d_1, basis + j * N, &ldV, Pk.data(), &c, &Wrapper<K>::d_0,
                      U + j * N, &ldV);
        // T = H_bar P_k into columns 0 ... k - 1 of j, then its QR.
        for(int col = 0; col < k; ++col) {
            K* const t = Hj + static_cast<std::size_t>(col) * ldH;
            std::fill_n(t, rows, K(0));
            for(int i = 0; i < c; ++i)
                for(int row = 0; row <= i + 1; ++row)
                    t[row] += unrotated(row, i) * Pk[static_cast<std::size_t>(col) * c + i];
        }
        Lapack<K>::geqrf(&rows, &k, Hj, &ldH, tau.data(), work.data(), &lwork, &info);
        Lapack<K>::ormqr("R", "N", &n, &rows, &k, Hj, &ldH, tau.data(), V[0] + j * N, &ldV, work.data(), &lwork,
                         &info);
        for(int col = 0; col < k; ++col)
            std::copy_n(V[col] + j * N, N, C + col * N * mu + j * N);
        Blas<K>::trsm("R", "U", "N", "N", &n, &k, &Wrapper<K>::d_1, Hj, &ldH, U + j * N, &ldV);
    }
    for(int j = 0; j < mu; ++j)
        if(own[j] < k)
            for(int col = 0; col < k; ++col) {
                std::copy_n(U + col * N * mu + first * N, N, U + col * N * mu + j * N);
                std::copy_n(C + col * N * mu + first * N, N, C + col * N * mu + j * N);
            }
}

// Workspace of the dense steps of a later cycle: at most c columns, rows = c + e basis columns, K recycled
// vectors, n local rows, basis and coefficient arrays of the caller's layout (ldV, ldG).
template<class K>
struct HarmonicWork {
    int lwork = 1;
    std::vector<K> work, left, right, ar, ai, beta, P, Pk, GP, tau;
    HarmonicWork(int n, int c, int rows, int kk, K* V, int ldV) {
        const int minus = -1, one = 1;
        int info;
        K query[3] = {K(0), K(0), K(0)}, scalar = K(0);
        Lapack<K>::ggev("N", "V", &c, &scalar, &c, &scalar, &c, &scalar, &scalar, &scalar, nullptr, &one, &scalar, &c,
                        query, &minus, &info);
        Lapack<K>::geqrf(&rows, &kk, &scalar, &rows, &scalar, query + 1, &minus, &info);
        if(n > 0)
            Lapack<K>::ormqr("R", "N", &n, &rows, &kk, &scalar, &rows, &scalar, V, &ldV, query + 2, &minus, &info);
        lwork = std::max({8 * (c + 1), answer(query[0]), answer(query[1]), answer(query[2])});
        const std::size_t square = static_cast<std::size_t>(c) * c;
        work.resize(lwork);
        left.resize(square);
        right.resize(square);
        ar.resize(c);
        ai.resize(c);
        beta.resize(c);
        P.resize(square);
        Pk.resize(static_cast<std::size_t>(c) * kk);
        GP.resize(static_cast<std::size_t>(rows) * kk);
        tau.resize(kk);
    }
};

// One problem of a later cycle with kk recycled vectors and c basis columns (c + e rows of G): with
// op [U Delta, V_kk ... V_{c-1}] = W G, W = [C, V_kk ... V_{c+e-1}], G = [[Delta, B], [0, H_bar]] ((c + e) by c),
// the harmonic Ritz problem G^T G z = theta G^T W^T [U Delta, V_kk ... V_{c-1}] z (dggev), Y = W^T U Delta its
// first kk columns on the right (the rest is [0; I; 0]); P_k the selected z, G P_k = Q R,
// U = [U Delta, V_kk ...] P_k R^-1, C = W Q. Columns of V, Z, U and C are ldV apart; the first kk columns of V
// hold C and are given back as C, those of the preconditioned basis Z (V when Z is null) receive U Delta.
template<class K>
inline void harmonicUpdate(HarmonicWork<K>& w, int n, int ldV, int c, int e, int kk, const K* G, const K* Y,
                           const K* delta, unsigned char target, K* V, K* Z, K* U, K* C) {
    const int rows = c + e, one = 1;
    int info;
    Blas<K>::gemm(&Wrapper<K>::transc, "N", &c, &c, &rows, &Wrapper<K>::d_1, G, &rows, G, &rows, &Wrapper<K>::d_0,
                  w.left.data(), &c);
    Blas<K>::gemm(&Wrapper<K>::transc, "N", &c, &kk, &rows, &Wrapper<K>::d_1, G, &rows, Y, &rows, &Wrapper<K>::d_0,
                  w.right.data(), &c);
    for(int col = kk; col < c; ++col)
        for(int r = 0; r < c; ++r)
            w.right[static_cast<std::size_t>(col) * c + r] = G[static_cast<std::size_t>(r) * rows + col];
    Lapack<K>::ggev("N", "V", &c, w.left.data(), &c, w.right.data(), &c, w.ar.data(), w.ai.data(), w.beta.data(),
                    nullptr, &one, w.P.data(), &c, w.work.data(), &w.lwork, &info);
    // A complex eigenvalue names the real or the imaginary column of its pair by its position.
    const std::vector<int> chosen = selected(target, c, kk, w.ar.data(), w.ai.data(), w.beta.data());
    for(int l = 0; l < kk; ++l)
        std::copy_n(w.P.data() + static_cast<std::size_t>(chosen[l]) * c, c, w.Pk.data() + static_cast<std::size_t>(l) * c);
    Blas<K>::gemm("N", "N", &rows, &kk, &c, &Wrapper<K>::d_1, G, &rows, w.Pk.data(), &c, &Wrapper<K>::d_0, w.GP.data(),
                  &rows);
    Lapack<K>::geqrf(&rows, &kk, w.GP.data(), &rows, w.tau.data(), w.work.data(), &w.lwork, &info);
    if(n <= 0 || illConditioned(w.GP.data(), rows, kk))
        return;
    const std::size_t N = static_cast<std::size_t>(n), ld = static_cast<std::size_t>(ldV);
    K* const basis = Z ? Z : V;
    for(int l = 0; l < kk; ++l) {
        Blas<K>::scal(&n, delta + l, U + l * ld, &one);
        std::copy_n(U + l * ld, N, basis + l * ld);
    }
    Blas<K>::gemm("N", "N", &n, &kk, &c, &Wrapper<K>::d_1, basis, &ldV, w.Pk.data(), &c, &Wrapper<K>::d_0, U, &ldV);
    Blas<K>::trsm("R", "U", "N", "N", &n, &kk, &Wrapper<K>::d_1, w.GP.data(), &rows, U, &ldV);
    for(int l = 0; l < kk; ++l)
        std::copy_n(C + l * ld, N, V + l * ld);
    Lapack<K>::ormqr("R", "N", &n, &rows, &kk, w.GP.data(), &rows, w.tau.data(), V, &ldV, w.work.data(), &w.lwork,
                     &info);
    for(int l = 0; l < kk; ++l)
        std::copy_n(V + l * ld, N, C + l * ld);
}

// W^T D U (rows of the ncols basis columns, then kk values u^T D u) for one problem, into g; with weights
// D o U is formed in the C area, whose values are in the first kk basis columns.
template<class K, class R>
inline void gram(int n, int ldV, int ncols, int kk, const R* D, const K* V, const K* U, K* C, K* g, K* norms) {
    const std::size_t N = static_cast<std::size_t>(n), ld = static_cast<std::size_t>(ldV);
    const int one = 1;
    const K* w = U;
    if(D) {
        for(int l = 0; l < kk; ++l)
            for(std::size_t i = 0; i < N; ++i)
                C[l * ld + i] = D[i] * U[l * ld + i];
        w = C;
    }
    Blas<K>::gemm(&Wrapper<K>::transc, "N", &ncols, &kk, &n, &Wrapper<K>::d_1, V, &ldV, w, &ldV, &Wrapper<K>::d_0, g,
                  &ncols);
    for(int l = 0; l < kk; ++l)
        norms[l] = Blas<K>::dot(&n, U + l * ld, &one, w + l * ld, &one);
}

// Harmonic Ritz vectors of a later cycle, per right-hand side j with a nonzero mark (c_j columns, c_j - k of them
// Krylov ones). Strategy A computes W^T U with one reduction for all right-hand sides (Delta = inverse norms of
// the u); strategy B takes W^T [U, V_k ... V_{c-1}] as the identity, Delta = I. On entry the first k basis
// blocks of the preconditioned basis (Z for flexible preconditioning, else V) hold U.
template<class K, class R>
inline void laterCycle(int n, int mu, int m, int k, const int* marks, K* const* H, K* const* S, K* const* V,
                       K* const* Z, const R* D, bool strategyB, unsigned char target, K* U, K* C,
                       const MPI_Comm& comm) {
    std::vector<int> active;
    for(int j = 0; j < mu; ++j)
        if(marks[j] != 0)
            active.push_back(j);
    const int count = static_cast<int>(active.size());
    if(count == 0 || (strategyB && n <= 0))
        return;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const int ldV = static_cast<int>(N * mu), ldH = (m + 1) * mu, ldG = m + 1;
    const std::size_t gramSize = static_cast<std::size_t>(m + 1) * k;
    if(n > 0 && Z == nullptr)
        std::copy_n(C, static_cast<std::size_t>(k) * N * mu, V[0]); // the update put U there
    std::vector<K> g;
    if(!strategyB) {
        g.assign((gramSize + k) * count, K(0));
        if(n > 0)
            for(int p = 0; p < count; ++p)
                gram(n, ldV, m + 1, k, D, V[0] + active[p] * N, U + active[p] * N, C + active[p] * N,
                     g.data() + p * gramSize, g.data() + gramSize * count + p * k);
        detail::allreduce(g.data(), g.size(), comm);
        if(n <= 0)
            return;
        for(int l = 0; l < k * count; ++l)
            g[gramSize * count + l] = K(1) / std::sqrt(g[gramSize * count + l]);
    }
    HarmonicWork<K> w(n, m, m + 1, k, V[0], ldV);
    std::vector<K> G(static_cast<std::size_t>(m + 1) * m), Y(static_cast<std::size_t>(m + 1) * k), delta(k);
    for(int p = 0; p < count; ++p) {
        const int j = active[p];
        const int c = std::abs(marks[j]), kappa = c - k, rows = c + 1;
        if(kappa < 1)
            continue;
        const K* const Hj = H[0] + j * (m + 1);
        for(int l = 0; l < k; ++l)
            delta[l] = strategyB ? K(1) : g[gramSize * count + p * k + l];
        // G = [[Delta, B], [0, H_bar]], B the C-coefficients, H_bar the unrotated Krylov columns.
        std::fill(G.begin(), G.end(), K(0));
        for(int l = 0; l < k; ++l)
            G[static_cast<std::size_t>(l) * rows + l] = delta[l];
        for(int col = 0; col < kappa; ++col) {
            K* const column = G.data() + static_cast<std::size_t>(k + col) * rows;
            std::copy_n(Hj + static_cast<std::size_t>(k + col) * ldH, k, column);
            for(int r = 0; r <= col + 1; ++r)
                column[k + r] = S[col][j * (m + 1) + r];
        }
        for(int l = 0; l < k; ++l)
            for(int r = 0; r < rows; ++r)
                Y[static_cast<std::size_t>(l) * rows + r] =
                    strategyB ? K(r == l) : g[p * gramSize + static_cast<std::size_t>(l) * ldG + r] * delta[l];
        // The C area held D o U: C_j is still in the first k basis blocks of V.
        if(D && !strategyB)
            for(int l = 0; l < k; ++l)
                std::copy_n(V[l] + j * N, N, C + l * N * mu + j * N);
        harmonicUpdate(w, n, ldV, c, 1, k, G.data(), Y.data(), delta.data(), target, V[0] + j * N,
                       Z ? Z[0] + j * N : nullptr, U + j * N, C + j * N);
    }
}

} // namespace recycling

// x += U y_C + V y_K (preconditioned as the variant requires) from the least-squares problem of a cycle whose
// basis begins with the k recycled blocks. y_K: back substitution below row k; y_C = C^T r_0 - B y_K, with
// C^T r_0 reduced over the processes unless recycle_same_system is set (then 0: r_0 is orthogonal to C).
// d = -1: per right-hand side, sn[j] the norm of r_0 of j (V_k its normalised residual); d >= 1: one block,
// sn the triangular factor R_0 of the block residual (r_0 = V_k R_0), marks[0] the number of basis columns.
// Without C or U, the GMRES update. The basis is read only, so V_m survives for the recycled space.
template<bool excluded, class Operator, class K, class T>
inline int IterativeMethod::updateSolRecycling(const Operator& A, char variant, const int& n, K* x, K* const* H,
                                               K* s, T* const* V, K* sn, const K* C, const K* U, const int* marks,
                                               int k, int mu, K* work, const MPI_Comm& comm, const int& d) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const int ldh = static_cast<int>((H[1] - H[0]) / std::abs(d));
    const int q = d < 0 ? mu : d;
    if(q < 1)
        return 0;
    T* const* const basis = variant == 2 ? V + ldh / q : V;
    const K* const* const readOnly = basis;
    if(!C || !U || k < 1) {
        computeMin(H, s, marks, mu, d, 0);
        return addSol<excluded, Operator, K, const K>(A, variant, n, x, ldh, s, readOnly, marks, mu, work, d);
    }
    const bool trusted = recycling::sameSystem(A) != 0;
    const real<K>* const D = weights<K>(A);
    const int one = 1;
    computeMin(H, s + q * k, marks, mu, d, k);
    if(d < 0) {
        const std::size_t size = static_cast<std::size_t>(k) * mu;
        std::fill_n(s, size, K(0));
        if(!trusted) {
            if(n > 0) {
                const K* w = V[k];
                if(D) {
                    detail::weighted(n, mu, D, V[k], N, work);
                    w = work;
                }
                const int ld = static_cast<int>(N * mu);
                for(int j = 0; j < mu; ++j)
                    if(marks[j] != 0)
                        Blas<K>::gemv(&Wrapper<K>::transc, &n, &k, sn + j, C + j * N, &ld, w + j * N, &one,
                                      &Wrapper<K>::d_0, s + j, &mu);
            }
            detail::allreduce(s, size, comm);
        }
        if(n > 0)
            for(int j = 0; j < mu; ++j) {
                const int columns = std::abs(marks[j]) - k;
                if(marks[j] != 0 && columns > 0)
                    Blas<K>::gemv("N", &k, &columns, &Wrapper<K>::d_2, H[k] + j * (ldh / mu), &ldh, s + k * mu + j, &mu,
                                  &Wrapper<K>::d_1, s + j, &mu);
            }
    }
    else {
        const int kd = k * d, c = marks[0];
        const K* beta = &Wrapper<K>::d_0;
        if(!trusted) {
            K* const g = work + N * d;
            if(n > 0) {
                std::copy_n(V[k], N * d, work);
                Blas<K>::trmm("R", "U", "N", "N", &n, &d, &Wrapper<K>::d_1, sn, &ldh, work, &n);
                if(D)
                    for(int col = 0; col < d; ++col)
                        for(std::size_t i = 0; i < N; ++i)
                            work[col * N + i] *= D[i];
                Blas<K>::gemm(&Wrapper<K>::transc, "N", &kd, &d, &n, &Wrapper<K>::d_1, C, &n, work, &n,
                              &Wrapper<K>::d_0, g, &kd);
            }
            else
                std::fill_n(g, static_cast<std::size_t>(kd) * d, K(0));
            detail::allreduce(g, static_cast<std::size_t>(kd) * d, comm);
            for(int col = 0; col < d; ++col)
                std::copy_n(g + static_cast<std::size_t>(col) * kd, kd, s + static_cast<std::size_t>(col) * ldh);
            beta = &Wrapper<K>::d_1;
        }
        const int columns = c - kd;
        if(columns > 0)
            Blas<K>::gemm("N", "N", &kd, &d, &columns, &Wrapper<K>::d_2, H[0] + static_cast<std::size_t>(kd) * ldh,
                          &ldh, s + kd, &ldh, beta, s, &ldh);
        else if(trusted)
            for(int col = 0; col < d; ++col)
                std::fill_n(s + static_cast<std::size_t>(col) * ldh, kd, K(0));
    }
    std::copy_n(U, static_cast<std::size_t>(k) * N * q, basis[0]);
    return addSol<excluded, Operator, K, const K>(A, variant, n, x, ldh, s, readOnly, marks, mu, work, d);
}

template<bool excluded, class Operator, class K>
inline int IterativeMethod::GCRODR(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm) {
    static_assert(std::is_same<K, real<K>>::value, "GCRODR is written for real scalars");
    real<K> tol;
    int recycle;
    unsigned short settings[2];
    char codes[5];
    if(!options<4, K>(A, &tol, &recycle, settings, codes))
        return failure;
    const int m = settings[0], maxIt = settings[1];
    const char verbosity = codes[0], variant = codes[1], orth = codes[2];
    const unsigned char target = static_cast<unsigned char>(codes[3]), code = static_cast<unsigned char>(codes[4]);
    if(recycle < 1) {
        if(verbosity)
            std::cout << "WARNING -- please choose a positive number of Ritz vectors to compute, now switching to GMRES"
                      << std::endl;
        return GMRES<excluded>(A, b, x, mu, comm);
    }
    if(mu < 1) {
        convergence<4>(verbosity, 0, maxIt);
        return 0;
    }
    const bool strategyB = code % 4 == 1, left = variant == 0, flexible = variant == 2, right = !left && !flexible;
    bool same = code >= 4, frozen = code >= 8;
    const int n = A.localSize;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    // The stored space, clamped to this solve's settings; one that cannot give a vector is dropped.
    Operator& owner = const_cast<Operator&>(A);
    int k = recycle;
    bool relayout = false;
    if(owner.recyclingStore) {
        const recycling::Header h = recycling::header(owner.recyclingStore);
        const int adopted = recycling::adoptedCount(h, mu, m);
        if(adopted < 1) {
            recycling::giveUp(owner, same, frozen);
        }
        else {
            k = adopted;
            // Read for another count, the vectors of one right-hand side come from several old ones, whose
            // images are orthonormal only among themselves: C is orthonormalised again.
            relayout = !h.block && h.mu > 1 && h.mu != mu;
            recycling::reshape(owner.recyclingStore, N, mu, k, false);
        }
    }
    const bool stored = owner.recyclingStore != nullptr, rebuild = stored && (!same || relayout);

    const std::size_t ldS = static_cast<std::size_t>(mu) * (m + 1), blockSize = N * mu;
    const int blocks = m * (flexible ? 2 : 1) + 1;
    const std::size_t workSize = blockSize * (right ? 2 : 1);
    const std::size_t qrSize = rebuild ? static_cast<std::size_t>(k) * k * mu + N * std::max(k, mu) : 0;
    const std::unique_ptr<K[]> storage =
        detail::workspace<K>(ldS + m * ldS + blocks * blockSize + workSize + qrSize + mu + static_cast<std::size_t>(m) * mu);
    std::vector<K> unrotated(m * ldS);
    std::vector<K*> pointers((flexible ? 4 : 3) * m + 1);
    std::vector<int> marks(mu, -static_cast<int>(m));
    K* const s = storage.get();
    K** const H = pointers.data();
    K** const S = H + m;
    K** const V = S + m;
    for(int i = 0; i < m; ++i) {
        H[i] = s + ldS + i * ldS;
        S[i] = unrotated.data() + i * ldS;
    }
    for(int i = 0; i < blocks; ++i)
        V[i] = s + ldS + m * ldS + i * blockSize;
    K* const work = V[0] + blocks * blockSize;
    K* const qrWork = work + workSize;
    K* const norm = qrWork + qrSize;
    K* const sn = norm + mu;
    K** const Z = flexible ? V + m + 1 : nullptr;
    const real<K>* const D = weights<K>(A);
    const unsigned short columns = static_cast<unsigned short>(mu);
    const int size = static_cast<int>(blockSize), one = 1, ldV = static_cast<int>(blockSize);
    // The least-squares right-hand sides, the Hessenberg matrices and the norms; the vectors are written first.
    std::fill_n(s, ldS + m * ldS, K(0));
    std::fill_n(norm, mu + static_cast<std::size_t>(m) * mu, K(0));
    K* U = nullptr;
    K* C = nullptr;
    const auto bind = [&]() {
        U = owner.recyclingStore ? owner.recyclingStore + 1 : nullptr;
        C = U ? U + static_cast<std::size_t>(k) * blockSize : nullptr;
    };
    bind();

    bool allocate;
    int r = initializeNorm<excluded>(A, variant, b, x, V[0], n, work, norm, columns, 1, allocate);
    int j = 1;
    bool first = true, verify = false;      // the first cycle; the last one converged
    bool recycled = false;                  // whether the last cycle ran with a recycled space
    bool broken = false;                    // no solution: a vanished or NaN column, a zero or NaN first residual
    std::vector<K> restarts(mu, K(0));      // its squared restart residuals
    // From a zero guess the first left-preconditioned residual is M^-1 b, already in V_0.
    bool formed = left && detail::zeroEverywhere(x, blockSize, comm);
    while(r >= 0) {
        int kp = U ? k : 0;
        // Residual of the cycle into V_k', preconditioned on the left for variant 0.
        if((r = detail::residual<excluded>(A, left, b, x, V[kp], work, n, mu, formed ? V[0] : nullptr)) < 0)
            break;
        formed = false;
        if(first && U) {
            // First cycle with a stored space: C = op U anew (orthonormalised, U following), unless the system is
            // the same; then r -= C C^T r and x += U C^T r.
            if(rebuild) {
                if((r = detail::operatorProduct<excluded>(A, variant, U, C, V[0], k * mu)) < 0)
                    break;
                // Vectors mixed from several old right-hand sides may be nearly dependent: a second pass
                // restores the orthogonality that a Cholesky QR loses with the square of their condition.
                int rank = k;
                for(int pass = 0; pass < (relayout ? 2 : 1) && rank == k; ++pass) {
                    rank = QR<excluded>((orth >> 2) & 7, n, k, C, S[0], k, D, qrWork, comm, true, mu);
                    if(rank == k && n > 0)
                        for(int nu = 0; nu < mu; ++nu) {
                            const K* const Rnu = S[0] + static_cast<std::size_t>(nu) * k * k;
                            if(right)
                                Blas<K>::trsm("R", "U", "N", "N", &n, &k, &Wrapper<K>::d_1, Rnu, &k, V[0] + nu * N,
                                              &ldV);
                            Blas<K>::trsm("R", "U", "N", "N", &n, &k, &Wrapper<K>::d_1, Rnu, &k, U + nu * N, &ldV);
                        }
                }
                if(rank < k) {
                    // Numerically dependent images: the stored space is given up, the cycle runs without it.
                    std::fill_n(S[0], static_cast<std::size_t>(k) * k * mu, K(0));
                    std::copy_n(V[k], blockSize, V[0]);
                    recycling::giveUp(owner, same, frozen);
                    kp = 0;
                    bind();
                }
                std::fill_n(S[0], static_cast<std::size_t>(k) * k * mu, K(0));
            }
        }
        if(first && U) {
            orthogonalization<excluded>(orth & 3, n, k, mu, C, V[k], H[k], D, work, comm);
            if(right && !rebuild) {
                if(n > 0)
                    for(int nu = 0; nu < mu; ++nu)
                        Blas<K>::gemv("N", &n, &k, &Wrapper<K>::d_1, U + nu * N, &ldV, H[k] + nu, &mu, &Wrapper<K>::d_0,
                                      V[0] + nu * N, &one);
                if((r = A.template apply<excluded>(V[0], work, columns)) < 0)
                    break;
                Blas<K>::axpy(&size, &Wrapper<K>::d_1, work, &one, x, &one);
            }
            else if(n > 0) {
                const K* const W = right ? V[0] : U;
                for(int nu = 0; nu < mu; ++nu)
                    Blas<K>::gemv("N", &n, &k, &Wrapper<K>::d_1, W + nu * N, &ldV, H[k] + nu, &mu, &Wrapper<K>::d_1,
                                  x + nu * N, &one);
            }
            std::copy_n(C, static_cast<std::size_t>(k) * blockSize, V[0]);
        }
        detail::squaredNorms(n, mu, D, V[kp], sn);
        detail::cycleResiduals(first, norm, mu, comm);
        // A right-hand side that x already solves is done at iteration 0, x as it is.
        if(first) {
            bool solvable;
            if((r = detail::firstCycleStart<excluded>(A, left, b, x, sn, marks.data(), n, mu, work, solvable, comm)) <=
               0) {
                broken = !solvable;
                j = 0;
                break;
            }
        }
        // Right-hand sides that converged in the last cycle are confirmed on their true residuals (the
        // least-squares one drifts from it as far as C and the basis lose orthonormality or op U = C its
        // accuracy): one that misses tol iterates again. After a converged cycle the solve ends when none does.
        if(!first) {
            bool again = false;
            for(int nu = 0; nu < mu; ++nu)
                if(marks[nu] > 0 && !passes(tol, std::sqrt(sn[nu]), norm[nu])) {
                    marks[nu] = -m;
                    again = true;
                }
            if(verify && !again)
                break;
            if(verify && j >= maxIt) {
                j = maxIt + 1;
                break;
            }
            if(verify)
                ++j;
        }
        // A cycle over a valid recycled space minimises each residual over a space that contains the old one: a
        // restart residual that grew (recycling::grew) tells that op U = C no longer holds; the space is given up.
        if(recycled && U)
            for(int nu = 0; nu < mu; ++nu)
                if(marks[nu] == -m && recycling::grew(std::sqrt(sn[nu]), std::sqrt(restarts[nu]))) {
                    std::copy_n(V[kp], blockSize, V[0]);
                    recycling::giveUp(owner, same, frozen);
                    kp = 0;
                    bind();
                    break;
                }
        recycled = kp != 0;
        std::copy_n(sn, mu, restarts.begin());
        detail::firstBasisVectors(n, mu, marks.data(), sn, s + kp * mu, V[kp]);
        // With the recycled space, sn keeps the squared norms in row k and the norms in row 0.
        if(kp)
            for(int nu = 0; nu < mu; ++nu) {
                sn[kp * mu + nu] = sn[nu];
                sn[nu] = s[kp * mu + nu];
            }
        int i = kp;
        bool converged = false;
        while(i < m && j <= maxIt) {
            if((r = detail::operatorProduct<excluded>(A, left ? 0 : 1, V[i], V[i + 1], flexible ? Z[i] : work, mu)) < 0)
                break;
            if(U)
                orthogonalization<excluded>(orth & 3, n, k, mu, C, V[i + 1], H[i], D, work, comm);
            Arnoldi<excluded>(orth, static_cast<unsigned short>(m), H, V, s, sn, n, i, mu, D, work, comm, S,
                              static_cast<unsigned short>(kp));
            checkConvergence<4, K>(verbosity, j, i + 1, tol, mu, norm, s + (i + 1) * mu, marks.data(), m);
            if((broken = detail::brokenEstimates(s + (i + 1) * mu, marks.data(), mu, m, i)))
                break;
            if(std::none_of(marks.begin(), marks.end(), [m](int mark) { return mark == -m; })) {
                converged = true;
                break;
            }
            ++j;
            ++i;
        }
        if(r < 0)
            break;
        if(broken) {
            // The columns that hold, and no recycled space from a cycle that broke down. A mark of kp would add
            // only the part of the residual in the recycled space, which the cycle start removed.
            for(int& mark : marks)
                if(mark == kp)
                    mark = 0;
            r = updateSolRecycling<excluded, Operator, K, K>(A, variant, n, x, H, s, V, sn, C, U, marks.data(), kp, mu,
                                                             work, comm, -1);
            break;
        }
        const bool cut = j == maxIt + 1;
        if(cut && i < m)
            for(int& mark : marks)
                if(mark == -m)
                    mark = i;
        if(!cut && !converged && verbosity > 1)
            std::cout << "GCRODR restart(" << m << ", " << k << ")" << std::endl;
        if((r = updateSolRecycling<excluded, Operator, K, K>(A, variant, n, x, H, s, V, sn, C, U, marks.data(), kp, mu,
                                                            work, comm, -1)) < 0)
            break;
        // A cycle that filled column m leaves V_m unnormalised: divide by the unrotated last subdiagonal entry.
        if((i == m || (converged && i + 1 == m)) && n > 0)
            for(int nu = 0; nu < mu; ++nu) {
                const K h = S[m - kp - 1][nu * (m + 1) + m - kp];
                if(h != K(0)) {
                    const K alpha = K(1) / h;
                    Blas<K>::scal(&n, &alpha, V[m] + nu * N, &one);
                }
            }
        const bool renewed = !frozen && (!U || j > m - k);
        if(renewed && !U) {
            recycling::firstCycle(n, mu, m, k, marks.data(), H, S, sn, V, Z, target, owner.recyclingStore);
            bind();
        }
        else if(renewed)
            recycling::laterCycle(n, mu, m, k, marks.data(), H, S, V, Z, D, strategyB, target, U, C, comm);
        // The new images orthonormal again (V_0 ... V_{k-1} hold them for the next update), or the space given up
        // when they lost rank.
        if(renewed && U) {
            if(recycling::orthonormalImages<excluded>(n, k, mu, C, U, unrotated.data(), D, V[0], comm))
                std::copy_n(C, static_cast<std::size_t>(k) * blockSize, V[0]);
            else {
                recycling::giveUp(owner, same, frozen);
                bind();
            }
        }
        if(cut)
            break;
        verify = converged;
        first = false;
    }
    end(A, allocate);
    if(r < 0)
        return r;
    if(broken) {
        breakdown<4>(verbosity, j);
        return failure;
    }
    convergence<4>(verbosity, j, maxIt);
    if(j >= 1 && j != maxIt + 1 && same)
        recycling::confirmSameSystem(A);
    return std::min(j, maxIt);
}

} // namespace QUORL

#endif
