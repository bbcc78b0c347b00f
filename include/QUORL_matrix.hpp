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
    void empty() noexcept {
        if (this->ownsArrays) {
            releaseArray(a, allocator);
            releaseArray(this->ia, allocator);
            releaseArray(this->ja, allocator);
        }
        this->n = this->m = this->nnz = 0;
    }
};

} // namespace QUORL

#endif
