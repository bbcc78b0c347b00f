// A whole parallel solve: options from a command line (with a pushed prefix, verbosity on rank 0 only), one
// overlapping subdomain of a 2D Laplacian per rank (one rank without unknowns in a layout), the partition of
// unity, right-hand sides summed over the overlap, GenEO deflation vectors (or one vector of ones) behind a
// redundant coarse solver, the local factorisation and the Krylov solve, twice on the same operator. Each
// solution is compared with a dense LAPACK solve of the global system, its printed residual norms with the
// global ones, and its values on the unknowns that ranks share with each other.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include "QUORL_ARPACK"
#include "QUORL_BLAS.hpp"
#include "QUORL_MUMPS"
#include "QUORL_iterative"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "mpi_helpers.hpp"
#include "redundant_coarse.hpp"

namespace {

using Operator = QUORL::Schwarz<QUORL::MumpsSub, QUORL_test::RedundantSolver, 'S', double>;
using Coarse = QUORL::CoarseOperator<QUORL_test::RedundantSolver, 'S', double>;
using QUORL_test::store;
using QUORL_test::worldRank;
using QUORL_test::worldSize;

struct Case {
    const char* krylov;
    const char* schwarz;
    const char* correction; // nullptr: one level
};

// One subdomain of the 12 x 10 grid per rank (with `empty`, a strip of blocks for all ranks but the last,
// which holds no unknowns), its own weights 0 on the rows that its box cuts (so the weighted sums of local
// products are products with the global matrix) and 1 elsewhere.
struct Subdomain {
    QUORL_test::Decomposition d;
    std::vector<double> weights;
    std::vector<double> denseA; // global matrix, symmetric

    Subdomain(int overlap, bool empty) {
        const int size = worldSize(), px = empty ? size - 1 : size == 4 ? 2 : size, py = size == 4 && !empty ? 2 : 1;
        d = QUORL_test::gridLaplacian(12, 10, px, py, overlap, worldRank());
        denseA = d.denseGlobal();
        const std::vector<double> exact = d.exactRowWeights();
        weights.insert(weights.end(), exact.begin(), exact.end());
    }
    int n() const { return d.localSize(); }
    int N() const { return d.globalSize; }

    // The global vectors of mu local consistent ones, each point taken from the rank owning its block.
    std::vector<double> gather(const std::vector<double>& local, int mu) const {
        std::vector<double> global(static_cast<size_t>(N()) * mu, 0.0);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n(); ++i)
                global[static_cast<size_t>(j) * N() + d.global[i]] += d.owned[i] * local[static_cast<size_t>(j) * n() + i];
        MPI_Allreduce(MPI_IN_PLACE, global.data(), static_cast<int>(global.size()), MPI_DOUBLE, MPI_SUM,
                      MPI_COMM_WORLD);
        return global;
    }
    // Largest difference between the local entries and a global reference, over all ranks.
    double difference(const std::vector<double>& local, const std::vector<double>& global, int mu) const {
        double e = 0.0;
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n(); ++i)
                e = std::max(e, std::abs(local[static_cast<size_t>(j) * n() + i] -
                                         global[static_cast<size_t>(j) * N() + d.global[i]]));
        MPI_Allreduce(MPI_IN_PLACE, &e, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        return e;
    }
    // ‖A x_j − b_j‖ and ‖b_j‖ of global vectors, slots 2j + 1 and 2j.
    std::vector<double> residualNorms(const std::vector<double>& x, const std::vector<double>& b, int mu) const {
        std::vector<double> norms(2 * mu, 0.0);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < N(); ++i) {
                double r = -b[static_cast<size_t>(j) * N() + i];
                for(int k = d.globalIa[i]; k < d.globalIa[i + 1]; ++k)
                    r += d.globalA[k] * x[static_cast<size_t>(j) * N() + d.globalJa[k]];
                norms[2 * j] += b[static_cast<size_t>(j) * N() + i] * b[static_cast<size_t>(j) * N() + i];
                norms[2 * j + 1] += r * r;
            }
        for(double& v : norms)
            v = std::sqrt(v);
        return norms;
    }
    // Dense solve of the global system for mu right-hand sides.
    std::vector<double> solve(std::vector<double> b, int mu) const {
        std::vector<double> A = denseA;
        std::vector<int> pivots(N());
        int n = N(), info = 0;
        QUORL::Lapack<double>::gesv(&n, &mu, A.data(), &n, pivots.data(), b.data(), &n, &info);
        EXPECT_EQ(info, 0);
        return b;
    }
};

class Solve : public ::testing::Test {
  protected:
    void SetUp() override {
        store().libraryOptions.clear();
        store().keyPrefix.clear();
    }
    void TearDown() override { SetUp(); }
};

// The options of a case parsed from an argument vector, as a program's main receives it, behind a pushed
// prefix when one is given; verbosity stays on rank 0 only.
void parseCommandLine(const Case& c, int geneoNu, const std::string& prefix, const char* variant) {
    std::vector<std::string> words{"solver",
                                   "-quorl_" + prefix + "push_prefix",
                                   "-quorl_krylov_method=" + std::string(c.krylov),
                                   "-quorl_tol=1e-8",
                                   "-quorl_gmres_restart=20",
                                   "-quorl_recycle=4",
                                   "-quorl_max_it=200",
                                   "-quorl_schwarz_method=" + std::string(c.schwarz),
                                   "-quorl_geneo_nu=" + std::to_string(geneoNu),
                                   "-quorl_compute_residual=l2",
                                   "-quorl_variant=" + std::string(variant),
                                   "-quorl_verbosity=1"};
    if(c.correction)
        words.push_back("-quorl_schwarz_coarse_correction=" + std::string(c.correction));
    if(prefix.empty())
        words.erase(words.begin() + 1);
    else
        words.push_back("-quorl_pop_prefix");
    std::vector<const char*> argv;
    for(const std::string& w : words)
        argv.push_back(w.c_str());
    store().parse(static_cast<int>(argv.size()), argv.data());
    if(worldRank() != 0)
        store().remove(prefix + "verbosity");
}

} // namespace

TEST_F(Solve, EveryMethodMatchesTheDenseSolution) {
    const char* krylov[] = {"gmres", "bgmres", "cg", "bcg", "bfbcg", "gcrodr", "bgcrodr"};
    const Case schwarz[] = {{nullptr, "ras", nullptr},
                            {nullptr, "ras", "deflated"},
                            {nullptr, "asm", nullptr},
                            {nullptr, "asm", "deflated"},
                            {nullptr, "asm", "balanced"}};
    const int size = worldSize(), rank = worldRank();
    // With one rank there is no overlap and so no GenEO eigenproblem: one vector of ones instead.
    const int geneoNu = size == 1 ? 0 : 4;
    const struct {
        int overlap;
        bool empty;
        const char* prefix;  // of the operator and the options
        const char* variant; // of the preconditioning
    } layouts[] = {{1, false, "", "right"}, {2, false, "s_", "left"}, {1, true, "", "flexible"}};
    for(const auto& [overlap, empty, prefix, variant] : layouts) {
        if(empty && size < 4)
            continue; // below three ranks, some remaining subdomain would have no overlap
        const Subdomain p(overlap, empty);
        for(const char* method : krylov)
            for(Case c : schwarz)
                for(int mu : {1, 3}) {
                    c.krylov = method;
                    SCOPED_TRACE(::testing::Message() << method << ", " << c.schwarz << ", "
                                                      << (c.correction ? c.correction : "one level") << ", overlap "
                                                      << overlap << ", mu " << mu
                                                      << (empty ? ", last rank empty" : "") << ", prefix '" << prefix
                                                      << "', " << variant);
                    SetUp();
                    const std::string pre = prefix;
                    parseCommandLine(c, geneoNu, pre, variant);
                    ASSERT_TRUE(store().isSet(pre + "krylov_method"));
                    ASSERT_TRUE(store().isSet(pre + "schwarz_method"));
                    ASSERT_EQ(store().isSet(pre + "schwarz_coarse_correction"), c.correction != nullptr);

                    Operator S;
                    MPI_Comm comm = MPI_COMM_WORLD;
                    ASSERT_TRUE(S.initialize(p.d.newLocalMatrix<QUORL::MatrixCSR<double>>(), p.d.neighbours,
                                             p.d.shared, &comm));
                    if(!pre.empty()) {
                        S.ownPrefix = new char[pre.size() + 1];
                        std::copy(pre.c_str(), pre.c_str() + pre.size() + 1, S.ownPrefix);
                    }
                    std::vector<double> D = p.weights;
                    S.multiplicityScaling(D.data());
                    S.partitionWeights = D.data();
                    if(c.correction) {
                        if(geneoNu) {
                            S.solveGEVP<QUORL::Arpack>(S.localMatrix);
                            EXPECT_EQ(store().valueOr(pre + "geneo_nu", -1), p.n() ? geneoNu : 0);
                        }
                        else {
                            S.eigenvectors = new double*[1];
                            S.eigenvectors[0] = new double[std::max(p.n(), 1)];
                            std::fill_n(S.eigenvectors[0], p.n(), 1.0);
                        }
                        const int nu = geneoNu ? static_cast<int>(store().valueOr(pre + "geneo_nu", 0)) : 1;
                        S.coarseOperator = new Coarse();
                        S.coarseOperator->setup(S.eigenvectors[0], p.n(), nu, D.data(), p.d.global, p.denseA,
                                                p.N(), MPI_COMM_WORLD);
                    }
                    S.callNumfact();

                    std::mt19937 random(1000 * rank + 17 * mu + overlap);
                    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
                    for(int round = 0; round < 2; ++round) {
                        SCOPED_TRACE(round ? "second solve" : "first solve");
                        std::vector<double> b(static_cast<size_t>(p.n()) * mu), x(b.size(), 0.0);
                        for(double& v : b)
                            v = uniform(random);
                        S.exchange<true>(b.data(), mu);
                        const std::vector<double> B = p.gather(b, mu);
                        ASSERT_LT(p.difference(b, B, mu), 1e-14) << "right-hand sides not consistent";
                        const std::vector<double> X = p.solve(B, mu);

                        testing::internal::CaptureStdout();
                        const int it = QUORL::IterativeMethod::solve<false>(S, b.data(), x.data(), mu, MPI_COMM_WORLD);
                        const std::string out = testing::internal::GetCapturedStdout();
                        EXPECT_GT(it, 0);
                        EXPECT_LE(it, 200);
                        const std::vector<double> norms = p.residualNorms(p.gather(x, mu), B, mu);
                        if(rank == 0) {
                            EXPECT_NE(out.find(" converges after "), std::string::npos) << out;
                            // "Final residual(s): ‖A x − b‖ / ‖b‖", one line per right-hand side, 7 digits
                            const std::regex line("([-+.e0-9]+) / ([-+.e0-9]+)");
                            int j = 0;
                            for(auto m = std::sregex_iterator(out.begin(), out.end(), line);
                                m != std::sregex_iterator(); ++m, ++j)
                                if(j < mu) {
                                    EXPECT_NEAR(std::stod((*m)[2]), norms[2 * j], 1e-6 * norms[2 * j]);
                                    EXPECT_NEAR(std::stod((*m)[1]), norms[2 * j + 1],
                                                1e-6 * norms[2 * j + 1] + 1e-13 * norms[2 * j]);
                                }
                            EXPECT_EQ(j, mu) << out;
                        }
                        else {
                            EXPECT_EQ(out, "");
                        }
                        double scale = 0.0;
                        for(double v : X)
                            scale = std::max(scale, std::abs(v));
                        EXPECT_LT(p.difference(x, X, mu), 1e-6 * scale);
                        for(int j = 0; j < mu; ++j)
                            EXPECT_LT(norms[2 * j + 1], 1e-6 * norms[2 * j]) << "right-hand side " << j;
                        EXPECT_LT(p.difference(x, p.gather(x, mu), mu), 1e-10 * scale)
                            << "shared unknowns differ between ranks";
                    }
                }
    }
}

// A partition of unity that the caller never attached: the product would sum every overlap copy and the method
// would solve another system. With neighbours the solve is refused on every process, also on those that have
// their weights, with one message on standard error and x as given; with one rank and no neighbours no weights
// are needed. Attaching the weights afterwards makes the same operator solve again (checked once per method).
TEST_F(Solve, MissingPartitionOfUnityIsRefused) {
    const char* krylov[] = {"gmres", "bgmres", "cg", "bcg", "bfbcg", "gcrodr", "bgcrodr", "richardson", "none"};
    const int size = worldSize(), rank = worldRank(), mu = 2;
    const auto count = [](const std::string& text, const std::string& part) {
        int c = 0;
        for(size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++c;
        return c;
    };
    const Subdomain p(1, false);
    const bool refused = size > 1;
    // Ranks without weights: all of them, or only the last (rank 0, which reports, has its own).
    for(const bool onlyLast : {false, true})
        for(const char* variant : {"left", "right"})
            for(const char* method : krylov) {
                if(onlyLast && size == 1)
                    continue;
                SCOPED_TRACE(::testing::Message() << method << ", " << variant
                                                  << (onlyLast ? ", weights missing on the last rank" : ""));
                SetUp();
                parseCommandLine(Case{method, "asm", nullptr}, 0, "", variant);
                Operator S;
                MPI_Comm comm = MPI_COMM_WORLD;
                ASSERT_TRUE(S.initialize(p.d.newLocalMatrix<QUORL::MatrixCSR<double>>(), p.d.neighbours, p.d.shared,
                                         &comm));
                std::vector<double> D = p.weights;
                S.multiplicityScaling(D.data());
                const bool lacking = !onlyLast || rank == size - 1;
                S.partitionWeights = lacking ? nullptr : D.data();
                S.callNumfact();

                // Consistent right-hand sides, summed over the overlap with the partition of unity.
                std::vector<double> b(static_cast<size_t>(p.n()) * mu);
                for(size_t i = 0; i < b.size(); ++i)
                    b[i] = std::cos(0.37 * i + rank);
                S.partitionWeights = D.data();
                S.exchange<true>(b.data(), mu);
                S.partitionWeights = lacking ? nullptr : D.data();
                const std::vector<double> B = p.gather(b, mu), X = p.solve(B, mu);
                const std::vector<double> guess(b.size(), 0.25);

                std::vector<double> x = guess;
                testing::internal::CaptureStderr();
                testing::internal::CaptureStdout();
                const int it = QUORL::IterativeMethod::solve<false>(S, b.data(), x.data(), mu, MPI_COMM_WORLD);
                const std::string out = testing::internal::GetCapturedStdout();
                const std::string err = testing::internal::GetCapturedStderr();
                const std::string message = "QUORL: " + std::to_string(onlyLast ? 1 : size) + " of " +
                                            std::to_string(size) +
                                            " processes share unknowns with a neighbour but have no partition of "
                                            "unity (partitionWeights); assign it after multiplicityScaling. The "
                                            "solve is refused.\n";
                if(refused) {
                    EXPECT_LT(it, 0) << "on rank " << rank;
                    EXPECT_EQ(count(err, message), rank == 0 ? 1 : 0) << "on rank " << rank << ": " << err;
                    EXPECT_EQ(out.find(" converges after "), std::string::npos) << out;
                    EXPECT_EQ(x, guess) << "x changed by a refused solve on rank " << rank;
                    if(!onlyLast || std::string(variant) != "right")
                        continue;
                    // The same operator with its weights solves as before.
                    S.partitionWeights = D.data();
                    x = guess;
                    testing::internal::CaptureStdout();
                    const int again = QUORL::IterativeMethod::solve<false>(S, b.data(), x.data(), mu, MPI_COMM_WORLD);
                    testing::internal::GetCapturedStdout();
                    EXPECT_GT(again, 0);
                }
                else
                    EXPECT_EQ(count(err, "The solve is refused"), 0) << err;
                if(std::string(method) == "none" || std::string(method) == "richardson")
                    continue; // a single preconditioner application or fixed sweeps: no solution to compare
                double scale = 0.0;
                for(double v : X)
                    scale = std::max(scale, std::abs(v));
                EXPECT_LT(p.difference(x, X, mu), 1e-6 * scale);
            }
}
