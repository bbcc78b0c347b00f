// Test helper: a coarse operator that solves the coarse system redundantly on every rank.
//
// Schwarz<Solver, RedundantSolver, 'S', K> gets CoarseOperator<RedundantSolver, 'S', K> below, which offers
// what the preconditioner needs of a coarse operator: localNu, localCoarseSize and callSolver. Rank p's
// deflation vectors z_{p,j} span the global coarse basis w_{p,j} = R_pᵀ D_p z_{p,j}; the coarse matrix is
// E = Wᵀ A W with the dense global A. callSolver gathers every rank's rows of the right-hand sides, solves
// with E on every rank and keeps its own rows.
#ifndef QUORL_TESTS_REDUNDANT_COARSE_HPP_
#define QUORL_TESTS_REDUNDANT_COARSE_HPP_

#include <vector>

#include <mpi.h>

#include "QUORL_BLAS.hpp"

namespace QUORL_test {
template<class K>
struct RedundantSolver {};
} // namespace QUORL_test

namespace QUORL {

template<template<class> class Solver, char S, class K>
class CoarseOperator;

template<class K>
class CoarseOperator<QUORL_test::RedundantSolver, 'S', K> {
  public:
    int localNu = 0;
    int localCoarseSize = 0;
    int calls = 0; // callSolver calls on this rank

    // Z: n × nu local vectors (leading dimension n), D: partition of unity, global: global index of each
    // local unknown, A: dense column-major N × N global matrix. Collective over comm.
    void setup(const K* Z, int n, int nu, const K* D, const std::vector<int>& global, const std::vector<K>& A, int N,
               MPI_Comm comm) {
        comm_ = comm;
        localNu = localCoarseSize = nu;
        int size;
        MPI_Comm_size(comm, &size);
        counts_.assign(size, 0);
        MPI_Allgather(&nu, 1, MPI_INT, counts_.data(), 1, MPI_INT, comm);
        offsets_.assign(size + 1, 0);
        for(int p = 0; p < size; ++p)
            offsets_[p + 1] = offsets_[p] + counts_[p];
        total_ = offsets_[size];
        std::vector<K> mine(static_cast<size_t>(N) * nu, K(0));
        for(int j = 0; j < nu; ++j)
            for(int i = 0; i < n; ++i)
                mine[static_cast<size_t>(j) * N + global[i]] = D[i] * Z[static_cast<size_t>(j) * n + i];
        std::vector<int> c(size), o(size);
        for(int p = 0; p < size; ++p) {
            c[p] = counts_[p] * N;
            o[p] = offsets_[p] * N;
        }
        std::vector<K> W(static_cast<size_t>(N) * total_);
        MPI_Allgatherv(mine.data(), nu * N, MPI_DOUBLE, W.data(), c.data(), o.data(), MPI_DOUBLE, comm);
        std::vector<K> AW(static_cast<size_t>(N) * total_, K(0));
        for(int j = 0; j < total_; ++j)
            for(int k = 0; k < N; ++k)
                for(int i = 0; i < N; ++i)
                    AW[static_cast<size_t>(j) * N + i] += A[static_cast<size_t>(k) * N + i] * W[static_cast<size_t>(j) * N + k];
        E_.assign(static_cast<size_t>(total_) * total_, K(0));
        for(int j = 0; j < total_; ++j)
            for(int i = 0; i < total_; ++i)
                for(int k = 0; k < N; ++k)
                    E_[static_cast<size_t>(j) * total_ + i] += W[static_cast<size_t>(i) * N + k] * AW[static_cast<size_t>(j) * N + k];
    }

    // rhs: this rank's localNu rows of mu right-hand sides (leading dimension localNu); solved in place.
    // Returns 0, as the coarse operator does after a successful solve.
    template<bool excluded, bool transposed>
    int callSolver(K* rhs, const unsigned short& mu) {
        ++calls;
        const int size = static_cast<int>(counts_.size());
        std::vector<int> c(size), o(size);
        for(int p = 0; p < size; ++p) {
            c[p] = counts_[p] * mu;
            o[p] = offsets_[p] * mu;
        }
        std::vector<K> gathered(static_cast<size_t>(total_) * mu), x(gathered.size());
        MPI_Allgatherv(rhs, localNu * mu, MPI_DOUBLE, gathered.data(), c.data(), o.data(), MPI_DOUBLE, comm_);
        for(int p = 0; p < size; ++p)
            for(int j = 0; j < mu; ++j)
                for(int i = 0; i < counts_[p]; ++i)
                    x[static_cast<size_t>(j) * total_ + offsets_[p] + i] = gathered[o[p] + static_cast<size_t>(j) * counts_[p] + i];
        if(total_) {
            std::vector<K> E = E_;
            std::vector<int> pivots(total_);
            const int m = mu;
            int info;
            QUORL::Lapack<K>::gesv(&total_, &m, E.data(), &total_, pivots.data(), x.data(), &total_, &info);
        }
        int rank;
        MPI_Comm_rank(comm_, &rank);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < localNu; ++i)
                rhs[static_cast<size_t>(j) * localNu + i] = x[static_cast<size_t>(j) * total_ + offsets_[rank] + i];
        return 0;
    }

  private:
    MPI_Comm comm_ = MPI_COMM_NULL;
    std::vector<int> counts_, offsets_;
    int total_ = 0;
    std::vector<K> E_;
};

} // namespace QUORL

#endif
