// Compressed sparse row matrices and their text format.
#ifndef QUORL_MATRIX_HPP_
#define QUORL_MATRIX_HPP_

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <istream>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace QUORL {

// How the arrays of a matrix were allocated, hence how an owning matrix releases them: the library
// allocates with new[], the C binding hands over arrays from malloc.
enum class Allocator : unsigned char { newArray, cMalloc };

// count uninitialised elements (or null when the allocation fails); a zero count still gives a valid pointer.
template<class T>
T* allocateArray(std::size_t count, Allocator how) noexcept {
    if (how == Allocator::cMalloc)
        return count > SIZE_MAX / sizeof(T) ? nullptr : static_cast<T*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(T)));
    return new (std::nothrow) T[count];
}

template<class T>
void releaseArray(T*& p, Allocator how) noexcept {
    if (how == Allocator::cMalloc)
        std::free(p);
    else
        delete[] p;
    p = nullptr;
}

// The pattern: n + 1 row starts ia, nnz column indices ja. 0-based in memory ("C"); the writer also takes a
// 1-based matrix ("F", ia[n] == nnz + 1). Rows are sorted by column; a symmetric matrix stores its lower
// triangle, so a present diagonal entry is the last of its row.
template<class K>
class MatrixBase {
  public:
    int* ia = nullptr;
    int* ja = nullptr;
    int n = 0;
    int m = 0;
    int nnz = 0;
    bool symmetric = false;
    bool ownsArrays = false;

    // Two comment lines, the header "n m symmetric  nnz N" and one line "i j a_ij" per entry, numbered from 1.
    template<char N>
    std::ostream& dump(std::ostream& f, const K* a) const;

  protected:
    MatrixBase() = default;
    MatrixBase(int* ia_, int* ja_, int n_, int m_, int nnz_, bool symmetric_, bool ownsArrays_)
        : ia(ia_), ja(ja_), n(n_), m(m_), nnz(nnz_), symmetric(symmetric_), ownsArrays(ownsArrays_) {}
    ~MatrixBase() = default;
};

template<class K>
class MatrixCSR;

// The pattern alone. Used as a restriction: one entry per row, ja[i] is the row of a larger matrix kept as row i.
template<>
class MatrixCSR<void> : public MatrixBase<void> {
  public:
    Allocator allocator = Allocator::newArray;

    MatrixCSR() = default;
    MatrixCSR(int n_, int m_, int nnz_, int* ia_, int* ja_, bool symmetric_, bool ownsArrays_ = false,
              Allocator allocator_ = Allocator::newArray)
        : MatrixBase<void>(ia_, ja_, n_, m_, nnz_, symmetric_, ownsArrays_), allocator(allocator_) {}
    MatrixCSR(const MatrixCSR&) = delete;
    MatrixCSR& operator=(const MatrixCSR&) = delete;
    ~MatrixCSR() {
        if (ownsArrays) {
            releaseArray(ia, allocator);
            releaseArray(ja, allocator);
        }
    }
};

template<class K>
class MatrixCSR : public MatrixBase<K> {
  public:
    K* a = nullptr;
    Allocator allocator = Allocator::newArray;

    MatrixCSR() = default;
    // Takes the pointers as they are: no copy, no check.
    MatrixCSR(int n_, int m_, int nnz_, K* a_, int* ia_, int* ja_, bool symmetric_, bool ownsArrays_ = false,
              Allocator allocator_ = Allocator::newArray)
        : MatrixBase<K>(ia_, ja_, n_, m_, nnz_, symmetric_, ownsArrays_), a(a_), allocator(allocator_) {}
    // Reads the text format; any malformed input gives an empty matrix (0 x 0, no arrays).
    explicit MatrixCSR(std::istream& f);
    // Square submatrix of A on the rows listed by R, columns j with p[j] != 0 renumbered to p[j] - 1, rows sorted.
    MatrixCSR(const MatrixCSR<K>* A, const MatrixCSR<void>* R, const unsigned int* p);
    MatrixCSR(const MatrixCSR&) = delete;
    MatrixCSR& operator=(const MatrixCSR&) = delete;
    ~MatrixCSR() {
        if (this->ownsArrays) {
            releaseArray(a, allocator);
            releaseArray(this->ia, allocator);
            releaseArray(this->ja, allocator);
        }
    }

    // Whether A fits this pattern; if so and A owns its arrays, A is re-laid on it (see definition).
    bool sameSparsity(MatrixCSR<K>* A) const;

  private:
    void read(std::istream& f);
    // The reader's failure: no arrays, no sizes (symmetric keeps its value).
    void makeEmpty() noexcept {
        if (this->ownsArrays) {
            releaseArray(a, allocator);
            releaseArray(this->ia, allocator);
            releaseArray(this->ja, allocator);
        }
        this->n = this->m = this->nnz = 0;
    }
};

// The k-th value in scientific notation with 44 digits: enough for the reader to get every double back exactly.
template<class K>
std::string pts(const K* a, unsigned int k) {
    std::ostringstream s;
    s << std::scientific << std::setprecision(44) << a[k];
    return s.str();
}

template<class K>
template<char N>
std::ostream& MatrixBase<K>::dump(std::ostream& f, const K* a) const {
    static_assert(N == 'C' || N == 'F', "numbering is C (0-based) or F (1-based)");
    const std::ios_base::fmtflags flags = f.flags();
    const char fill = f.fill(' ');
    f << std::scientific << std::right << std::dec; // the reader takes decimal integers
    f << "# First line: n m (is symmetric) nnz indexing\n";
    f << "# For each nonzero coefficient: i j a_ij such that (i, j) \\in  {1, ..., n} x {1, ..., m}\n";
    f << n << ' ' << m << ' ' << (symmetric ? '1' : '0') << "  " << nnz << ' ' << N << '\n';
    const int shift = N == 'F' ? 1 : 0;
    for (int i = 0; i < n; ++i)
        for (int j = ia[i] - shift; j < ia[i + 1] - shift; ++j)
            f << std::setw(9) << i + 1 << ' ' << std::setw(9) << ja[j] + 1 - shift << ' ' << pts(a, j) << '\n';
    f.fill(fill);
    f.flags(flags);
    return f;
}

template<class K>
std::ostream& operator<<(std::ostream& f, const MatrixCSR<K>& A) {
    if (!A.ia || A.n < 0 || ((!A.ja || !A.a) && A.nnz > 0))
        return f << (!A.ia && A.nnz == 0 ? "Empty CSR matrix" : "Malformed CSR matrix") << std::endl;
    // The last row start tells the numbering; the first must agree, or rows would start outside the arrays.
    if (A.ia[A.n] == A.nnz && A.ia[0] == 0)
        return A.template dump<'C'>(f, A.a);
    if (A.ia[A.n] == A.nnz + 1 && A.ia[0] == 1)
        return A.template dump<'F'>(f, A.a);
    return f << "Malformed CSR matrix" << std::endl;
}

namespace detail {
// Leading decimal integer of a word (sign and leading blanks allowed); false when there is none or it leaves int.
inline bool leadingInt(const std::string& word, int& value) {
    const char* begin = word.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

// "%i": decimal, 0x hexadecimal or 0 octal, without the undefined behaviour of scanf on overflow.
inline bool scanInt(const char*& s, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(s, &end, 0);
    if (end == s)
        return false;
    if (errno == ERANGE)
        value = LONG_MAX;
    s = end;
    return true;
}

// "%le".
inline bool scanReal(const char*& s, double& value) {
    char* end = nullptr;
    value = std::strtod(s, &end);
    if (end == s)
        return false;
    s = end;
    return true;
}
} // namespace detail

// Header lines set the sizes until nnz is non-zero ("n m nnz", "n m symmetric nnz ...", or "n" then "nnz");
// entry lines "i j a_ij" (or "a_ij i j", told by the first one), 1-based, grouped by increasing row.
// Anything outside the format (words that are no numbers, negative or impossible sizes, indices out of range,
// more entries than announced, rows going back, truncated lines, failed allocations) gives the empty matrix.
template<class K>
MatrixCSR<K>::MatrixCSR(std::istream& f) : MatrixBase<K>(nullptr, nullptr, 0, 0, 0, true, true) {
    read(f);
}

template<class K>
void MatrixCSR<K>::read(std::istream& f) {
    if (!f.good())
        return;
    std::string line;
    while (this->nnz == 0 && std::getline(f, line)) {
        if (!line.empty() && (line[0] == '#' || line[0] == '%'))
            continue;
        std::istringstream words(line);
        std::string word[4];
        int count = 0;
        while (count < 4 && words >> word[count])
            ++count;
        int v[4] = {};
        for (int w = 0; w < count; ++w)
            if (!detail::leadingInt(word[w], v[w]))
                return makeEmpty();
        if (count == 3) {
            this->n = v[0];
            this->m = v[1];
            this->nnz = v[2];
            this->symmetric = false;
        } else if (count == 1) {
            if (this->n == 0) {
                this->n = this->m = v[0];
                this->symmetric = false;
            } else
                this->nnz = v[0];
        } else if (count == 4) {
            this->n = v[0];
            this->m = v[1];
            this->symmetric = v[2] != 0;
            this->nnz = v[3];
        } else
            this->n = this->m = this->nnz = 0;
    }
    const int n = this->n, m = this->m, announced = this->nnz;
    if (n < 0 || m < 0 || announced < 0 || (this->symmetric && n != m && n != 0 && m != 0))
        return makeEmpty();
    if (n == 0 || m == 0)
        return;
    if (static_cast<long long>(announced) > static_cast<long long>(n) * m)
        return makeEmpty();
    this->ia = allocateArray<int>(static_cast<std::size_t>(n) + 1, allocator);
    this->ja = allocateArray<int>(announced, allocator);
    a = allocateArray<K>(announced, allocator);
    if (!this->ia || !this->ja || !a)
        return makeEmpty();
    std::fill(this->ia, this->ia + n + 1, 0);
    int read = 0;
    long previous = 1;
    int order = -1; // 0: row, column, value; 1: value, row, column
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '%')
            continue;
        if (order < 0) {
            std::istringstream words(line);
            std::string first;
            words >> first;
            const char* begin = first.c_str();
            char* end = nullptr;
            (void)std::strtol(begin, &end, 10);
            order = !first.empty() && *end == '\0' ? 0 : 1;
        }
        const char* s = line.c_str();
        long i = 0, j = 0;
        double value = 0.0;
        const bool ok = order == 0 ? detail::scanInt(s, i) && detail::scanInt(s, j) && detail::scanReal(s, value)
                                   : detail::scanReal(s, value) && detail::scanInt(s, i) && detail::scanInt(s, j);
        if (!ok || read == announced || i < previous || i > n || j < 1 || j > m)
            return makeEmpty();
        this->ja[read] = static_cast<int>(j - 1);
        a[read] = static_cast<K>(value);
        ++read;
        ++this->ia[i];
        previous = i;
    }
    for (int i = 0; i < n; ++i)
        this->ia[i + 1] += this->ia[i];
    this->nnz = read;
}

template<class K>
MatrixCSR<K>::MatrixCSR(const MatrixCSR<K>* A, const MatrixCSR<void>* R, const unsigned int* p)
    : MatrixBase<K>(nullptr, nullptr, R->n, R->n, 0, A->symmetric, true) {
    if (!A->ia)
        return;
    std::pair<int, K>* entries = new (std::nothrow) std::pair<int, K>[std::max(A->nnz, 0)];
    this->ia = allocateArray<int>(static_cast<std::size_t>(this->n) + 1, allocator);
    if (!entries || !this->ia) {
        delete[] entries;
        releaseArray(this->ia, allocator);
        return;
    }
    int size = 0;
    this->ia[0] = 0;
    for (int i = 0; i < this->n; ++i) {
        const int row = R->ja[i];
        for (int j = A->ia[row]; j < A->ia[row + 1]; ++j)
            if (p[A->ja[j]] != 0)
                entries[size++] = {static_cast<int>(p[A->ja[j]]) - 1, A->a[j]};
        std::sort(entries + this->ia[i], entries + size,
                  [](const std::pair<int, K>& x, const std::pair<int, K>& y) { return x.first < y.first; });
        this->ia[i + 1] = size;
    }
    this->ja = allocateArray<int>(size, allocator);
    a = allocateArray<K>(size, allocator);
    if (!this->ja || !a) {
        delete[] entries;
        releaseArray(this->ia, allocator);
        releaseArray(this->ja, allocator);
        releaseArray(a, allocator);
        return;
    }
    for (int j = 0; j < size; ++j) {
        this->ja[j] = entries[j].first;
        a[j] = entries[j].second;
    }
    this->nnz = size;
    delete[] entries;
}

// A fits this pattern P when every entry of A lies in P's pattern; entries outside it are tolerated when they
// are at most 1e-12 in magnitude and A owns its arrays (they are then dropped). When A fits and owns its
// arrays, its values are laid on P's pattern (zeros where A has no entry) and A's ia and ja become P's: the
// caller must clear them before A is destroyed.
template<class K>
bool MatrixCSR<K>::sameSparsity(MatrixCSR<K>* A) const {
    if (A->symmetric != this->symmetric || A->nnz < this->nnz)
        return false;
    if (A->ia == this->ia && A->ja == this->ja)
        return true;
    if (A->n != this->n || !A->ia || !A->ja || !A->a || !this->ia || !this->ja)
        return false;
    K* values = allocateArray<K>(this->nnz, A->allocator);
    if (!values)
        return false;
    std::fill(values, values + this->nnz, K(0));
    bool fits = true;
    for (int i = 0; i < this->n && fits; ++i) {
        int cursor = this->ia[i];
        for (int j = A->ia[i]; j < A->ia[i + 1] && fits; ++j) {
            const int column = A->ja[j];
            while (cursor < this->ia[i + 1] && this->ja[cursor] < column)
                ++cursor;
            if (cursor < this->ia[i + 1] && this->ja[cursor] == column)
                values[cursor++] = A->a[j];
            else if (!(std::abs(A->a[j]) <= 1e-12 && A->ownsArrays))
                fits = false;
        }
    }
    if (!fits || !A->ownsArrays) {
        releaseArray(values, A->allocator);
        return fits;
    }
    releaseArray(A->ja, A->allocator);
    releaseArray(A->ia, A->allocator);
    releaseArray(A->a, A->allocator);
    A->a = values;
    A->ia = this->ia;
    A->ja = this->ja;
    A->nnz = this->nnz;
    return true;
}

} // namespace QUORL

#endif
