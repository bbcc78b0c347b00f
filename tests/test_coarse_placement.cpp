// Arithmetic of the coarse level without MPI communication: the next level's option prefix, the main
// processes and their groups, the assembly tree, the agreement combination and the set-up report.
#include <gtest/gtest.h>
#include <mpi.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "QUORL_coarse_placement.hpp"
#include "QUORL_coarse_setup.hpp"

namespace coarse = QUORL::coarse;

// Each case gives the current prefix P, the next level's prefix S and the expected result. A level
// number read from S wins and is increased (level_12_a gives level_13_). Otherwise a trailing
// level_N_ of P is increased, and otherwise level_2_ is appended. The cases show that xlevel_9_
// becomes xlevel_10_, while xlevel_10_ is appended to.
TEST(CoarsePrefix, NextLevel) {
    struct Case {
        const char *P, *S, *L;
    } cases[] = {{"", "", "level_2_"},
                 {"fine_", "", "fine_level_2_"},
                 {"fine_level_2_", "", "fine_level_3_"},
                 {"level_2_", "", "level_3_"},
                 {"xlevel_9_", "", "xlevel_10_"},
                 {"xlevel_10_", "", "xlevel_10_level_2_"},
                 {"fine_", "level_2_", "level_3_"},
                 {"fine_", "level_12_a", "level_13_"},
                 {"", "level_ +4_", "level_5_"},
                 {"", "level_7", "level_8_"},
                 {"abcdefghijk_", "", "abcdefghijk_level_2_"}};
    for(const Case& c : cases) {
        // Starting from a sentinel shows whether the call overwrote the output.
        std::string L = "untouched";
        EXPECT_TRUE(coarse::nextLevelPrefix(c.S, c.P, L)) << c.P << " / " << c.S;
        EXPECT_EQ(L, c.L) << c.P << " / " << c.S;
    }
    // Shapes that name no level: refused, L left alone.
    const std::pair<const char*, const char*> unreadable[] = {
        {"", "level"}, {"", "level_"}, {"", "level_x_"}, {"", "level__2"}, {"fine_", "abc"}, {"xlevel_a_", ""}, {"level_x_", ""}};
    for(const auto& c : unreadable) {
        std::string L = "untouched";
        // The pairs hold P first, so c.second is passed as S, matching the argument order above.
        EXPECT_FALSE(coarse::nextLevelPrefix(c.second, c.first, L)) << c.first << " / " << c.second;
        EXPECT_EQ(L, "untouched");
    }
}

// S ranks with p main processes. Topology 0 spaces the mains evenly, and the last group takes the
// remainder (10 ranks, 3 mains: 0, 3, 6 with 3, 3 and 4 members). Topology 1 puts the mains on the
// first p ranks and deals the others out in blocks after them. Topology 2 gives uneven groups (16
// ranks, 4 mains: sizes 2, 3, 3, 8).
TEST(CoarsePlacement, MainProcessesAndGroups) {
    struct Case {
        int S, p;
        unsigned char topology;
        std::vector<int> mains;
        std::vector<std::vector<int>> groups; // empty: not checked
    } cases[] = {
        {10, 3, 0, {0, 3, 6}, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8, 9}}},
        {10, 3, 1, {0, 1, 2}, {{0, 3, 4}, {1, 5, 6}, {2, 7, 8, 9}}},
        {16, 4, 2, {0, 2, 5, 8}, {{0, 1}, {2, 3, 4}, {5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}}},
        {4, 2, 2, {0, 1}, {{0}, {1, 2, 3}}},
        {100, 10, 2, {0, 5, 10, 16, 22, 29, 36, 44, 54, 67}, {}},
        {100, 10, 0, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, {}},
        {100, 10, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
        {7, 1, 1, {0}, {{0, 1, 2, 3, 4, 5, 6}}},
        {7, 1, 2, {0}, {{0, 1, 2, 3, 4, 5, 6}}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE("S " + std::to_string(c.S) + ", p " + std::to_string(c.p) + ", topology " +
                     std::to_string(c.topology));
        const std::vector<int> mains = coarse::mainProcesses(c.S, c.p, c.topology);
        EXPECT_EQ(mains, c.mains);
        // Every expected placement must also pass the check that the set-up uses to refuse
        // placements.
        EXPECT_TRUE(coarse::distinctRanks(mains, c.S));
        for(std::size_t j = 0; j < c.groups.size(); ++j)
            EXPECT_EQ(coarse::groupMembers(c.S, mains, c.topology, static_cast<int>(j)), c.groups[j]);
    }
    // Topology 2 names rank 107 twice here: the placement is refused, and topology 0 is fine.
    EXPECT_FALSE(coarse::distinctRanks(coarse::mainProcesses(108, 36, 2), 108));
    EXPECT_TRUE(coarse::distinctRanks(coarse::mainProcesses(108, 36, 0), 108));
}

// Every rank lies in exactly one group, the one groupOf names, with its main first and the others increasing.
TEST(CoarsePlacement, GroupsPartitionTheRanks) {
    // S runs from 1 to 20 and then in steps of 7 (27, 34, …, 125), with p up to half of S but at
    // least 1.
    for(int S = 1; S <= 130; S += S < 20 ? 1 : 7)
        for(int p = 1; p <= std::max(S / 2, 1); ++p)
            for(unsigned char topology : {0, 1, 2}) {
                const std::vector<int> mains = coarse::mainProcesses(S, p, topology);
                // Placements that repeat a main are refused by the set-up, so their groups are not
                // checked.
                if(!coarse::distinctRanks(mains, S))
                    continue;
                // owner records which group claimed each rank, so a rank listed by two groups
                // fails at its second listing.
                std::vector<int> owner(S, -1);
                for(int j = 0; j < p; ++j) {
                    const std::vector<int> group = coarse::groupMembers(S, mains, topology, j);
                    ASSERT_FALSE(group.empty());
                    ASSERT_EQ(group[0], mains[j]);
                    for(std::size_t i = 0; i < group.size(); ++i) {
                        ASSERT_TRUE(i == 0 || group[i] > group[i - 1]);
                        ASSERT_EQ(owner[group[i]], -1) << "S " << S << " p " << p << " topology " << int(topology);
                        owner[group[i]] = j;
                    }
                }
                for(int w = 0; w < S; ++w)
                    ASSERT_EQ(coarse::groupOf(S, mains, topology, w), owner[w])
                        << "S " << S << " p " << p << " topology " << int(topology) << " rank " << w;
            }
}

// treeChildren(G, h, g) lists each child of g with the size of its subtree. With G = 6 and h = 2,
// the root 0 has children 1 (1 member), 2 (2) and 4 (2), and treeLevels gives 3.
TEST(CoarseTree, ChildrenAndParents) {
    using Children = std::vector<std::pair<int, int>>;
    const auto children = [](int G, int h, int g) {
        Children list;
        for(const coarse::TreeChild& c : coarse::treeChildren(G, h, g))
            list.emplace_back(c.rank, c.members);
        return list;
    };
    EXPECT_EQ(coarse::treeLevels(6, 2), 3);
    EXPECT_EQ(children(6, 2, 0), (Children{{1, 1}, {2, 2}, {4, 2}}));
    EXPECT_EQ(children(6, 2, 2), (Children{{3, 1}}));
    EXPECT_EQ(children(6, 2, 4), (Children{{5, 1}}));
    EXPECT_EQ(children(6, 2, 5), Children{});
    EXPECT_EQ(children(9, 3, 0), (Children{{1, 1}, {2, 1}, {3, 3}, {6, 3}}));
    // Every rank but 0 is the child of exactly its parent, and a subtree is the rank with its children's.
    for(int G = 2; G <= 40; ++G)
        for(int h = 2; h < G && h <= 6; ++h) {
            std::vector<int> listedBy(G, -1);
            for(int g = 0; g < G; ++g) {
                int collected = 1;
                for(const coarse::TreeChild& c : coarse::treeChildren(G, h, g)) {
                    ASSERT_EQ(listedBy[c.rank], -1);
                    listedBy[c.rank] = g;
                    // Each child's rank is g plus the members counted so far, so the subtrees fill
                    // the ranks right after their parent without gaps.
                    ASSERT_EQ(c.rank, g + collected) << "G " << G << " h " << h << " g " << g;
                    collected += c.members;
                }
                // The root's subtree must account for all G ranks.
                if(g == 0) {
                    ASSERT_EQ(collected, G);
                }
            }
            // treeParent must invert treeChildren for every rank but the root.
            for(int g = 1; g < G; ++g)
                ASSERT_EQ(coarse::treeParent(G, h, g), listedBy[g]) << "G " << G << " h " << h << " g " << g;
        }
}

// Each record slot is combined by its own rule, element after element.
TEST(CoarseAgreement, CombinesSlotBySlot) {
    // Two records of five slots each, as count is 2. In the expected values, slots 0, 1 and 4 take
    // the larger of the two inputs and slots 2 and 3 take the smaller (0xFFFB against 0xFFFF gives
    // 0xFFFB).
    unsigned short in[2 * coarse::agreementSlots] = {3, 4, 4, 0xFFFB, 0, 9, 0, 0, 0xFFFF, 1};
    unsigned short inout[2 * coarse::agreementSlots] = {5, 0, 0, 0xFFFF, 0, 2, 7, 7, 0xFFF8, 0};
    int count = 2;
    // The arguments follow the shape of an MPI user reduction function; the datatype is passed as
    // null.
    coarse::combineAgreement(in, inout, &count, nullptr);
    const unsigned short expected[] = {5, 4, 0, 0xFFFB, 0, 9, 7, 0, 0xFFF8, 1};
    for(int i = 0; i < 2 * coarse::agreementSlots; ++i)
        EXPECT_EQ(inout[i], expected[i]) << "slot " << i;
    // With a count of 0, inout must keep its combined values: inout[0] is still 5.
    count = 0;
    coarse::combineAgreement(in, inout, &count, nullptr); // nothing to combine
    EXPECT_EQ(inout[0], 5);
}

TEST(CoarseReport, LinesAndAlignment) {
    // The time appears with three significant digits here, and the criterion line is padded so
    // that it ends in the same column as the first line.
    EXPECT_EQ(coarse::setupReport(1, 0.0123456, 3),
              " --- coarse operator transferred and factorized by 1 process (in 0.0123s)\n"
              "                                                          (criterion = 3)\n");
    const std::string report = coarse::setupReport(4, 12.5, 0);
    const std::size_t newline = report.find('\n');
    EXPECT_EQ(report.substr(0, newline), " --- coarse operator transferred and factorized by 4 processes (in 12.5s)");
    // Both lines, newlines included, have the same length.
    EXPECT_EQ(report.size(), 2 * (newline + 1)) << "the criterion ends in the column of the first line";
    EXPECT_TRUE(std::regex_search(report, std::regex(" \\(criterion = 0\\)\n$")));
}
