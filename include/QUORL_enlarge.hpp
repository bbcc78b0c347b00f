// Enlarged Krylov subspace: one right-hand side (and its initial guess) split into k columns that sum to it,
// column j holding the entries of the j-th group of processes, so that a block method builds a Krylov space k
// times as wide; the solve adds the k column solutions back together.
#ifndef QUORL_ENLARGE_HPP_
#define QUORL_ENLARGE_HPP_

#include "QUORL_QR.hpp"

#include <cassert>
#include <unordered_set>

namespace QUORL {
namespace detail {
// Members of the Schwarz operator that the split uses when the operator has them: its communicator (the
// groups) and its neighbours (the interface rows).
template<class T, class = void>
struct hasCommunicator : std::false_type {};
template<class T>
struct hasCommunicator<T, std::void_t<decltype(MPI_Comm(std::declval<const T&>().communicator))>> : std::true_type {};
template<class T, class = void>
struct hasNeighbourMap : std::false_type {};
template<class T>
struct hasNeighbourMap<T, std::void_t<decltype(std::declval<const T&>().neighbourMap.begin()->second.begin())>>
    : std::true_type {};
} // namespace detail

template<class Operator>
inline void IterativeMethod::checkEnlargedMethod(const Operator& A, const unsigned short& k) {
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    if(k <= 1) {
        opt->remove(A.prefix("enlarge_krylov_subspace"));
        return;
    }
    (*opt)[A.prefix("enlarge_krylov_subspace")] = k;
    const std::string method = A.prefix("krylov_method");
    const long long id = opt->isSet(method) ? truncated(opt->valueOr(method, 0.0)) : -1;
    if(id == 1 || id == 3 || id == 5 || id == 6)
        return;
    (*opt)[method] = 1;
    const std::string verbosity = A.prefix("verbosity");
    if(opt->isSet(verbosity) && static_cast<char>(truncated(opt->valueOr(verbosity, 0.0))) != 0)
        writeLine(std::cout, "WARNING -- block iterative methods should be used when enlarging Krylov subspaces, "
                             "now switching to BGMRES");
}

// Local counts L = columnCounts[0, k), global counts G = columnCounts[k, 2k), the same on every process. In pass
// l the donors are the processes at position l of their group; a donor moves movable entries (with the same
// row of sx) from a column it can spare one of into the first globally empty column, as long as its view of G
// has one. Two donors of a pass may fill the same column and leave another empty with no holder left at a
// later position: passes with one donor each, rank by rank, then follow, which fill every empty column when
// the global counts add up to k at least. The number of passes is bounded, so the loop always ends; a column
// may then stay empty, which the caller sees in G.
template<bool excluded, class K, class Finder>
inline void IterativeMethod::equilibrate(int n, K* sb, K* sx, Finder& nextMovable, unsigned* columnCounts,
                                         unsigned short k, int rank, int q, const MPI_Comm& comm) {
    unsigned* const L = columnCounts;
    unsigned* const G = columnCounts + k;
    const auto emptyColumn = [&] { return static_cast<int>(std::find(G, G + k, 0u) - G); };
    if(k == 0 || emptyColumn() == k)
        return;
    int size;
    MPI_Comm_size(comm, &size);
    q = std::max(q, 1);
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    const auto donate = [&] {
        for(int t = emptyColumn(); t < k; t = emptyColumn()) {
            int j = 0;
            while(j < k && !(L[j] >= 2 || (L[j] == 1 && G[j] >= 2)))
                ++j;
            if(j == k)
                return;
            K* const e = nextMovable(sb, L, L + j, n);
            if(e == sb + (j + 1) * N)
                return;
            const std::size_t row = static_cast<std::size_t>(e - sb) - j * N;
            sb[t * N + row] = *e;
            sx[t * N + row] = sx[j * N + row];
            *e = K(0);
            sx[j * N + row] = K(0);
            --L[j], --G[j], ++L[t], ++G[t];
        }
    };
    const int positions = std::max(size - (k - 1) * q, q); // the last group takes the remainder
    for(int l = 0; l < positions + size && emptyColumn() < k; ++l) {
        bool donor;
        if(l < positions)
            donor = rank < k * q ? rank % q == l : rank == l + (k - 1) * q;
        else
            donor = rank == l - positions;
        if(donor)
            donate();
        MPI_Allreduce(L, G, k, MPI_UNSIGNED, MPI_SUM, comm);
    }
}

// The processes of the operator's communicator (for the Schwarz operator; the solve's comm for a user
// operator) form k groups of q = size / k consecutive ranks, the last taking the remainder. A counted entry of
// b exceeds 1e-12 in magnitude and, for the Schwarz operator, lies off the subdomain interfaces: a shared row
// goes to the column of the highest rank sharing it, on every process alike, and never moves.
template<bool excluded, class Operator, class K>
inline void IterativeMethod::preprocess(const Operator& A, const K* b, K*& sb, K* x, K*& sx, const int& mu,
                                        unsigned short& k, const MPI_Comm& comm) {
    MPI_Comm own = comm;
    if constexpr(isSchwarz<Operator>() && detail::hasCommunicator<Operator>::value)
        own = A.communicator;
    int size, rank;
    MPI_Comm_size(own, &size);
    sb = const_cast<K*>(b);
    sx = x;
    if(k < 2 || size == 1 || mu >= 2) {
        k = 1;
        checkEnlargedMethod(A, k);
        return;
    }
    MPI_Comm_rank(own, &rank);
    k = std::min<unsigned short>(k, static_cast<unsigned short>(std::min(size, 65535)));
    const int n = A.localSize;
    assert(n >= 0);
    const std::size_t N = static_cast<std::size_t>(std::max(n, 0));
    std::vector<unsigned> counts(2 * static_cast<std::size_t>(k));
    std::unordered_set<int> interface;
    constexpr bool interfaces = isSchwarz<Operator>() && detail::hasNeighbourMap<Operator>::value;
    if constexpr(interfaces)
        for(const auto& neighbour : A.neighbourMap)
            interface.insert(neighbour.second.begin(), neighbour.second.end());
    const auto movable = [&](K v, std::size_t i) {
        return std::abs(v) > 1.0e-12 && (interface.empty() || interface.count(static_cast<int>(i)) == 0);
    };
    int q = size / k;
    const auto group = [&](int p) { return std::min(p / q, k - 1); };
    const auto count = [&] {
        unsigned* const mine = counts.data() + group(rank);
        std::fill_n(counts.data(), k, 0u);
        for(std::size_t i = 0; i < N && *mine <= k; ++i)
            if(movable(b[i], i))
                ++*mine;
        MPI_Allreduce(counts.data(), counts.data() + k, k, MPI_UNSIGNED, MPI_SUM, comm);
    };
    count();
    unsigned sum = 0;
    for(unsigned short j = 0; j < k && sum < k; ++j)
        sum += counts[k + j];
    if(sum < k) {
        k = static_cast<unsigned short>(std::max(sum, 1u));
        q = size / k;
        count();
    }
    if(k >= 2) {
        sx = new K[N * k]();
        sb = new K[N * k]();
        std::vector<unsigned short> column(N, static_cast<unsigned short>(group(rank)));
        if constexpr(interfaces)
            for(const auto& neighbour : A.neighbourMap) {
                const unsigned short c = static_cast<unsigned short>(
                    std::min(std::max(static_cast<int>(neighbour.first), rank) / q, k - 1));
                for(int i : neighbour.second)
                    column[i] = c;
            }
        for(std::size_t i = 0; i < N; ++i) {
            sb[column[i] * N + i] = b[i];
            sx[column[i] * N + i] = x[i];
        }
        const auto nextMovable = [&](K* base, unsigned* first, unsigned* mine, int rows) -> K* {
            K* const c = base + static_cast<std::size_t>(mine - first) * N;
            for(int i = 0; i < rows; ++i)
                if(movable(c[i], i))
                    return c + i;
            return c + N;
        };
        equilibrate<excluded>(n, sb, sx, nextMovable, counts.data(), k, rank, q, comm);
        // A column still empty over all processes (too few entries could move) joins the first nonempty one,
        // with its interface rows, on every process alike: no zero column reaches the block method.
        const unsigned* const G = counts.data() + k;
        const unsigned short first =
            static_cast<unsigned short>(std::find_if(G, G + k, [](unsigned c) { return c > 0; }) - G);
        if(first < k)
            for(unsigned short c = 0; c < k; ++c)
                if(G[c] == 0)
                    for(std::size_t i = 0; i < N; ++i) {
                        sb[first * N + i] += sb[c * N + i];
                        sx[first * N + i] += sx[c * N + i];
                    }
        unsigned short kept = 0;
        for(unsigned short c = 0; c < k; ++c)
            if(G[c] > 0) {
                if(kept != c) {
                    std::copy_n(sb + c * N, N, sb + kept * N);
                    std::copy_n(sx + c * N, N, sx + kept * N);
                }
                ++kept;
            }
        k = kept;
        if(k < 2) {
            delete[] sb;
            delete[] sx;
            sb = const_cast<K*>(b);
            sx = x;
            k = 1;
        }
    }
    else
        k = 1;
    checkEnlargedMethod(A, k);
}

} // namespace QUORL

#endif
