// Subdomain: overlap exchange against sums computed from the global numbering, neighbour-list checks,
// restriction handshake, Dirichlet rows, matrix dump and the statistics box. Runs at 1 to 4 ranks.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QUORL_subdomain.hpp"
#include "decomposition.hpp"
#include "mpi_helpers.hpp"
#include "whole_lines.hpp"

using QUORL::MatrixCSR;
using QUORL_test::Decomposition;

namespace {

using QUORL_test::worldRank;
using QUORL_test::worldSize;

// One decomposition family, built for any rank.
struct Layout {
    std::string name;
    int nx, ny, px, py, overlap;
    Decomposition of(int rank) const {
        return ny == 1 && py == 1 ? QUORL_test::stripLaplacian(nx, px, overlap, rank)
                                  : QUORL_test::gridLaplacian(nx, ny, px, py, overlap, rank);
    }
};

// Strips split among all ranks or all ranks but the last (which then has no unknowns), and every px × py
// arrangement of the ranks on a grid, with overlaps 1 and 2.
std::vector<Layout> layouts() {
    const int size = worldSize();
    std::vector<Layout> all;
    for(int overlap : {1, 2}) {
        all.push_back({"strip", 13, 1, size, 1, overlap});
        all.push_back({"strip, last rank empty", 13, 1, size - 1, 1, overlap});
        for(int px = 1; px <= size; ++px)
            if(size % px == 0)
                all.push_back({"grid " + std::to_string(px) + "x" + std::to_string(size / px), 7, 6, px, size / px, overlap});
    }
    all.push_back({"grid with a rank left over", 5, 5, std::max(size - 1, 1), 1, 1});
    return all;
}

// Value of vector nu on rank p at global point g: distinct for every (p, g, nu), and rounded, so that sums in
// different orders may differ in the last bit.
double value(int p, int g, int nu) { return 1000.0 * (p + 1) + g + 0.25 * nu + 1.0 / (3 + p); }

// Sum over every rank holding g of its value, added in increasing rank order: what the exchange must give at g.
std::vector<double> sumOverCopies(const Layout& layout, int nu) {
    std::vector<double> sum(layout.nx * layout.ny, 0.0);
    for(int p = 0; p < worldSize(); ++p)
        for(int g : layout.of(p).global)
            sum[g] += value(p, g, nu);
    return sum;
}

void initialize(QUORL::Subdomain<double>& sub, const Decomposition& d) {
    ASSERT_TRUE(sub.initialize(d.newLocalMatrix<MatrixCSR<double>>(), d.neighbours, d.shared));
}

} // namespace

TEST(SubdomainExchange, SumsEveryCopyOfASharedUnknown) {
    const int rank = worldRank();
    for(const Layout& layout : layouts())
        for(unsigned short mu : {1, 3}) {
            SCOPED_TRACE(layout.name + ", overlap " + std::to_string(layout.overlap) + ", mu " + std::to_string(mu));
            const Decomposition d = layout.of(rank);
            QUORL::Subdomain<double> sub;
            initialize(sub, d);
            const int n = d.localSize();
            ASSERT_EQ(sub.localSize, n);
            std::vector<double> x(static_cast<size_t>(n) * mu);
            for(int nu = 0; nu < mu; ++nu)
                for(int i = 0; i < n; ++i)
                    x[nu * n + i] = value(rank, d.global[i], nu);
            const bool allocated = sub.setBuffer();
            sub.exchange(x.data(), mu);
            sub.end(allocated);
            for(int nu = 0; nu < mu; ++nu) {
                const std::vector<double> sum = sumOverCopies(layout, nu);
                // the same additions in the same order on every rank: equal to the last bit
                for(int i = 0; i < n; ++i)
                    ASSERT_EQ(x[nu * n + i], sum[d.global[i]]) << "vector " << nu << ", local " << i;
            }
        }
}

TEST(SubdomainExchange, ExchangeWithoutLaidOutBuffersAndNestedLayouts) {
    const int rank = worldRank();
    const Layout layout{"grid", 6, 5, worldSize(), 1, 1};
    const Decomposition d = layout.of(rank);
    QUORL::Subdomain<double> sub;
    initialize(sub, d);
    const bool hasNeighbours = !d.neighbours.empty();
    EXPECT_EQ(sub.setBuffer(), hasNeighbours);
    // a second lay-out while the first block lives keeps it, and its release leaves it in place
    EXPECT_FALSE(sub.setBuffer());
    sub.end(false);
    std::vector<double> x(d.localSize());
    for(int i = 0; i < d.localSize(); ++i)
        x[i] = value(rank, d.global[i], 0);
    sub.exchange(x.data());
    sub.end(hasNeighbours);
    // no buffers laid out: the exchange lays out its own
    std::vector<double> y(d.localSize());
    for(int i = 0; i < d.localSize(); ++i)
        y[i] = value(rank, d.global[i], 0);
    sub.exchange(y.data());
    const std::vector<double> sum = sumOverCopies(layout, 0);
    for(int i = 0; i < d.localSize(); ++i) {
        EXPECT_DOUBLE_EQ(x[i], sum[d.global[i]]);
        EXPECT_DOUBLE_EQ(y[i], sum[d.global[i]]);
    }
    // a work array of 2T scalars is used as it is
    size_t T = 0;
    for(const auto& list : d.shared)
        T += list.size();
    std::vector<double> work(2 * T + 1);
    EXPECT_FALSE(sub.setBuffer(work.data(), static_cast<int>(work.size())));
    if(hasNeighbours) {
        EXPECT_EQ(sub.exchangeBuffers[0], work.data());
        EXPECT_EQ(sub.exchangeBuffers[d.neighbours.size()], work.data() + T);
    }
    sub.end(false);
}

TEST(SubdomainInitialize, SortsNeighboursAndDropsEmptyLists) {
    const int rank = worldRank(), size = worldSize();
    const Layout layout{"strip", 11, 1, size, 1, 2};
    const Decomposition d = layout.of(rank);
    // the caller's order reversed, with an empty list for every rank that is not a neighbour
    std::vector<int> ranks;
    std::vector<std::vector<int>> lists;
    for(int q = size - 1; q >= 0; --q) {
        const auto at = std::find(d.neighbours.begin(), d.neighbours.end(), q);
        ranks.push_back(q);
        lists.push_back(at == d.neighbours.end() ? std::vector<int>() : d.shared[at - d.neighbours.begin()]);
    }
    QUORL::Subdomain<double> sub;
    ASSERT_TRUE(sub.initialize(d.newLocalMatrix<MatrixCSR<double>>(), ranks, lists));
    ASSERT_EQ(sub.neighbourMap.size(), d.neighbours.size());
    for(size_t j = 0; j < d.neighbours.size(); ++j) {
        EXPECT_EQ(sub.neighbourMap[j].first, d.neighbours[j]);
        EXPECT_EQ(sub.neighbourMap[j].second, d.shared[j]);
    }
    // the C-array form gives the same map
    std::vector<int> sizes;
    std::vector<const int*> pointers;
    for(const auto& list : lists) {
        sizes.push_back(static_cast<int>(list.size()));
        pointers.push_back(list.data());
    }
    QUORL::Subdomain<double> fromArrays;
    MPI_Comm comm = MPI_COMM_WORLD;
    ASSERT_TRUE(fromArrays.initialize(d.newLocalMatrix<MatrixCSR<double>>(), static_cast<int>(ranks.size()),
                                      ranks.data(), sizes.data(), pointers.data(), &comm));
    EXPECT_EQ(fromArrays.neighbourMap, sub.neighbourMap);
}

// Relations that no exchange could complete (or would corrupt memory, or would sum a shared value with itself
// or twice: a process listing itself, a neighbour listed twice) are refused on every rank, with one line on each
// rank that sees the fault and none elsewhere, and leave no neighbour to wait for.
TEST(SubdomainInitialize, RefusesInconsistentNeighbourRelations) {
    const int rank = worldRank(), size = worldSize();
    using Lists = std::vector<std::pair<int, std::vector<int>>>; // (rank, shared indices) as the caller lists them
    struct Case {
        std::string name;
        std::function<Lists(int)> lists; // what each rank lists
        std::function<bool(int)> reports; // the ranks that see the fault
        std::string message;
        int minSize;
    };
    const auto rank0 = [](int p) { return p == 0; };
    const auto ranks01 = [](int p) { return p <= 1; };
    const std::vector<Case> cases{
        {"rank 0 lists rank 1, which lists nobody", [](int p) { return p == 0 ? Lists{{1, {0}}} : Lists{}; }, ranks01,
         "not symmetric", 2},
        {"lists of different lengths",
         [](int p) { return p == 0 ? Lists{{1, {0, 0}}} : p == 1 ? Lists{{0, {0}}} : Lists{}; }, ranks01,
         "not symmetric", 2},
        {"rank outside the communicator", [size](int p) { return p == 0 ? Lists{{size, {0}}} : Lists{}; }, rank0,
         "outside the communicator", 1},
        {"negative rank", [](int p) { return p == 0 ? Lists{{-1, {0}}} : Lists{}; }, rank0, "outside the communicator", 1},
        {"index outside the local unknowns", [](int p) { return p == 0 ? Lists{{0, {0, 3}}} : Lists{}; }, rank0,
         "is not one of its", 1},
        // rank 0 also lists itself with the indices it shares with rank 1 (the relation with rank 1 is sound)
        {"own rank with its shared indices",
         [size](int p) {
             return p == 0 ? (size > 1 ? Lists{{1, {0}}, {0, {0}}} : Lists{{0, {0}}}) : p == 1 ? Lists{{0, {0}}} : Lists{};
         },
         rank0, "lists itself", 1},
        // a loop over the ranks that forgets q != p: every rank lists every rank with all its unknowns
        {"own rank with all its unknowns",
         [size](int) {
             Lists all;
             for(int q = 0; q < size; ++q)
                 all.push_back({q, {0, 1, 2}});
             return all;
         },
         [](int) { return true; }, "lists itself", 1},
        {"a neighbour listed twice, on both sides",
         [](int p) { return p <= 1 ? Lists{{1 - p, {0}}, {1 - p, {2}}} : Lists{}; }, ranks01, "twice", 2},
        {"a neighbour listed twice, on one side",
         [](int p) { return p == 0 ? Lists{{1, {0}}, {1, {2}}} : p == 1 ? Lists{{0, {0, 2}}} : Lists{}; }, rank0,
         "twice", 2},
    };
    for(const Case& c : cases) {
        if(size < c.minSize)
            continue;
        SCOPED_TRACE(c.name);
        std::vector<int> ranks;
        std::vector<std::vector<int>> lists;
        for(const auto& entry : c.lists(rank)) {
            ranks.push_back(entry.first);
            lists.push_back(entry.second);
        }
        // a 3 × 3 identity as the local matrix
        MatrixCSR<double>* A = new MatrixCSR<double>(3, 3, 3, new double[3]{1, 1, 1}, new int[4]{0, 1, 2, 3},
                                                     new int[3]{0, 1, 2}, false, true);
        QUORL::Subdomain<double> sub;
        bool accepted = true;
        const std::vector<std::string> writes = QUORL_test::writesDuring([&] { accepted = sub.initialize(A, ranks, lists); });
        std::string err;
        for(const std::string& w : writes) { // whole lines, each in one write
            EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << w;
            EXPECT_EQ(w.back(), '\n') << w;
            err += w;
        }
        EXPECT_FALSE(accepted);
        EXPECT_TRUE(sub.neighbourMap.empty());
        if(c.reports(rank)) {
            EXPECT_EQ(writes.size(), 1u) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        else
            EXPECT_EQ(err, "");
        // nothing to wait for: the exchange returns with x unchanged
        std::vector<double> x{1, 2, 3};
        sub.exchange(x.data());
        EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
    }
}

// A restriction naming a row the matrix does not have is refused; the caller keeps its matrix.
TEST(SubdomainInitialize, RefusesARestrictionOutsideTheMatrix) {
    MatrixCSR<double> A(3, 3, 3, new double[3]{1, 1, 1}, new int[4]{0, 1, 2, 3}, new int[3]{0, 1, 2}, false, true);
    int rows[] = {0, 3}, starts[] = {0, 1, 2};
    MatrixCSR<void> R(2, 3, 2, starts, rows, false);
    QUORL::Subdomain<double> sub;
    const std::vector<int> none;
    const std::vector<std::vector<int>> noLists;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sub.initialize(&A, none, noLists, nullptr, &R));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("restriction"), std::string::npos);
    EXPECT_EQ(sub.localMatrix, nullptr);
    EXPECT_EQ(sub.localSize, 0);
}

// Without a communicator nothing can be checked: refused, and the matrix handed over is still the subdomain's
// to release (AddressSanitizer's leak check sees it otherwise).
TEST(SubdomainInitialize, RefusesANullCommunicatorAndKeepsTheMatrix) {
    auto* A = new MatrixCSR<double>(1, 1, 1, new double[1]{2}, new int[2]{0, 1}, new int[1]{0}, false, true);
    QUORL::Subdomain<double> sub;
    const MPI_Comm none = MPI_COMM_NULL;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sub.initialize(A, std::vector<int>(), std::vector<std::vector<int>>(), &none));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("MPI_COMM_NULL"), std::string::npos);
    EXPECT_EQ(sub.localMatrix, A);
    EXPECT_EQ(sub.localSize, 1);
}

TEST(SubdomainInitialize, NoUnknownsNoNeighbours) {
    QUORL::Subdomain<double> sub;
    const std::vector<int> none;
    const std::vector<std::vector<int>> noLists;
    ASSERT_TRUE(sub.initialize(new MatrixCSR<double>(0, 0, 0, nullptr, new int[1]{0}, nullptr, false, true), none, noLists));
    EXPECT_EQ(sub.localSize, 0);
    EXPECT_FALSE(sub.setBuffer());
    sub.exchange(nullptr, 2);
    sub.end(true);
    EXPECT_TRUE(sub.boundaryConditions().empty());
}

// Restriction: rank p keeps the local rows whose global point g has (g + p) % 3 != 0, and the last rank (when
// there are several) keeps nothing from a matrix without rows. A shared point stays shared only when both
// sides keep it, renumbered to the kept rows; the exchange then sums over the ranks that kept it.
TEST(SubdomainInitialize, RestrictionKeepsUnknownsBothSidesKeep) {
    const int rank = worldRank(), size = worldSize();
    const Layout layout{"strip", 17, 1, size, 1, 2};
    const auto empty = [&](int p) { return size > 1 && p == size - 1; };
    const auto keeps = [&](int p, int g) { return !empty(p) && (g + p) % 3 != 0; };
    const Decomposition d = layout.of(rank);
    MatrixCSR<double>* A = empty(rank) ? new MatrixCSR<double>(0, 0, 0, nullptr, new int[1]{0}, nullptr, false, true)
                                       : d.newLocalMatrix<MatrixCSR<double>>();
    std::vector<int> rows, renumbered(d.localSize(), -1);
    for(int i = 0; i < A->n; ++i)
        if(keeps(rank, d.global[i])) {
            renumbered[i] = static_cast<int>(rows.size());
            rows.push_back(i);
        }
    std::vector<int> rowStarts(rows.size() + 1);
    std::iota(rowStarts.begin(), rowStarts.end(), 0);
    MatrixCSR<void> R(static_cast<int>(rows.size()), A->n, static_cast<int>(rows.size()), rowStarts.data(), rows.data(), false);
    {
        QUORL::Subdomain<double> sub;
        ASSERT_TRUE(sub.initialize(A, d.neighbours, d.shared, nullptr, &R));
        ASSERT_NE(sub.localMatrix, A);
        ASSERT_EQ(sub.localSize, static_cast<int>(rows.size()));
        // expected map from the global numbering
        std::vector<std::pair<unsigned short, std::vector<int>>> expected;
        for(size_t j = 0; j < d.neighbours.size(); ++j) {
            std::vector<int> list;
            for(int i : d.shared[j])
                if(keeps(rank, d.global[i]) && keeps(d.neighbours[j], d.global[i]))
                    list.push_back(renumbered[i]);
            if(!list.empty())
                expected.emplace_back(d.neighbours[j], list);
        }
        EXPECT_EQ(sub.neighbourMap, expected);
        std::vector<double> x(rows.size());
        for(size_t i = 0; i < rows.size(); ++i)
            x[i] = value(rank, d.global[rows[i]], 0);
        sub.exchange(x.data());
        std::vector<double> sum(layout.nx, 0.0);
        for(int p = 0; p < size; ++p)
            for(int g : layout.of(p).global)
                if(keeps(p, g))
                    sum[g] += value(p, g, 0);
        for(size_t i = 0; i < rows.size(); ++i)
            EXPECT_DOUBLE_EQ(x[i], sum[d.global[rows[i]]]);
    }
    delete A; // the caller's matrix is not the subdomain's
}

// Rows of one small matrix, each a case of the Dirichlet test.
TEST(SubdomainBoundary, DirichletRows) {
    struct Row {
        std::vector<int> columns;
        std::vector<double> values;
        double expected;
    };
    // non-symmetric 7 × 7, full rows
    const std::vector<Row> general{
        {{0, 2}, {1e30, 3}, 1e30},               // penalty, entries right of it ignored
        {{0, 1, 4}, {1e-13, 1, 7}, 1},            // identity up to the diagonal, non-zero to its right
        {{0, 2}, {0.5, 1}, 0},                    // 0.5 left of the diagonal
        {{0, 1, 4}, {0, 0, 1}, 0},                // no diagonal entry
        {{4}, {2}, 0},                            // diagonal 2, not a penalty
        {{}, {}, 0},                              // empty row
        {{3, 6}, {std::nan(""), 1}, 0},           // NaN left of the diagonal is not within 1e-12 of 0
    };
    // symmetric (lower triangle, diagonal last) 4 × 4
    const std::vector<Row> lower{
        {{0}, {1e30}, 1e30},
        {{0, 1}, {-1e-13, 1}, 1},
        {{1, 2}, {0.5, 1}, 0},
        {{1, 2}, {0, 1}, 0}, // last stored entry off the diagonal
    };
    for(const bool symmetric : {false, true})
        for(const int base : {0, 1}) {
            SCOPED_TRACE(std::string(symmetric ? "symmetric" : "general") + (base ? ", 1-based" : ", 0-based"));
            const std::vector<Row>& rows = symmetric ? lower : general;
            const int n = static_cast<int>(rows.size());
            std::vector<int> ia{base}, ja;
            std::vector<double> a;
            for(const Row& row : rows) {
                for(size_t e = 0; e < row.columns.size(); ++e) {
                    ja.push_back(row.columns[e] + base);
                    a.push_back(row.values[e]);
                }
                ia.push_back(static_cast<int>(ja.size()) + base);
            }
            QUORL::Subdomain<double> sub;
            const std::vector<int> none;
            const std::vector<std::vector<int>> noLists;
            ASSERT_TRUE(sub.initialize(new MatrixCSR<double>(n, n, static_cast<int>(a.size()), a.data(), ia.data(),
                                                             ja.data(), symmetric, false),
                                       none, noLists, nullptr));
            std::unordered_map<unsigned int, double> expected;
            for(int i = 0; i < n; ++i) {
                EXPECT_EQ(sub.boundaryCond(i), rows[i].expected) << "row " << i;
                if(rows[i].expected != 0)
                    expected[i] = rows[i].expected;
            }
            EXPECT_EQ(sub.boundaryConditions(), expected);
        }
}

namespace {
int freed = 0;
void countingFree(void* p) {
    ++freed;
    std::free(p);
}

std::string readFile(const std::string& name) {
    std::ifstream f(name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A string option as the store keeps it: the text inside the key.
void setString(const std::string& name, const std::string& text) {
    QUORL::Singleton::get<QUORL::Option, 0>()->libraryOptions[name + "#" + text] = -(10000000.0 + name.size());
}
void unsetString(const std::string& name, const std::string& text) {
    QUORL::Singleton::get<QUORL::Option, 0>()->libraryOptions.erase(name + "#" + text);
}
} // namespace

// dump_matrices makes every rank write base_<rank>_<size>.txt, dump_matrix_<r> only rank r; a deallocator
// releases the owned arrays.
TEST(SubdomainDestroy, DumpsTheLocalMatrixAndReleasesItsArrays) {
    const int rank = worldRank(), size = worldSize();
    const std::string tail = "_" + std::to_string(rank) + "_" + std::to_string(size) + ".txt";
    const std::string all = "subdomain_dump_all", one = "subdomain_dump_one";
    const std::string header = "2 2 0  3 C\n";
    auto make = [] {
        double* a = static_cast<double*>(std::malloc(3 * sizeof(double)));
        int* ia = static_cast<int*>(std::malloc(3 * sizeof(int)));
        int* ja = static_cast<int*>(std::malloc(3 * sizeof(int)));
        a[0] = 2, a[1] = -1, a[2] = 2;
        ia[0] = 0, ia[1] = 2, ia[2] = 3;
        ja[0] = 0, ja[1] = 1, ja[2] = 1;
        return new MatrixCSR<double>(2, 2, 3, a, ia, ja, false, true, QUORL::Allocator::cMalloc);
    };
    const std::vector<int> none;
    const std::vector<std::vector<int>> noLists;
    std::remove((all + tail).c_str());
    std::remove((one + tail).c_str());

    setString("dump_matrices", all);
    {
        QUORL::Subdomain<double> sub;
        ASSERT_TRUE(sub.initialize(make(), none, noLists));
        freed = 0;
        sub.destroyMatrix(countingFree);
        EXPECT_EQ(freed, 3);
        EXPECT_EQ(sub.localMatrix, nullptr);
    }
    unsetString("dump_matrices", all);
    EXPECT_NE(readFile(all + tail).find(header), std::string::npos) << readFile(all + tail);

    const int chosen = size - 1;
    setString("dump_matrix_" + std::to_string(chosen), one);
    {
        QUORL::Subdomain<double> sub;
        ASSERT_TRUE(sub.initialize(make(), none, noLists));
    } // the destructor dumps too
    unsetString("dump_matrix_" + std::to_string(chosen), one);
    EXPECT_EQ(std::ifstream(one + tail).good(), rank == chosen);
    std::remove((all + tail).c_str());
    std::remove((one + tail).c_str());

    // A file that cannot be written is named, in one line; the matrix is released all the same.
    const std::string unwritable = "/nonexistent_quorl_directory/dump";
    setString("dump_matrices", unwritable);
    std::vector<std::string> writes;
    {
        QUORL::Subdomain<double> sub;
        ASSERT_TRUE(sub.initialize(make(), none, noLists));
        writes = QUORL_test::writesDuring([&] { sub.destroyMatrix(countingFree); });
        EXPECT_EQ(sub.localMatrix, nullptr);
    }
    unsetString("dump_matrices", unwritable);
    EXPECT_EQ(writes, std::vector<std::string>{"WARNING -- the local matrix could not be written to " + unwritable +
                                               tail + "\n"});
}

// The box for a strip of 10 points split among the ranks with overlap 1. With s ranks the blocks are cut at
// 10·p/s; the highest rank holding a point owns it, and its local row misses the column cut off by its box,
// so the owned rows hold 28 - (s - 1) entries; the copies number the points held twice, and the chain has
// 2(s - 1) neighbour pairs. Stored as lower triangles, the owned rows hold 19 - (s - 1) entries, counted twice
// less the diagonals: 28 - 2(s - 1), the same as the full rows on one rank only.
TEST(SubdomainStatistics, BoxForAStrip) {
    const int rank = worldRank(), size = worldSize();
    if(size > 4)
        GTEST_SKIP() << "box texts written for 1 to 4 ranks";
    // each box is as wide as its longest line in bytes (a box character takes 3)
    const std::map<int, std::string> expectedBox{
        {1, " ┌-------------------------------------┐\n"
            " │ QUORL statistics:                   │\n"
            " │  10 unknowns                        │\n"
            " │  0 interprocess unknown             │\n"
            " │  2.8 nonzero entries per unknown    │\n"
            " │  0.0 neighboring process (average)  │\n"
            " └-------------------------------------┘\n"},
        {2, " ┌-------------------------------------┐\n"
            " │ QUORL statistics:                   │\n"
            " │  10 unknowns                        │\n"
            " │  2 interprocess unknowns            │\n"
            " │  2.7 nonzero entries per unknown    │\n"
            " │  1.0 neighboring process (average)  │\n"
            " └-------------------------------------┘\n"},
        {3, " ┌---------------------------------------┐\n"
            " │ QUORL statistics:                     │\n"
            " │  10 unknowns                          │\n"
            " │  4 interprocess unknowns              │\n"
            " │  2.6 nonzero entries per unknown      │\n"
            " │  1.3 neighboring processes (average)  │\n"
            " └---------------------------------------┘\n"},
        {4, " ┌---------------------------------------┐\n"
            " │ QUORL statistics:                     │\n"
            " │  10 unknowns                          │\n"
            " │  6 interprocess unknowns              │\n"
            " │  2.5 nonzero entries per unknown      │\n"
            " │  1.5 neighboring processes (average)  │\n"
            " └---------------------------------------┘\n"},
    };
    // with the prefix fine_ the header names the operator and sets the width (43 bytes)
    const std::string dashes(41, '-');
    const std::string top = " ┌" + dashes + "┐\n", header = " │ QUORL statistics for operator \"fine_\":  │\n";
    const std::string bottom = " └" + dashes + "┘\n";
    for(const bool symmetric : {false, true})
        for(const char* prefix : {"", "fine_"}) {
            SCOPED_TRACE(std::string(symmetric ? "symmetric" : "general") + ", prefix '" + prefix + "'");
            const Decomposition d = QUORL_test::stripLaplacian(10, size, 1, rank, symmetric);
            QUORL::Subdomain<double> sub;
            initialize(sub, d);
            if(*prefix) {
                sub.ownPrefix = new char[std::strlen(prefix) + 1];
                std::strcpy(sub.ownPrefix, prefix);
            }
            testing::internal::CaptureStdout();
            sub.statistics();
            const std::string out = testing::internal::GetCapturedStdout();
            if(rank != 0) {
                EXPECT_EQ(out, "");
                continue;
            }
            std::string plain = expectedBox.at(size);
            if(symmetric) {
                const std::string general[] = {"2.8", "2.7", "2.6", "2.5"}, lower[] = {"2.8", "2.6", "2.4", "2.2"};
                plain.replace(plain.find(general[size - 1] + " nonzero"), 3, lower[size - 1]);
            }
            if(!*prefix)
                EXPECT_EQ(out, plain);
            else {
                // the same body lines, padded to the wider box
                std::string expected = top + header;
                std::istringstream lines(plain);
                std::string line;
                std::getline(lines, line);
                std::getline(lines, line);
                while(std::getline(lines, line) && line.find("└") == std::string::npos) {
                    line.erase(line.find_last_not_of(" │") + 1);
                    expected += line + std::string(45 - line.size(), ' ') + "│\n";
                }
                EXPECT_EQ(out, expected + bottom);
            }
        }
}

// Singular forms: every rank holds one unknown of its own (a 1 × 1 matrix, no neighbours), so the unknown line
// is singular on one rank only and the average is exactly 1.0 nonzero entry per unknown.
TEST(SubdomainStatistics, SingularForms) {
    const int size = worldSize();
    if(size > 9)
        GTEST_SKIP() << "box text written for a one-digit count of unknowns";
    QUORL::Subdomain<double> sub;
    ASSERT_TRUE(sub.initialize(new MatrixCSR<double>(1, 1, 1, new double[1]{4}, new int[2]{0, 1}, new int[1]{0}, false, true),
                               std::vector<int>(), std::vector<std::vector<int>>()));
    testing::internal::CaptureStdout();
    sub.statistics();
    const std::string out = testing::internal::GetCapturedStdout();
    if(worldRank() != 0)
        return;
    const std::string unknowns = size > 1 ? " unknowns                         " : " unknown                          ";
    EXPECT_EQ(out, " ┌-------------------------------------┐\n"
                   " │ QUORL statistics:                   │\n"
                   " │  " + std::to_string(size) + unknowns + "│\n"
                   " │  0 interprocess unknown             │\n"
                   " │  1.0 nonzero entry per unknown      │\n"
                   " │  0.0 neighboring process (average)  │\n"
                   " └-------------------------------------┘\n");
}
