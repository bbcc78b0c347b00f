// Block conjugate gradient (all mu directions kept, CG takes over when the block loses rank) and breakdown-free
// block CG (dependent directions deflated by a rank-revealing QR). Inner products U^T D V are formed as
// U^T (D o V) by one gemm and summed over the processes, symmetric ones packed (upper triangle by columns).
#ifndef QUORL_BCG_HPP_
#define QUORL_BCG_HPP_

#include "QUORL_CG.hpp"
#include "QUORL_QR.hpp"

namespace QUORL {
namespace detail {
// variant flexible (2) hands the block methods to flexible CG; their default is left (0). Read as CG reads it:
// the low 8 bits of the truncated value.
template<class Operator>
inline bool flexibleVariant(const Operator& A) {
    const long long variant = truncated(Singleton::get<Option, 0>()->valueOr(A.prefix("variant"), 0.0));
    return static_cast<unsigned char>(variant) == 2;
}

// Columns per caller's right-hand side: enlarge_krylov_subspace when it splits the mu columns into equal
// groups, else 1.
inline int splitCount(unsigned short t, int mu) {
    return t >= 1 && mu % t == 0 ? t : 1;
}

// C = U^T V for n x cols blocks (local part, rows x cols); zero without local rows.
template<class K>
inline void localProduct(int n, int rows, int cols, const K* U, const K* V, K* C) {
    if(n > 0 && rows > 0 && cols > 0)
        Blas<K>::gemm(&Wrapper<K>::transc, "N", &rows, &cols, &n, &Wrapper<K>::d_1, U, &n, V, &n, &Wrapper<K>::d_0, C,
                      &rows);
    else
        std::fill_n(C, static_cast<std::size_t>(std::max(rows, 0)) * std::max(cols, 0), K(0));
}

// Upper triangle of the k x k matrix C (leading dimension k) packed column by column, and back to full
// symmetric storage.
template<class K>
inline void pack(int k, const K* C, K* packed) {
    for(int c = 0; c < k; ++c)
        std::copy_n(C + static_cast<std::size_t>(c) * k, c + 1, packed + static_cast<std::size_t>(c) * (c + 1) / 2);
}
template<class K>
inline void unpack(int k, const K* packed, K* C) {
    for(int c = 0; c < k; ++c)
        for(int r = 0; r <= c; ++r)
            C[static_cast<std::size_t>(c) * k + r] = C[static_cast<std::size_t>(r) * k + c] =
                packed[static_cast<std::size_t>(c) * (c + 1) / 2 + r];
}

// Local squared weighted norms of the mu columns of Z (t = 1), or of the sums of each group of t columns;
// column c of Z belongs to the caller's column piv[c] - 1 when piv is given. sum: n scratch values.
template<class K, class R>
inline void groupSquares(int n, int mu, int t, const R* D, const K* Z, const int* piv, K* sum, K* out) {
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const auto squares = [&](const K* v) {
        K s = K(0);
        for(std::size_t i = 0; i < N; ++i)
            s += D ? D[i] * v[i] * v[i] : v[i] * v[i];
        return s;
    };
    if(t == 1) {
        for(int j = 0; j < mu; ++j)
            out[j] = squares(Z + j * N);
        return;
    }
    const int one = 1;
    for(int g = 0; g < mu / t; ++g) {
        std::fill_n(sum, N, K(0));
        for(int c = 0; c < mu && n > 0; ++c)
            if((piv ? piv[c] - 1 : c) / t == g)
                Blas<K>::axpy(&n, &Wrapper<K>::d_1, Z + c * N, &one, sum, &one);
        out[g] = squares(sum);
    }
}

// Numerical rank of a QR factor R of the given rank: it ends at the first diagonal entry below 1e-7 times the
// first one. Cholesky QR only fails on an exactly singular Gram matrix; a column dependent up to rounding (a
// copied right-hand side) passes and would give directions amplified by 1e8 or more.
template<class K>
inline int numericalRank(const K* R, int ldr, int rank) {
    for(int j = 1; j < rank; ++j)
        if(!(std::abs(R[static_cast<std::size_t>(j) * (ldr + 1)]) > 1.0e-7 * std::abs(R[0])))
            return j;
    return rank;
}

// Reference norms from the upper triangular factor F of the first block Z0 = P F (P orthonormal): column j of
// F has the norm of z_j, the sum of the columns of a group that of the group's sum. A zero norm reads as 1, so
// that a right-hand side solved from the start passes its test.
template<class K>
inline void factorNorms(int mu, int t, const K* F, K* scratch, K* norm) {
    const int one = 1;
    for(int g = 0; g < mu / t; ++g) {
        std::fill_n(scratch, mu, K(0));
        for(int c = g * t; c < (g + 1) * t; ++c) {
            const int length = c + 1;
            Blas<K>::axpy(&length, &Wrapper<K>::d_1, F + static_cast<std::size_t>(c) * mu, &one, scratch, &one);
        }
        norm[g] = Blas<K>::nrm2(&mu, scratch, &one);
        if(norm[g] == K(0))
            norm[g] = K(1);
    }
}
} // namespace detail

template<bool excluded, class Operator, class K>
inline int IterativeMethod::BCG(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm) {
    static_assert(std::is_same<K, real<K>>::value, "block CG is written for real scalars");
    {
        int r;
        if(detail::handToGMRES<excluded>(A, b, x, mu, comm, r))
            return r;
    }
    real<K> tol;
    unsigned short counts[2];
    char codes[2];
    if(!options<3, K>(A, &tol, nullptr, counts, codes))
        return failure;
    const unsigned short maxIt = counts[1];
    const char verbosity = codes[0], qr = codes[1];
    if(detail::flexibleVariant(A) || mu < 1 || mu > 65535)
        return CG<excluded>(A, b, x, mu, comm);
    const double split = Singleton::get<Option, 0>()->valueOr(A.prefix("enlarge_krylov_subspace"), 1.0);
    const int t = detail::splitCount(static_cast<unsigned short>(truncated(split)), mu);
    const int n = A.localSize, groups = mu / t;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0)), size = N * mu;
    const std::size_t square = static_cast<std::size_t>(mu) * mu, triangle = (square + mu) / 2;
    // The work block serves apply, the weighted copies and QR, whose Gram-Schmidt variants need mu^2 + n mu
    // values: a process with few rows needs more than n mu.
    const std::size_t workSize = size + square + 2 * static_cast<std::size_t>(mu);
    const std::unique_ptr<K[]> storage =
        detail::workspace<K>(workSize + 3 * size + 5 * square + groups + triangle + 2 * static_cast<std::size_t>(mu));
    K* const W = storage.get();
    K* P = W + workSize;     // Z0, then the orthonormal directions
    K* Q = P + size;         // A x0, A P, then Z = M^-1 R
    K* const R = Q + size;   // block residual
    K* const G = R + size;   // Gram matrix R^T D Z of the step
    K* const S = G + square; // P^T D R, then alpha; a copy of the new Gram matrix
    K* const T = S + square; // packed P^T D A P, the new Gram matrix, then beta
    K* const F = T + square; // triangular factor of the directions
    K* const C = F + square; // local products
    K* const reduced = C + square; // squared residual norms of the groups, then the packed new Gram matrix
    K* const norm = reduced + groups + triangle;
    K* const scratch = norm + mu;
    std::fill_n(G, 5 * square + groups + triangle + 2 * static_cast<std::size_t>(mu), K(0)); // the dense arrays
    const real<K>* const D = weights<K>(A);
    const unsigned short columns = static_cast<unsigned short>(mu);
    const int total = static_cast<int>(size), one = 1, order = mu;
    const auto weigh = [&](const K* v) { Wrapper<K>::diag(&n, D, v, W, &order); };

    const bool allocated = start<excluded>(A, b, x, columns);
    const auto fail = [&](int status) {
        end(A, allocated);
        return status;
    };
    const auto handOver = [&] {
        end(A, allocated);
        return CG<excluded>(A, b, x, mu, comm);
    };
    int status;
    if((status = A.GMV(x, Q, mu)) < 0)
        return fail(status);
    std::copy_n(b, size, R);
    Blas<K>::axpy(&total, &Wrapper<K>::d_2, Q, &one, R, &one);
    if((status = A.template apply<excluded>(R, P, columns, Q)) < 0)
        return fail(status);
    weigh(P);
    detail::localProduct(n, mu, mu, R, W, C);
    detail::pack(mu, C, T);
    detail::allreduce(T, triangle, comm);
    detail::unpack(mu, T, G);
    std::copy_n(G, square, S);
    // <r_0, z_j> all zero: a solved system or a singular preconditioner, for CG to tell apart.
    bool any = false;
    for(int c = 0; c < mu; ++c)
        any = any || G[static_cast<std::size_t>(c) * mu] != K(0);
    if(!any)
        return handOver();
    if(detail::numericalRank(F, mu, QR<excluded>(qr, n, mu, P, F, mu, D, W, comm, true, 1)) != mu)
        return handOver();
    diagonal<3, K>(verbosity, F, mu, real<K>(-1), nullptr);
    detail::factorNorms(mu, t, F, scratch, norm);
    const auto every = [](int) { return true; };
    int j = 1;
    while(true) {
        if(j > maxIt) {
            j = maxIt + 1;
            break;
        }
        if((status = A.GMV(P, Q, mu)) < 0)
            return fail(status);
        // S = F^-T S = P^T D R, since Z = P F and the Gram matrix is Z^T D R.
        Blas<K>::trsm("L", "U", &Wrapper<K>::transc, "N", &order, &order, &Wrapper<K>::d_1, F, &order, S, &order);
        weigh(Q);
        detail::localProduct(n, mu, mu, P, W, C);
        detail::pack(mu, C, T);
        detail::allreduce(T, triangle, comm);
        int info;
        Lapack<K>::ppsv("U", &order, &order, T, S, &order, &info);
        if(info != 0)
            return handOver();
        if(n > 0) {
            Blas<K>::gemm("N", "N", &n, &order, &order, &Wrapper<K>::d_1, P, &n, S, &order, &Wrapper<K>::d_1, x, &n);
            Blas<K>::gemm("N", "N", &n, &order, &order, &Wrapper<K>::d_2, Q, &n, S, &order, &Wrapper<K>::d_1, R, &n);
        }
        if((status = A.template apply<excluded>(R, Q, columns, W)) < 0)
            return fail(status);
        weigh(Q);
        detail::localProduct(n, mu, mu, R, W, C);
        detail::pack(mu, C, reduced + groups);
        if(t == 1)
            detail::localDots(n, mu, Q, W, reduced);
        else
            detail::groupSquares(n, mu, t, D, Q, static_cast<const int*>(nullptr), W, reduced);
        detail::allreduce(reduced, groups + triangle, comm);
        // A zero or NaN preconditioned residual of a nonzero residual: no solution.
        if(detail::brokenPreconditioned(n, mu, t, reduced, R, static_cast<const int*>(nullptr), every, scratch, W,
                                        comm)) {
            breakdown<3>(verbosity, j);
            return fail(failure);
        }
        const unsigned short converged = checkBlockConvergence<3, K>(verbosity, j, tol, mu, mu, norm, reduced, 0,
                                                                     scratch, static_cast<unsigned short>(t));
        if(converged == mu)
            break;
        if(++j > maxIt) {
            j = maxIt + 1;
            break;
        }
        detail::unpack(mu, reduced + groups, T);
        std::copy_n(T, square, S);
        // beta = G^-1 T with the Gram matrix of the previous step.
        Lapack<K>::posv("U", &order, &order, G, &order, T, &order, &info);
        if(info != 0)
            return handOver();
        // New directions Z + (P F) beta: P F is the previous unnormalised block.
        std::swap(P, Q);
        if(n > 0) {
            Blas<K>::trmm("L", "U", "N", "N", &order, &order, &Wrapper<K>::d_1, F, &order, T, &order);
            Blas<K>::gemm("N", "N", &n, &order, &order, &Wrapper<K>::d_1, Q, &n, T, &order, &Wrapper<K>::d_1, P, &n);
        }
        if(detail::numericalRank(F, mu, QR<excluded>(qr, n, mu, P, F, mu, D, W, comm, true, 1)) != mu)
            return handOver();
        std::copy_n(S, square, G);
    }
    convergence<3>(verbosity, j, maxIt);
    end(A, allocated);
    return std::min<int>(j, maxIt);
}

template<bool excluded, class Operator, class K>
inline int IterativeMethod::BFBCG(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm) {
    static_assert(std::is_same<K, real<K>>::value, "breakdown-free block CG is written for real scalars");
    {
        int r;
        if(detail::handToGMRES<excluded>(A, b, x, mu, comm, r))
            return r;
    }
    real<K> tolerances[2];
    unsigned short counts[2];
    char codes[2];
    if(!options<6, K>(A, tolerances, nullptr, counts, codes))
        return failure;
    const real<K> dtol = tolerances[0], tol = tolerances[1];
    const unsigned short maxIt = counts[1];
    const char verbosity = codes[0], qr = codes[1];
    if(detail::flexibleVariant(A) || mu < 1 || mu > 65535)
        return CG<excluded>(A, b, x, mu, comm);
    const int t = detail::splitCount(counts[0], mu);
    const int n = A.localSize, groups = mu / t;
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0)), size = N * mu;
    const std::size_t square = static_cast<std::size_t>(mu) * mu;
    // Work of apply, of the weighted copies and of RRQR (2 mu for the pivoted Cholesky factorisation, mu^2 + n mu
    // for the Gram-Schmidt QR), whatever the number of local rows.
    const std::size_t workSize = size + square + 2 * static_cast<std::size_t>(mu);
    std::unique_ptr<K[]> storage =
        detail::workspace<K>(workSize + 4 * size + 2 * square + (square + mu) / 2 + square + groups + mu);
    std::vector<int> piv(mu);
    K* const W = storage.get();
    K* const AP = W + workSize;
    K* const R = AP + size;
    K* P = R + size; // Z0, then the k directions
    K* Z = P + size;
    K* const U = Z + size;   // factor of the rank-revealing QR
    K* const C = U + square; // local products
    K* const small = C + square; // packed P^T D A P, then the k x mu block B, then the squared norms
    K* const norm = small + (square + mu) / 2 + square + groups;
    std::fill_n(U, 2 * square + (square + mu) / 2 + square + groups + mu, K(0)); // the dense arrays
    const real<K>* const D = weights<K>(A);
    const unsigned short columns = static_cast<unsigned short>(mu);
    const int total = static_cast<int>(size), one = 1, order = mu, forward = 1, backward = 0;
    const auto weigh = [&](const K* v, int cols) { Wrapper<K>::diag(&n, D, v, W, &cols); };
    // x, R and the norms of single columns live in the order of the current pivots.
    bool pivoting = false;
    const auto permute = [&](const int* direction, bool norms) {
        if(!pivoting)
            return;
        if(n > 0) {
            Lapack<K>::lapmt(direction, &n, &order, x, &n, piv.data());
            Lapack<K>::lapmt(direction, &n, &order, R, &n, piv.data());
        }
        if(norms && t == 1)
            Lapack<K>::lapmt(direction, &one, &order, norm, &one, piv.data());
    };

    // The first k columns of P orthonormalised: the directions.
    int k = 0;
    const auto factorise = [&] {
        pivoting = RRQR<excluded>(qr, n, mu, P, U, k, dtol, piv.data(), D, W, comm);
        if(!pivoting)
            k = detail::numericalRank(U, mu, k);
    };
    // Without pivoting a rank loss says nothing about which columns depend on the others (a zero column hides
    // every one behind it), and a block of rank 0 gives no direction at all.
    const auto lostRank = [&] { return k < mu && (!pivoting || k == 0); };

    const bool allocated = start<excluded>(A, b, x, columns);
    const auto release = [&] {
        if(pivoting && n > 0)
            Lapack<K>::lapmt(&backward, &n, &order, x, &n, piv.data());
        end(A, allocated);
    };
    const auto fail = [&](int status) {
        release();
        return status;
    };
    // CG, column by column, takes over from the current iterate in the caller's column order.
    const auto handOver = [&] {
        release();
        storage.reset();
        return CG<excluded>(A, b, x, mu, comm);
    };
    int status;
    if((status = A.GMV(x, W, mu)) < 0)
        return fail(status);
    std::copy_n(b, size, R);
    Blas<K>::axpy(&total, &Wrapper<K>::d_2, W, &one, R, &one);
    if((status = A.template apply<excluded>(R, P, columns, W)) < 0)
        return fail(status);
    // Reference norms from Z0 itself: the factor of a rank-deficient block does not hold those of the columns
    // it drops.
    detail::groupSquares(n, mu, t, D, P, static_cast<const int*>(nullptr), W, norm);
    detail::allreduce(norm, static_cast<std::size_t>(groups), comm);
    // A zero or NaN preconditioned residual of a nonzero residual is no solution, at the start as in the
    // iterations (the rank-revealing QR would only deflate a zero column).
    const auto every = [](int) { return true; };
    if(detail::brokenPreconditioned(n, mu, t, norm, R, static_cast<const int*>(nullptr), every, C, W, comm)) {
        breakdown<6>(verbosity, 0);
        return fail(failure);
    }
    detail::rootsOfReferences(norm, groups);
    factorise();
    diagonal<6, K>(verbosity, U, mu, pivoting ? dtol : real<K>(-1), piv.data());
    // A first block of rank 0 is solved when the residuals are zero, not only their preconditioned form.
    const bool solved = k == 0 && detail::zeroEverywhere(R, size, comm);
    permute(&forward, true);
    if(!solved && lostRank())
        return handOver();
    int j = solved ? 0 : 1;
    while(k > 0) {
        if(j > maxIt) {
            j = maxIt + 1;
            break;
        }
        if((status = A.GMV(P, AP, k)) < 0)
            return fail(status);
        // P^T D A P packed, then B = P^T D R (k x mu), in one reduction.
        const std::size_t triangle = static_cast<std::size_t>(k) * (k + 1) / 2;
        K* const B = small + triangle;
        K* const squares = B + static_cast<std::size_t>(k) * mu;
        weigh(P, k);
        detail::localProduct(n, k, k, W, AP, C);
        detail::pack(k, C, small);
        detail::localProduct(n, k, mu, W, R, B);
        detail::allreduce(small, triangle + static_cast<std::size_t>(k) * mu, comm);
        int info;
        Lapack<K>::pptrf("U", &k, small, &info);
        if(info != 0) // P^T D A P is not positive definite (A or M is not)
            return handOver();
        Lapack<K>::pptrs("U", &k, &order, small, B, &k, &info);
        if(n > 0) {
            Blas<K>::gemm("N", "N", &n, &order, &k, &Wrapper<K>::d_1, P, &n, B, &k, &Wrapper<K>::d_1, x, &n);
            Blas<K>::gemm("N", "N", &n, &order, &k, &Wrapper<K>::d_2, AP, &n, B, &k, &Wrapper<K>::d_1, R, &n);
        }
        if((status = A.template apply<excluded>(R, Z, columns, W)) < 0)
            return fail(status);
        // B = (A P)^T D Z and the squared residual norms, in one reduction.
        weigh(Z, mu);
        detail::localProduct(n, k, mu, AP, W, B);
        detail::groupSquares(n, mu, t, D, Z, pivoting ? piv.data() : nullptr, AP, squares);
        detail::allreduce(B, static_cast<std::size_t>(k) * mu + groups, comm);
        if(detail::brokenPreconditioned(n, mu, t, squares, R, pivoting ? piv.data() : nullptr, every, C, W, comm)) {
            breakdown<6>(verbosity, j);
            return fail(failure);
        }
        if(checkBlockConvergence<6, K>(verbosity, j, tol, mu, k, norm, squares, 0, C,
                                       static_cast<unsigned short>(t)) == mu)
            break;
        if(++j > maxIt) {
            j = maxIt + 1;
            break;
        }
        // New block Z - P beta, beta = (P^T D A P)^-1 (A P)^T D Z: A-conjugate to P.
        std::swap(P, Z);
        if(n > 0) {
            Lapack<K>::pptrs("U", &k, &order, small, B, &k, &info);
            Blas<K>::gemm("N", "N", &n, &order, &k, &Wrapper<K>::d_2, Z, &n, B, &k, &Wrapper<K>::d_1, P, &n);
        }
        if(pivoting && n > 0)
            Lapack<K>::lapmt(&backward, &n, &order, P, &n, piv.data());
        permute(&backward, true);
        factorise();
        permute(&forward, true);
        // Not every column converged, so a block of rank 0 is no solution either.
        if(lostRank())
            return handOver();
    }
    if(pivoting && n > 0)
        Lapack<K>::lapmt(&backward, &n, &order, x, &n, piv.data());
    convergence<6>(verbosity, j, maxIt);
    end(A, allocated);
    return std::min<int>(j, maxIt);
}

} // namespace QUORL

#endif
