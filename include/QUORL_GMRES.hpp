// Restarted GMRES for mu right-hand sides side by side (one Krylov basis, Hessenberg matrix and set of Givens
// rotations each, every operator call and reduction shared), with left, right or flexible preconditioning.
#ifndef QUORL_GMRES_HPP_
#define QUORL_GMRES_HPP_

#include "QUORL_QR.hpp"

namespace QUORL {
namespace detail {
// In place and without extra memory: the rows x mu array h held row by row, (r, j) at r mu + j, goes to columns of
// stride ld >= rows, (r, j) at j ld + r. On the compact array the entry at p moves to p rows mod (N - 1); each
// cycle of that permutation is rotated once, from its smallest position.
template<class K>
inline void rowsToColumns(K* h, int rows, int mu, int ld) {
    const long long N = static_cast<long long>(rows) * mu;
    for(long long f = 1; f < N - 1; ++f) {
        long long g = f * rows % (N - 1);
        while(g > f)
            g = g * rows % (N - 1);
        if(g < f)
            continue;
        K carry = h[f];
        do {
            g = g * rows % (N - 1);
            std::swap(carry, h[g]);
        } while(g != f);
    }
    for(int j = mu - 1; j > 0; --j)
        std::memmove(h + static_cast<std::size_t>(j) * ld, h + static_cast<std::size_t>(j) * rows, rows * sizeof(K));
}
} // namespace detail

// One Arnoldi step for the mu columns of V_{i+1}: Gram-Schmidt against V_k ... V_i, norms (one reduction),
// normalisation (not at the last step of a cycle), optional unrotated copy, the earlier Givens rotations and
// a new one on column i of each Hessenberg matrix and on s. Column i is held row by row while it is built,
// (r, j) at r mu + j, and left in the per-right-hand-side layout (r, j) at j (m + 1) + r; row i + 1 then holds
// the cosine of rotation i, whose sine is sn[i mu + j]. s[(i + 1) mu + j] is the residual estimate of j.
template<bool excluded, class K>
inline void IterativeMethod::Arnoldi(char orth, unsigned short m, K* const* H, K* const* V, K* s, real<K>* sn,
                                     int n, int i, int mu, const real<K>* D, K* work, const MPI_Comm& comm,
                                     K* const* save, unsigned short k) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    K* const h = H[i];
    orthogonalization<excluded>(orth & 3, n, i + 1 - k, mu, V[k], V[i + 1], h + k * mu, D, work, comm);
    detail::squaredNorms(n, mu, D, V[i + 1], sn + i * mu);
    detail::allreduce(sn + i * mu, mu, comm);
    const int one = 1;
    for(int j = 0; j < mu; ++j) {
        const K norm = std::sqrt(sn[i * mu + j]);
        h[(i + 1) * mu + j] = norm;
        // A zero vector (exact breakdown, or a right-hand side that takes no part) stays zero.
        if(i < m - 1 && n > 0 && norm > K(0)) {
            const K alpha = K(1) / norm;
            Blas<K>::scal(&n, &alpha, V[i + 1] + j * N, &one);
        }
    }
    if(save)
        for(int r = 0; r <= i - k + 1; ++r)
            for(int j = 0; j < mu; ++j)
                save[i - k][j * (m + 1) + r] = h[(k + r) * mu + j];
    for(int r = k; r < i; ++r)
        for(int j = 0; j < mu; ++j) {
            const K c = H[r][j * (m + 1) + r + 1], sigma = sn[r * mu + j];
            const K a = h[r * mu + j], b = h[(r + 1) * mu + j];
            h[r * mu + j] = c * a + sigma * b;
            h[(r + 1) * mu + j] = c * b - sigma * a;
        }
    for(int j = 0; j < mu; ++j) {
        const int two = 2;
        const K rho = Blas<K>::nrm2(&two, h + i * mu + j, &mu);
        K c = K(1), sigma = K(0);
        if(rho > K(0)) {
            c = h[i * mu + j] / rho;
            sigma = h[(i + 1) * mu + j] / rho;
        }
        h[i * mu + j] = rho;
        sn[i * mu + j] = sigma;
        h[(i + 1) * mu + j] = c;
        // A column that vanishes whole, or is not a number, reduces no residual: its estimate becomes NaN, which
        // no test accepts (brokenEstimates ends the cycle on it). A residual already zero stays zero.
        s[(i + 1) * mu + j] = rho > K(0) || s[i * mu + j] == K(0) ? -sigma * s[i * mu + j]
                                                                  : std::numeric_limits<K>::quiet_NaN();
        s[i * mu + j] *= c;
    }
    if(mu >= 2) {
        // Row-by-row to per-right-hand-side layout, through the free work block when it is large enough.
        const std::size_t rows = static_cast<std::size_t>(i) + 2;
        if(N >= rows) {
            std::copy_n(h, rows * mu, work);
            for(int j = 0; j < mu; ++j)
                for(std::size_t r = 0; r < rows; ++r)
                    h[j * (m + 1) + r] = work[r * mu + j];
        }
        else
            detail::rowsToColumns(h, i + 2, mu, m + 1);
    }
}

// Back substitution of the triangularised least-squares problems, s overwritten by the solutions.
// d = -1: one upper triangular system of order |mark_j| - shift per right-hand side with a nonzero mark
// (matrix of j at column offset j (ldh / mu), unknowns at s + j with stride mu); d >= 1: one block system of
// order marks[0] - d shift with d right-hand sides. ldh is the distance between H[0] and H[1] over |d|.
template<class K>
inline void IterativeMethod::computeMin(K* const* H, K* s, const int* marks, const int& mu, const int& d,
                                        const int& shift) {
    const int ldh = static_cast<int>((H[1] - H[0]) / std::abs(d));
    if(d == -1) {
        for(int j = 0; j < mu; ++j)
            if(marks[j] != 0) {
                const int order = std::abs(marks[j]) - shift;
                if(order > 0)
                    Blas<K>::trsv("U", "N", "N", &order, H[0] + shift * (ldh + 1) + j * (ldh / mu), &ldh, s + j,
                                  &mu);
            }
        return;
    }
    const int order = marks[0] - d * shift;
    if(order > 0) {
        int info;
        Lapack<K>::trtrs("U", "N", "N", &order, &d, H[0] + d * shift * (ldh + 1), &ldh, s, &ldh, &info);
    }
}

// x += V y (left), x += M^-1 V y (right: one apply on all columns), x += Z y (flexible), y the solutions in s.
// d = -1: column j uses the first |mark_j| basis vectors of j (coefficients at s + j, stride mu); mark 0 adds
// nothing. d >= 1: block update with marks[0] basis columns; when d < mu the deflated columns d ... mu - 1
// receive the correction of the active ones times S12, held in rows 0 ... d - 1 of columns d ... of s.
// The preconditioned correction goes to the last basis block (T = K) or to the second half of work (T = const K,
// work then holds 2 n mu values). An apply is made even without local rows: it is collective.
template<bool excluded, class Operator, class K, class T>
inline int IterativeMethod::addSol(const Operator& A, char variant, const int& n, K* x, const int& ldh, const K* s,
                                   T* const* V, const int* marks, const int& mu, K* work, const int& d) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const int width = d < 0 ? mu : d;
    if(width < 1)
        return 0;
    const bool right = variant != 0 && variant != 2;
    K* P = nullptr; // only right preconditioning uses it, and then V holds the m + 1 blocks of the basis
    if constexpr(std::is_const<T>::value)
        P = work + N * mu;
    else if(right)
        P = V[ldh / width - 1];
    const unsigned short columns = static_cast<unsigned short>(width);
    const int one = 1;
    if(N == 0)
        return right ? std::min(A.template apply<excluded>(work, P, columns), 0) : 0;
    const int ldV = static_cast<int>(N * width);
    if(d < 0) {
        for(int j = 0; j < mu; ++j) {
            const int c = std::abs(marks[j]);
            if(right) {
                if(c > 0)
                    Blas<K>::gemv("N", &n, &c, &Wrapper<K>::d_1, V[0] + j * N, &ldV, s + j, &mu, &Wrapper<K>::d_0,
                                  work + j * N, &one);
                else
                    std::fill_n(work + j * N, N, K(0));
            }
            else if(c > 0)
                Blas<K>::gemv("N", &n, &c, &Wrapper<K>::d_1, V[0] + j * N, &ldV, s + j, &mu, &Wrapper<K>::d_1,
                              x + j * N, &one);
        }
        if(right) {
            const int r = A.template apply<excluded>(work, P, columns);
            if(r < 0)
                return r;
            for(int j = 0; j < mu; ++j)
                if(marks[j] != 0)
                    Blas<K>::axpy(&n, &Wrapper<K>::d_1, P + j * N, &one, x + j * N, &one);
        }
        return 0;
    }
    const int c = marks[0];
    if(d == mu && !right) {
        if(c > 0)
            Blas<K>::gemm("N", "N", &n, &d, &c, &Wrapper<K>::d_1, V[0], &n, s, &ldh, &Wrapper<K>::d_1, x, &n);
        return 0;
    }
    if(c > 0)
        Blas<K>::gemm("N", "N", &n, &d, &c, &Wrapper<K>::d_1, V[0], &n, s, &ldh, &Wrapper<K>::d_0, work, &n);
    else
        std::fill_n(work, N * d, K(0));
    const K* correction = work;
    if(right) {
        const int r = A.template apply<excluded>(work, P, columns);
        if(r < 0)
            return r;
        correction = P;
    }
    if(d < mu) {
        const int deflated = mu - d;
        Blas<K>::gemm("N", "N", &n, &deflated, &d, &Wrapper<K>::d_1, correction, &n, s + static_cast<std::size_t>(d) * ldh,
                      &ldh, &Wrapper<K>::d_1, x + d * N, &n);
    }
    const int size = static_cast<int>(N * d);
    Blas<K>::axpy(&size, &Wrapper<K>::d_1, correction, &one, x, &one);
    return 0;
}

template<bool excluded, class Operator, class K>
inline int IterativeMethod::GMRES(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm) {
    static_assert(std::is_same<K, real<K>>::value, "GMRES is written for real scalars");
    real<K> tol;
    unsigned short settings[2];
    char codes[3];
    if(!options<0, K>(A, &tol, nullptr, settings, codes))
        return failure;
    const unsigned short m = settings[0], maxIt = settings[1];
    const char verbosity = codes[0], variant = codes[1], orth = codes[2] & 3;
    const bool flexible = variant == 2;
    const int n = A.localSize;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    if(mu < 1) {
        convergence<0>(verbosity, 0, maxIt);
        return 0;
    }
    const std::size_t ldS = static_cast<std::size_t>(mu) * (m + 1), blockSize = N * mu;
    const int blocks = m * (flexible ? 2 : 1) + 1;
    const std::unique_ptr<K[]> storage =
        detail::workspace<K>(ldS + blockSize + m * ldS + blocks * blockSize + mu + static_cast<std::size_t>(m) * mu);
    std::vector<K*> pointers((flexible ? 3 : 2) * m + 1);
    std::vector<int> marks(mu, -static_cast<int>(m));
    K* const s = storage.get();
    K* const work = s + ldS;
    K** const H = pointers.data();
    K** const V = H + m;
    for(int i = 0; i < m; ++i)
        H[i] = work + blockSize + i * ldS;
    for(int i = 0; i < blocks; ++i)
        V[i] = work + blockSize + m * ldS + i * blockSize;
    K* const norm = V[0] + blocks * blockSize;
    K* const sn = norm + mu;
    K* const* const basis = flexible ? V + m + 1 : V;
    const real<K>* const D = weights<K>(A);
    const unsigned short columns = static_cast<unsigned short>(mu);
    // The least-squares right-hand sides, the Hessenberg matrices and the norms; the vectors are written first.
    std::fill_n(s, ldS, K(0));
    if(m > 0)
        std::fill_n(H[0], m * ldS, K(0));
    std::fill_n(norm, mu + static_cast<std::size_t>(m) * mu, K(0));

    bool allocate;
    int r = initializeNorm<excluded>(A, variant, b, x, V[0], n, work, norm, columns, 1, allocate);
    if(m == 0) {
        // No Krylov vector can be built (max_it 0): x stays as it is.
        end(A, allocate);
        if(r < 0)
            return r;
        convergence<0>(verbosity, maxIt + 1, maxIt);
        return 0;
    }
    // From a zero guess the first left-preconditioned residual is M^-1 b, already in V_0.
    bool formed = variant == 0 && detail::zeroEverywhere(x, blockSize, comm);
    int j = 1;
    bool broken = false; // no solution: a vanished or NaN column, a zero or NaN first residual
    while(r >= 0) {
        // Residual of the cycle, preconditioned on the left for variant 0.
        if((r = detail::residual<excluded>(A, variant == 0, b, x, V[0], work, n, mu, formed ? V[0] : nullptr)) < 0)
            break;
        formed = false;
        detail::squaredNorms(n, mu, D, V[0], sn);
        detail::cycleResiduals(j == 1, norm, mu, comm);
        // A right-hand side that x already solves takes no part, its x stays as it is.
        if(j == 1) {
            bool solvable;
            if((r = detail::firstCycleStart<excluded>(A, variant == 0, b, x, sn, marks.data(), n, mu, work,
                                                      solvable, comm)) <= 0) {
                broken = !solvable;
                j = 0;
                break;
            }
        }
        detail::firstBasisVectors(n, mu, marks.data(), sn, s, V[0]);
        int i = 0;
        bool converged = false;
        while(i < m && j <= maxIt) {
            if((r = detail::operatorProduct<excluded>(A, variant == 0 ? 0 : 1, V[i], V[i + 1],
                                                      flexible ? basis[i] : work, mu)) < 0)
                break;
            Arnoldi<excluded>(orth, m, H, V, s, sn, n, i, mu, D, work, comm);
            checkConvergence<0, K>(verbosity, j, i + 1, tol, mu, norm, s + (i + 1) * mu, marks.data(), m);
            if((broken = detail::brokenEstimates(s + (i + 1) * mu, marks.data(), mu, m, i)))
                break;
            if(std::none_of(marks.begin(), marks.end(), [m](int mark) { return mark == -m; })) {
                converged = true;
                break;
            }
            ++j;
            ++i;
        }
        if(r < 0 || broken || converged || i < m || j > maxIt)
            break;
        computeMin(H, s, marks.data(), mu, -1);
        if((r = addSol<excluded>(A, variant, n, x, static_cast<int>(ldS), s, basis, marks.data(), mu, work, -1)) < 0)
            break;
        if(verbosity > 1)
            std::cout << "GMRES restart(" << m << ")" << std::endl;
    }
    if(r >= 0) {
        if(j == maxIt + 1 && !broken) {
            const int last = maxIt % m ? maxIt % m : m;
            for(int& mark : marks)
                if(mark == -m)
                    mark = last;
        }
        computeMin(H, s, marks.data(), mu, -1);
        r = addSol<excluded>(A, variant, n, x, static_cast<int>(ldS), s, basis, marks.data(), mu, work, -1);
    }
    end(A, allocate);
    if(r < 0)
        return r;
    if(broken) {
        breakdown<0>(verbosity, j);
        return failure;
    }
    convergence<0>(verbosity, j, maxIt);
    return std::min<int>(j, maxIt);
}

} // namespace QUORL

#endif
