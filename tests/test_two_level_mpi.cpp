// The coarse solve and the two-level Schwarz preconditioner (1, 2, 4 and 8 ranks, the scaling test also on
// 16): a coarse operator with hand-made communicators solves like a dense solve under every placement of the
// main processes, both distributions of the solution, uniform and per-process numbers of vectors, and
// reports a failed factorisation or solve on every rank; the main-order permutation of the evenly-spaced
// topology; two-level solves of a 2D Laplacian that agree with a dense solve and among all placements; the
// two-level iteration count that stays bounded as subdomains are added while the one-level count grows.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "QUORL_ARPACK"
#include "QUORL_BLAS.hpp"
#include "QUORL_MUMPS"
#include "QUORL_coarse_operator"
#include "QUORL_iterative"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "mpi_helpers.hpp"

namespace {

using Coarse = QUORL::CoarseOperator<QUORL::Mumps, 'S', double>;
using QUORL_test::store;
using QUORL_test::worldRank;
using QUORL_test::worldSize;

// ---------------------------------------------------------------------------- coarse solve alone

// Group (main index) of every world rank under a topology, p main processes among size ranks:
// 0: groups of d consecutive ranks, the last main takes the rest; 1: mains 0 … p − 1, main j's members
// p + j(d − 1) …, the last main also the ranks from p d on; 2: groups start at ranks j·size / p.
std::vector<int> groupsOf(int topology, int size, int p) {
    const int d = size / p;
    std::vector<int> group(size);
    for(int r = 0; r < size; ++r) {
        if(topology == 0)
            group[r] = std::min(r / d, p - 1);
        else if(topology == 1)
            group[r] = r < p ? r : r >= p * d ? p - 1 : (r - p) / (d - 1);
        else {
            group[r] = 0;
            while(group[r] + 1 < p && (group[r] + 1) * size / p <= r)
                ++group[r];
        }
    }
    return group;
}

// A symmetric positive definite coarse matrix of order N, strictly diagonally dominant (condition below 3):
// 4 on the diagonal, −1 to the next row, 0.5 to the row three further on.
double entry(int i, int j) {
    if(i > j)
        std::swap(i, j);
    return i == j ? 4.0 : j == i + 1 ? -1.0 : j == i + 3 ? 0.5 : 0.0;
}

// Every rank's coarse operator built by hand as the set-up leaves it before finishSetup, with the coarse
// matrix factorised on the main processes (upper-triangle entries dealt round robin among them).
struct HandMadeCoarse {
    Coarse C;
    std::vector<int> nu;    // of every rank
    std::vector<int> first; // first coarse row of every rank
    int N = 0;
    int status = 0; // of the factorisation on the main processes

    HandMadeCoarse(int topology, int p, bool uniform, bool singular) {
        const int rank = worldRank(), size = worldSize();
        const std::vector<int> group = groupsOf(topology, size, p);
        for(int r = 0; r < size; ++r)
            nu.push_back(uniform ? 2 : (3 * r + 1) % 4); // 1, 0, 3, 2, 1, …: some ranks without vectors
        first.assign(size + 1, 0);
        for(int r = 0; r < size; ++r)
            first[r + 1] = first[r] + nu[r];
        N = first[size];
        std::vector<int> mains(p); // the lowest rank of each group
        for(int r = size - 1; r >= 0; --r)
            mains[group[r]] = r;
        const bool main = mains[group[rank]] == rank;
        C.localNu = nu[rank];
        C.worldRank = rank;
        C.worldSize = size;
        MPI_Comm_dup(MPI_COMM_WORLD, &C.fullComm);
        MPI_Comm_split(C.fullComm, group[rank], main ? -1 : rank, &C.groupComm);
        MPI_Comm_size(C.groupComm, &C.groupSize);
        MPI_Comm_split(C.fullComm, main ? 0 : MPI_UNDEFINED, rank, &C.mainComm);
        if(!main)
            return;
        MPI_Comm_rank(C.mainComm, &C.mainRank);
        C.coarseSize = N;
        C.mainDistribution = new int[p];
        std::copy(mains.begin(), mains.end(), C.mainDistribution);
        std::vector<int> rows, columns;
        std::vector<double> values;
        int e = 0;
        for(int i = 0; i < N; ++i)
            for(int j = i; j < N; ++j) {
                const double v = singular ? 1.0 : entry(i, j); // all ones: rank one
                if(v != 0.0 && e++ % p == C.mainRank) {
                    rows.push_back(i + 1);
                    columns.push_back(j + 1);
                    values.push_back(v);
                }
            }
        const unsigned int nz = static_cast<unsigned int>(rows.size());
        int* I = new int[2 * nz + 1];
        std::copy(rows.begin(), rows.end(), I);
        std::copy(columns.begin(), columns.end(), I + nz);
        testing::internal::CaptureStderr(); // the failure reports of a singular matrix
        testing::internal::CaptureStdout();
        status = C.numfact(nz, I, I + nz, values.data());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }

    // finishSetup as the set-up calls it: on the main processes the numbers of vectors of every rank and
    // the group's records (entry 1 of each: the member's number of vectors).
    template<char T, char U>
    void finish(int p) {
        unsigned short* nuByRank = nullptr;
        unsigned short** records = nullptr;
        int groupRank;
        MPI_Comm_rank(C.groupComm, &groupRank);
        std::vector<int> groupNu(C.groupSize);
        MPI_Gather(&C.localNu, 1, MPI_INT, groupNu.data(), 1, MPI_INT, 0, C.groupComm);
        if(groupRank == 0) {
            const int size = C.worldSize;
            unsigned short* block = new unsigned short[3 * C.groupSize + size];
            records = new unsigned short*[C.groupSize];
            for(int k = 0; k < C.groupSize; ++k) {
                records[k] = block + 3 * k;
                records[k][0] = records[k][2] = 0;
                records[k][1] = static_cast<unsigned short>(groupNu[k]);
            }
            if(U == 0) {
                nuByRank = block + 3 * C.groupSize;
                std::copy(nu.begin(), nu.end(), nuByRank);
            }
        }
        C.finishSetup<T, U, 0, false>(nuByRank, groupRank, static_cast<unsigned short>(p), records, worldRank());
        EXPECT_EQ(records, nullptr);
    }

    void finish(int topology, int p, bool uniform) {
        switch(topology * 2 + uniform) {
            case 0: finish<0, 0>(p); break;
            case 1: finish<0, 1>(p); break;
            case 2: finish<1, 0>(p); break;
            case 3: finish<1, 1>(p); break;
            case 4: finish<2, 0>(p); break;
            default: finish<2, 1>(p);
        }
    }
};

// Dense solutions of the coarse system for mu right-hand sides (column-major N × mu).
std::vector<double> denseSolve(int N, int mu, std::vector<double> b) {
    std::vector<double> E(static_cast<size_t>(N) * N);
    for(int j = 0; j < N; ++j)
        for(int i = 0; i < N; ++i)
            E[i + static_cast<size_t>(j) * N] = entry(i, j);
    int info;
    QUORL::Lapack<double>::posv("L", &N, &mu, E.data(), &N, b.data(), &N, &info);
    EXPECT_EQ(info, 0);
    return b;
}

// Coarse right-hand side value of row i in column j.
double rhsValue(int i, int j, int solve) { return std::sin(1.0 + i + 7.0 * j + 3.0 * solve); }

class CoarseSolveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store().libraryOptions.clear();
        store().keyPrefix.clear();
    }
    void TearDown() override { SetUp(); }
};

} // namespace

// callSolver against a dense solve: under every topology with several main processes (two, or three from
// four ranks on) and with one, each distribution of the solution with uniform and per-process numbers of
// vectors (ranks without vectors among them), one and three right-hand sides, two rounds of solves (the
// first distributed solve builds the maps, later ones reuse them). The work vector is sized by
// localSolutionSize.
TEST_F(CoarseSolveTest, EveryPlacementAndDistributionMatchesDenseSolve) {
    const int size = worldSize(), rank = worldRank();
    const int several = size >= 4 ? 3 : size;
    struct Case {
        int topology, p;
        bool distributed, uniform;
    };
    std::vector<Case> cases = {{0, 1, false, true}, {0, 1, true, false}};
    for(int topology : {0, 1, 2})
        for(bool distributed : {false, true})
            for(bool uniform : {true, false})
                if(several > 1)
                    cases.push_back({topology, several, distributed, uniform});
    for(const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "topology " << c.topology << ", p " << c.p
                                          << (c.distributed ? ", distributed" : ", centralized")
                                          << (c.uniform ? ", uniform" : ", per process"));
        SetUp();
        if(c.distributed)
            store().libraryOptions["distribution"] = 1;
        HandMadeCoarse h(c.topology, c.p, c.uniform, false);
        ASSERT_EQ(h.status, 0);
        h.finish(c.topology, c.p, c.uniform);
        ASSERT_EQ(h.C.distributedSolution, c.distributed);
        const int nu = h.nu[rank];
        ASSERT_GE(h.C.localSolutionSize, nu);
        if(rank == 0) {
            EXPECT_EQ(h.C.localSolutionSize, h.N);
        }
        for(int solve = 0; solve < 2; ++solve)
            for(int mu : {1, 3}) {
                SCOPED_TRACE(::testing::Message() << "round " << solve << ", mu " << mu);
                std::vector<double> B(static_cast<size_t>(h.N) * mu);
                for(int j = 0; j < mu; ++j)
                    for(int i = 0; i < h.N; ++i)
                        B[i + static_cast<size_t>(j) * h.N] = rhsValue(i, j, solve);
                const std::vector<double> X = denseSolve(h.N, mu, B);
                std::vector<double> w(static_cast<size_t>(std::max(h.C.localSolutionSize, 1)) * mu);
                for(int j = 0; j < mu; ++j)
                    for(int i = 0; i < nu; ++i)
                        w[i + static_cast<size_t>(j) * nu] = B[h.first[rank] + i + static_cast<size_t>(j) * h.N];
                const unsigned short m = static_cast<unsigned short>(mu);
                ASSERT_EQ((h.C.callSolver<false, false>(w.data(), m)), 0);
                // E is strictly diagonally dominant with condition below 3: LDLᵀ is accurate to a few
                // rounding units.
                for(int j = 0; j < mu; ++j)
                    for(int i = 0; i < nu; ++i)
                        EXPECT_NEAR(w[i + static_cast<size_t>(j) * nu], X[h.first[rank] + i + static_cast<size_t>(j) * h.N],
                                    1e-13)
                            << "row " << i << ", column " << j;
            }
    }
}

// A coarse factorisation that failed, and a solve that fails on a sound factorisation (the host's LRHS made
// too small): every rank gets the same negative status from callSolver and its rows stay as they were.
TEST_F(CoarseSolveTest, FailuresReachEveryRank) {
    const int size = worldSize();
    for(bool distributed : {false, true})
        for(bool singular : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (distributed ? "distributed" : "centralized")
                                              << (singular ? ", singular matrix" : ", failing solve"));
            SetUp();
            if(distributed)
                store().libraryOptions["distribution"] = 1;
            const int p = size >= 2 ? 2 : 1;
            HandMadeCoarse h(0, p, true, singular);
            h.finish(0, p, true);
            if(!singular && h.C.mumpsInstance)
                h.C.mumpsInstance->lrhs = 1; // below the order: MUMPS refuses the solve
            std::vector<double> w(static_cast<size_t>(h.C.localSolutionSize) * 2, 5.0);
            testing::internal::CaptureStdout(); // MUMPS's own error lines
            const int status = h.C.callSolver<false, false>(w.data(), static_cast<unsigned short>(2));
            testing::internal::GetCapturedStdout();
            EXPECT_LT(status, 0);
            int lowest = status, highest = status;
            MPI_Allreduce(MPI_IN_PLACE, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
            MPI_Allreduce(MPI_IN_PLACE, &highest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
            EXPECT_EQ(lowest, highest) << "the same status on every rank";
            for(int i = 0; i < 2 * h.nu[worldRank()]; ++i)
                EXPECT_EQ(w[i], 5.0);
        }
}

// Main order under the evenly-spaced topology: 10 ranks, 3 main processes, 2 vectors each puts the
// processes in the order 0, 3, 4, 1, 5, 6, 2, 7, 8, 9; with per-process numbers (some zero) the
// processes without vectors take no place.
TEST(CoarseDistribution, EvenlySpacedMainOrder) {
    {
        Coarse C;
        C.worldSize = 10;
        C.localNu = 2;
        C.coarseSize = 20;
        C.mainDistribution = new int[3]{0, 1, 2};
        C.constructionMap<1, 1, false>(3, nullptr);
        EXPECT_EQ(std::vector<int>(C.mainDistribution, C.mainDistribution + 3), (std::vector<int>{6, 6, 8}));
        EXPECT_EQ(std::vector<int>(C.permutation, C.permutation + 20),
                  (std::vector<int>{0, 1, 6, 7, 8, 9, 2, 3, 10, 11, 12, 13, 4, 5, 14, 15, 16, 17, 18, 19}));
    }
    {
        // 5 ranks, 2 mains: groups {0, 2} and {1, 3, 4}; rows of rank r: 0 → 0 1, 1 → 2, 2 → 3, 4 → 4.
        Coarse C;
        C.worldSize = 5;
        C.coarseSize = 5;
        C.mainDistribution = new int[2]{0, 1};
        const unsigned short nu[] = {2, 1, 1, 0, 1};
        C.constructionMap<1, 0, false>(2, nu);
        EXPECT_EQ(std::vector<int>(C.mainDistribution, C.mainDistribution + 2), (std::vector<int>{3, 2}));
        EXPECT_EQ(std::vector<int>(C.permutation, C.permutation + 5), (std::vector<int>{0, 1, 3, 2, 4}));
    }
}

// ---------------------------------------------------------------------- two-level preconditioner

namespace {

using QUORL::MatrixCSR;
using QUORL_test::Decomposition;
using Preconditioner = QUORL::Schwarz<QUORL::MumpsSub, QUORL::Mumps, 'S', double>;
using Block = QUORL::MatrixMultiplication<Preconditioner, double>;

// Coarse spaces: GenEO eigenvectors (geneo_nu 4), one vector of ones per subdomain, or ones and the x
// coordinate on odd ranks and ones alone on even ones (numbers of vectors that differ between ranks).
enum class Space { GenEO, Ones, Mixed };

const char* name(Space s) { return s == Space::GenEO ? "GenEO" : s == Space::Ones ? "ones" : "ones and x on odd ranks"; }

// One rank's subdomain of an nx × ny grid Laplacian cut into px × py blocks (overlap 1) on comm, with the
// partition of unity of the own block (1 there, 0 in the overlap, which the subdomain cuts), its local
// factorisation and the deflation vectors of a space.
struct TwoLevel {
    Decomposition d;
    std::vector<double> D;
    MPI_Comm comm;
    std::unique_ptr<MatrixCSR<double>> given; // the matrix last handed to the optimized variants
    Preconditioner S;

    TwoLevel(int nx, int ny, int px, int py, MPI_Comm c, Space space) : comm(c) {
        int rank;
        MPI_Comm_rank(comm, &rank);
        d = QUORL_test::gridLaplacian(nx, ny, px, py, 1, rank);
        const int n = d.localSize();
        S.initialize(d.newLocalMatrix<MatrixCSR<double>>(), d.neighbours, d.shared, &comm);
        D = d.owned; // the rows of the own block are exact rows of the global matrix
        S.partitionWeights = D.data();
        S.coarseOperator = new Coarse();
        if(space == Space::GenEO) {
            store()["geneo_nu"] = 4;
            S.solveGEVP<QUORL::Arpack>(S.localMatrix);
            store().remove("geneo_nu");
        }
        else {
            const int nu = space == Space::Mixed && rank % 2 ? 2 : 1;
            S.eigenvectors = new double*[nu];
            S.eigenvectors[0] = new double[static_cast<size_t>(n) * nu];
            for(int j = 0; j < nu; ++j) {
                S.eigenvectors[j] = S.eigenvectors[0] + static_cast<size_t>(j) * n;
                for(int i = 0; i < n; ++i)
                    S.eigenvectors[j][i] = j == 0 ? 1.0 : d.global[i] % nx;
            }
            S.coarseOperator->localNu = nu;
        }
        S.callNumfact();
    }

    // The coarse operator of the current coarse-level options.
    void build() { S.buildTwo<0, Block>(&S, comm); }

    // A matrix for the optimized variants: the local matrix with shift added on the diagonal of the rows that
    // the subdomain cuts (shift 0: the local matrix itself).
    MatrixCSR<double>* optimizedMatrix(double shift) {
        given.reset(d.newLocalMatrix<MatrixCSR<double>>());
        const std::vector<char> cut = d.cutRows();
        for(int i = 0; i < given->n; ++i)
            for(int k = given->ia[i]; k < given->ia[i + 1]; ++k)
                if(given->ja[k] == i && cut[i])
                    given->a[k] += shift;
        return given.get();
    }

    // Iterations of a solve of A x = b for mu right-hand sides of the global columns B; x receives the
    // local solution.
    int solve(const std::vector<double>& B, int mu, std::vector<double>& x) {
        const int n = d.localSize(), N = d.globalSize;
        std::vector<double> b(static_cast<size_t>(n) * mu);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n; ++i)
                b[i + static_cast<size_t>(j) * n] = B[d.global[i] + static_cast<size_t>(j) * N];
        x.assign(b.size(), 0.0);
        int it = 0;
        QUORL_test::captured([&] { it = QUORL::IterativeMethod::solve<false>(S, b.data(), x.data(), mu, comm); });
        return it;
    }

    // Global columns of a local solution: every unknown from the rank whose block owns it.
    std::vector<double> gather(const std::vector<double>& x, int mu) const {
        const int n = d.localSize(), N = d.globalSize;
        std::vector<double> X(static_cast<size_t>(N) * mu, 0.0);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n; ++i)
                if(d.owned[i] == 1.0)
                    X[d.global[i] + static_cast<size_t>(j) * N] = x[i + static_cast<size_t>(j) * n];
        MPI_Allreduce(MPI_IN_PLACE, X.data(), static_cast<int>(X.size()), MPI_DOUBLE, MPI_SUM, comm);
        return X;
    }
};

// Block layout of a number of subdomains: 1 × 1, 2 × 1, 2 × 2, 4 × 2, 4 × 4.
int blocksAcross(int subdomains) { return subdomains <= 2 ? subdomains : subdomains <= 8 ? subdomains / 2 : 4; }

// Right-hand sides, column-major N × mu.
std::vector<double> rightHandSides(int N, int mu) {
    std::vector<double> B(static_cast<size_t>(N) * mu);
    for(int j = 0; j < mu; ++j)
        for(int g = 0; g < N; ++g)
            B[g + static_cast<size_t>(j) * N] = std::cos(0.1 * g * (j + 1)) + 0.5 * j;
    return B;
}

std::vector<double> denseSolve(const Decomposition& d, int mu, std::vector<double> B) {
    std::vector<double> A = d.denseGlobal(); // symmetric: row-major is column-major
    int N = d.globalSize, info;
    QUORL::Lapack<double>::posv("L", &N, &mu, A.data(), &N, B.data(), &N, &info);
    EXPECT_EQ(info, 0);
    return B;
}

double maxNorm(const std::vector<double>& v) {
    double m = 0.0;
    for(double x : v)
        m = std::max(m, std::abs(x));
    return m;
}

class TwoLevelTest : public CoarseSolveTest {};

} // namespace

// Two-level solves of a 16 × 16 grid Laplacian for every coarse space. Under one placement (one main
// process, centralized solution) the coarse corrections (deflated, additive, balanced) with GMRES and ras,
// and the balanced one with CG and asm (the per-process space: GMRES and deflated only), one and three
// right-hand sides; under every other placement of the main processes (topologies 0, 1, 2 with two of
// them) and both distributions of the coarse solution, GMRES with the deflated correction on three
// right-hand sides. The solution matches a dense solve and the iteration count is that of the first
// placement.
TEST_F(TwoLevelTest, EveryPlacementSolvesLikeDenseSolveInTheSameIterations) {
    const int size = worldSize();
    constexpr double tolerance = 1e-10;
    // ‖x − X‖ / ‖X‖ ≤ κ(A) ‖b − A x‖ / ‖b‖, with κ(A) below 0.5 (nx + 1)² for the five-point Laplacian
    // (diagonal 4); the true relative residual exceeds the preconditioned one the methods test by at most
    // κ(M) ≤ κ(A) (M: a sum of local inverses of blocks of A).
    const int nx = 16, ny = 16;
    const double kappa = 0.5 * (nx + 1) * (nx + 1), errorBound = kappa * kappa * tolerance;
    struct Method {
        const char* name;
        int krylov, schwarz, correction;
        Space last; // run for the spaces up to this one
    } methods[] = {{"GMRES, ras, deflated", 0, 0, 0, Space::Mixed},
                   {"GMRES, ras, additive", 0, 0, 1, Space::Ones},
                   {"GMRES, ras, balanced", 0, 0, 2, Space::Ones},
                   {"CG, asm, balanced", 2, 3, 2, Space::Ones}};
    const Method& everyPlacement = methods[0]; // with three right-hand sides
    for(Space space : {Space::GenEO, Space::Ones, Space::Mixed}) {
        if(space == Space::GenEO && size == 1)
            continue; // no overlap, no GenEO eigenproblem
        SCOPED_TRACE(name(space));
        SetUp();
        store()["tol"] = tolerance;
        store()["max_it"] = 200;
        TwoLevel t(nx, ny, blocksAcross(size), size / blocksAcross(size), MPI_COMM_WORLD, space);
        const Decomposition& d = t.d;
        std::vector<int> reference; // iterations of the first placement, per method and mu
        bool first = true;
        for(int topology : {0, 1, 2})
            for(int p : {1, 2}) {
                if((p == 1 && topology != 0) || p > size)
                    continue;
                for(int distributed : {0, 1}) {
                    SCOPED_TRACE(::testing::Message() << "topology " << topology << ", p " << p
                                                      << (distributed ? ", distributed" : ", centralized"));
                    store()["level_2_topology"] = topology;
                    store()["level_2_p"] = p;
                    store()["level_2_distribution"] = distributed;
                    t.build();
                    ASSERT_NE(t.S.coarseOperator, nullptr);
                    size_t k = 0;
                    for(const Method& m : methods)
                        for(int mu : {1, 3}) {
                            if(first ? space > m.last : &m != &everyPlacement || mu != 3) {
                                ++k;
                                continue;
                            }
                            SCOPED_TRACE(::testing::Message() << m.name << ", mu " << mu);
                            store()["krylov_method"] = m.krylov;
                            store()["schwarz_method"] = m.schwarz;
                            t.S.callNumfact(); // the one-level variant follows schwarz_method
                            store()["schwarz_coarse_correction"] = m.correction;
                            const std::vector<double> B = rightHandSides(d.globalSize, mu);
                            std::vector<double> x;
                            const int it = t.solve(B, mu, x);
                            EXPECT_GT(it, 0);
                            EXPECT_LT(it, 200);
                            if(first)
                                reference.push_back(it);
                            else
                                EXPECT_EQ(it, reference[k]) << "iterations differ from the first placement";
                            ++k;
                            const std::vector<double> X = denseSolve(d, mu, B), Y = t.gather(x, mu);
                            std::vector<double> error(X.size());
                            for(size_t i = 0; i < X.size(); ++i)
                                error[i] = Y[i] - X[i];
                            EXPECT_LT(maxNorm(error), errorBound * maxNorm(X));
                        }
                    first = false;
                }
            }
    }
}

// Subdomains of 8 × 8 points added to a grid that grows with them (4, 8 and, on 16 ranks, 16 subdomains,
// each on the first ranks of the world): one-level ras GMRES needs more and more iterations, two-level
// GenEO (deflated) stays within twice its count on 4 subdomains.
TEST_F(TwoLevelTest, GenEOIterationCountStaysBoundedAsSubdomainsGrow) {
    const int size = worldSize(), rank = worldRank();
    if(size < 8)
        GTEST_SKIP() << "needs 4 and 8 subdomains at least";
    std::vector<int> oneLevel, twoLevel, counts;
    for(int subdomains : {4, 8, 16}) {
        if(subdomains > size)
            break;
        SetUp();
        store()["tol"] = 1e-8;
        store()["max_it"] = 500;
        store()["gmres_restart"] = 500;
        MPI_Comm comm;
        MPI_Comm_split(MPI_COMM_WORLD, rank < subdomains ? 0 : MPI_UNDEFINED, rank, &comm);
        int one = 0, two = 0;
        if(comm != MPI_COMM_NULL) {
            {
                const int px = blocksAcross(subdomains), py = subdomains / px;
                TwoLevel t(8 * px, 8 * py, px, py, comm, Space::GenEO);
                const std::vector<double> B = rightHandSides(t.d.globalSize, 1);
                std::vector<double> x;
                one = t.solve(B, 1, x);
                t.build();
                store()["schwarz_coarse_correction"] = 0;
                two = t.solve(B, 1, x);
            } // the preconditioner goes before its communicator
            MPI_Comm_free(&comm);
        }
        MPI_Bcast(&one, 1, MPI_INT, 0, MPI_COMM_WORLD);
        MPI_Bcast(&two, 1, MPI_INT, 0, MPI_COMM_WORLD);
        oneLevel.push_back(one);
        twoLevel.push_back(two);
        counts.push_back(subdomains);
    }
    if(rank == 0)
        for(size_t i = 0; i < counts.size(); ++i)
            std::cout << counts[i] << " subdomains: one level " << oneLevel[i] << " iterations, two levels (GenEO) "
                      << twoLevel[i] << " iterations" << std::endl;
    for(size_t i = 1; i < counts.size(); ++i) {
        EXPECT_GT(oneLevel[i], oneLevel[i - 1]) << "one level, " << counts[i] << " subdomains";
        EXPECT_LE(twoLevel[i], 2 * twoLevel[0]) << "two levels, " << counts[i] << " subdomains";
    }
}

namespace {

// Global inner product of consistent vectors: Σ D_i u_i v_i over the local unknowns of every process, the
// one the CG methods use (the weights sum to 1 on each unknown).
double weightedDot(const TwoLevel& t, const std::vector<double>& u, const std::vector<double>& v) {
    double s = 0.0;
    for(size_t i = 0; i < u.size(); ++i)
        s += t.D[i] * u[i] * v[i];
    MPI_Allreduce(MPI_IN_PLACE, &s, 1, MPI_DOUBLE, MPI_SUM, t.comm);
    return s;
}

// |x'My − y'Mx| / max(|x| |My|, |y| |Mx|) in that inner product, for two consistent vectors x and y.
double asymmetry(TwoLevel& t) {
    const Decomposition& d = t.d;
    std::vector<double> X(d.globalSize), Y(d.globalSize);
    for(int g = 0; g < d.globalSize; ++g) {
        X[g] = std::sin(0.37 * g + 1.0);
        Y[g] = std::cos(1.3 * g) * (g % 7 - 3);
    }
    const std::vector<double> x = d.localPart(X), y = d.localPart(Y);
    const size_t n = x.size();
    std::vector<double> Mx(n), My(n), work(n), guess(n, 0.0);
    const bool allocated = t.S.start(x.data(), guess.data(), 1);
    EXPECT_EQ(t.S.apply(x.data(), Mx.data(), 1, work.data()), 0);
    EXPECT_EQ(t.S.apply(y.data(), My.data(), 1, work.data()), 0);
    t.S.end(allocated);
    const double scale = std::max(std::sqrt(weightedDot(t, x, x) * weightedDot(t, My, My)),
                                  std::sqrt(weightedDot(t, y, y) * weightedDot(t, Mx, Mx)));
    return std::abs(weightedDot(t, x, My) - weightedDot(t, y, Mx)) / scale;
}

// The Schwarz settings of a symmetric two-level preconditioner, which the CG methods accept.
struct SymmetricSettings {
    const char* name;
    int schwarz, correction; // correction −1: none
    double shift;            // matrix handed to callNumfact: −1 none, else TwoLevel::optimizedMatrix(shift)
};
constexpr SymmetricSettings symmetricSettings[] = {
    {"asm, one level", 3, -1, -1.0},
    {"asm, additive", 3, 1, -1.0},
    {"asm, balanced", 3, 2, -1.0},
    {"soras without a matrix, additive", 2, 1, -1.0},
    {"soras without a matrix, balanced", 2, 2, -1.0},
    {"soras with a matrix, one level", 2, -1, 1.0},
    {"soras with a matrix, additive", 2, 1, 1.0},
    {"soras with a matrix, balanced", 2, 2, 1.0},
    {"soras with the local matrix, additive", 2, 1, 0.0},
    {"soras with the local matrix, balanced", 2, 2, 0.0}};

void choose(TwoLevel& t, const SymmetricSettings& s) {
    store()["schwarz_method"] = s.schwarz;
    if(s.correction < 0)
        store().remove("schwarz_coarse_correction");
    else
        store()["schwarz_coarse_correction"] = s.correction;
    t.S.callNumfact(s.shift < 0 ? nullptr : t.optimizedMatrix(s.shift));
}

} // namespace

// Additive Schwarz with an additive or balanced coarse correction is symmetric in the inner product of the
// CG methods: the one-level part of the coarse-corrected sequences is the variant's own, for asm the additive
// Σ R_pᵀ A_p⁻¹ R_p, not its restricted form, and for soras given a matrix B_p the Σ R_pᵀ D_p B_p⁻¹ D_p R_p
// weighted on both sides (B_p: the local matrix with 1 added on the diagonal of its cut rows, or the local
// matrix itself). One-level asm and soras are the controls. Coarse spaces of ones and of ones and x on odd
// ranks.
TEST_F(TwoLevelTest, AdditiveSchwarzWithCoarseCorrectionIsSymmetric) {
    const int size = worldSize();
    const int nx = 16, ny = 16;
    // Each product carries rounding errors of relative size κ·ε, κ ≤ κ(A) < 0.5 (nx + 1)² bounding the
    // condition of the local and coarse solves; a factor 100 for the sums over the overlap and the
    // products. A restricted one-level part, weighted on one side only, is not symmetric whatever ε is.
    const double bound = 100.0 * 0.5 * (nx + 1) * (nx + 1) * std::numeric_limits<double>::epsilon();
    for(Space space : {Space::Ones, Space::Mixed}) {
        SCOPED_TRACE(name(space));
        SetUp();
        TwoLevel t(nx, ny, blocksAcross(size), size / blocksAcross(size), MPI_COMM_WORLD, space);
        t.build();
        ASSERT_NE(t.S.coarseOperator, nullptr);
        for(const SymmetricSettings& s : symmetricSettings) {
            SCOPED_TRACE(s.name);
            choose(t, s);
            EXPECT_LT(asymmetry(t), bound);
        }
    }
}

// CG on the symmetric two-level settings converges like unrestarted GMRES on the same preconditioner (2D
// Laplacian of 64 × 64 points, coarse space of ones and x on odd ranks). For a symmetric positive definite
// preconditioned operator both follow the same Chebyshev bound in √κ; the norms they test differ, which the
// factor 1.3 and the two iterations allow for. On a non-symmetric preconditioner CG loses the optimality of
// its short recurrence and falls far behind.
TEST_F(TwoLevelTest, CGOnSymmetricTwoLevelSettingsKeepsUpWithGMRES) {
    const int size = worldSize();
    const int nx = 64, ny = 64;
    SetUp();
    store()["tol"] = 1e-10;
    store()["max_it"] = 200;
    store()["gmres_restart"] = 200; // no restart: GMRES is optimal over the whole Krylov space
    TwoLevel t(nx, ny, blocksAcross(size), size / blocksAcross(size), MPI_COMM_WORLD, Space::Mixed);
    t.build();
    ASSERT_NE(t.S.coarseOperator, nullptr);
    const std::vector<double> B = rightHandSides(t.d.globalSize, 1);
    for(const SymmetricSettings& s : symmetricSettings) {
        if(s.correction < 0)
            continue;
        SCOPED_TRACE(s.name);
        choose(t, s);
        std::vector<double> x;
        store()["krylov_method"] = 0;
        const int gmres = t.solve(B, 1, x);
        store()["krylov_method"] = 2;
        const int cg = t.solve(B, 1, x);
        if(worldRank() == 0)
            std::cout << s.name << ": GMRES " << gmres << ", CG " << cg << " iterations" << std::endl;
        EXPECT_GT(gmres, 0);
        EXPECT_LE(cg, 1.3 * gmres + 2);
    }
}
