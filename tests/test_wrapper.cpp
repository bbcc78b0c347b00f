/*
 * Checks the Wrapper helpers against plain loops and worked values: sparse matrix-vector and
 * matrix-matrix products, diagonal scaling, in-place transposition, integer power and demangling,
 * plus the BLAS and LAPACK prototypes. Every random draw comes from a fixed seed, so each run sees
 * the same data. randomSparse fills the CSR arrays and a dense column-major copy side by side, and
 * reference recomputes each product from that dense copy, which the sparse call never reads.
 */
#include "QUORL_wrapper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <typeinfo>
#include <vector>

using W = QUORL::Wrapper<double>;

namespace {

// Random m x k CSR matrix (0-based, rows sorted) and its dense column-major copy; a symmetric one is square,
// stores its lower triangle, and the dense copy holds the full matrix.
struct Sparse {
    int m, k;
    bool symmetric;
    std::vector<int> ia, ja;
    std::vector<double> a, dense;
};

// Row i scans columns 0..k-1, or only 0..i when symmetric, and keeps each with probability
// density; a symmetric diagonal entry is always kept. ia starts at {0} and gains the running entry
// count after each row, so it ends with m + 1 entries.
Sparse randomSparse(int m, int k, bool symmetric, double density, std::mt19937& gen) {
    std::uniform_real_distribution<double> value(-2.0, 2.0), coin(0.0, 1.0);
    Sparse A{m, k, symmetric, {0}, {}, {}, std::vector<double>(static_cast<size_t>(m) * k, 0.0)};
    for (int i = 0; i < m; ++i) {
        for (int c = 0; c < (symmetric ? i + 1 : k); ++c)
            if (coin(gen) < density || (symmetric && c == i)) {
                const double v = value(gen);
                A.ja.push_back(c);
                A.a.push_back(v);
                A.dense[i + static_cast<size_t>(c) * m] = v;
                // The mirror write fills (c, i) so the dense copy holds the full matrix; on the
                // diagonal both writes hit the same slot.
                if (symmetric)
                    A.dense[c + static_cast<size_t>(i) * m] = v;
            }
        A.ia.push_back(static_cast<int>(A.ja.size()));
    }
    return A;
}

std::vector<double> randomBlock(size_t size, std::mt19937& gen) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> x(size);
    for (double& v : x)
        v = value(gen);
    return x;
}

// y = beta y + alpha op(A) x by a plain loop over the dense copy.
std::vector<double> reference(const Sparse& A, bool transposed, int n, double alpha, const std::vector<double>& x,
                              double beta, std::vector<double> y, bool overwrite) {
    // For the transpose the output has k rows and sums over m, and the dense copy is read at c + r
    // m instead of being transposed.
    const int rows = transposed ? A.k : A.m, inner = transposed ? A.m : A.k;
    for (int j = 0; j < n; ++j)
        for (int r = 0; r < rows; ++r) {
            double s = 0.0;
            for (int c = 0; c < inner; ++c)
                s += (transposed ? A.dense[c + static_cast<size_t>(r) * A.m] : A.dense[r + static_cast<size_t>(c) * A.m]) *
                     x[c + static_cast<size_t>(j) * inner];
            double& out = y[r + static_cast<size_t>(j) * rows];
            // With overwrite the old y is never read, so the NaN the caller put there cannot reach
            // the result the way 0 * NaN would.
            out = (overwrite ? 0.0 : beta * out) + alpha * s;
        }
    return y;
}

} // namespace

// Both products against a plain loop: symmetric or not, both transpositions, one and several vectors, and the
// output scaling given as d_0 (y holds NaN and must be overwritten), d_1, and other addresses holding 0, 1, -0.5.
TEST(WrapperProducts, MatchPlainLoop) {
    std::mt19937 gen(42);
    const double zero = 0.0, one = 1.0, other = -0.5;
    struct Beta {
        const double* p;
        bool overwrite;
    };
    // d_0 and d_1 are passed by their own addresses, while zero and one hold the same values
    // elsewhere; only the d_0 case expects y to be replaced, so only it gets NaN.
    const Beta betas[] = {{&W::d_0, true}, {&W::d_1, false}, {&zero, false}, {&one, false}, {&other, false}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (bool symmetric : {false, true})
        for (char trans : {'N', 'T'})
            for (int n : {1, 4})
                for (const Beta& beta : betas) {
                    const int m = 13, k = symmetric ? 13 : 7;
                    const Sparse A = randomSparse(m, k, symmetric, 0.3, gen);
                    // A symmetric matrix equals its transpose, so 'T' is checked against the
                    // untransposed loop; for the 13 x 7 matrix, 'T' makes x 13 rows long and y 7.
                    const bool transposed = !symmetric && trans == 'T';
                    const int xRows = transposed ? m : k, yRows = transposed ? k : m;
                    const std::vector<double> x = randomBlock(static_cast<size_t>(xRows) * n, gen);
                    std::vector<double> y = randomBlock(static_cast<size_t>(yRows) * n, gen);
                    if (beta.overwrite)
                        std::fill(y.begin(), y.end(), nan);
                    const double alpha = 1.5;
                    // reference takes its own copy of y before the sparse call changes it.
                    const std::vector<double> expected = reference(A, transposed, n, alpha, x, *beta.p, y, beta.overwrite);
                    // One vector goes through csrmv, which has no column count argument.
                    if (n == 1)
                        W::csrmv(&trans, &m, &k, &alpha, symmetric, A.a.data(), A.ia.data(), A.ja.data(), x.data(),
                                 beta.p, y.data());
                    else
                        W::csrmm(&trans, &m, &n, &k, &alpha, symmetric, A.a.data(), A.ia.data(), A.ja.data(),
                                 x.data(), beta.p, y.data());
                    SCOPED_TRACE(testing::Message() << "symmetric " << symmetric << " trans " << trans << " n " << n
                                                    << " beta " << *beta.p << (beta.overwrite ? " (d_0)" : ""));
                    for (size_t i = 0; i < y.size(); ++i)
                        ASSERT_NEAR(y[i], expected[i], 1e-12) << "entry " << i;
                }
}

// A symmetric matrix storing the single entry (2, 0) = v acts as v at (2, 0) and at (0, 2).
TEST(WrapperProducts, SymmetricEntryActsForItsMirror) {
    // Rows 0 and 1 are empty and row 2 holds 3 at column 0. With x columns (1, 10, 100) and (2,
    // 20, 200), y0 = 3 x2 = 300 and y2 = 3 x0 = 3, then 600 and 6; row 1 stays 0.
    const int ia[] = {0, 0, 0, 1}, ja[] = {0};
    const double a[] = {3.0}, x[] = {1.0, 10.0, 100.0, 2.0, 20.0, 200.0};
    const int m = 3, n = 2;
    double y[6] = {};
    W::csrmm(&W::transc, &m, &n, &m, &W::d_1, true, a, ia, ja, x, &W::d_0, y);
    const double expected[] = {300.0, 0.0, 3.0, 600.0, 0.0, 6.0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(y[i], expected[i]) << i;
}

TEST(WrapperDiag, ScalesCopiesOrLeavesAlone) {
    const int n = 3, mu = 2;
    const double d[] = {2.0, -1.0, 0.5};
    const double in[] = {1, 2, 3, 4, 5, 6};
    double out[6] = {};
    // Each of the mu = 2 columns is scaled row by row, so out[3] = d[0] in[3] = 2 * 4 = 8. A null
    // input scales out in place (2 * 2 = 4), a null d copies, and both null leave out alone.
    W::diag(&n, d, in, out, &mu);
    EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{2, -2, 1.5, 8, -5, 3}));
    W::diag(&n, d, nullptr, out, &mu);
    EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{4, 2, 0.75, 16, 5, 1.5}));
    W::diag(&n, nullptr, in, out, &mu);
    EXPECT_EQ(std::vector<double>(out, out + 6), std::vector<double>(in, in + 6));
    // Overlapping copy: the first four entries shift up by two.
    double buf[] = {1, 2, 3, 4, 5, 6};
    const int two = 2;
    // {1, 2, 1, 2, 3, 4} holds only if each source entry is read before an overlapping target is
    // written, as with memmove.
    W::diag(&two, nullptr, buf, buf + 2, &two);
    EXPECT_EQ(std::vector<double>(buf, buf + 6), (std::vector<double>{1, 2, 1, 2, 3, 4}));
    W::diag(&n, nullptr, nullptr, buf, &mu);
    EXPECT_EQ(std::vector<double>(buf, buf + 6), (std::vector<double>{1, 2, 1, 2, 3, 4}));
}

// In-place transposition against the index formula: element (i, j) of the m x n input, at i + j lda, ends at
// j + i ldb, each a block of k scalars.
TEST(WrapperCycle, TransposesInPlace) {
    struct Case {
        int n, m, k, lda, ldb;
    };
    const Case cases[] = {{2, 3, 1, 3, 2}, {2, 3, 2, 3, 2}, {2, 3, 1, 5, 2}, {2, 3, 1, 3, 4}, {5, 4, 3, 6, 7},
                          {7, 1, 2, 1, 9}, {1, 6, 1, 8, 3}, {6, 6, 1, 6, 6}, {3, 11, 2, 11, 3}, {17, 5, 1, 5, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " m " << c.m << " k " << c.k << " lda " << c.lda << " ldb "
                                        << c.ldb);
        // The input spans (n - 1) lda + m blocks and the output (m - 1) ldb + n, each of k
        // scalars; for {2, 3, 1, 5, 2} that is max(8, 6) = 8. Slots outside the input start at -1.
        const int size = std::max((c.n - 1) * c.lda + c.m, (c.m - 1) * c.ldb + c.n) * c.k;
        std::vector<double> ab(size, -1.0);
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < c.m; ++i)
                for (int s = 0; s < c.k; ++s)
                    ab[(i + j * c.lda) * c.k + s] = 1000 * i + 10 * j + s;
        EXPECT_TRUE(W::cycle(c.n, c.m, ab.data(), c.k, c.lda, c.ldb));
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < c.m; ++i)
                for (int s = 0; s < c.k; ++s)
                    ASSERT_EQ(ab[(j + i * c.ldb) * c.k + s], 1000 * i + 10 * j + s) << i << ' ' << j << ' ' << s;
    }
    std::vector<double> ab = {1, 2, 3, 4, 5, 6};
    // Two columns of three, (1, 2, 3) and (4, 5, 6), become three columns of two: (1, 4), (2, 5),
    // (3, 6).
    W::cycle(2, 3, ab.data(), 1, 3, 2);
    EXPECT_EQ(ab, (std::vector<double>{1, 4, 2, 5, 3, 6}));
    // A single row (m = 1, lda = 1) is left as it is, whatever ldb.
    W::cycle(6, 1, ab.data(), 1, 1, 4);
    EXPECT_EQ(ab, (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(WrapperPow, IntegerPower) {
    EXPECT_EQ(QUORL::pow(3, 5), 243);
    EXPECT_EQ(QUORL::pow(7, 0), 1);
    for (int r = 0; r < 6; ++r)
        EXPECT_EQ(QUORL::pow(-1, r), r % 2 ? -1 : 1);
    long long expected = 1;
    // The largest power checked, 3^19 = 1162261467, still fits in a 32-bit int.
    for (int r = 0; r < 20; ++r, expected *= 3)
        EXPECT_EQ(QUORL::pow(3, r), expected);
    // unsigned short wraps modulo 65536: 256^2 = 65536 gives 0, and 255^4 is compared with its own
    // truncation.
    EXPECT_EQ(QUORL::pow<unsigned short>(256, 2), 0);
    EXPECT_EQ(QUORL::pow<unsigned short>(255, 4), static_cast<unsigned short>(255ULL * 255 * 255 * 255));
}

TEST(WrapperDemangle, ReadableNameOrInput) {
    // The expected spellings follow the C++ ABI demangler of GCC and Clang; input that does not
    // demangle comes back unchanged.
    EXPECT_EQ(QUORL::demangle(typeid(double).name()), "double");
    EXPECT_EQ(QUORL::demangle(typeid(std::vector<int>).name()), "std::vector<int, std::allocator<int> >");
    EXPECT_EQ(QUORL::demangle("not a mangled name"), "not a mangled name");
}

// The prototypes' argument order and hidden string lengths: a product and a solve against plain loops.
TEST(Blas, GemmAndGesvMatchPlainLoops) {
    std::mt19937 gen(7);
    const int n = 5, k = 3;
    std::vector<double> A = randomBlock(n * n, gen), B = randomBlock(n * k, gen), C(n * k, 0.0);
    // Adding 4 to each diagonal entry, against off-diagonal entries below 1 in size, keeps the
    // system well conditioned for the 1e-12 check.
    for (int i = 0; i < n; ++i)
        A[i + i * n] += 4.0;
    QUORL::Blas<double>::gemm("N", "N", &n, &k, &n, &W::d_1, A.data(), &n, B.data(), &n, &W::d_0, C.data(), &n);
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int l = 0; l < n; ++l)
                s += A[i + l * n] * B[l + j * n];
            EXPECT_NEAR(C[i + j * n], s, 1e-13);
        }
    std::vector<int> pivots(n);
    int info = -1;
    // gesv overwrites the matrix with its LU factors and C with the solution, so A is copied;
    // since C = A B, the solution should reproduce B.
    std::vector<double> LU = A;
    QUORL::Lapack<double>::gesv(&n, &k, LU.data(), &n, pivots.data(), C.data(), &n, &info);
    EXPECT_EQ(info, 0);
    for (int i = 0; i < n * k; ++i)
        EXPECT_NEAR(C[i], B[i], 1e-12);
}
