// Coarse solve of the two-level preconditioner: where coarse solutions live (centralized on world rank 0
// or distributed over the main processes) and the gather, solve and scatter of every coarse correction.
//
// Every coarse correction gathers the processes' rows to world rank 0 (process-major), reorders them into
// whole coarse vectors (right-hand-side-major) for the direct solver, and sends every process its rows
// back: from world rank 0 (centralized) or from its main process, which received its group's rows from the
// solver (distributed). The scatter carries the solver's status after each process's rows, so a failed
// solve is known to every process without a further message.
#ifndef QUORL_COARSE_SOLVE_HPP_
#define QUORL_COARSE_SOLVE_HPP_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include <mpi.h>

#include "QUORL_coarse_operator"
#include "QUORL_option.hpp"

namespace QUORL {

namespace coarse_detail {

// Rows per right-hand side of the n processes of a gather or scatter, in process order: from a count and
// displacement array, or localNu each.
struct Rows {
    int n = 0;
    int uniform = 0;
    const int* counts = nullptr;
    const int* displs = nullptr;

    int count(int i) const { return counts ? counts[i] : uniform; }
    int offset(int i) const { return counts ? displs[i] : i * uniform; }
    int total() const { return n ? offset(n - 1) + count(n - 1) : 0; }
};

// Counts of n processes followed by their exclusive prefix sums, in one allocation.
inline int* countsAndDispls(const unsigned short* nu, int n) {
    int* const a = new int[2 * n];
    for(int i = 0; i < n; ++i) {
        a[i] = nu[i];
        a[n + i] = i ? a[n + i - 1] + a[i - 1] : 0;
    }
    return a;
}

// Process-major (process i's mu columns of c_i rows at o_i mu) to right-hand-side-major (mu vectors of
// all rows).
template<class K>
void toVectors(const Rows& rows, int mu, const K* in, K* out) {
    const std::size_t T = static_cast<std::size_t>(rows.total());
    for(int i = 0; i < rows.n; ++i) {
        const int c = rows.count(i);
        const std::size_t o = static_cast<std::size_t>(rows.offset(i));
        for(int j = 0; j < mu; ++j)
            std::copy_n(in + o * mu + static_cast<std::size_t>(j) * c, c, out + j * T + o);
    }
}

// Right-hand-side-major to process-major, each process's block followed by one slot holding status:
// process i's c_i mu + 1 values start at o_i mu + i.
template<class K>
void toBlocksWithStatus(const Rows& rows, int mu, const K* in, K* out, int status) {
    const std::size_t T = static_cast<std::size_t>(rows.total());
    for(int i = 0; i < rows.n; ++i) {
        const int c = rows.count(i);
        K* const block = out + static_cast<std::size_t>(rows.offset(i)) * mu + i;
        for(int j = 0; j < mu; ++j)
            std::copy_n(in + j * T + rows.offset(i), c, block + static_cast<std::size_t>(j) * c);
        block[static_cast<std::size_t>(c) * mu] = static_cast<K>(status);
    }
}

// counts[i] = c_i · mu + extra, displs[i] = o_i · mu + extra · i: values moved per process.
inline void scaledCounts(const Rows& rows, int mu, int extra, int* counts) {
    for(int i = 0; i < rows.n; ++i) {
        counts[i] = rows.count(i) * mu + extra;
        counts[rows.n + i] = rows.offset(i) * mu + extra * i;
    }
}

// The per-process variant keeps a displacement array (or a marker) in gatherDispls.
template<class C>
bool perProcess(const C& c) {
    return c.gatherDispls != nullptr;
}

// Rows of n processes: localNu each, or the given counts and displacements in the per-process variant.
template<class C>
Rows rowsOf(const C& c, int n, const int* counts, const int* displs) {
    const bool given = perProcess(c);
    return Rows{n, c.localNu, given ? counts : nullptr, given ? displs : nullptr};
}

// Rows of the gather to world rank 0, in world-rank order.
template<class C>
Rows worldRows(const C& c) {
    return rowsOf(c, c.worldSize, c.gatherCounts, c.gatherDispls);
}

// Rows of the scatter: of the world (centralized) or of the group (distributed), in rank order.
template<class C>
Rows scatterRows(const C& c) {
    return c.distributedSolution ? rowsOf(c, c.groupSize, c.groupCounts, c.groupDispls) : worldRows(c);
}

} // namespace coarse_detail

// ------------------------------------------------------------------------------------ distribution

template<template<class> class Solver, char S, class K>
template<char T, char U, unsigned short excluded, bool>
void CoarseOperator<Solver, S, K>::finishSetup(unsigned short*& nuByRank, int groupRank, unsigned short p,
                                               unsigned short**& groupRecords, int) {
    static_assert(T >= 0 && T <= 2 && !excluded, "topologies 0, 1 and 2 without excluded main processes");
    constexpr bool perProcess = U == 0;
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    const auto stored = opt->libraryOptions.find(opt->keyPrefix + "distribution");
    this->distributedSolution =
        stored != opt->libraryOptions.end() && static_cast<unsigned char>(truncated(stored->second)) != 0;
    if(!this->distributedSolution && fullComm != groupComm) {
        MPI_Comm_free(&groupComm);
        groupComm = fullComm;
    }
    MPI_Comm_size(groupComm, &groupSize);
    localSolutionSize = localNu;
    // The factorisation's status, the same on every main process, reaches everyone: a failed coarse
    // factorisation then fails every coarse solve on every process at once.
    int status = worldRank == 0 && this->mumpsInstance && this->mumpsInstance->infog[0] < 0
                     ? this->mumpsInstance->infog[0] : 0;
    MPI_Bcast(&status, 1, MPI_INT, 0, fullComm);
    coarseStatus_ = status;
    if(groupRank != 0) {
        if(perProcess && !this->gatherDispls)
            this->gatherDispls = &worldRank; // marker of the per-process variant, never dereferenced
        return;
    }
    const unsigned short* const nu = perProcess ? nuByRank : nullptr;
    if(this->distributedSolution) {
        mainRows<T>(p, nu);
        localSolutionSize = worldRank == 0 ? this->coarseSize : this->mainDistribution[this->mainRank];
        if(perProcess) {
            std::vector<unsigned short> groupNu(groupSize);
            for(int k = 0; k < groupSize; ++k)
                groupNu[k] = groupRecords[k][coarse::VectorCount];
            constructionCollective<false, DMatrix::DISTRIBUTED_SOL, false>(nu, static_cast<unsigned short>(p - 1),
                                                                         groupNu.data());
        }
        else
            this->gatherCounts = new int[1]{localNu};
    }
    else if(worldRank == 0) {
        localSolutionSize = this->coarseSize;
        if(perProcess) {
            this->gatherCounts = coarse_detail::countsAndDispls(nu, worldSize);
            this->gatherDispls = this->gatherCounts + worldSize;
        }
        else
            this->gatherCounts = new int[1]{localNu};
    }
    else if(perProcess)
        this->gatherDispls = &worldRank;
    // Room for the counts of the gather (world rank 0) and of the scatter (its root), scaled per solve.
    const int scatterSize = this->distributedSolution ? groupSize : worldRank == 0 ? worldSize : 0;
    moveCounts_.assign(2 * (worldRank == 0 ? worldSize : 0) + 2 * scatterSize, 0);
    moveMu_ = 0;
    if(groupRecords) { // nuByRank may point into the records' allocation
        delete[] groupRecords[0];
        delete[] groupRecords;
        groupRecords = nullptr;
    }
}

// Per-main row counts of a distributed solution into mainDistribution (main processes): entry j is the
// number of coarse rows of main j's group, the last entry takes what the others leave.
template<template<class> class Solver, char S, class K>
template<char T>
void CoarseOperator<Solver, S, K>::mainRows(unsigned short p, const unsigned short* nuByRank) {
    if(T == 1) {
        if(nuByRank)
            constructionMap<1, 0, false>(p, nuByRank);
        else
            constructionMap<1, 1, false>(p, nullptr);
        return;
    }
    const auto nu = [&](int r) { return nuByRank ? nuByRank[r] : localNu; };
    const int d = worldSize / p;
    int assigned = 0;
    for(int j = 0; j + 1 < p; ++j) {
        const int first = T == 0 ? j * d : this->mainDistribution[j];
        const int last = T == 0 ? (j + 1) * d : this->mainDistribution[j + 1];
        int rows = 0;
        for(int r = first; r < last; ++r)
            rows += nu(r);
        this->mainDistribution[j] = rows;
        assigned += rows;
    }
    this->mainDistribution[p - 1] = this->coarseSize - assigned;
}

// Main order lists main j (world rank j) followed by its members, world ranks p + j(d − 1) to
// p + (j + 1)(d − 1) − 1; the last main also has ranks p d to worldSize − 1, which keep their place.
template<template<class> class Solver, char S, class K>
template<char T, char U, bool>
void CoarseOperator<Solver, S, K>::constructionMap(unsigned short p, const unsigned short* nuByRank) {
    static_assert(T == 1, "the main order differs from the world order under topology 1 only");
    const auto nu = [&](int r) { return U ? localNu : nuByRank[r]; };
    std::vector<int> worldOffset(worldSize + 1, 0);
    for(int r = 0; r < worldSize; ++r)
        worldOffset[r + 1] = worldOffset[r] + nu(r);
    this->permutation = new int[this->coarseSize];
    const int d = worldSize / p;
    int position = 0;
    for(int i = 0; i < p * d; ++i) {
        const int j = i / d;
        const int f = i % d == 0 ? j : p - 1 + i - j;
        if(i % d == 0)
            this->mainDistribution[j] = 0;
        for(int c = 0; c < nu(f); ++c)
            this->permutation[position++] = worldOffset[f] + c;
        this->mainDistribution[j] += nu(f);
    }
    for(int k = worldOffset[p * d]; k < this->coarseSize; ++k)
        this->permutation[k] = k;
    this->mainDistribution[p - 1] += this->coarseSize - worldOffset[p * d];
}

template<template<class> class Solver, char S, class K>
template<bool, DMatrix::Distribution D, bool>
void CoarseOperator<Solver, S, K>::constructionCollective(const unsigned short* nuByRank, unsigned short,
                                                          const unsigned short* groupNu) {
    static_assert(D == DMatrix::DISTRIBUTED_SOL, "group counts serve a distributed solution");
    this->gatherCounts = coarse_detail::countsAndDispls(nuByRank, worldSize);
    this->gatherDispls = this->gatherCounts + worldSize;
    this->groupCounts = coarse_detail::countsAndDispls(groupNu, groupSize);
    this->groupDispls = this->groupCounts + groupSize;
}

// ------------------------------------------------------------------------------------------ solve

template<template<class> class Solver, char S, class K>
template<bool excluded, bool>
int CoarseOperator<Solver, S, K>::callSolver(K* const rhs, const unsigned short& mu) {
    static_assert(!excluded, "every process takes part in the coarse solve");
    if(groupComm == MPI_COMM_NULL)
        return 0; // never assembled
    if(coarseStatus_ < 0)
        return coarseStatus_;
    const bool main = this->mainComm != MPI_COMM_NULL;
    const bool root = this->distributedSolution ? main : worldRank == 0; // of the scatter
    scaleCounts(mu);
    gatherRows(rhs, mu);
    K* solution = nullptr;
    int status = 0;
    if(main)
        status = directSolve(rhs, mu, solution);
    return scatterSolution(rhs, mu, root ? solution : nullptr, status);
}

// Counts of the gather (world rank 0) and of the scatter (its root, with the status slot) in values for
// mu right-hand sides.
template<template<class> class Solver, char S, class K>
void CoarseOperator<Solver, S, K>::scaleCounts(unsigned short mu) {
    if(mu == moveMu_ || moveCounts_.empty())
        return;
    moveMu_ = mu;
    int* counts = moveCounts_.data();
    if(worldRank == 0) {
        coarse_detail::scaledCounts(coarse_detail::worldRows(*this), mu, 0, counts);
        counts += 2 * worldSize;
    }
    coarse_detail::scaledCounts(coarse_detail::scatterRows(*this), mu, 1, counts);
}

// Every process's rows to world rank 0, into rhs in world-rank order (process-major).
template<template<class> class Solver, char S, class K>
void CoarseOperator<Solver, S, K>::gatherRows(K* const rhs, unsigned short mu) const {
    const int mine = localNu * mu;
    const bool perProcess = coarse_detail::perProcess(*this);
    if(worldRank != 0) {
        if(perProcess)
            MPI_Gatherv(rhs, mine, MPI_DOUBLE, nullptr, nullptr, nullptr, MPI_DOUBLE, 0, fullComm);
        else
            MPI_Gather(rhs, mine, MPI_DOUBLE, nullptr, 0, MPI_DATATYPE_NULL, 0, fullComm);
    }
    else if(perProcess)
        MPI_Gatherv(MPI_IN_PLACE, 0, MPI_DOUBLE, rhs, moveCounts_.data(), moveCounts_.data() + worldSize, MPI_DOUBLE,
                    0, fullComm);
    else
        MPI_Gather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, rhs, mine, MPI_DOUBLE, 0, fullComm);
}

// Main processes: the direct solve; world rank 0 first reorders the gathered rows into whole coarse
// vectors. solution receives the right-hand-side-major rows this process scatters: all rows (centralized,
// world rank 0) or its group's rows in main order (distributed). Returns the solver's status, the same on
// every main process.
template<template<class> class Solver, char S, class K>
int CoarseOperator<Solver, S, K>::directSolve(K* const rhs, unsigned short mu, K*& solution) {
    const coarse_detail::Rows rows = coarse_detail::scatterRows(*this);
    const bool host = worldRank == 0;
    // Scratch: whole coarse vectors (host, several right-hand sides), the group's rows (other mains of a
    // distributed solution), then the blocks of the scatter.
    const std::size_t vectors = host && mu > 1 ? static_cast<std::size_t>(this->coarseSize) * mu : 0;
    const std::size_t own =
        !host && this->distributedSolution ? static_cast<std::size_t>(localSolutionSize) * mu : 0;
    const bool root = host || this->distributedSolution; // of the scatter
    const std::size_t blocks = root ? static_cast<std::size_t>(rows.total()) * mu + rows.n : 0;
    if(solveScratch_.size() < vectors + own + blocks)
        solveScratch_.resize(vectors + own + blocks);
    if(vectors) {
        solution = solveScratch_.data();
        coarse_detail::toVectors(coarse_detail::worldRows(*this), mu, rhs, solution);
    }
    else // the solver reads right-hand sides on the host only; other mains receive their group's rows
        solution = host || !this->distributedSolution ? rhs : solveScratch_.data();
    if(this->distributedSolution)
        return Solver<K>::template solve<DMatrix::DISTRIBUTED_SOL>(solution, mu);
    return Solver<K>::template solve<DMatrix::CENTRALIZED>(solution, mu);
}

// The root (world rank 0, or the main process of a distributed solution) sends every process its rows
// followed by the status; every process takes its rows into rhs unless the status is a failure.
template<template<class> class Solver, char S, class K>
int CoarseOperator<Solver, S, K>::scatterSolution(K* const rhs, unsigned short mu, const K* solution, int status) {
    const std::size_t mine = static_cast<std::size_t>(localNu) * mu;
    const int values = static_cast<int>(mine) + 1;
    const bool perProcess = coarse_detail::perProcess(*this);
    K* blocks;
    if(solution) {
        const coarse_detail::Rows rows = coarse_detail::scatterRows(*this);
        blocks = solveScratch_.data() + solveScratch_.size() - (static_cast<std::size_t>(rows.total()) * mu + rows.n);
        coarse_detail::toBlocksWithStatus(rows, mu, solution, blocks, status);
        const int* const counts = moveCounts_.data() + (worldRank == 0 ? 2 * worldSize : 0);
        if(perProcess)
            MPI_Scatterv(blocks, counts, counts + rows.n, MPI_DOUBLE, MPI_IN_PLACE, 0, MPI_DOUBLE, 0, groupComm);
        else
            MPI_Scatter(blocks, values, MPI_DOUBLE, MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, 0, groupComm);
    }
    else {
        if(solveScratch_.size() < mine + 1)
            solveScratch_.resize(mine + 1);
        blocks = solveScratch_.data();
        if(perProcess)
            MPI_Scatterv(nullptr, nullptr, nullptr, MPI_DOUBLE, blocks, values, MPI_DOUBLE, 0, groupComm);
        else
            MPI_Scatter(nullptr, 0, MPI_DOUBLE, blocks, values, MPI_DOUBLE, 0, groupComm);
    }
    status = static_cast<int>(blocks[mine]);
    if(status == 0)
        std::copy_n(blocks, mine, rhs);
    return status;
}

} // namespace QUORL

#endif
