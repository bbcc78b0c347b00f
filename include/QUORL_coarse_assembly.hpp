// Set-up of the coarse operator: the main processes and communicators, then the assembly of the upper
// triangle of the coarse matrix E on the main processes, its dump and its factorisation.
//
// Coarse numbering (1-based): the nu_q vectors of world rank q are the unknowns off_q + 1 .. off_q + nu_q,
// off_q = nu_0 + ... + nu_(q-1). Process q owns the rows of its unknowns; row r (r < nu_q) holds, in this
// order, the columns r .. nu_q - 1 of its diagonal block, then all columns of each higher neighbour in
// increasing rank. The row block of q thus has e_q = nu_q (nu_q + 1) / 2 + nu_q V_q entries, V_q the sum of
// the numbers of its higher neighbours, and row r starts at r (nu_q + V_q) - r (r - 1) / 2.
// Messages: tag 1 numbers of vectors between neighbours, tag 2 blocks for a lower neighbour (operator's
// communicator), tag 3 row blocks towards the main process (groupComm).
#ifndef QUORL_COARSE_ASSEMBLY_HPP_
#define QUORL_COARSE_ASSEMBLY_HPP_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mpi.h>

#include "QUORL_BLAS.hpp"
#include "QUORL_coarse_operator"
#include "QUORL_coarse_placement.hpp"
#include "QUORL_option.hpp"
#include "QUORL_wrapper.hpp"

namespace QUORL {

template<template<class> class Solver, char S, class K>
template<bool, class Block>
void CoarseOperator<Solver, S, K>::constructionCommunicator(Block&, const MPI_Comm& comm) {
    MPI_Comm_size(comm, &worldSize);
    MPI_Comm_rank(comm, &worldRank);
    Option& opt = *Singleton::get<Option, 0>();
    int p = static_cast<unsigned short>(truncated(opt.valueOr("p", 1)));
    const int most = std::max(worldSize / 2, 1);
    if(p > most) {
        opt["p"] = most;
        if(worldRank == 0)
            writeLine(std::cout, "WARNING -- the number of main processes was set to a value greater than "
                                 "MPI_Comm_size / 2, the value has been reset to " +
                                     std::to_string(most));
        p = most;
    }
    if(p == 0)
        opt["p"] = p = 1;
    delete[] this->mainDistribution;
    if(p == 1) {
        this->mainDistribution = new int[1]();
        MPI_Comm_dup(comm, &groupComm);
        fullComm = groupComm;
        this->mainComm = worldRank == 0 ? MPI_COMM_SELF : MPI_COMM_NULL;
        this->mainRank = 0;
        return;
    }
    unsigned char topology = static_cast<unsigned char>(truncated(opt.valueOr("topology", 0)));
    if(topology > coarse::UpperTriangle)
        opt["topology"] = topology = coarse::EvenlySpaced;
    std::vector<int> mains = coarse::mainProcesses(worldSize, p, topology);
    if(!coarse::distinctRanks(mains, worldSize)) {
        if(worldRank == 0)
            writeLine(std::cout, "WARNING -- topology " + std::to_string(int(topology)) + " places two of the " +
                                     std::to_string(p) + " main processes on one of " + std::to_string(worldSize) +
                                     " processes, topology 0 is used instead");
        opt["topology"] = topology = coarse::EvenlySpaced;
        mains = coarse::mainProcesses(worldSize, p, topology);
    }
    this->mainDistribution = new int[p];
    std::copy(mains.begin(), mains.end(), this->mainDistribution);
    // Ordered by world rank: the main processes as in mainDistribution, each group with its main first.
    const int group = coarse::groupOf(worldSize, mains, topology, worldRank);
    MPI_Comm_split(comm, mains[group] == worldRank ? 0 : MPI_UNDEFINED, worldRank, &this->mainComm);
    if(this->mainComm != MPI_COMM_NULL)
        MPI_Comm_rank(this->mainComm, &this->mainRank);
    MPI_Comm_split(comm, group, worldRank, &groupComm);
    MPI_Comm_dup(comm, &fullComm);
}

namespace coarse {
// Entries of the row block of a process with nu vectors whose higher neighbours hold V.
inline std::size_t blockEntries(std::size_t nu, std::size_t V) { return nu * (nu + 1) / 2 + nu * V; }
inline std::size_t rowStart(std::size_t r, std::size_t nu, std::size_t V) { return r * (nu + V) - r * (r - 1) / 2; }

// Every process learns the number of vectors of each neighbour (tag 1).
template<class Neighbours>
std::vector<unsigned short> neighbourNumbers(const Neighbours& neighbours, unsigned short nu, MPI_Comm comm) {
    const int k = static_cast<int>(neighbours.size());
    std::vector<unsigned short> numbers(k);
    std::vector<MPI_Request> requests(2 * k);
    for(int i = 0; i < k; ++i) {
        MPI_Irecv(&numbers[i], 1, MPI_UNSIGNED_SHORT, neighbours[i].first, 1, comm, &requests[i]);
        MPI_Isend(&nu, 1, MPI_UNSIGNED_SHORT, neighbours[i].first, 1, comm, &requests[k + i]);
    }
    MPI_Waitall(2 * k, requests.data(), MPI_STATUSES_IGNORE);
    return numbers;
}

// Main process: the numbers of vectors of every process in world-rank order (nuByRank, per-process numbers;
// null when every process has nu), from the records of its group and one gather over the main processes.
// Returns off: off[q] the first coarse unknown (0-based) of world rank q, off[S] the coarse dimension.
inline std::vector<std::size_t> numbering(int S, const std::vector<int>& mains, unsigned char topology, int mainRank,
                                          unsigned short* const* records, unsigned short* nuByRank, int nu,
                                          MPI_Comm mainComm) {
    if(nuByRank) {
        const int p = static_cast<int>(mains.size());
        std::vector<std::vector<int>> groups(p);
        std::vector<int> counts(p), displs(p + 1, 0);
        for(int j = 0; j < p; ++j) {
            groups[j] = groupMembers(S, mains, topology, j);
            counts[j] = static_cast<int>(groups[j].size());
            displs[j + 1] = displs[j] + counts[j];
        }
        std::vector<unsigned short> byGroup(S);
        for(int i = 0; i < counts[mainRank]; ++i)
            byGroup[displs[mainRank] + i] = records[i][VectorCount];
        MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, byGroup.data(), counts.data(), displs.data(),
                       MPI_UNSIGNED_SHORT, mainComm);
        for(int j = 0; j < p; ++j)
            for(int i = 0; i < counts[j]; ++i)
                nuByRank[groups[j][i]] = byGroup[displs[j] + i];
    }
    std::vector<std::size_t> off(S + 1, 0);
    for(int q = 0; q < S; ++q)
        off[q + 1] = off[q] + (nuByRank ? nuByRank[q] : nu);
    return off;
}

// Rows I and columns J (1-based) of the row blocks of a group, block i at offset[i], from the records (H,
// nu, V, higher ranks), the world rank of each member and the coarse numbering off.
inline void fillIndices(unsigned short* const* records, int G, const std::vector<int>& members,
                        const std::vector<std::size_t>& off, const std::vector<std::size_t>& offset, int* I, int* J) {
    for(int i = 0; i < G; ++i) {
        const unsigned short* const rec = records[i];
        const std::size_t nu = rec[VectorCount], first = off[members[i]] + 1;
        int* row = I + offset[i];
        int* column = J + offset[i];
        for(std::size_t r = 0; r < nu; ++r) {
            for(std::size_t c = r; c < nu; ++c) {
                *row++ = static_cast<int>(first + r);
                *column++ = static_cast<int>(first + c);
            }
            for(int t = 0; t < rec[HigherCount]; ++t) {
                const unsigned short rho = rec[recordHead + t];
                for(std::size_t c = off[rho]; c < off[rho + 1]; ++c) {
                    *row++ = static_cast<int>(first + r);
                    *column++ = static_cast<int>(c + 1);
                }
            }
        }
    }
}

// Diagonal block of a process: the upper triangle of Zᵀ W (nu × nu), row by row at the row starts.
template<class K>
void diagonalBlock(const K* Z, const K* W, int n, int nu, std::size_t V, K* slot) {
    std::vector<K> product(static_cast<std::size_t>(nu) * nu, K(0));
    if(n && nu)
        Blas<K>::gemm(&Wrapper<K>::transc, "N", &nu, &nu, &n, &Wrapper<K>::d_1, Z, &n, W, &n, &Wrapper<K>::d_0,
                      product.data(), &nu);
    for(int r = 0; r < nu; ++r)
        std::copy_n(product.data() + static_cast<std::size_t>(r) * nu + r, nu - r, slot + rowStart(r, nu, V));
}

// Worker of the assembly tree: its children's subtrees arrive behind its e own entries at their planned
// offsets; they are packed behind the own entries in group-rank order and everything goes to the parent
// (tag 3), also when there is nothing, so that every parent knows what comes.
template<class K>
void forwardSubtree(K* slot, std::size_t e, const std::vector<std::size_t>& childOffset,
                    std::vector<MPI_Request>& requests, int parent, MPI_Comm comm) {
    const std::size_t children = requests.size();
    std::vector<int> received(children, 0);
    for(std::size_t c = 0; c < children; ++c) {
        int index;
        MPI_Status status;
        MPI_Waitany(static_cast<int>(children), requests.data(), &index, &status);
        MPI_Get_count(&status, MPI_DOUBLE, &received[index]);
    }
    std::size_t total = e;
    for(std::size_t c = 0; c < children; ++c) {
        std::memmove(slot + total, slot + e + childOffset[c], received[c] * sizeof(K));
        total += received[c];
    }
    MPI_Send(slot, static_cast<int>(total), MPI_DOUBLE, parent, 3, comm);
}

// Text dump of coordinate entries: row and column in 9 characters each, a blank, the value. A file that
// cannot be written is named in one line on standard error.
template<class K>
void dumpEntries(const std::string& name, std::size_t nnz, const int* I, const int* J, const K* C) {
    std::ofstream file(name);
    file << std::scientific;
    for(std::size_t q = 0; q < nnz && file; ++q)
        file << std::setw(9) << I[q] << std::setw(9) << J[q] << " " << C[q] << '\n';
    file.close();
    if(!file)
        writeLine(std::cerr, "WARNING -- the coarse matrix could not be written to " + name);
}
} // namespace coarse

template<template<class> class Solver, char S, class K>
template<char T, unsigned short U, unsigned short excluded, class Block>
std::pair<MPI_Request, const K*>* CoarseOperator<Solver, S, K>::constructionMatrix(Block& B) {
    static_assert(Block::pattern_ != 'u', "symmetric block operators only");
    using std::size_t;
    const MPI_Comm comm = B.fineOperator->communicator;
    const auto& neighbours = *B.neighbours;
    const std::vector<unsigned short>& ranks = B.neighbourRanks;
    int w, g;
    MPI_Comm_rank(comm, &w);
    MPI_Comm_rank(groupComm, &g);
    const int k = static_cast<int>(ranks.size());
    const int L = static_cast<int>(std::lower_bound(ranks.begin(), ranks.end(), w) - ranks.begin()), H = k - L;
    const int nu = localNu, n = B.rows, M = B.maxNeighbours, G = groupSize;
    const bool main = g == 0;

    // Options.
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    const unsigned short p = static_cast<unsigned short>(truncated(opt->valueOr("p", 1)));
    const unsigned short h = static_cast<unsigned short>(truncated(opt->valueOr("assembly_hierarchy", 0)));
    const bool tree = h >= 2 && h < G;

    // Numbers of vectors of the neighbours, and the set-up records gathered by the main process.
    const std::vector<unsigned short> neighbourNu =
        U ? std::vector<unsigned short>(k, static_cast<unsigned short>(nu)) : coarse::neighbourNumbers(neighbours, nu, comm);
    size_t V = 0;
    std::vector<size_t> colOffset(H); // first column of higher neighbour t within a row's off-diagonal part
    for(int t = 0; t < H; V += neighbourNu[L + t], ++t)
        colOffset[t] = V;
    const int width = M + coarse::recordHead;
    std::vector<unsigned short> record(width, 0);
    record[coarse::HigherCount] = static_cast<unsigned short>(H);
    record[coarse::VectorCount] = static_cast<unsigned short>(nu);
    record[coarse::HigherVectorsLow] = static_cast<unsigned short>(V & 0xFFFF);
    record[coarse::HigherVectorsHigh] = static_cast<unsigned short>(V >> 16);
    std::copy(ranks.begin() + L, ranks.end(), record.begin() + coarse::recordHead);
    unsigned short** groupRecords = nullptr;
    unsigned short* nuByRank = nullptr;
    if(main) {
        // One block: the G records, then (per-process numbers) every process's number by world rank.
        unsigned short* const block = new unsigned short[size_t(G) * width + (U ? 0 : worldSize)]();
        groupRecords = new unsigned short*[G];
        for(int i = 0; i < G; ++i)
            groupRecords[i] = block + size_t(i) * width;
        if(!U)
            nuByRank = block + size_t(G) * width;
        MPI_Gather(record.data(), width, MPI_UNSIGNED_SHORT, block, width, MPI_UNSIGNED_SHORT, 0, groupComm);
    }
    else
        MPI_Gather(record.data(), width, MPI_UNSIGNED_SHORT, nullptr, 0, MPI_DATATYPE_NULL, 0, groupComm);

    // Main process: coarse numbering of every process, world ranks and entries of its group's blocks.
    std::vector<int> members;
    std::vector<size_t> off, offset(1, 0); // off: first unknown (0-based) by world rank; offset: block by group rank
    int* I = nullptr;
    K* C = nullptr;
    if(main) {
        const std::vector<int> mains(this->mainDistribution, this->mainDistribution + p);
        members = coarse::groupMembers(worldSize, mains, T, this->mainRank);
        off = coarse::numbering(worldSize, mains, T, this->mainRank, groupRecords, nuByRank, nu, this->mainComm);
        this->coarseSize = static_cast<int>(off[worldSize]);
        for(int i = 0; i < G; ++i)
            offset.push_back(offset.back() + coarse::blockEntries(groupRecords[i][coarse::VectorCount],
                                                                  coarse::higherVectors(groupRecords[i])));
        I = new int[2 * offset[G] + 1];
        C = new K[offset[G] + 1];
    }
    const size_t nnz = offset.back();

    // Worker on the tree: room after its own block for the subtrees of its children, bounded by the
    // largest number of vectors and the higher neighbours a process of the subtree can have.
    const size_t e = coarse::blockEntries(nu, V);
    std::vector<coarse::TreeChild> children;
    std::vector<size_t> childOffset(1, 0);
    if(tree)
        children = coarse::treeChildren(G, h, g);
    if(!main)
        for(const coarse::TreeChild& c : children) {
            const size_t largest = B.largestNu();
            const size_t higher = static_cast<size_t>(std::max(0, std::min(worldSize - w - (c.rank - g), M)));
            childOffset.push_back(childOffset.back() + c.members * coarse::blockEntries(largest, largest * higher));
        }
    std::vector<K> workerBlock(main ? 0 : e + childOffset.back());
    K* const slot = main ? C : workerBlock.data();

    // Blocks of the higher neighbours (tag 2), expected only with vectors of one's own.
    std::vector<size_t> slice(k + 1, 0);
    for(int i = 0; i < k; ++i) {
        const size_t m = neighbours[i].second.size();
        const size_t count = i < L ? (U || neighbourNu[i] ? size_t(nu) * m : 0) : (nu ? size_t(neighbourNu[i]) * m : 0);
        slice[i + 1] = slice[i] + count;
    }
    std::vector<K> exchange(slice[k]);
    std::vector<K*> buffers(k);
    for(int i = 0; i < k; ++i)
        buffers[i] = exchange.data() + slice[i];
    std::vector<MPI_Request> neighbourRequests(H, MPI_REQUEST_NULL), sends(L, MPI_REQUEST_NULL);
    if(nu)
        for(int t = 0; t < H; ++t)
            MPI_Irecv(buffers[L + t], static_cast<int>(slice[L + t + 1] - slice[L + t]), MPI_DOUBLE, ranks[L + t], 2,
                      comm, &neighbourRequests[t]);

    // Local products: blocks for the lower neighbours, W, the diagonal block Zᵀ W (upper triangle by rows).
    size_t largestHigher = nu;
    for(int t = 0; t < H; ++t)
        largestHigher = std::max<size_t>(largestHigher, neighbourNu[L + t]);
    K* work = nullptr;
    B.initialize(std::max<size_t>(std::max(n, nu) * largestHigher, 1), work, static_cast<unsigned short>(L));
    K** bufferArray = buffers.data();
    MPI_Request* cursor = sends.data();
    B.template applyToNeighbor<'S', U != 0>(bufferArray, work, cursor, neighbourNu.data());
    const int sent = static_cast<int>(cursor - sends.data());
    coarse::diagonalBlock(B.vectors ? B.vectors[0] : nullptr, work, n, nu, V, slot);

    // Row blocks of the group, received in place: directly from every member with entries, or from the
    // children of the tree (a child always sends, possibly nothing, so every parent knows what comes).
    std::vector<MPI_Request> groupRequests;
    if(main) {
        if(!tree) {
            for(int i = 1; i < G; ++i)
                if(offset[i + 1] > offset[i]) {
                    groupRequests.emplace_back();
                    MPI_Irecv(C + offset[i], static_cast<int>(offset[i + 1] - offset[i]), MPI_DOUBLE, i, 3, groupComm,
                              &groupRequests.back());
                }
        }
        else
            for(const coarse::TreeChild& c : children) {
                groupRequests.emplace_back();
                MPI_Irecv(C + offset[c.rank], static_cast<int>(offset[c.rank + c.members] - offset[c.rank]),
                          MPI_DOUBLE, c.rank, 3, groupComm, &groupRequests.back());
            }
    }
    else {
        groupRequests.resize(children.size());
        for(size_t c = 0; c < children.size(); ++c)
            MPI_Irecv(slot + e + childOffset[c], static_cast<int>(childOffset[c + 1] - childOffset[c]), MPI_DOUBLE,
                      children[c].rank, 3, groupComm, &groupRequests[c]);
    }

    // Main process: rows and columns of every block of its group, while the blocks are on their way.
    if(main)
        coarse::fillIndices(groupRecords, G, members, off, offset, I, I + nnz);

    // Off-diagonal blocks, in the order they arrive.
    for(int count = 0; nu && count < H; ++count) {
        int t;
        MPI_Waitany(H, neighbourRequests.data(), &t, MPI_STATUS_IGNORE);
        B.template applyFromNeighbor<U != 0>(buffers[L + t], static_cast<unsigned short>(L + t), work,
                                             &neighbourNu[L + t]);
        for(size_t c = 0; c < neighbourNu[L + t]; ++c)
            for(size_t r = 0; r < size_t(nu); ++r)
                slot[coarse::rowStart(r, nu, V) + (nu - r) + colOffset[t] + c] = work[r + nu * c];
    }

    // Forwarding towards the main process.
    if(!main) {
        if(!tree) {
            if(e)
                MPI_Send(slot, static_cast<int>(e), MPI_DOUBLE, 0, 3, groupComm);
        }
        else
            coarse::forwardSubtree(slot, e, childOffset, groupRequests, coarse::treeParent(G, h, g), groupComm);
        localSolutionSize = nu;
        if(!U)
            this->gatherDispls = &worldRank; // marker: numbers of vectors differ between processes
    }
    else
        MPI_Waitall(static_cast<int>(groupRequests.size()), groupRequests.data(), MPI_STATUSES_IGNORE);
    MPI_Waitall(sent, sends.data(), MPI_STATUSES_IGNORE);
    delete[] work;

    // Dump and factorisation on the main processes.
    if(main) {
        const std::string name = opt->prefix("dump_matrix", true);
        if(!name.empty())
            coarse::dumpEntries(name + "_S_F_" + std::to_string(int(T)) + "_" + std::to_string(this->mainRank) + ".txt",
                                nnz, I, I + nnz, C);
        this->template numfact<'S'>(static_cast<unsigned int>(nnz), I, I + nnz, C);
        delete[] C;
    }
    this->template finishSetup<T, static_cast<char>(U), 0, false>(nuByRank, g, p, groupRecords, w);
    return nullptr;
}

} // namespace QUORL

#endif
