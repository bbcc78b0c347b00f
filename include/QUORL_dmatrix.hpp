// DMatrix: where the rows of coarse vectors live among the main processes, and the maps that move a
// distributed coarse solution from the direct solver's layout to that distribution.
#ifndef QUORL_DMATRIX_HPP_
#define QUORL_DMATRIX_HPP_

#include <cstddef>
#include <map>
#include <type_traits>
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

    // First distributed solve, collective over mainComm. This main holds the solver's solution entries of
    // the 1-based coarse rows isol[0 .. count) (values sol of the first right-hand side); main j owns the
    // m_j = mainDistribution[j] rows at main-order positions [o_j, o_j + m_j), where position h is coarse
    // row permutation[h] (or h without permutation). Builds the maps, moves the values (tag 4) so that out
    // holds this main's own rows, and releases mainDistribution (set null) and permutation.
    template<bool, class K>
    void initializeMap(const int& count, const int* isol, K* sol, K* out) {
        int size;
        MPI_Comm_size(mainComm, &size);
        const unsigned short P = static_cast<unsigned short>(size), r = static_cast<unsigned short>(mainRank);
        std::vector<int> sizes(P), offsets(P + 1, 0);
        sizes[r] = count;
        MPI_Allgather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, sizes.data(), 1, MPI_INT, mainComm);
        for(unsigned short i = 0; i < P; ++i)
            offsets[i + 1] = offsets[i] + sizes[i];
        std::vector<int> all(coarseSize);
        MPI_Allgatherv(isol, count, MPI_INT, all.data(), sizes.data(), offsets.data(), MPI_INT, mainComm);
        using Place = std::pair<unsigned short, int>; // (main, index there)
        std::vector<Place> owner(coarseSize), target(coarseSize);
        for(unsigned short i = 0; i < P; ++i)
            for(int q = 0; q < sizes[i]; ++q)
                owner[all[offsets[i] + q] - 1] = Place(i, q);
        const auto row = [this](int h) { return permutation ? permutation[h] : h; };
        int first = 0, own = 0, o = 0;
        for(unsigned short j = 0; j < P; o += mainDistribution[j++]) {
            if(j == r) {
                first = o;
                own = mainDistribution[j];
            }
            for(int k = 0; k < mainDistribution[j]; ++k)
                target[row(o + k)] = Place(j, k);
        }
        recvMap = new Map();
        sendMap = new Map();
        localCopies = new IndexPairs();
        std::map<unsigned short, std::vector<K>> sendBuffers, recvBuffers;
        for(int q = 0; q < count; ++q) {
            const Place& t = target[isol[q] - 1];
            if(t.first != r) {
                sendBuffers[t.first].push_back(sol[q]);
                (*sendMap)[t.first].emplace_back(q, t.second);
            }
        }
        for(int h = first; h < first + own; ++h) {
            const Place& s = owner[row(h)];
            if(s.first == r) {
                localCopies->emplace_back(h - first, s.second);
                out[h - first] = sol[s.second];
            }
            else
                recvBuffers[s.first].push_back(K());
        }
        std::vector<MPI_Request> requests(sendBuffers.size() + recvBuffers.size());
        std::vector<std::vector<K>*> received;
        std::vector<unsigned short> sources;
        MPI_Request* rq = requests.data();
        for(auto& b : sendBuffers)
            MPI_Isend(b.second.data(), static_cast<int>(b.second.size()), MPI_DOUBLE, b.first, 4, mainComm, rq++);
        for(auto& b : recvBuffers) {
            MPI_Irecv(b.second.data(), static_cast<int>(b.second.size()), MPI_DOUBLE, b.first, 4, mainComm, rq++);
            received.push_back(&b.second);
            sources.push_back(b.first);
        }
        MPI_Request* const recvRequests = requests.data() + sendBuffers.size();
        for(std::size_t n = 0; n < received.size(); ++n) {
            int index;
            MPI_Waitany(static_cast<int>(received.size()), recvRequests, &index, MPI_STATUS_IGNORE);
            const unsigned short s = sources[index];
            const std::vector<K>& buffer = *received[index];
            IndexPairs& pairs = (*recvMap)[s];
            int c = 0;
            // The sender packed the rows it holds for this main in the order of its isol.
            for(int q = offsets[s]; q < offsets[s + 1]; ++q) {
                const Place& t = target[all[q] - 1];
                if(t.first == r) {
                    pairs.emplace_back(t.second, c);
                    out[t.second] = buffer[c++];
                }
            }
        }
        MPI_Waitall(static_cast<int>(sendBuffers.size()), requests.data(), MPI_STATUSES_IGNORE);
        delete[] mainDistribution;
        mainDistribution = nullptr;
        delete[] permutation; // the pointer stays set: the destructor releases it only while recvMap is null
        layoutBuffers();
    }

    // Later columns, collective over mainComm: moves one right-hand side's solution (sol, in the solver's
    // order of the first solve) to this main's own rows (out) along the maps, tag 5. Allocates nothing.
    template<char, class K>
    void redistribute(K* sol, K* out) {
        static_assert(std::is_same<K, double>::value, "coarse values travel as MPI_DOUBLE");
        MPI_Request* rq = requests_.data();
        double* send = sendValues_.data();
        for(const auto& t : *sendMap) {
            const int size = static_cast<int>(t.second.size());
            for(int i = 0; i < size; ++i)
                send[i] = sol[t.second[i].first];
            MPI_Isend(send, size, MPI_DOUBLE, t.first, 5, mainComm, rq++);
            send += size;
        }
        for(const Receive& r : receives_)
            MPI_Irecv(recvValues_.data() + r.offset, static_cast<int>(r.pairs->size()), MPI_DOUBLE, r.source, 5,
                      mainComm, rq++);
        for(const auto& p : *localCopies)
            out[p.first] = sol[p.second];
        MPI_Request* const recvRequests = requests_.data() + sendMap->size();
        for(std::size_t n = 0; n < receives_.size(); ++n) {
            int index;
            MPI_Waitany(static_cast<int>(receives_.size()), recvRequests, &index, MPI_STATUS_IGNORE);
            const double* const received = recvValues_.data() + receives_[index].offset;
            for(const auto& p : *receives_[index].pairs)
                out[p.first] = received[p.second];
        }
        MPI_Waitall(static_cast<int>(sendMap->size()), requests_.data(), MPI_STATUSES_IGNORE);
    }

  private:
    // Buffers of redistribute, laid out once from the maps: values sent (destination order), values
    // received, and for every source in increasing order its list and the offset of its values.
    void layoutBuffers() {
        std::size_t sent = 0, received = 0;
        for(const auto& t : *sendMap)
            sent += t.second.size();
        receives_.clear();
        for(const auto& s : *recvMap) {
            receives_.push_back(Receive{&s.second, s.first, received});
            received += s.second.size();
        }
        sendValues_.assign(sent, 0.0);
        recvValues_.assign(received, 0.0);
        requests_.assign(sendMap->size() + recvMap->size(), MPI_REQUEST_NULL);
    }

    std::vector<double> sendValues_, recvValues_;
    std::vector<MPI_Request> requests_;
    struct Receive {
        const IndexPairs* pairs;
        int source;
        std::size_t offset;
    };
    std::vector<Receive> receives_;
};

} // namespace QUORL

#endif
