// Coarse operator set-up on an overlapping decomposition of a 2D Laplacian (1, 2, 4, 5 and 6 ranks): the
// agreement on the numbers of vectors, the local coarse blocks and the assembled coarse matrix against
// Wᵀ A W computed densely (W the vectors scaled by the partition of unity and extended by zero), the dump
// in every placement of the main processes, the report lines, and the communicators left after teardown.
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "QUORL_BLAS.hpp"
#include "QUORL_MUMPS"
#include "QUORL_coarse_operator"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "mpi_helpers.hpp"
#include "whole_lines.hpp"

// Communicators created and freed by this program (the library's calls resolve to these).
namespace {
int liveCommunicators = 0;
void counted(int status, MPI_Comm* comm) {
    if(status == MPI_SUCCESS && *comm != MPI_COMM_NULL)
        ++liveCommunicators;
}
} // namespace
extern "C" {
int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* out) {
    const int status = PMPI_Comm_dup(comm, out);
    counted(status, out);
    return status;
}
int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* out) {
    const int status = PMPI_Comm_split(comm, color, key, out);
    counted(status, out);
    return status;
}
int MPI_Comm_create(MPI_Comm comm, MPI_Group group, MPI_Comm* out) {
    const int status = PMPI_Comm_create(comm, group, out);
    counted(status, out);
    return status;
}
int MPI_Comm_free(MPI_Comm* comm) {
    --liveCommunicators;
    return PMPI_Comm_free(comm);
}
}

namespace {

using QUORL::MatrixCSR;
using QUORL_test::Decomposition;
using QUORL_test::store;
using QUORL_test::worldRank;
using QUORL_test::worldSize;
using Preconditioner = QUORL::Schwarz<QUORL::MumpsSub, QUORL::Mumps, 'S', double>;
using Coarse = QUORL::CoarseOperator<QUORL::Mumps, 'S', double>;
using Block = QUORL::MatrixMultiplication<Preconditioner, double>;

void setString(const std::string& key, const std::string& text) {
    store().libraryOptions[key + "#" + text] = -(10000000.0 + static_cast<double>(key.size()));
}

// Blocks of the 12 × 12 grid (or of a strip) over the ranks, overlap 1; with `spare`, the last of several
// ranks gets no unknowns.
Decomposition decomposition(bool strip, bool symmetric, bool spare = false) {
    const int size = worldSize() - (spare && worldSize() > 1 ? 1 : 0), rank = worldRank();
    if(strip)
        return QUORL_test::stripLaplacian(3 * size, size, 1, rank, symmetric);
    const int px = size == 4 ? 2 : size == 6 ? 3 : size, py = size / px;
    return QUORL_test::gridLaplacian(12, 12, px, py, 1, rank, symmetric);
}

// One rank's preconditioner with nu deflation vectors: smooth functions of the global index that differ
// between vectors and ranks. Weights: the rank's own block (1 there, 0 in the overlap), or none.
struct TwoLevel {
    Decomposition d;
    std::vector<double> D;
    int nu;
    std::unique_ptr<Preconditioner> S{new Preconditioner()};

    TwoLevel(int nu_, bool weights = true, bool attach = true, bool strip = false, bool symmetric = false,
             bool spare = false)
        : d(decomposition(strip, symmetric, spare)), D(d.owned), nu(nu_) {
        MPI_Comm comm = MPI_COMM_WORLD;
        S->initialize(d.newLocalMatrix<MatrixCSR<double>>(), d.neighbours, d.shared, &comm);
        if(weights)
            S->partitionWeights = D.data();
        else
            D.assign(d.localSize(), 1.0);
        const int n = d.localSize();
        if(nu > 0 || (spare && n == 0)) { // a rank without unknowns holds an empty block
            S->eigenvectors = new double*[std::max(nu, 1)];
            S->eigenvectors[0] = new double[static_cast<size_t>(n) * nu];
            for(int j = 0; j < nu; ++j) {
                S->eigenvectors[j] = S->eigenvectors[0] + static_cast<size_t>(j) * n;
                for(int i = 0; i < n; ++i)
                    S->eigenvectors[j][i] = std::sin(0.3 + 0.37 * (j + 1) * d.global[i] + 0.5 * worldRank()) + 0.1 * j;
            }
        }
        if(attach) {
            S->coarseOperator = new Coarse();
            S->coarseOperator->localNu = nu;
        }
    }
    void build() { S->buildTwo<0, Block>(S.get(), MPI_COMM_WORLD); }

    // E = Wᵀ A W, dense (total × total, column-major), with every rank's number of vectors.
    std::vector<double> reference(int& total) const {
        const int N = d.globalSize, n = d.localSize(), size = worldSize();
        std::vector<int> counts(size);
        MPI_Allgather(&nu, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
        std::vector<int> c(size), o(size + 1, 0);
        for(int q = 0; q < size; ++q) {
            c[q] = counts[q] * N;
            o[q + 1] = o[q] + c[q];
        }
        total = o[size] / N;
        std::vector<double> mine(static_cast<size_t>(N) * nu, 0.0), W(o[size]);
        for(int j = 0; j < nu; ++j)
            for(int i = 0; i < n; ++i)
                mine[static_cast<size_t>(j) * N + d.global[i]] = D[i] * S->eigenvectors[j][i];
        MPI_Allgatherv(mine.data(), nu * N, MPI_DOUBLE, W.data(), c.data(), o.data(), MPI_DOUBLE, MPI_COMM_WORLD);
        const std::vector<double> A = d.denseGlobal();
        std::vector<double> AW(W.size(), 0.0), E(static_cast<size_t>(total) * total, 0.0);
        for(int j = 0; j < total; ++j)
            for(int i = 0; i < N; ++i)
                for(int k = 0; k < N; ++k)
                    AW[static_cast<size_t>(j) * N + i] += A[static_cast<size_t>(i) * N + k] * W[static_cast<size_t>(j) * N + k];
        for(int j = 0; j < total; ++j)
            for(int i = 0; i < total; ++i)
                for(int k = 0; k < N; ++k)
                    E[static_cast<size_t>(j) * total + i] += W[static_cast<size_t>(i) * N + k] * AW[static_cast<size_t>(j) * N + k];
        return E;
    }
};

class CoarseOperatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store().libraryOptions.clear();
        store().keyPrefix.clear();
        char name[] = "/tmp/quorl_coarse_XXXXXX";
        if(worldRank() == 0)
            close(mkstemp(name));
        MPI_Bcast(name, sizeof(name), MPI_CHAR, 0, MPI_COMM_WORLD);
        base_ = name;
    }
    void TearDown() override {
        MPI_Barrier(MPI_COMM_WORLD);
        if(worldRank() == 0) {
            std::remove(base_.c_str());
            for(const std::string& f : files_)
                std::remove(f.c_str());
        }
        store().libraryOptions.clear();
        store().keyPrefix.clear();
    }

    // Sorted lines of the dump files of every main process (rank 0; empty elsewhere). The dump must exist.
    std::vector<std::string> dumped(int topology) {
        MPI_Barrier(MPI_COMM_WORLD);
        std::vector<std::string> lines;
        if(worldRank() != 0)
            return lines;
        for(int m = 0;; ++m) {
            const std::string file = base_ + "_S_F_" + std::to_string(topology) + "_" + std::to_string(m) + ".txt";
            std::ifstream in(file);
            if(!in)
                break;
            files_.push_back(file);
            for(std::string line; std::getline(in, line);)
                lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // The dumped entries, on rank 0, are the upper triangle of E exactly once each, in the dump's format.
    void expectDumpIsReference(const std::vector<std::string>& lines, const std::vector<double>& E, int total) {
        if(worldRank() != 0)
            return;
        double largest = 0;
        for(double x : E)
            largest = std::max(largest, std::abs(x));
        // Each value is a sum of products over the unknowns: rounding well below 1e-12 of the largest entry.
        const double tolerance = 1e-12 * largest;
        const std::regex format("^[ ]*[0-9]+[ ]*[0-9]+ -?[0-9]\\.[0-9]{6}e[+-][0-9]{2}$");
        std::vector<char> seen(static_cast<size_t>(total) * total, 0);
        for(const std::string& line : lines) {
            ASSERT_EQ(line.size(), 9 + 9 + 1 + line.substr(19).size());
            ASSERT_TRUE(std::regex_match(line, format)) << line;
            ASSERT_EQ(line[8] == ' ' || line[17] == ' ', false) << "right-aligned in 9 characters: " << line;
            std::istringstream in(line);
            int I, J;
            double value;
            in >> I >> J >> value;
            ASSERT_TRUE(I >= 1 && I <= J && J <= total) << line;
            char& s = seen[static_cast<size_t>(J - 1) * total + I - 1];
            EXPECT_FALSE(s) << "entry given twice: " << line;
            s = 1;
            const double e = E[static_cast<size_t>(J - 1) * total + I - 1];
            EXPECT_NEAR(value, e, tolerance + 5e-7 * std::abs(e)) << line; // the dump prints 7 digits
        }
        for(int j = 0; j < total; ++j)
            for(int i = 0; i <= j; ++i)
                if(!seen[static_cast<size_t>(j) * total + i]) {
                    EXPECT_LE(std::abs(E[static_cast<size_t>(j) * total + i]), tolerance) << "missing " << i << ", " << j;
                }
    }

    std::string base_;
    std::vector<std::string> files_;
};

// Numbers of vectors by rank for the per-process cases: some ranks without any, including one whose
// assembly subtree is empty at 6 ranks (ranks 4 and 5).
int perProcess(int rank) {
    static const int nu[] = {2, 0, 3, 1, 0, 0};
    return nu[rank % 6];
}

// The matrix assembled on the main processes, dumped, is Wᵀ A W; the sorted dump is the same for every
// placement of the main processes and for the direct and tree assemblies.
TEST_F(CoarseOperatorTest, AssembledMatrixIsWtAWInEveryPlacement) {
    struct Placement {
        int p, topology, hierarchy;
    };
    const std::vector<Placement> placements = {{1, 0, 0}, {1, 1, 2}, {2, 0, 0}, {2, 1, 0}, {2, 2, 2},
                                               {3, 0, 2}, {3, 1, 3}, {3, 2, 0}, {2, 7, 0}, {1, 0, 3}};
    struct Vectors {
        const char* name;
        bool uniform, symmetric;
    } kinds[] = {{"uniform", true, false}, {"per-process, lower triangle", false, true}};
    for(const Vectors& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::vector<std::string> first;
        for(const Placement& c : placements) {
            SCOPED_TRACE("p " + std::to_string(c.p) + ", topology " + std::to_string(c.topology) + ", hierarchy " +
                         std::to_string(c.hierarchy));
            SetUp();
            store()["level_2_p"] = c.p;
            store()["level_2_topology"] = c.topology;
            store()["level_2_assembly_hierarchy"] = c.hierarchy;
            setString("level_2_dump_matrix", base_);
            const int nu = kind.uniform ? 3 : perProcess(worldRank());
            TwoLevel t(nu, true, true, false, kind.symmetric);
            testing::internal::CaptureStdout();
            t.build();
            testing::internal::GetCapturedStdout();
            ASSERT_NE(t.S->coarseOperator, nullptr);
            EXPECT_EQ(t.S->coarseOperator->localNu, nu);
            const int p = static_cast<int>(store()["level_2_p"]);
            EXPECT_EQ(p, std::min(c.p, std::max(worldSize() / 2, 1))) << "p clamped to half the processes";
            const int topology = static_cast<int>(store()["level_2_topology"]);
            EXPECT_EQ(topology, c.topology > 2 && p > 1 ? 0 : c.topology);
            int total;
            const std::vector<double> E = t.reference(total);
            const std::vector<std::string> lines = dumped(p > 1 ? topology : c.topology % 256 > 2 ? 0 : c.topology);
            expectDumpIsReference(lines, E, total);
            if(first.empty())
                first = lines;
            else
                EXPECT_TRUE(lines == first) << "the sorted dump differs from that of the first placement";
            t.S.reset();
            TearDown();
        }
    }
}

// More vectors than unknowns (a strip of 3 points per rank, 5 vectors) and no partition-of-unity weights:
// work arrays large enough, weights taken as 1 (the same dump as explicit weights 1).
TEST_F(CoarseOperatorTest, MoreVectorsThanUnknownsAndNoWeights) {
    std::vector<std::string> withWeights;
    for(bool weights : {true, false}) {
        SetUp();
        setString("level_2_dump_matrix", base_);
        TwoLevel t(5, weights, true, true);
        if(weights)
            std::fill(t.D.begin(), t.D.end(), 1.0); // explicit weights 1, read through the pointer
        testing::internal::CaptureStderr(); // the coarse matrix is singular: the factorisation says so
        t.build();
        testing::internal::GetCapturedStderr();
        ASSERT_NE(t.S->coarseOperator, nullptr);
        const std::vector<std::string> lines = dumped(0);
        if(worldRank() == 0) {
            EXPECT_FALSE(lines.empty());
        }
        if(weights)
            withWeights = lines;
        else
            EXPECT_TRUE(lines == withWeights);
        t.S.reset();
        TearDown();
    }
}

// Counts {4, 0, 4, 4, ...}: the numbers differ, whatever MPI does with the reduction, so the per-process
// assembly runs (also with geneo_force_uniformity, which cannot give rank 1 vectors it does not hold).
// Nobody with vectors: one level, nothing printed, the store untouched.
TEST_F(CoarseOperatorTest, AgreementOnTheNumbersOfVectors) {
    for(bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced uniformity" : "");
        SetUp();
        if(forced)
            store()["geneo_force_uniformity"] = 1;
        store()["verbosity"] = 2;
        setString("level_2_dump_matrix", base_);
        const int nu = worldRank() == 1 ? 0 : 4;
        TwoLevel t(nu);
        const std::string out = QUORL_test::captured([&] { t.build(); });
        ASSERT_NE(t.S->coarseOperator, nullptr);
        EXPECT_EQ(t.S->coarseOperator->localNu, nu);
        if(worldRank() == 0) {
            const std::string criterion = worldSize() == 1 ? "4" : "0";
            EXPECT_TRUE(std::regex_search(out, std::regex("\\(criterion = " + criterion + "\\)\n"))) << out;
        }
        int total;
        const std::vector<double> E = t.reference(total);
        expectDumpIsReference(dumped(0), E, total);
        t.S.reset();
        TearDown();
    }
    store()["verbosity"] = 3;
    store().keyPrefix = "pushed_";
    TwoLevel t(0);
    const auto before = store().libraryOptions;
    const std::string out = QUORL_test::captured([&] { t.build(); });
    EXPECT_EQ(t.S->coarseOperator, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(store().keyPrefix, "pushed_");
    EXPECT_EQ(store().libraryOptions, before);
}

// A process that would take the default 20 vectors but holds none (no coarse operator attached, no
// vectors) contributes none, as does a process without unknowns that was given 2; the others keep theirs.
TEST_F(CoarseOperatorTest, ProcessWithoutVectorsContributesNone) {
    setString("level_2_dump_matrix", base_);
    store()["level_2_assembly_hierarchy"] = 2;
    const bool none = worldRank() == 0;
    const bool empty = worldSize() > 1 && worldRank() == worldSize() - 1;
    TwoLevel t(none ? 0 : 2, true, !none, false, false, true);
    if(empty) {
        ASSERT_EQ(t.d.localSize(), 0);
        t.nu = 0; // what the reference counts: the 2 vectors given are empty
    }
    t.build();
    if(worldSize() <= 2) { // nobody has vectors
        EXPECT_EQ(t.S->coarseOperator, nullptr);
        return;
    }
    ASSERT_NE(t.S->coarseOperator, nullptr);
    EXPECT_EQ(t.S->coarseOperator->localNu, none || empty ? 0 : 2);
    int total;
    const std::vector<double> E = t.reference(total);
    expectDumpIsReference(dumped(0), E, total);
}

// Set-ups that cannot run are refused on every process, with a message where the fault lies: a prefix that
// names no level, a neighbour count beyond the 12 bits it travels in. One level remains; nobody waits.
TEST_F(CoarseOperatorTest, RefusedSetUps) {
    {
        store().keyPrefix = "pushed_";
        TwoLevel t(2);
        testing::internal::CaptureStderr();
        t.build();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.S->coarseOperator, nullptr);
        EXPECT_NE(err.find("ERROR -- no coarse operator: the option prefix \"pushed_\""), std::string::npos) << err;
        EXPECT_EQ(store().keyPrefix, "pushed_");
    }
    store().keyPrefix.clear();
    TwoLevel t(2);
    const auto neighbours = t.S->neighbourMap;
    if(worldRank() == 0)
        t.S->neighbourMap.resize(4096);
    testing::internal::CaptureStderr();
    t.build();
    const std::string err = testing::internal::GetCapturedStderr();
    t.S->neighbourMap = neighbours;
    EXPECT_EQ(t.S->coarseOperator, nullptr);
    EXPECT_EQ(err, worldRank() == 0 ? "ERROR -- no coarse operator: 4096 neighbours, the coarse assembly takes at "
                                      "most 4095\n"
                                    : "");
}

// A number of vectors that does not fit in 16 bits, on the last rank alone (attached, or from geneo_nu without
// a coarse operator), also when no other rank has vectors: refused on every process before anything is
// assembled, in one line of the rank that holds it. Nobody waits and one level remains.
TEST_F(CoarseOperatorTest, VectorCountsBeyondSixteenBitsAreRefused) {
    struct Case {
        long long count;
        bool attached;
        int others; // vectors of the other ranks
    };
    const Case cases[] = {{65536, true, 2}, {65536, true, 0}, {-1, true, 2}, {70000, false, 2}};
    const bool bad = worldRank() == worldSize() - 1;
    for(const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.attached ? " attached" : " from geneo_nu") + ", others " +
                     std::to_string(c.others));
        store().libraryOptions.clear();
        TwoLevel t(bad ? 2 : c.others, true, c.attached);
        if(!c.attached)
            store()["geneo_nu"] = bad ? static_cast<double>(c.count) : c.others;
        else if(bad)
            t.S->coarseOperator->localNu = static_cast<int>(c.count);
        const std::vector<std::string> writes = QUORL_test::writesDuring([&] { t.build(); });
        EXPECT_EQ(t.S->coarseOperator, nullptr);
        const std::vector<std::string> expected{"ERROR -- no coarse operator: " + std::to_string(c.count) +
                                                " deflation vectors on this process, the coarse assembly takes 0 "
                                                "to 65535\n"};
        EXPECT_EQ(writes, bad ? expected : std::vector<std::string>());
    }
}

// A coarse matrix dump that cannot be written is named by the main process, in one line; the set-up goes on.
TEST_F(CoarseOperatorTest, UnwritableDumpIsNamed) {
    const std::string unwritable = "/nonexistent_quorl_directory/coarse";
    setString("level_2_dump_matrix", unwritable);
    TwoLevel t(2);
    const std::vector<std::string> writes = QUORL_test::writesDuring([&] { t.build(); });
    EXPECT_NE(t.S->coarseOperator, nullptr);
    EXPECT_EQ(writes, worldRank() == 0 ? std::vector<std::string>{"WARNING -- the coarse matrix could not be written "
                                                                  "to " + unwritable + "_S_F_0_0.txt\n"}
                                       : std::vector<std::string>());
}

// The report of world rank 0 at coarse verbosity 2 (inherited from the fine level), under a prefix.
TEST_F(CoarseOperatorTest, ReportLinesAndInheritedVerbosity) {
    for(int p : {1, 2}) {
        SetUp();
        TwoLevel t(2);
        t.S->ownPrefix = new char[6]{'f', 'i', 'n', 'e', '_', '\0'};
        store()["fine_verbosity"] = 2;
        store()["fine_level_2_p"] = p;
        const std::string out = QUORL_test::captured([&] { t.build(); });
        EXPECT_EQ(store()["fine_level_2_verbosity"], 2);
        EXPECT_EQ(store().keyPrefix, "");
        if(worldRank() == 0) {
            const int mains = std::min(p, std::max(worldSize() / 2, 1));
            const std::string first = " --- coarse operator transferred and factorized by " + std::to_string(mains) +
                                      (mains == 1 ? " process" : " processes") + " \\(in [0-9.e+-]+s\\)";
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, std::regex("(" + first + ")\n( *\\(criterion = 2\\))\n$"))) << out;
            EXPECT_EQ(m[1].length(), m[2].length());
        }
        else {
            EXPECT_EQ(out, "");
        }
        t.S.reset();
        TearDown();
    }
}

// More main processes than half the processes: reset with a warning of world rank 0.
TEST_F(CoarseOperatorTest, TooManyMainProcesses) {
    store()["level_2_p"] = worldSize() + 1;
    TwoLevel t(1);
    const std::string out = QUORL_test::captured([&] { t.build(); });
    const int most = std::max(worldSize() / 2, 1);
    EXPECT_EQ(store()["level_2_p"], most);
    if(worldRank() == 0) {
        EXPECT_NE(out.find("WARNING -- the number of main processes was set to a value greater than MPI_Comm_size / 2, "
                           "the value has been reset to " +
                           std::to_string(most) + "\n"),
                  std::string::npos)
            << out;
    }
}

// The local coarse blocks: W = diag(D) A diag(D) Z with entries of negligible weight dropped, and the block of a
// neighbour, Zᵀ diag(D) X, against dense products; a lower triangle and full storage alike.
TEST_F(CoarseOperatorTest, LocalBlocks) {
    for(bool symmetric : {false, true}) {
        TwoLevel t(3, true, true, false, symmetric);
        const int n = t.d.localSize(), nu = 3;
        std::vector<double> A(static_cast<size_t>(n) * n, 0.0);
        for(int i = 0; i < n; ++i)
            for(int k = t.d.ia[i]; k < t.d.ia[i + 1]; ++k) {
                A[i + static_cast<size_t>(t.d.ja[k]) * n] = t.d.a[k];
                A[t.d.ja[k] + static_cast<size_t>(i) * n] = t.d.a[k];
            }
        const unsigned short neighbours = static_cast<unsigned short>(t.d.neighbours.size());
        Block B(*t.S, neighbours, (3u << 12) + neighbours);
        double* work = nullptr;
        B.initialize(static_cast<size_t>(n) * nu, work, 0); // no lower neighbours: nothing sent
        double** buffers = nullptr;
        MPI_Request* cursor = nullptr;
        B.applyToNeighbor<'S', true>(buffers, work, cursor, nullptr);
        const double* const Z = t.S->eigenvectors[0];
        double worst = 0;
        for(int c = 0; c < nu; ++c)
            for(int r = 0; r < n; ++r) {
                double w = 0;
                for(int k = 0; k < n; ++k)
                    w += t.D[r] * A[r + static_cast<size_t>(k) * n] * t.D[k] * Z[k + static_cast<size_t>(c) * n];
                worst = std::max(worst, std::abs(work[r + static_cast<size_t>(c) * n] - w));
            }
        EXPECT_LT(worst, 1e-13 * 8 * nu); // sums of at most 5 entries of size 4
        for(size_t index = 0; index < t.d.shared.size(); ++index) {
            const std::vector<int>& list = t.d.shared[index];
            std::vector<double> in(list.size() * nu);
            for(size_t q = 0; q < in.size(); ++q)
                in[q] = std::cos(1.0 + q);
            double* out = work;
            B.applyFromNeighbor<true>(in.data(), static_cast<unsigned short>(index), out, nullptr);
            for(int c = 0; c < nu; ++c)
                for(int r = 0; r < nu; ++r) {
                    double e = 0;
                    for(size_t j = 0; j < list.size(); ++j)
                        e += Z[list[j] + static_cast<size_t>(r) * n] * t.D[list[j]] * in[c * list.size() + j];
                    EXPECT_NEAR(out[r + nu * c], e, 1e-13 * (1 + list.size()));
                }
        }
        delete[] work;
    }
}

// Every communicator the set-up creates is freed by the teardown, also when a second set-up replaces the
// first coarse operator; with one main process the shared duplicate is freed once.
TEST_F(CoarseOperatorTest, TeardownFreesEveryCommunicator) {
    for(int p : {1, 2}) {
        SetUp();
        store()["level_2_p"] = p;
        const int before = liveCommunicators;
        TwoLevel t(worldRank() % 2 ? 1 : 2);
        t.build();
        EXPECT_GT(liveCommunicators, before);
        if(p == 1 || worldSize() == 1) {
            EXPECT_EQ(t.S->coarseOperator->fullComm, t.S->coarseOperator->groupComm);
            EXPECT_EQ(t.S->coarseOperator->mainComm, worldRank() == 0 ? MPI_COMM_SELF : MPI_COMM_NULL);
        }
        t.build();
        t.S.reset();
        EXPECT_EQ(liveCommunicators, before);
        TearDown();
    }
}

} // namespace
