// Sparse and dense kernels: CSR times vector or block, diagonal scaling, in-place block transposition.
#ifndef QUORL_WRAPPER_HPP_
#define QUORL_WRAPPER_HPP_

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <string>
#include <type_traits>

#include "QUORL_BLAS.hpp"

namespace QUORL {

template<class K>
struct Wrapper {
    // Scalars passed by address to the kernels and to BLAS. As the output scaling beta of the sparse
    // products, &d_0 means "overwrite y", &d_1 means "add to y"; any other address scales y by *beta first.
    static constexpr K d_0 = K(0);
    static constexpr K d_1 = K(1);
    static constexpr K d_2 = K(-1);
    static constexpr char transc = 'T';

    // y = beta y + alpha op(A) x for n column-major vectors; A is m x k, 0-based CSR (letter C). op(A) is A for
    // trans "N" or a symmetric A (stored lower triangle, applied as the full matrix), A^T otherwise, in which
    // case x has m rows and y k rows. Leading dimensions are the row counts. One pass over A.
    template<char N = 'C'>
    static void csrmm(const char* trans, const int* m, const int* n, const int* k, const K* alpha, bool symmetric,
                      const K* a, const int* ia, const int* ja, const K* x, const K* beta, K* y);
    // The same for one vector.
    template<char N = 'C'>
    static void csrmv(const char* trans, const int* m, const int* k, const K* alpha, bool symmetric, const K* a,
                      const int* ia, const int* ja, const K* x, const K* beta, K* y);
    // out = diag(d) in for mu vectors of length n; in null scales out in place, d null copies in to out.
    static void diag(const int* n, const K* d, const K* in, K* out, const int* mu);
    // In-place transposition of an m x n array (leading dimension lda, counted in elements) of blocks of k
    // scalars into the n x m array with leading dimension ldb. Returns false, with ab untouched, only when the
    // bit vector of visited positions cannot be allocated.
    template<char T = 'T'>
    static bool cycle(int n, int m, K* ab, int k, int lda, int ldb);

  private:
    // y += t x across the n vectors of a block (strided rows): daxpy inlined, since n is small and a call per
    // stored entry costs more than the work (bench_csrmm).
    static void addScaled(int n, K t, const K* x, int incx, K* y, int incy) {
        for (long long l = 0; l < n; ++l)
            y[l * incy] += t * x[l * incx];
    }
    // Output scaling of the products, beta recognised by its address.
    static void scale(int count, const K* beta, K* y) {
        if (count <= 0 || beta == &d_1)
            return;
        if (beta == &d_0)
            std::fill(y, y + count, K(0));
        else {
            const int one = 1;
            Blas<K>::scal(&count, beta, y, &one);
        }
    }
};

template<class K>
template<char N>
void Wrapper<K>::csrmm(const char* trans, const int* m, const int* n, const int* k, const K* alpha, bool symmetric,
                       const K* a, const int* ia, const int* ja, const K* x, const K* beta, K* y) {
    static_assert(N == 'C', "only 0-based matrices");
    if (*n == 1) {
        csrmv<N>(trans, m, k, alpha, symmetric, a, ia, ja, x, beta, y);
        return;
    }
    const bool transposed = !symmetric && *trans != 'N';
    scale((transposed ? *k : *m) * *n, beta, y);
    // Row c of a column-major block with leading dimension ld is the strided vector starting at c, stride ld.
    if (symmetric) {
        for (int i = 0; i < *m; ++i)
            for (int j = ia[i]; j < ia[i + 1]; ++j) {
                const K t = *alpha * a[j];
                const int c = ja[j];
                addScaled(*n, t, x + c, *k, y + i, *m);
                if (c != i)
                    addScaled(*n, t, x + i, *k, y + c, *m);
            }
    } else if (!transposed) {
        for (int i = 0; i < *m; ++i)
            for (int j = ia[i]; j < ia[i + 1]; ++j) {
                const K t = *alpha * a[j];
                addScaled(*n, t, x + ja[j], *k, y + i, *m);
            }
    } else {
        for (int i = 0; i < *m; ++i)
            for (int j = ia[i]; j < ia[i + 1]; ++j) {
                const K t = *alpha * a[j];
                addScaled(*n, t, x + i, *m, y + ja[j], *k);
            }
    }
}

template<class K>
template<char N>
void Wrapper<K>::csrmv(const char* trans, const int* m, const int* k, const K* alpha, bool symmetric, const K* a,
                       const int* ia, const int* ja, const K* x, const K* beta, K* y) {
    static_assert(N == 'C', "only 0-based matrices");
    if (!symmetric && *trans == 'N') {
        // Row by row: y_i = beta y_i + sum_j alpha a_ij x_j, y_i not read when beta is &d_0.
        const bool overwrite = beta == &d_0;
        for (int i = 0; i < *m; ++i) {
            K s = overwrite ? K(0) : *beta * y[i];
            for (int j = ia[i]; j < ia[i + 1]; ++j)
                s += (*alpha * a[j]) * x[ja[j]];
            y[i] = s;
        }
        return;
    }
    scale(symmetric ? *m : *k, beta, y);
    if (symmetric) {
        for (int i = 0; i < *m; ++i)
            for (int j = ia[i]; j < ia[i + 1]; ++j) {
                const K t = *alpha * a[j];
                const int c = ja[j];
                y[i] += x[c] * t;
                if (c != i)
                    y[c] += t * x[i];
            }
    } else {
        for (int i = 0; i < *m; ++i)
            for (int j = ia[i]; j < ia[i + 1]; ++j)
                y[ja[j]] += (*alpha * a[j]) * x[i];
    }
}

template<class K>
void Wrapper<K>::diag(const int* n, const K* d, const K* in, K* out, const int* mu) {
    const long long size = static_cast<long long>(*n) * *mu;
    if (d) {
        const K* src = in ? in : out;
        for (int i = 0; i < *mu; ++i)
            for (int j = 0; j < *n; ++j)
                out[j + static_cast<long long>(i) * *n] = d[j] * src[j + static_cast<long long>(i) * *n];
    } else if (in && in != out && size > 0)
        std::memmove(out, in, size * sizeof(K));
}

template<class K>
template<char T>
bool Wrapper<K>::cycle(int n, int m, K* ab, int k, int lda, int ldb) {
    static_assert(T == 'T', "only transposition");
    if ((n < 2 && ldb <= n) || (m < 2 && lda <= m) || n < 1 || m < 1)
        return true;
    // Position p of the compact m x n array goes to p n mod (N - 1); 0 and N - 1 stay.
    const long long N = static_cast<long long>(m) * n;
    const std::size_t words = static_cast<std::size_t>((N + 63) / 64);
    unsigned long long* visited = new (std::nothrow) unsigned long long[words]();
    K* tmp = new (std::nothrow) K[k];
    if (!visited || !tmp) {
        delete[] visited;
        delete[] tmp;
        return false;
    }
    const std::size_t block = static_cast<std::size_t>(k) * sizeof(K);
    if (lda > m && n >= 2)
        for (long long i = 1; i < n; ++i)
            std::memmove(ab + i * m * k, ab + i * lda * k, static_cast<std::size_t>(m) * block);
    auto mark = [&](long long p) { visited[p / 64] |= 1ULL << (p % 64); };
    auto seen = [&](long long p) { return (visited[p / 64] >> (p % 64)) & 1ULL; };
    mark(0);
    mark(N - 1);
    if (N > 2) {
        long long f = 1;
        while (f < N - 1) {
            std::memcpy(tmp, ab + f * k, block);
            long long g = f;
            while (true) {
                const long long h = (g * n) % (N - 1);
                std::swap_ranges(tmp, tmp + k, ab + h * k);
                mark(g);
                if (h == f)
                    break;
                g = h;
            }
            while (f < N - 1 && seen(f))
                ++f;
        }
    }
    if (ldb > n && m >= 1)
        for (long long j = m - 1; j > 0; --j)
            std::memmove(ab + j * ldb * k, ab + j * n * k, static_cast<std::size_t>(n) * block);
    delete[] visited;
    delete[] tmp;
    return true;
}

// a^b for b >= 0 by recursive squaring, in modular unsigned arithmetic narrowed to T (so pow<unsigned short>
// keeps the low 16 bits). Integral bases only: a floating-point call inside QUORL fails to compile instead of
// being truncated; use std::pow there.
template<class T, class U, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
T pow(const T& a, const U& b) {
    using W = typename std::conditional<(sizeof(T) > sizeof(unsigned)), typename std::make_unsigned<T>::type,
                                        unsigned>::type;
    if (b == 0)
        return T(1);
    const W c = static_cast<W>(pow(a, b / 2));
    return static_cast<T>(static_cast<W>(c * c * (b % 2 ? static_cast<W>(a) : W(1))));
}

// Readable form of a mangled type name, or the name itself when it is not one.
inline std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !readable) {
        std::free(readable);
        return name;
    }
    std::string result(readable);
    std::free(readable);
    return result;
}

} // namespace QUORL

#endif
