// Pure arithmetic of the coarse level: the option prefix of the next level, the placement of the main
// processes among the ranks and their groups, and the tree along which coarse rows travel to a main process.
#ifndef QUORL_COARSE_PLACEMENT_HPP_
#define QUORL_COARSE_PLACEMENT_HPP_

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QUORL {
namespace coarse {

// Prefix of the next level from the store's prefix S (when not empty) or the operator's own prefix P:
// S = "level_N_..." gives "level_<N+1>_"; a P ending in "level_d_" within its last 8 characters counts d up
// by one; any other P gets "level_2_" appended. False, with L untouched, for shapes that name no level:
// S without a number after its sixth character, or a P with "level_" near its end but no digit before its
// last character.
inline bool nextLevelPrefix(const std::string& S, const std::string& P, std::string& L) {
    if(!S.empty()) {
        if(S.size() < 6)
            return false;
        const std::string tail = S.substr(6, S.find('_', 6) == std::string::npos ? std::string::npos : S.find('_', 6) - 6);
        std::size_t i = 0;
        while(i < tail.size() && std::isspace(static_cast<unsigned char>(tail[i])))
            ++i;
        bool negative = false;
        if(i < tail.size() && (tail[i] == '+' || tail[i] == '-'))
            negative = tail[i++] == '-';
        const std::size_t first = i;
        long long n = 0;
        for(; i < tail.size() && tail[i] >= '0' && tail[i] <= '9'; ++i) {
            n = 10 * n + (tail[i] - '0');
            if(n > 1000000000LL)
                return false; // no level is numbered that high
        }
        if(i == first)
            return false;
        L = "level_" + std::to_string((negative ? -n : n) + 1) + "_";
        return true;
    }
    if(P.size() >= 8 && P.find("level_", P.size() - 8) != std::string::npos) {
        const char d = P[P.size() - 2];
        if(d < '0' || d > '9')
            return false;
        L = P.substr(0, P.size() - 2) + std::to_string(d - '0' + 1) + "_";
        return true;
    }
    L = P + "level_2_";
    return true;
}

// Placement of the main processes: 0 evenly spaced, 1 the first p ranks, 2 balanced so that every group
// holds about S²/(2p) entries of the upper triangle of a matrix with one row per rank.
enum Topology : unsigned char { EvenlySpaced = 0, FirstRanks = 1, UpperTriangle = 2 };

// World ranks of the p main processes (1 <= p <= max(S / 2, 1)), in increasing order for topologies 0 and 1;
// topology 2 may name a rank twice when p is large compared with S (see distinctRanks).
inline std::vector<int> mainProcesses(int S, int p, unsigned char topology) {
    std::vector<int> mains(p, 0);
    if(p <= 1)
        return mains;
    if(topology == FirstRanks)
        for(int j = 0; j < p; ++j)
            mains[j] = j;
    else if(topology == UpperTriangle) {
        // Rows x.. of the triangle hold (S - x)²/2 entries; main k starts where main k - 1's share of
        // S²/(2p) entries ends. S² in 64 bits, the rest in single precision.
        const std::int64_t S2 = static_cast<std::int64_t>(S) * S;
        const float f = static_cast<float>(static_cast<double>(S2) / (2.0 * p)), c = f + f;
        for(int k = 1; k < p; ++k) {
            const std::int64_t x = mains[k - 1];
            const float v = static_cast<float>(x * x) + (static_cast<float>(S2 - 2 * S * x) - c);
            mains[k] = static_cast<int>(std::lround(static_cast<float>(S) - std::sqrt(std::max(1.0f, v))));
        }
    }
    else {
        const int d = S / p;
        for(int j = 0; j < p; ++j)
            mains[j] = j * d;
    }
    return mains;
}

// True when the main processes are distinct ranks of [0, S) in increasing order, as the communicators need.
inline bool distinctRanks(const std::vector<int>& mains, int S) {
    for(std::size_t j = 0; j < mains.size(); ++j)
        if(mains[j] < 0 || mains[j] >= S || (j > 0 && mains[j] <= mains[j - 1]))
            return false;
    return !mains.empty() && mains[0] == 0;
}

// World ranks of the group of main j, the main first, then the others in increasing rank.
inline std::vector<int> groupMembers(int S, const std::vector<int>& mains, unsigned char topology, int j) {
    const int p = static_cast<int>(mains.size());
    std::vector<int> members;
    if(topology == FirstRanks && p > 1) {
        const int a = S / p;
        members.push_back(j);
        const int first = p + j * (a - 1), last = j == p - 1 ? S : first + a - 1;
        for(int r = first; r < last; ++r)
            members.push_back(r);
        return members;
    }
    // Topologies 0 and 2: ranks from main j up to the next main (the last group to S).
    const int last = j + 1 < p ? mains[j + 1] : S;
    for(int r = mains[j]; r < last; ++r)
        members.push_back(r);
    return members;
}

// Index of the main process whose group holds rank w.
inline int groupOf(int S, const std::vector<int>& mains, unsigned char topology, int w) {
    const int p = static_cast<int>(mains.size());
    if(topology == FirstRanks && p > 1) {
        if(w < p)
            return w;
        const int a = S / p;
        return w <= (p - 1) * a ? (w - p) / (a - 1) : p - 1;
    }
    return static_cast<int>(std::upper_bound(mains.begin() + 1, mains.end(), w) - mains.begin()) - 1;
}

// Assembly tree of arity h over the G ranks of a group (rank 0 the main process). Used when 2 <= h < G.
struct TreeChild {
    int rank;    // group rank of the child, the first of its subtree
    int members; // ranks in its subtree: rank .. rank + members - 1
};

// Number of levels: the smallest l with h^l >= G.
inline int treeLevels(int G, int h) {
    int levels = 0;
    for(long long power = 1; power < G; power *= h)
        ++levels;
    return levels;
}

// Children of group rank g, level by level (a subtree at level k holds up to h^k ranks), in increasing
// group rank; their subtrees together with g are g .. g + (ranks collected) - 1.
inline std::vector<TreeChild> treeChildren(int G, int h, int g) {
    std::vector<TreeChild> children;
    const int levels = treeLevels(G, h);
    long long d = 1;
    for(int k = 0; k < levels && g % (d * h) == 0; ++k, d *= h) {
        const long long m = std::min<long long>((G - g - 1) / d + 1, h);
        for(long long j = 1; j < m; ++j) {
            const long long c = g + j * d;
            children.push_back({static_cast<int>(c), static_cast<int>(std::min<long long>(d, G - c))});
        }
    }
    return children;
}

// Parent of group rank g >= 1: g rounded down to a multiple of h^(K+1), K the levels at which g collects.
inline int treeParent(int G, int h, int g) {
    const int levels = treeLevels(G, h);
    long long d = h;
    for(int k = 0; k < levels && g % d == 0; ++k)
        d *= h;
    return static_cast<int>(g / d * d);
}

} // namespace coarse
} // namespace QUORL

#endif
