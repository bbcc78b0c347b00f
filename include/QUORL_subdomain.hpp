// Subdomain: one process's part of an overlapping decomposition (local matrix, neighbours with the local
// indices shared with each, exchange buffers, communicator), the sum over the overlap, the Dirichlet rows
// and the statistics report.
#ifndef QUORL_SUBDOMAIN_HPP_
#define QUORL_SUBDOMAIN_HPP_

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mpi.h>

#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"

namespace QUORL {

namespace detail {
template<class K>
struct MpiScalar;
template<>
struct MpiScalar<double> {
    static MPI_Datatype type() { return MPI_DOUBLE; }
};
template<>
struct MpiScalar<float> {
    static MPI_Datatype type() { return MPI_FLOAT; }
};
template<>
struct MpiScalar<std::complex<double>> {
    static MPI_Datatype type() { return MPI_CXX_DOUBLE_COMPLEX; }
};
template<>
struct MpiScalar<std::complex<float>> {
    static MPI_Datatype type() { return MPI_CXX_FLOAT_COMPLEX; }
};
} // namespace detail

// Vectors have localSize entries; mu vectors are stored one after another. Two neighbours list their common
// unknowns in the same order, since values travel as plain arrays matched by position.
template<class K>
class Subdomain : public OptionsPrefix<K> {
  public:
    using real_type = decltype(std::real(std::declval<K>()));
    using Neighbour = std::pair<unsigned short, std::vector<int>>;

    MatrixCSR<K>* localMatrix = nullptr;
    // 2k pointers into one block of 2T scalars (T: total length of the lists): k receive slices, then k send
    // slices; exchangeBuffers[0] is the block itself.
    K** exchangeBuffers = nullptr;
    std::vector<Neighbour> neighbourMap; // increasing ranks, no empty list
    MPI_Request* requests = nullptr;     // k receives, then k sends
    MPI_Comm communicator = MPI_COMM_NULL;
    int localSize = 0;

    Subdomain() = default;
    Subdomain(const Subdomain&) = delete;
    Subdomain& operator=(const Subdomain&) = delete;
    ~Subdomain() { dtor(); }

    // Takes A (owned) and the neighbours with their shared index lists; communicator *comm or MPI_COMM_WORLD.
    // With a restriction R, the local matrix becomes the submatrix of A on the rows R lists (A stays the
    // caller's) and each shared unknown stays shared only when both sides keep it.
    // Collective over the communicator (every process calls it, also one without unknowns or neighbours): the
    // neighbour relation is checked to be symmetric with lists of equal length (message tag 101), ranks and
    // indices to be in range, and no process to list itself or a neighbour twice. A relation that fails is
    // refused on every process with a message on standard error on the process that sees the fault: the result
    // is false and no neighbour is kept, so no exchange waits forever; with a restriction the subdomain is then
    // also left without a matrix (A stays the caller's).
    template<class Ranks, class Lists, class = decltype(std::declval<const Ranks&>().size())>
    bool initialize(MatrixCSR<K>* A, const Ranks& neighbors, const Lists& connectivity, const MPI_Comm* comm = nullptr,
                    const MatrixCSR<void>* restriction = nullptr) {
        const std::size_t count = neighbors.size();
        std::vector<int> ranks(count), sizes(count);
        std::vector<const int*> lists(count);
        for(std::size_t j = 0; j < count; ++j) {
            ranks[j] = static_cast<int>(neighbors[j]);
            sizes[j] = static_cast<int>(connectivity[j].size());
            lists[j] = connectivity[j].data();
        }
        return assemble(A, static_cast<int>(count), ranks.data(), sizes.data(), lists.data(), comm, restriction);
    }
    // The same from C arrays (copied, they stay the caller's); no restriction.
    bool initialize(MatrixCSR<K>* A, int count, const int* neighbors, const int* sizes, const int* const* connectivity,
                    const MPI_Comm* comm = nullptr) {
        return assemble(A, count, neighbors, sizes, connectivity, comm, nullptr);
    }

    // Lays out the exchange slices in work when it holds 2T scalars, else in a new block; true when it
    // allocated. While a block allocated here is alive (a solve in progress), it is kept and false returned,
    // so that nested set-up and release pairs never free the buffers of an outer one.
    bool setBuffer(K* work = nullptr, int size = 0) const {
        if(neighbourMap.empty() || !exchangeBuffers)
            return false;
        const std::size_t k = neighbourMap.size(), T = sharedTotal();
        if(T == 0 || ownsBlock_)
            return false;
        const bool allocate = !work || size < 0 || static_cast<std::size_t>(size) < 2 * T;
        K* const block = allocate ? new K[2 * T] : work;
        std::size_t offset = 0;
        for(std::size_t j = 0; j < k; ++j) {
            exchangeBuffers[j] = block + offset;
            exchangeBuffers[k + j] = block + T + offset;
            offset += neighbourMap[j].second.size();
        }
        ownsBlock_ = allocate;
        return allocate;
    }
    // Releases the block that setBuffer allocated (allocated: its result).
    void end(bool allocated) const {
        if(!allocated || neighbourMap.empty() || !exchangeBuffers || !ownsBlock_)
            return;
        delete[] exchangeBuffers[0];
        std::fill_n(exchangeBuffers, 2 * neighbourMap.size(), nullptr);
        ownsBlock_ = false;
    }

    // x_i += sum of the neighbours' x_i at every shared entry of each of the mu vectors of x. The values of an
    // entry are added in increasing rank order from 0, whatever the order in which messages arrive: every process
    // holding the entry has the same contributors and so computes the same sum to the last bit, and the result is
    // consistent. Uses the laid-out buffers, or lays out its own when there are none.
    void exchange(K* const x, const unsigned short& mu = 1) const {
        const int k = static_cast<int>(neighbourMap.size());
        if(k == 0 || !exchangeBuffers)
            return;
        const bool allocated = exchangeBuffers[0] ? false : setBuffer();
        const MPI_Datatype type = detail::MpiScalar<K>::type();
        int rank;
        MPI_Comm_rank(communicator, &rank);
        const int lower = static_cast<int>(std::count_if(neighbourMap.begin(), neighbourMap.end(),
                                                         [rank](const Neighbour& v) { return v.first < rank; }));
        layOutLowerSums(lower);
        K* const sums = sums_.data();
        const std::size_t shared = lowerIndices_.size();
        for(unsigned short nu = 0; nu < mu; ++nu) {
            K* const v = x + static_cast<std::size_t>(nu) * localSize;
            for(int j = 0; j < k; ++j) {
                const std::vector<int>& list = neighbourMap[j].second;
                const int length = static_cast<int>(list.size());
                MPI_Irecv(exchangeBuffers[j], length, type, neighbourMap[j].first, 0, communicator, requests + j);
                K* const send = exchangeBuffers[k + j];
                for(int i = 0; i < length; ++i)
                    send[i] = v[list[i]];
                MPI_Isend(send, length, type, neighbourMap[j].first, 0, communicator, requests + k + j);
            }
            MPI_Waitall(k, requests, MPI_STATUSES_IGNORE);
            // Lower ranks into a zeroed sum over the entries they share, then the own value, then the higher ranks.
            if(lower > 0) {
                std::fill_n(sums, shared, K(0));
                const int* slot = lowerSlots_.data();
                for(int j = 0; j < lower; ++j) {
                    const K* const received = exchangeBuffers[j];
                    const std::size_t length = neighbourMap[j].second.size();
                    for(std::size_t i = 0; i < length; ++i)
                        sums[slot[i]] += received[i];
                    slot += length;
                }
                for(std::size_t q = 0; q < shared; ++q)
                    v[lowerIndices_[q]] = sums[q] + v[lowerIndices_[q]];
            }
            for(int j = lower; j < k; ++j) {
                const std::vector<int>& list = neighbourMap[j].second;
                const K* const received = exchangeBuffers[j];
                for(std::size_t i = 0; i < list.size(); ++i)
                    v[list[i]] += received[i];
            }
            MPI_Waitall(k, requests + k, MPI_STATUSES_IGNORE);
        }
        end(allocated);
    }

    // Diagonal of row i when it is a Dirichlet row, else 0: a diagonal of magnitude 1e18 or more (a penalty),
    // or an identity row up to the diagonal (the whole stored row when symmetric).
    real_type boundaryCond(unsigned int i) const {
        const MatrixCSR<K>* const A = localMatrix;
        if(!A || !A->ia || !A->ja || !A->a || i >= static_cast<unsigned int>(A->n))
            return real_type();
        const int shift = A->ia[0]; // 0 or 1, the numbering of the matrix
        const int first = A->ia[i] - shift, last = A->ia[i + 1] - shift;
        if(first >= last)
            return real_type();
        const long long diagonal = static_cast<long long>(i) + shift;
        // one past the last entry whose column is at most i
        const int P = A->symmetric ? last
                                   : static_cast<int>(std::upper_bound(A->ja + first, A->ja + last, diagonal,
                                                                       [](long long c, int column) { return c < column; }) -
                                                      A->ja);
        if(P == first || A->ja[P - 1] != diagonal)
            return real_type();
        const K d = A->a[P - 1];
        if(!(std::abs(d) < 1e18))
            return std::real(d);
        // written as "not within" so that a NaN entry fails the test
        if(!(std::abs(d - K(1)) <= 1e-12))
            return real_type();
        for(int e = first; e < P - 1; ++e)
            if(!(std::abs(A->a[e]) <= 1e-12))
                return real_type();
        return std::real(d);
    }
    // Every Dirichlet row with its diagonal.
    std::unordered_map<unsigned int, real_type> boundaryConditions() const {
        std::unordered_map<unsigned int, real_type> rows;
        rows.reserve(static_cast<std::size_t>(std::max(localSize, 0)) / 1000);
        for(int i = 0; i < localSize; ++i) {
            const real_type value = boundaryCond(static_cast<unsigned int>(i));
            if(std::abs(value) > 1e-12)
                rows.emplace(static_cast<unsigned int>(i), value);
        }
        return rows;
    }

    // Writes the local matrix to base_<rank>_<size>.txt when the string option <prefix>dump_matrices (or,
    // failing it, <prefix>dump_matrix_<rank>) names a base, then releases the matrix; owned arrays go
    // through deallocator when one is given.
    void destroyMatrix(void (*deallocator)(void*) = nullptr) {
        if(!localMatrix)
            return;
        int initialized = 0, finalized = 0;
        MPI_Initialized(&initialized);
        MPI_Finalized(&finalized);
        if(initialized && !finalized && communicator != MPI_COMM_NULL) {
            int rank, size;
            MPI_Comm_rank(communicator, &rank);
            MPI_Comm_size(communicator, &size);
            const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
            std::string base = opt->prefix(this->prefix("dump_matrices"), true);
            if(base.empty())
                base = opt->prefix(this->prefix("dump_matrix_" + std::to_string(rank)), true);
            if(!base.empty()) {
                const std::string name = base + "_" + std::to_string(rank) + "_" + std::to_string(size) + ".txt";
                std::ofstream file(name);
                file << *localMatrix;
                file.close();
                if(!file)
                    writeLine(std::cerr, "WARNING -- the local matrix could not be written to " + name);
            }
        }
        if(localMatrix->ownsArrays && deallocator) {
            deallocator(localMatrix->a);
            deallocator(localMatrix->ia);
            deallocator(localMatrix->ja);
            localMatrix->a = nullptr;
            localMatrix->ia = nullptr;
            localMatrix->ja = nullptr;
        }
        delete localMatrix;
        localMatrix = nullptr;
    }

    // Releases the buffers, the requests, the neighbour list and the local matrix.
    void dtor() {
        if(!neighbourMap.empty() && exchangeBuffers && ownsBlock_) {
            delete[] exchangeBuffers[0];
            exchangeBuffers[0] = nullptr;
            ownsBlock_ = false;
        }
        delete[] requests;
        requests = nullptr;
        std::vector<Neighbour>().swap(neighbourMap);
        delete[] exchangeBuffers;
        exchangeBuffers = nullptr;
        destroyMatrix(nullptr);
    }

    // Collective: sums over the communicator the unknowns (each counted once, by the highest rank holding
    // it), the copies held elsewhere, the nonzero entries and the neighbours, and prints them on rank 0.
    void statistics() const {
        if(communicator == MPI_COMM_NULL)
            return;
        int rank, size;
        MPI_Comm_rank(communicator, &rank);
        MPI_Comm_size(communicator, &size);
        const unsigned short self = static_cast<unsigned short>(rank);
        std::vector<unsigned short> mark(static_cast<std::size_t>(std::max(localSize, 0)), self);
        for(const Neighbour& neighbour : neighbourMap)
            for(const int i : neighbour.second)
                mark[i] = neighbour.first;
        const int* const ia = localMatrix ? localMatrix->ia : nullptr;
        unsigned long long own = 0, nonzeros = 0;
        for(int i = 0; i < localSize; ++i)
            if(mark[i] <= self) {
                ++own;
                if(ia)
                    nonzeros += static_cast<unsigned long long>(ia[i + 1] - ia[i]);
            }
        if(localMatrix && localMatrix->symmetric)
            nonzeros = 2 * nonzeros - own; // a stored off-diagonal entry stands for two
        unsigned long long counts[4] = {own, static_cast<unsigned long long>(localSize) - own, nonzeros,
                                        static_cast<unsigned long long>(neighbourMap.size())};
        MPI_Allreduce(MPI_IN_PLACE, counts, 4, MPI_UNSIGNED_LONG_LONG, MPI_SUM, communicator);
        if(rank != 0)
            return;
        const unsigned long long U = counts[0], I = counts[1], E = counts[2], N = counts[3];
        const float perUnknown = U == 0 ? 0.0f : static_cast<float>(E) / static_cast<float>(U);
        const float perProcess = static_cast<float>(N) / static_cast<float>(size);
        const auto fixed = [](float value) {
            std::ostringstream s;
            s << std::fixed << std::setprecision(1) << value;
            return s.str();
        };
        const std::string own_prefix = this->ownPrefix ? std::string(this->ownPrefix) : std::string();
        std::vector<std::string> lines;
        lines.emplace_back(" ┌");
        lines.emplace_back(" │ QUORL statistics" + (own_prefix.empty() ? std::string() : " for operator \"" + own_prefix + "\"") + ":");
        lines.emplace_back(" │  " + std::to_string(U) + " unknown" + (U > 1 ? "s" : ""));
        lines.emplace_back(" │  " + std::to_string(I) + " interprocess unknown" + (I > 1 ? "s" : ""));
        lines.emplace_back(" │  " + fixed(perUnknown) + " nonzero entr" + (perUnknown > 1 ? "ies" : "y") + " per unknown");
        lines.emplace_back(" │  " + fixed(perProcess) + " neighboring process" + (perProcess > 1 ? "es" : "") + " (average)");
        lines.emplace_back(" └");
        std::size_t width = 0;
        for(const std::string& line : lines)
            width = std::max(width, line.size());
        Option::output(lines, width);
    }

  private:
    // A block allocated by setBuffer and not yet released.
    mutable bool ownsBlock_ = false;
    // Partial sums of the lower ranks' values in exchange, one per local index shared with a lower rank
    // (lowerIndices_, increasing), and the slot of each entry of the lower lists in list order; kept between
    // calls and laid out again only when the lower lists change.
    mutable std::vector<K> sums_;
    mutable std::vector<int> lowerIndices_, lowerSlots_;
    mutable int lowerCount_ = -1;

    void layOutLowerSums(int lower) const {
        std::size_t entries = 0;
        for(int j = 0; j < lower; ++j)
            entries += neighbourMap[j].second.size();
        if(lower == lowerCount_ && entries == lowerSlots_.size())
            return;
        lowerIndices_.clear();
        for(int j = 0; j < lower; ++j)
            lowerIndices_.insert(lowerIndices_.end(), neighbourMap[j].second.begin(), neighbourMap[j].second.end());
        std::sort(lowerIndices_.begin(), lowerIndices_.end());
        lowerIndices_.erase(std::unique(lowerIndices_.begin(), lowerIndices_.end()), lowerIndices_.end());
        lowerSlots_.clear();
        for(int j = 0; j < lower; ++j)
            for(const int i : neighbourMap[j].second)
                lowerSlots_.push_back(static_cast<int>(
                    std::lower_bound(lowerIndices_.begin(), lowerIndices_.end(), i) - lowerIndices_.begin()));
        sums_.assign(lowerIndices_.size(), K(0));
        lowerCount_ = lower;
    }

    std::size_t sharedTotal() const {
        std::size_t total = 0;
        for(const Neighbour& neighbour : neighbourMap)
            total += neighbour.second.size();
        return total;
    }

    bool assemble(MatrixCSR<K>* A, int count, const int* neighbors, const int* sizes, const int* const* connectivity,
                  const MPI_Comm* comm, const MatrixCSR<void>* restriction);
    bool symmetricRelation(int rank, bool valid) const;
    void keepCommonUnknowns(const MatrixCSR<K>* A, const std::vector<unsigned int>& renumbering);
};

template<class K>
bool Subdomain<K>::assemble(MatrixCSR<K>* A, int count, const int* neighbors, const int* sizes,
                            const int* const* connectivity, const MPI_Comm* comm,
                            const MatrixCSR<void>* restriction) {
    // A second initialisation starts from a clean subdomain.
    end(true);
    delete[] requests;
    requests = nullptr;
    delete[] exchangeBuffers;
    exchangeBuffers = nullptr;
    neighbourMap.clear();
    lowerCount_ = -1;
    if(A && localMatrix && localMatrix != A)
        destroyMatrix(nullptr);

    communicator = comm ? *comm : MPI_COMM_WORLD;
    if(communicator == MPI_COMM_NULL) {
        writeLine(std::cerr, "QUORL: Subdomain::initialize needs a communicator, not MPI_COMM_NULL");
        if(A && !restriction) { // handed over all the same: the subdomain releases it
            localMatrix = A;
            localSize = A->n;
        }
        return false;
    }
    int rank, size;
    MPI_Comm_rank(communicator, &rank);
    MPI_Comm_size(communicator, &size);
    const bool restricted = restriction && A;

    // Local checks: every rank in the communicator (and within 16 bits), every shared index a local unknown,
    // every restricted row a row of A.
    bool valid = true;
    const int unknowns = A ? A->n : localSize;
    if(restricted)
        for(int i = 0; i < restriction->n && valid; ++i)
            if(restriction->ja[i] < 0 || restriction->ja[i] >= A->n) {
                writeLine(std::cerr, "QUORL: row " + std::to_string(restriction->ja[i]) + " of the restriction on rank " +
                                         std::to_string(rank) + " is not one of the " + std::to_string(A->n) +
                                         " rows of the local matrix");
                valid = false;
            }
    std::vector<int> order(std::max(count, 0));
    std::iota(order.begin(), order.end(), 0);
    for(int j = 0; j < count && valid; ++j) {
        if(sizes[j] <= 0)
            continue;
        if(neighbors[j] < 0 || neighbors[j] >= size || neighbors[j] > 65535) {
            writeLine(std::cerr, "QUORL: neighbour rank " + std::to_string(neighbors[j]) + " of rank " +
                                     std::to_string(rank) + " is outside the communicator of " + std::to_string(size) +
                                     " processes");
            valid = false;
        }
        // a restricted matrix without rows drops every shared unknown without reading its index
        else if(!(restricted && A->n == 0))
            for(int i = 0; i < sizes[j] && valid; ++i)
                if(connectivity[j][i] < 0 || connectivity[j][i] >= unknowns) {
                    writeLine(std::cerr, "QUORL: index " + std::to_string(connectivity[j][i]) + " shared by rank " +
                                             std::to_string(rank) + " with rank " + std::to_string(neighbors[j]) +
                                             " is not one of its " + std::to_string(unknowns) + " unknowns");
                    valid = false;
                }
    }
    if(valid) {
        std::stable_sort(order.begin(), order.end(), [&](int p, int q) {
            return static_cast<unsigned short>(neighbors[p]) < static_cast<unsigned short>(neighbors[q]);
        });
        // A process is not its own neighbour, and each neighbour comes once: the exchange would add a shared
        // value to itself, or add a neighbour's value twice.
        int previous = -1;
        for(const int j : order) {
            if(sizes[j] <= 0)
                continue;
            if(neighbors[j] == rank) {
                writeLine(std::cerr, "QUORL: rank " + std::to_string(rank) +
                                         " lists itself as a neighbour; neighbours are other processes");
                valid = false;
                break;
            }
            if(neighbors[j] == previous) {
                writeLine(std::cerr, "QUORL: rank " + std::to_string(rank) + " lists rank " + std::to_string(previous) +
                                         " as a neighbour twice; each neighbour comes once, with all its shared unknowns");
                valid = false;
                break;
            }
            previous = neighbors[j];
        }
        if(valid)
            for(const int j : order)
                if(sizes[j] > 0)
                    neighbourMap.emplace_back(static_cast<unsigned short>(neighbors[j]),
                                              std::vector<int>(connectivity[j], connectivity[j] + sizes[j]));
    }

    // a process at fault keeps no neighbour; the round still runs everywhere, so that nobody waits for it
    valid = symmetricRelation(rank, valid) && valid;
    int failed = valid ? 0 : 1;
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, communicator);
    if(failed) {
        std::vector<Neighbour>().swap(neighbourMap);
        if(restricted) {
            // the caller keeps A: the subdomain is left without a matrix
            localMatrix = nullptr;
            localSize = 0;
        }
        else if(A) {
            localMatrix = A;
            localSize = A->n;
        }
        return false;
    }

    if(restricted) {
        std::vector<unsigned int> renumbering(static_cast<std::size_t>(A->n), 0u);
        for(int i = 0; i < restriction->n; ++i)
            renumbering[restriction->ja[i]] = static_cast<unsigned int>(i) + 1;
        if(localMatrix == A)
            localMatrix = nullptr;
        localMatrix = new MatrixCSR<K>(A, restriction, renumbering.data());
        localSize = localMatrix->n;
        keepCommonUnknowns(A, renumbering);
    }
    else if(A) {
        localMatrix = A;
        localSize = A->n;
    }

    const std::size_t k = neighbourMap.size();
    requests = new MPI_Request[2 * k];
    std::fill_n(requests, 2 * k, MPI_REQUEST_NULL);
    exchangeBuffers = new K*[2 * k]();
    return true;
}

// Every process sends the length of its list to each neighbour with a synchronous send and receives what
// arrives until a nonblocking reduction entered once its own sends are matched completes (all sends are then
// matched). A process then compares the lengths it was sent with its own lists: a neighbour it lists must list
// it with as many unknowns, and every process that lists it must be listed. The reduction also tells whether
// some process refused its own lists (valid false here, or elsewhere): the relation is then refused without a
// word, the fault being named where it was seen. The caller's reduction separates this round from any later one.
template<class K>
bool Subdomain<K>::symmetricRelation(int rank, bool valid) const {
    constexpr int tag = 101;
    const int k = static_cast<int>(neighbourMap.size());
    std::vector<int> lengths(k);
    std::vector<MPI_Request> sends(k);
    for(int j = 0; j < k; ++j) {
        lengths[j] = static_cast<int>(neighbourMap[j].second.size());
        MPI_Issend(&lengths[j], 1, MPI_INT, neighbourMap[j].first, tag, communicator, &sends[j]);
    }
    std::vector<std::pair<int, int>> listedBy; // (source, length), arrival order within a source
    MPI_Request agreement = MPI_REQUEST_NULL;
    bool inAgreement = false;
    int refused = valid ? 0 : 1;
    for(;;) {
        int arrived = 0;
        MPI_Status status;
        MPI_Iprobe(MPI_ANY_SOURCE, tag, communicator, &arrived, &status);
        if(arrived) {
            int length;
            MPI_Recv(&length, 1, MPI_INT, status.MPI_SOURCE, tag, communicator, MPI_STATUS_IGNORE);
            listedBy.emplace_back(status.MPI_SOURCE, length);
        }
        int done = 0;
        if(inAgreement) {
            MPI_Test(&agreement, &done, MPI_STATUS_IGNORE);
            if(done)
                break;
        }
        else {
            MPI_Testall(k, sends.data(), &done, MPI_STATUSES_IGNORE);
            if(done) {
                MPI_Iallreduce(MPI_IN_PLACE, &refused, 1, MPI_INT, MPI_MAX, communicator, &agreement);
                inAgreement = true;
            }
        }
    }
    if(refused)
        return false;
    std::map<int, std::vector<int>> mine, theirs; // lengths by rank, in list order
    for(int j = 0; j < k; ++j)
        mine[neighbourMap[j].first].push_back(lengths[j]);
    for(const auto& entry : listedBy)
        theirs[entry.first].push_back(entry.second);
    if(mine == theirs)
        return true;
    // Report the first rank on which the two sides disagree.
    std::map<int, std::vector<int>> both = mine;
    both.insert(theirs.begin(), theirs.end());
    for(const auto& entry : both) {
        const std::vector<int>& m = mine[entry.first];
        const std::vector<int>& t = theirs[entry.first];
        if(m == t)
            continue;
        writeLine(std::cerr, "QUORL: the neighbour lists are not symmetric: rank " + std::to_string(entry.first) +
                                 " lists rank " + std::to_string(rank) + " with " +
                                 std::to_string(std::accumulate(t.begin(), t.end(), 0)) + " shared unknowns, rank " +
                                 std::to_string(rank) + " lists rank " + std::to_string(entry.first) + " with " +
                                 std::to_string(std::accumulate(m.begin(), m.end(), 0)) + "; no neighbour is kept");
        break;
    }
    return false;
}

// Keep/drop handshake of a restricted subdomain: one byte per shared index, 'a' when this side keeps the
// unknown, 'b' when it drops it; an index stays shared, renumbered, only when both sides sent 'a'.
template<class K>
void Subdomain<K>::keepCommonUnknowns(const MatrixCSR<K>* A, const std::vector<unsigned int>& renumbering) {
    constexpr int tag = 100;
    const int k = static_cast<int>(neighbourMap.size());
    const std::size_t T = sharedTotal();
    std::vector<unsigned char> bytes(2 * T);
    unsigned char* const sent = bytes.data();
    unsigned char* const received = bytes.data() + T;
    std::vector<MPI_Request> handshake(2 * k);
    std::size_t offset = 0;
    for(int j = 0; j < k; ++j) {
        const std::vector<int>& list = neighbourMap[j].second;
        const int length = static_cast<int>(list.size());
        MPI_Irecv(received + offset, length, MPI_UNSIGNED_CHAR, neighbourMap[j].first, tag, communicator, &handshake[j]);
        for(int i = 0; i < length; ++i)
            sent[offset + i] = (A->n > 0 && renumbering[list[i]] != 0) ? 'a' : 'b';
        MPI_Isend(sent + offset, length, MPI_UNSIGNED_CHAR, neighbourMap[j].first, tag, communicator, &handshake[k + j]);
        offset += list.size();
    }
    MPI_Waitall(2 * k, handshake.data(), MPI_STATUSES_IGNORE);
    std::vector<Neighbour> kept;
    offset = 0;
    for(int j = 0; j < k; ++j) {
        const std::vector<int>& list = neighbourMap[j].second;
        std::vector<int> common;
        for(std::size_t i = 0; i < list.size(); ++i)
            if(sent[offset + i] == 'a' && received[offset + i] == 'a')
                common.push_back(static_cast<int>(renumbering[list[i]]) - 1);
        offset += list.size();
        if(!common.empty())
            kept.emplace_back(neighbourMap[j].first, std::move(common));
    }
    neighbourMap.swap(kept);
}

} // namespace QUORL

#endif
