// DMatrix: where the rows of coarse vectors live among the main processes, and the maps that move a
// distributed coarse solution from the direct solver's layout to that distribution.
#ifndef QUORL_DMATRIX_HPP_
#define QUORL_DMATRIX_HPP_

#include <map>
#include <utility>
#include <vector>

#include <mpi.h>

namespace QUORL {

class DMatrix {
  public:
    // Where coarse solutions live: all on the first main process, or spread over the main processes.
    enum Distribution : char { CENTRALIZED = 0, DISTRIBUTED_SOL = 1 };

    // Source or destination main rank -> (index, index) pairs; see initializeMap for their meaning.
    using IndexPairs = std::vector<std::pair<int, int>>;
    using Map = std::map<unsigned short, IndexPairs>;

    Map* recvMap = nullptr;          // (local row of the block, position in the message) per source main
    Map* sendMap = nullptr;          // (position in the solver's solution, local row there) per destination
    IndexPairs* localCopies = nullptr; // (local row of the block, position in the solver's solution)
    int* permutation = nullptr;      // coarse unknowns in main order (topology 1, distributed solution)
    int* mainDistribution = nullptr; // world ranks of the main processes, or their groups' row counts
    int* gatherCounts = nullptr;     // counts then displacements of the gather to world rank 0
    int* groupCounts = nullptr;      // counts then displacements of the scatter within a group
    int* gatherDispls = nullptr;     // second half of gatherCounts (or a non-null marker), never owned
    int* groupDispls = nullptr;      // second half of groupCounts, never owned
    MPI_Comm mainComm = MPI_COMM_NULL;
    int coarseSize = 0;
    int mainRank = 0;
    bool distributedSolution = false;

    DMatrix() = default;
    DMatrix(const DMatrix&) = delete;
    DMatrix& operator=(const DMatrix&) = delete;

    // Releases the arrays and maps; initializeMap has already released permutation once recvMap exists.
    // mainComm is freed unless it is MPI_COMM_SELF (one main process) or MPI is already finalized.
    ~DMatrix() {
        if(!recvMap)
            delete[] permutation;
        delete recvMap;
        delete sendMap;
        delete localCopies;
        delete[] mainDistribution;
        delete[] gatherCounts;
        delete[] groupCounts;
        int finalized = 0;
        MPI_Finalized(&finalized);
        if(!finalized && mainComm != MPI_COMM_NULL && mainComm != MPI_COMM_SELF)
            MPI_Comm_free(&mainComm);
    }

    // First distributed solve, on every main process: count solution entries held here (1-based coarse
    // rows isol, values sol of the first right-hand side); on return out holds this main's own rows.
    // Only the bookkeeping is done so far: the maps are created empty, mainDistribution and permutation
    // released, and no value is moved.
    template<bool, class K>
    void initializeMap(const int& count, const int* isol, K* sol, K* out) {
        static_cast<void>(count);
        static_cast<void>(isol);
        static_cast<void>(sol);
        static_cast<void>(out);
        recvMap = new Map();
        sendMap = new Map();
        localCopies = new IndexPairs();
        delete[] mainDistribution;
        mainDistribution = nullptr;
        delete[] permutation;
    }

    // Later distributed solves: moves one right-hand side's solution (sol, in the solver's order) to this
    // main's own rows (out) along the maps. No value is moved so far.
    template<char, class K>
    void redistribute(K* sol, K* out) {
        static_cast<void>(sol);
        static_cast<void>(out);
    }
};

} // namespace QUORL

#endif
