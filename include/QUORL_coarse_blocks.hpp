// Local coarse blocks: the products Z_iᵀ A_i Z_j of deflation vectors with the local operator that make up
// the coarse matrix, computed on one process from its own data and the blocks its higher neighbours send.
#ifndef QUORL_COARSE_BLOCKS_HPP_
#define QUORL_COARSE_BLOCKS_HPP_

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <mpi.h>

#include "QUORL_BLAS.hpp"
#include "QUORL_matrix.hpp"
#include "QUORL_wrapper.hpp"

namespace QUORL {

// What the assembly needs to know of the operator whose coarse space is built. P is the pattern of the
// block operator ('s': symmetric coarse matrix, upper triangle assembled).
template<char P, class Operator, class K>
class OperatorBase {
  public:
    static constexpr char pattern_ = P;
    using Neighbour = std::pair<unsigned short, std::vector<int>>;

    const Operator* fineOperator;
    K* const* vectors;                         // Z: vectors[0] addresses the n × nu block
    const std::vector<Neighbour>* neighbours;
    std::vector<unsigned short> neighbourRanks; // in neighbour order, increasing
    int rows;                                   // n
    int vectorCount;                            // nu, the coarse operator's localNu
    unsigned int packedMaxima;                  // (largest nu << 12) + largest neighbour count
    unsigned short lowerNeighbours = 0;
    unsigned short maxNeighbours;

    OperatorBase(const Operator& A, const unsigned short& maxNeighbourCount, const unsigned int& packed)
        : fineOperator(&A), vectors(A.eigenvectors), neighbours(&A.neighbourMap), rows(A.localSize),
          vectorCount(A.coarseOperator ? static_cast<unsigned short>(A.coarseOperator->localNu) : 0),
          packedMaxima(packed), maxNeighbours(maxNeighbourCount) {
        neighbourRanks.reserve(neighbours->size());
        for(const Neighbour& v : *neighbours)
            neighbourRanks.push_back(v.first);
    }

    // The largest number of vectors of any process, from packedMaxima.
    unsigned short largestNu() const { return static_cast<unsigned short>(packedMaxima >> 12); }
};

// Block operator of one set-up. Calling order: initialize, applyToNeighbor (posts the sends to the lower
// neighbours, leaves W = diag(D) A diag(D) Z in the first half of the work array), then applyFromNeighbor
// once per block received from a higher neighbour. Without weights, D is 1.
template<class Operator, class K>
class MatrixMultiplication : public OperatorBase<'s', Operator, K> {
    using Base = OperatorBase<'s', Operator, K>;

  public:
    const MatrixCSR<K>* fineMatrix;
    MatrixCSR<K>* scaledMatrix = nullptr; // C = A diag(D), columns of negligible weight dropped
    K* scratch = nullptr;                 // second half of the work array
    const K* weights;

    // A column whose partition-of-unity weight is at most this is outside the process's share of the
    // operator: its entries are dropped from C.
    static constexpr double negligibleWeight = 1e-12;

    MatrixMultiplication(const Operator& A, const unsigned short& maxNeighbourCount, const unsigned int& packed)
        : Base(A, maxNeighbourCount, packed), fineMatrix(A.localMatrix), weights(A.partitionWeights) {}
    MatrixMultiplication(MatrixMultiplication&& other) noexcept
        : Base(std::move(other)), fineMatrix(other.fineMatrix), scaledMatrix(other.scaledMatrix),
          scratch(other.scratch), weights(other.weights) {
        other.scaledMatrix = nullptr;
    }
    MatrixMultiplication(const MatrixMultiplication&) = delete;
    MatrixMultiplication& operator=(const MatrixMultiplication&) = delete;
    ~MatrixMultiplication() { delete scaledMatrix; }

    // Builds C, then one array of 2·size scalars: work = its first half, scratch = its second half (the
    // caller releases it with delete[] work). size must cover nu·n, every k·n and every nu·k of the blocks
    // received (k the sender's number of vectors).
    void initialize(std::size_t size, K*& work, unsigned short lower) {
        scaledMatrix = scaled();
        work = new K[2 * size];
        scratch = work + size;
        this->lowerNeighbours = lower;
    }

    // scratch = C Z, then for every lower neighbour i (skipped when U is false and neighbourNu[i] is 0) the
    // rows of C Z it shares, sent with tag 2 using *cursor++ as request; then work = diag(D) C Z.
    template<char S, bool U, class Buffers = K**>
    void applyToNeighbor(Buffers& buffers, K*& work, MPI_Request*& cursor, const unsigned short* neighbourNu,
                         void* = nullptr, void* = nullptr) {
        static_assert(S == 'S', "symmetric coarse matrices only");
        const int n = this->rows, nu = this->vectorCount;
        const std::size_t size = static_cast<std::size_t>(n) * nu;
        if(size > 0) {
            const MatrixCSR<K>& C = *scaledMatrix;
            Wrapper<K>::template csrmm<'C'>("N", &n, &nu, &n, &Wrapper<K>::d_1, false, C.a, C.ia, C.ja,
                                            this->vectors[0], &Wrapper<K>::d_0, scratch);
        }
        delete scaledMatrix;
        scaledMatrix = nullptr;
        for(unsigned short i = 0; i < this->lowerNeighbours; ++i) {
            if(!U && neighbourNu[i] == 0)
                continue;
            const std::vector<int>& shared = (*this->neighbours)[i].second;
            const std::size_t m = shared.size();
            K* const buffer = buffers[i];
            for(int c = 0; c < nu; ++c)
                for(std::size_t k = 0; k < m; ++k)
                    buffer[c * m + k] = scratch[static_cast<std::size_t>(c) * n + shared[k]];
            MPI_Isend(buffer, static_cast<int>(nu * m), MPI_DOUBLE, this->neighbourRanks[i], 2,
                      this->fineOperator->communicator, cursor++);
        }
        for(int c = 0; c < nu; ++c)
            for(int r = 0; r < n; ++r)
                work[static_cast<std::size_t>(c) * n + r] =
                    weight(r) * scratch[static_cast<std::size_t>(c) * n + r];
    }

    // out (nu × k, leading dimension nu) = Zᵀ diag(D) X, X the n × k block whose shared rows with neighbour
    // `index` are `in` (k columns of its shared length) and whose other rows are 0. k = nu when U, else
    // *neighbourNu. Entry (r, c) couples vector r of this process with vector c of the sender.
    template<bool U>
    void applyFromNeighbor(const K* in, unsigned short index, K*& out, const unsigned short* neighbourNu) {
        const int n = this->rows, nu = this->vectorCount, k = U ? nu : *neighbourNu;
        const std::vector<int>& shared = (*this->neighbours)[index].second;
        const std::size_t m = shared.size();
        std::fill_n(scratch, static_cast<std::size_t>(k) * n, K(0));
        for(int c = 0; c < k; ++c)
            for(std::size_t j = 0; j < m; ++j)
                scratch[static_cast<std::size_t>(c) * n + shared[j]] = weight(shared[j]) * in[c * m + j];
        if(n == 0 || nu == 0 || k == 0) {
            std::fill_n(out, static_cast<std::size_t>(nu) * k, K(0));
            return;
        }
        Blas<K>::gemm(&Wrapper<K>::transc, "N", &nu, &k, &n, &Wrapper<K>::d_1, this->vectors[0], &n, scratch, &n,
                      &Wrapper<K>::d_0, out, &nu);
    }

  private:
    K weight(int i) const { return weights ? weights[i] : K(1); }
    bool kept(int column) const { return !weights || weights[column] > negligibleWeight; }

    // C = A diag(D) in full storage, a lower triangle being mirrored; rows sorted by column.
    MatrixCSR<K>* scaled() const {
        const MatrixCSR<K>* const A = fineMatrix;
        const int n = A && A->ia ? A->n : 0;
        if(n == 0 || this->vectorCount == 0)
            return new MatrixCSR<K>(n, n, 0, new K[1], new int[n + 1](), new int[1], false, true);
        std::vector<std::vector<std::pair<int, K>>> byRow;
        int* const ia = new int[n + 1];
        ia[0] = 0;
        std::vector<int> ja;
        std::vector<K> a;
        if(!A->symmetric) {
            ja.reserve(A->nnz);
            a.reserve(A->nnz);
            for(int i = 0; i < n; ++i) {
                for(int k = A->ia[i]; k < A->ia[i + 1]; ++k)
                    if(kept(A->ja[k])) {
                        ja.push_back(A->ja[k]);
                        a.push_back(A->a[k] * weight(A->ja[k]));
                    }
                ia[i + 1] = static_cast<int>(ja.size());
            }
        }
        else {
            byRow.resize(n);
            const std::size_t reserve = 2 * ((static_cast<std::size_t>(A->nnz) + n - 1) / n);
            for(auto& row : byRow)
                row.reserve(reserve);
            for(int i = 0; i < n; ++i)
                for(int k = A->ia[i]; k < A->ia[i + 1]; ++k) {
                    const int j = A->ja[k];
                    if(j != i && kept(j))
                        byRow[i].emplace_back(j, A->a[k] * weight(j));
                    if(kept(i))
                        byRow[j].emplace_back(i, A->a[k] * weight(i));
                }
            std::size_t total = 0;
            for(int i = 0; i < n; ++i) {
                std::sort(byRow[i].begin(), byRow[i].end(),
                          [](const std::pair<int, K>& x, const std::pair<int, K>& y) { return x.first < y.first; });
                total += byRow[i].size();
                ia[i + 1] = static_cast<int>(total);
            }
            ja.reserve(total);
            a.reserve(total);
            for(const auto& row : byRow)
                for(const auto& e : row) {
                    ja.push_back(e.first);
                    a.push_back(e.second);
                }
        }
        const int nnz = ia[n];
        int* const columns = new int[std::max(nnz, 1)];
        K* const values = new K[std::max(nnz, 1)];
        std::copy(ja.begin(), ja.end(), columns);
        std::copy(a.begin(), a.end(), values);
        return new MatrixCSR<K>(n, n, nnz, values, ia, columns, false, true);
    }
};

} // namespace QUORL

#endif
