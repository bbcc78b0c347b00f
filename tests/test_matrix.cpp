/*
 * Tests of the CSR matrix class: which arrays it releases and how, the text it writes and reads
 * back, the header forms and malformed inputs of its reader, submatrices taken through a
 * restriction with a renumbering, and the adoption of another matrix's pattern by sameSparsity.
 * The helpers build owning matrices from vector copies, read and write through string streams,
 * draw random sorted CSR arrays, and check the empty state that every rejected input must produce.
 * Each test builds its own matrices, and heap ones are held in unique_ptr, so no state carries
 * from one test to the next.
 */
#include "QUORL_matrix.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

using QUORL::Allocator;
using QUORL::MatrixCSR;

namespace {

// Copies size entries into a vector and gives an empty vector for a null pointer, so an absent
// array compares equal to an empty expectation; size must not exceed the array.
std::vector<int> vec(const int* p, int size) { return p ? std::vector<int>(p, p + size) : std::vector<int>(); }
std::vector<double> vec(const double* p, int size) {
    return p ? std::vector<double>(p, p + size) : std::vector<double>();
}

// A matrix owning copies of the given arrays.
MatrixCSR<double>* makeMatrix(int n, int m, bool symmetric, const std::vector<int>& ia, const std::vector<int>& ja,
                              const std::vector<double>& a) {
    // The copies come from new[] because the matrix is built owning, with the default allocator,
    // which the ownership test shows is newArray; nnz is taken from ja.size().
    int* i = new int[ia.size()];
    int* j = new int[ja.size()];
    double* v = new double[a.size()];
    std::copy(ia.begin(), ia.end(), i);
    std::copy(ja.begin(), ja.end(), j);
    std::copy(a.begin(), a.end(), v);
    return new MatrixCSR<double>(n, m, static_cast<int>(ja.size()), v, i, j, symmetric, true);
}

// The caller owns the returned matrix; the tests wrap it in unique_ptr.
MatrixCSR<double>* readText(const std::string& text) {
    std::istringstream in(text);
    return new MatrixCSR<double>(in);
}

// Goes through operator<<, so it checks exactly the text and stream handling that users get.
std::string write(const MatrixCSR<double>& A) {
    std::ostringstream out;
    out << A;
    return out.str();
}

// Random sorted CSR arrays (lower triangle with diagonal when symmetric); values of every magnitude.
struct Arrays {
    std::vector<int> ia{0}, ja;
    std::vector<double> a;
};
// Columns are visited in ascending order, so each row comes out sorted; a symmetric matrix keeps
// only c <= i and always its diagonal, while other entries are kept with probability 0.3. Each
// value is ldexp(mantissa in [-1, 1), exponent in [-300, 300]), which covers magnitudes up to
// about 2^300 and down to about 2^-300 and so tests the exponent handling of the writer.
Arrays randomArrays(int n, int m, bool symmetric, std::mt19937& gen) {
    std::uniform_real_distribution<double> coin(0.0, 1.0), mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-300, 300);
    Arrays r;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < (symmetric ? i + 1 : m); ++c)
            if (coin(gen) < 0.3 || (symmetric && c == i)) {
                r.ja.push_back(c);
                r.a.push_back(std::ldexp(mantissa(gen), exponent(gen)));
            }
        r.ia.push_back(static_cast<int>(r.ja.size()));
    }
    return r;
}

// The empty state: zero sizes, no arrays, and ownsArrays still true.
void expectEmpty(const MatrixCSR<double>& A) {
    EXPECT_EQ(A.n, 0);
    EXPECT_EQ(A.m, 0);
    EXPECT_EQ(A.nnz, 0);
    EXPECT_EQ(A.ia, nullptr);
    EXPECT_EQ(A.ja, nullptr);
    EXPECT_EQ(A.a, nullptr);
    EXPECT_TRUE(A.ownsArrays);
}

} // namespace

// Owned arrays are released with the deallocator that matches their allocation (AddressSanitizer reports
// a malloc/delete[] mismatch); arrays not owned are left alone.
TEST(MatrixOwnership, ReleasesWithMatchingDeallocator) {
    {
        // The contents are left unset; only the release through the cMalloc allocator is
        // exercised.
        auto* ia = static_cast<int*>(std::malloc(3 * sizeof(int)));
        auto* ja = static_cast<int*>(std::malloc(2 * sizeof(int)));
        auto* a = static_cast<double*>(std::malloc(2 * sizeof(double)));
        MatrixCSR<double> A(2, 2, 2, a, ia, ja, false, true, Allocator::cMalloc);
        EXPECT_EQ(A.allocator, Allocator::cMalloc);
    }
    {
        // With no allocator argument, the allocator is newArray, which matches these new[] arrays.
        MatrixCSR<double> A(2, 2, 2, new double[2], new int[3], new int[2], false, true);
        EXPECT_EQ(A.allocator, Allocator::newArray);
    }
    // Stack arrays given without ownership; reading them after the matrix is gone shows they were
    // neither released nor changed.
    int ia[3] = {0, 1, 2}, ja[2] = {0, 1};
    double a[2] = {1.0, 2.0};
    {
        MatrixCSR<double> A(2, 2, 2, a, ia, ja, false);
        EXPECT_FALSE(A.ownsArrays);
    }
    EXPECT_EQ(ia[2], 2);
    EXPECT_EQ(a[1], 2.0);
}

// Write then read back: the same matrix, 0-based, values bit for bit, whichever numbering was written and
// whatever integer base and adjustment the stream was left in.
TEST(MatrixText, RoundTripIsExact) {
    // The fixed seed makes every random case repeat from run to run.
    std::mt19937 gen(3);
    for (bool symmetric : {false, true})
        for (bool fortran : {false, true}) {
            // The symmetric case has to be square, so m is 12; otherwise 11, so that a rectangular
            // matrix is tested too.
            const int n = 12, m = symmetric ? 12 : 11;
            const Arrays r = randomArrays(n, m, symmetric, gen);
            std::vector<int> ia = r.ia, ja = r.ja;
            // Adding one to every row start and column gives 1-based numbering, yet the read-back
            // must equal the 0-based r.ia and r.ja.
            if (fortran) {
                for (int& i : ia)
                    ++i;
                for (int& j : ja)
                    ++j;
            }
            // The const_cast only fits the constructor's pointer type; the matrix does not own
            // these arrays, and the vectors keep them alive.
            MatrixCSR<double> A(n, m, static_cast<int>(ja.size()), const_cast<double*>(r.a.data()), ia.data(),
                                ja.data(), symmetric);
            std::ostringstream out;
            // Hex base, showbase and left adjustment must not change the written numbers, or the
            // read-back would differ.
            out << std::hex << std::showbase << std::left << A;
            std::unique_ptr<MatrixCSR<double>> B(readText(out.str()));
            SCOPED_TRACE(testing::Message() << "symmetric " << symmetric << " F " << fortran);
            EXPECT_EQ(B->n, n);
            EXPECT_EQ(B->m, m);
            EXPECT_EQ(B->symmetric, symmetric);
            ASSERT_EQ(B->nnz, static_cast<int>(r.ja.size()));
            EXPECT_EQ(vec(B->ia, n + 1), r.ia);
            EXPECT_EQ(vec(B->ja, B->nnz), r.ja);
            // memcmp compares bits, so any loss of precision in the text fails the test, even one
            // too small for a tolerance to see.
            EXPECT_EQ(std::memcmp(B->a, r.a.data(), r.a.size() * sizeof(double)), 0);
        }
}

// The writer's exact text, for both numberings, and the stream's format flags given back.
TEST(MatrixText, WriterMatchesFixture) {
    // QUORL_TEST_DATA is joined to the literal as a path prefix; the fixture holds the writer's
    // expected text.
    std::ifstream file(QUORL_TEST_DATA "/matrix_3x4.txt");
    std::stringstream fixture;
    fixture << file.rdbuf();
    std::vector<int> ia = {0, 2, 2, 4}, ja = {0, 3, 1, 2};
    std::vector<double> a = {0.1, -2.5, 1e-300, 123456.789};
    MatrixCSR<double> A(3, 4, 4, a.data(), ia.data(), ja.data(), false);
    std::ostringstream out;
    // These flags, fill and precision must not change the output, and the writer must give back
    // the flags and the fill as it found them.
    out << std::hex << std::left << std::setfill('*') << std::setprecision(3);
    const std::ios_base::fmtflags flags = out.flags();
    out << A;
    EXPECT_EQ(out.str(), fixture.str());
    EXPECT_EQ(out.flags(), flags);
    EXPECT_EQ(out.fill(), '*');
    // The same matrix in 1-based numbering; its text differs from the fixture only in the header,
    // where F replaces C.
    std::vector<int> iaF = {1, 3, 3, 5}, jaF = {1, 4, 2, 3};
    MatrixCSR<double> F(3, 4, 4, a.data(), iaF.data(), jaF.data(), false);
    std::string expected = fixture.str();
    expected.replace(expected.find("4 C\n"), 4, "4 F\n");
    EXPECT_EQ(write(F), expected);
    // A last row start that fits neither numbering, entries without row starts, and nothing at all.
    ia[3] = 7;
    // A last row start of 7 equals neither nnz (4, 0-based) nor nnz + 1 (5, 1-based).
    EXPECT_EQ(write(A), "Malformed CSR matrix\n");
    // Five entries are announced, but there are no arrays.
    EXPECT_EQ(write(MatrixCSR<double>(3, 3, 5, nullptr, nullptr, nullptr, false)), "Malformed CSR matrix\n");
    // A default-built matrix writes as empty, not as malformed.
    EXPECT_EQ(write(MatrixCSR<double>()), "Empty CSR matrix\n");
    // Row starts and columns are present but the values are null, which is still malformed.
    ia[3] = 4;
    EXPECT_EQ(write(MatrixCSR<double>(3, 4, 4, nullptr, ia.data(), ja.data(), false)), "Malformed CSR matrix\n");
    // iaF now starts at 0 (0-based) while it ends at 5 = nnz + 1 (1-based).
    iaF[0] = 0; // ends as F, starts as C
    EXPECT_EQ(write(F), "Malformed CSR matrix\n");
}

// Header forms and entry orders of the format.
TEST(MatrixText, ReaderHeaderAndOrderCases) {
    // Expected matrix for each text: sizes, count, symmetry and the 0-based arrays.
    struct Case {
        const char* name;
        const char* text;
        int n, m, nnz;
        bool symmetric;
        std::vector<int> ia, ja;
        std::vector<double> a;
    };
    const Case cases[] = {
        {"percent comments, three-word header", "%% comment\n% more\n2 3 2\n1 3 5.0\n2 1 -1e2\n", 2, 3, 2, false,
         {0, 1, 2}, {2, 0}, {5.0, -100.0}},
        {"four-word header, symmetric, letter ignored", "# c\n2 2 7  2 F\n1 1 1\n2 1 2\n", 2, 2, 2, true,
         {0, 1, 2}, {0, 0}, {1.0, 2.0}},
        {"size line then count line", "3\n1\n2 2 4.5\n", 3, 3, 1, false, {0, 0, 1, 1}, {1}, {4.5}},
        {"empty line resets sizes", "5\n\n2\n1\n1 1 1\n", 2, 2, 1, false, {0, 1, 1}, {0}, {1.0}},
        {"two words reset sizes", "5\n1 2\n3 2 1\n3 1 6\n", 3, 2, 1, false, {0, 0, 0, 1}, {0}, {6.0}},
        {"value first when the first word has a point", "2 2 2\n1.5 1 2\n3 2 2\n", 2, 2, 2, false, {0, 1, 2},
         {1, 1}, {1.5, 3.0}},
        {"blank and comment lines among entries", "2 2 2\n\n1 1 1\n# x\n% y\n2 2 2\n", 2, 2, 2, false,
         {0, 1, 2}, {0, 1}, {1.0, 2.0}},
        {"hexadecimal and octal indices", "9 9 3\n1 1 1\n0x2 010 2\n011 1 3\n", 9, 9, 3, false,
         {0, 1, 2, 2, 2, 2, 2, 2, 2, 3}, {0, 7, 0}, {1.0, 2.0, 3.0}},
        {"a hexadecimal first word reads as a value", "2 2 1\n0x2 1 2\n", 2, 2, 1, false, {0, 1, 1}, {1},
         {2.0}},
        {"fewer entries than announced", "3 3 5\n1 1 1\n3 2 2\n", 3, 3, 2, false, {0, 1, 1, 2}, {0, 1},
         {1.0, 2.0}},
        {"no entries", "4 5 0\n", 4, 5, 0, false, {0, 0, 0, 0, 0}, {}, {}},
        {"zero sizes keep the announced count", "0 0 0 5\n1 1 1\n", 0, 0, 5, false, {}, {}, {}},
        {"no header at all", "# only a comment\n", 0, 0, 0, true, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MatrixCSR<double>> A(readText(c.text));
        EXPECT_EQ(A->n, c.n);
        EXPECT_EQ(A->m, c.m);
        EXPECT_EQ(A->nnz, c.nnz);
        EXPECT_EQ(A->symmetric, c.symmetric);
        EXPECT_TRUE(A->ownsArrays);
        // ia is compared over n + 1 entries only when one is expected; otherwise zero entries are
        // copied, which gives an empty vector whatever the pointer.
        EXPECT_EQ(vec(A->ia, c.ia.empty() ? 0 : c.n + 1), c.ia);
        EXPECT_EQ(vec(A->ja, static_cast<int>(c.ja.size())), c.ja);
        EXPECT_EQ(vec(A->a, static_cast<int>(c.a.size())), c.a);
    }
    // A header with zero sizes and a count of 5 keeps nnz 5 without arrays, so writing it reports
    // a malformed matrix.
    std::unique_ptr<MatrixCSR<double>> A(readText("0 0 0 5\n"));
    EXPECT_EQ(write(*A), "Malformed CSR matrix\n");
}

// Anything outside the format gives the empty matrix, without reading or writing out of bounds (this test also
// runs under AddressSanitizer and UndefinedBehaviorSanitizer).
TEST(MatrixText, MalformedInputGivesEmptyMatrix) {
    const char* cases[] = {
        "3 3 2\n1 1\n",                         // truncated entry line
        "3 3 2\n1 1 1\n2 2 x\n",                // value that is no number
        "3 3 2\n1.5 1\n",                       // value first, truncated
        "3 3 2\n1 1 1\n \n",                    // blank-only line
        "abc\n",                                // header word that is no number
        "3 3 0 x\n",                            // same, among four words
        "-3 3 2\n1 1 1\n",                      // negative size
        "3 3 -2\n1 1 1\n",                      // negative count
        "3 3 10\n1 1 1\n",                      // more entries than positions
        "99999999999 3 2\n1 1 1\n",             // size beyond int
        "2 3 1 1\n1 1 1\n",                     // symmetric but not square
        "3 3 2\n0 1 1\n",                       // row 0
        "3 3 2\n4 1 1\n",                       // row beyond n
        "3 3 2\n1 0 1\n",                       // column 0
        "3 3 2\n1 4 1\n",                       // column beyond m
        "3 3 2\n1 99999999999999999999 1\n",    // column beyond long
        "3 3 2\n-1 1 1\n",                      // negative row
        "3 3 1\n1 1 1\n2 2 2\n",                // more lines than announced
        "3 3 2\n2 1 1\n1 1 1\n",                // rows going back
    };
    // Each text must give the empty state, with nothing left over from a partial read.
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        std::unique_ptr<MatrixCSR<double>> A(readText(text));
        expectEmpty(*A);
    }
    // A default ifstream is not open; reading from it gives the empty state with symmetric true,
    // as for a text with no header.
    std::ifstream closed;
    MatrixCSR<double> B(closed);
    expectEmpty(B);
    EXPECT_TRUE(B.symmetric);
}

// Submatrix on a restriction with a renumbering, against the dense submatrix; identity restriction sorts rows.
TEST(MatrixSubmatrix, RestrictsRenumbersAndSorts) {
    // 4 x 4 with an unsorted row.
    std::unique_ptr<MatrixCSR<double>> A(
        makeMatrix(4, 4, false, {0, 3, 4, 6, 8}, {3, 0, 1, 1, 2, 0, 3, 1}, {1, 2, 3, 4, 5, 6, 7, 8}));
    // Duplicates add up and unsorted rows are handled, since each entry goes straight to row i
    // times m plus its column.
    const auto dense = [](const MatrixCSR<double>& M) {
        std::vector<double> d(static_cast<size_t>(M.n) * M.m, 0.0);
        for (int i = 0; i < M.n; ++i)
            for (int j = M.ia[i]; j < M.ia[i + 1]; ++j)
                d[i * M.m + M.ja[j]] += M.a[j];
        return d;
    };
    const std::vector<double> full = dense(*A);
    {
        int ia[] = {0, 1, 2, 3, 4}, ja[] = {0, 1, 2, 3};
        MatrixCSR<void> R(4, 4, 4, ia, ja, false);
        // p maps an old index to the new index plus one, and 0 drops the index; 1 to 4 keeps every
        // row in order.
        const unsigned int p[] = {1, 2, 3, 4};
        MatrixCSR<double> S(A.get(), &R, p);
        // Row 0 was {3, 0, 1} and row 2 was {2, 0}; the submatrix returns them sorted, and the
        // dense comparison shows the values moved with their columns.
        EXPECT_EQ(vec(S.ia, 5), (std::vector<int>{0, 3, 4, 6, 8}));
        EXPECT_EQ(vec(S.ja, 8), (std::vector<int>{0, 1, 3, 1, 0, 2, 1, 3}));
        EXPECT_EQ(dense(S), full);
    }
    {
        // Keep rows 3 and 0, in that order: old 3 -> new 0, old 0 -> new 1, columns 1 and 2 dropped.
        int ia[] = {0, 1, 2}, ja[] = {3, 0};
        MatrixCSR<void> R(2, 4, 2, ia, ja, false);
        // p[3] = 1 makes old 3 new 0, and p[0] = 2 makes old 0 new 1.
        const unsigned int p[] = {2, 0, 0, 1};
        MatrixCSR<double> S(A.get(), &R, p);
        EXPECT_EQ(S.n, 2);
        EXPECT_EQ(S.m, 2);
        EXPECT_TRUE(S.ownsArrays);
        std::vector<double> expected(4);
        const int keep[] = {3, 0};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                expected[i * 2 + j] = full[keep[i] * 4 + keep[j]];
        EXPECT_EQ(dense(S), expected);
        // Row 3 keeps column 3 (value 7) and row 0 keeps columns 3 and 0 (values 1 and 2), while
        // their column-1 entries are dropped: 1 + 2 = 3 entries.
        EXPECT_EQ(S.nnz, 3);
    }
    {
        // A symmetric matrix with no arrays: the submatrix has none either and keeps the symmetric
        // flag.
        MatrixCSR<double> noRows(4, 4, 0, nullptr, nullptr, nullptr, true);
        int ia[] = {0, 1}, ja[] = {0};
        MatrixCSR<void> R(1, 4, 1, ia, ja, false);
        const unsigned int p[] = {1, 0, 0, 0};
        MatrixCSR<double> S(&noRows, &R, p);
        EXPECT_EQ(S.ia, nullptr);
        EXPECT_EQ(S.nnz, 0);
        EXPECT_TRUE(S.symmetric);
    }
}

TEST(MatrixSameSparsity, FitsAndRelays) {
    // Pattern P: 3 x 3, rows {0, 2}, {1}, {0, 2}.
    std::unique_ptr<MatrixCSR<double>> P(makeMatrix(3, 3, false, {0, 2, 3, 5}, {0, 2, 1, 0, 2}, {1, 1, 1, 1, 1}));
    // Comparing P with itself fits and leaves its values unchanged.
    EXPECT_TRUE(P->sameSparsity(P.get()));
    EXPECT_EQ(P->a[0], 1.0);
    struct Case {
        const char* name;
        std::vector<int> ia, ja;
        std::vector<double> a;
        bool symmetric, owns, fits;
        std::vector<double> laid; // values on P's pattern, when A fits and owns its arrays
    };
    // In the first case row 2 has 1e-13 at column 1, outside P's row {0, 2}, and it is dropped;
    // row 0 has nothing at column 0, which becomes 0, so laid is {0, 4, 5, 6, 7}.
    const Case cases[] = {
        {"subset of the pattern", {0, 1, 2, 5}, {2, 1, 0, 1, 2}, {4, 5, 6, 1e-13, 7}, false, true, true,
         {0, 4, 5, 6, 7}},
        {"tiny entry outside, owned: dropped", {0, 2, 3, 5}, {0, 1, 1, 0, 2}, {3, 1e-13, 5, 6, 7}, false, true, true,
         {3, 0, 5, 6, 7}},
        {"small entry outside", {0, 2, 3, 5}, {0, 1, 1, 0, 2}, {3, 1e-11, 5, 6, 7}, false, true, false, {}},
        {"tiny entry outside, not owned", {0, 2, 3, 5}, {0, 1, 1, 0, 2}, {3, 1e-13, 5, 6, 7}, false, false, false,
         {}},
        {"same pattern, not owned", {0, 2, 3, 5}, {0, 2, 1, 0, 2}, {1, 2, 3, 4, 5}, false, false, true, {}},
        {"symmetry differs", {0, 2, 3, 5}, {0, 2, 1, 0, 2}, {1, 2, 3, 4, 5}, true, true, false, {}},
        {"fewer entries than the pattern", {0, 1, 2, 3}, {0, 1, 2}, {1, 2, 3}, false, true, false, {}},
        {"fewer rows than the pattern", {0, 2, 5}, {0, 2, 0, 1, 2}, {1, 2, 3, 4, 5}, false, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // n is one less than the row starts given; every case has 3 columns.
        std::unique_ptr<MatrixCSR<double>> A(makeMatrix(static_cast<int>(c.ia.size()) - 1, 3, c.symmetric, c.ia, c.ja, c.a));
        std::vector<int> ia = c.ia, ja = c.ja;
        std::vector<double> a = c.a;
        // The replacement reads the local copies; reset releases the owning matrix built just
        // above.
        if (!c.owns) {
            // A over arrays it does not own.
            A.reset(new MatrixCSR<double>(A->n, 3, A->nnz, a.data(), ia.data(), ja.data(), c.symmetric, false));
        }
        EXPECT_EQ(P->sameSparsity(A.get()), c.fits);
        // A matrix that fits and owns its arrays adopts P's pattern: the same pointers, nnz 5, and
        // values laid out in P's order.
        if (c.fits && c.owns) {
            EXPECT_EQ(A->ia, P->ia);
            EXPECT_EQ(A->ja, P->ja);
            EXPECT_EQ(A->nnz, 5);
            EXPECT_EQ(vec(A->a, 5), c.laid);
            // These pointers are now P's own arrays, so they are cleared before A is destroyed.
            A->ia = A->ja = nullptr;
        } else {
            // A matrix that is refused, or that fits without owning its arrays, keeps its arrays
            // as they were.
            EXPECT_EQ(vec(A->ia, A->n + 1), c.ia);
            EXPECT_EQ(vec(A->ja, A->nnz), c.ja);
            EXPECT_EQ(vec(A->a, A->nnz), c.a);
        }
    }
    // A whose arrays came from malloc gets its new values from malloc too (checked by AddressSanitizer).
    auto* ia = static_cast<int*>(std::malloc(4 * sizeof(int)));
    // The arrays start with malloc and the values with 2.0 on exactly P's pattern.
    auto* ja = static_cast<int*>(std::malloc(5 * sizeof(int)));
    auto* a = static_cast<double*>(std::malloc(5 * sizeof(double)));
    const int iaValues[] = {0, 2, 3, 5}, jaValues[] = {0, 2, 1, 0, 2};
    std::copy(iaValues, iaValues + 4, ia);
    std::copy(jaValues, jaValues + 5, ja);
    std::fill(a, a + 5, 2.0);
    // The cMalloc allocator says how the owned arrays are to be released.
    MatrixCSR<double> M(3, 3, 5, a, ia, ja, false, true, Allocator::cMalloc);
    EXPECT_TRUE(P->sameSparsity(&M));
    // A fit on the same pattern leaves every value at 2.0.
    EXPECT_EQ(vec(M.a, 5), std::vector<double>(5, 2.0));
    // As above, ia and ja now point at P's arrays and are cleared before M is destroyed.
    M.ia = M.ja = nullptr;
}
