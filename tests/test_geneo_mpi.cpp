// GenEO local eigenproblems on an overlapping decomposition of a 2D Laplacian (1, 2 or 4 ranks): eigenpairs
// against dense LAPACK dsygv, selection by threshold, the inertia estimate, uniformity across ranks, the
// eigenpair dump, and the local solver after an eigensolve.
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
#include <utility>
#include <vector>

#include "QUORL_ARPACK"
#include "QUORL_BLAS.hpp"
#include "QUORL_MUMPS"
#include "QUORL_coarse_operator"
#include "QUORL_eigensolver.hpp"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "mpi_helpers.hpp"
#include "whole_lines.hpp"

using QUORL::Arpack;
using QUORL::MatrixCSR;
using QUORL_test::Decomposition;

namespace {

using Preconditioner = QUORL::Schwarz<QUORL::MumpsSub, QUORL::Mumps, 'S', double>;
using Coarse = QUORL::CoarseOperator<QUORL::Mumps, 'S', double>;

std::shared_ptr<QUORL::Option> options() { return QUORL::Singleton::get<QUORL::Option, 0>(); }

using QUORL_test::worldRank;
using QUORL_test::worldSize;

// String options live in the key: "name#text".
void setString(const std::string& name, const std::string& text) {
    options()->libraryOptions[name + "#" + text] = -(10000000.0 + static_cast<double>(name.size()));
}

// Column-major dense n x n matrix of a CSR matrix given by arrays (a lower triangle is mirrored).
std::vector<double> dense(int n, const std::vector<int>& ia, const std::vector<int>& ja, const std::vector<double>& a) {
    std::vector<double> M(static_cast<size_t>(n) * n, 0);
    for(int i = 0; i < n; ++i)
        for(int k = ia[i]; k < ia[i + 1]; ++k) {
            M[i + static_cast<size_t>(ja[k]) * n] = a[k];
            M[ja[k] + static_cast<size_t>(i) * n] = a[k];
        }
    return M;
}

// Finite eigenvalues of A v = lambda B v, A SPD and B semidefinite, ascending: from B v = mu A v (dsygv),
// lambda = 1 / mu for mu > 0.
std::vector<double> denseEigenvalues(std::vector<double> A, std::vector<double> B, int n) {
    std::vector<double> mu(n);
    int itype = 1, lwork = -1, info;
    double query;
    QUORL::Lapack<double>::sygv(&itype, "N", "L", &n, B.data(), &n, A.data(), &n, mu.data(), &query, &lwork, &info);
    lwork = static_cast<int>(query);
    std::vector<double> work(lwork);
    QUORL::Lapack<double>::sygv(&itype, "N", "L", &n, B.data(), &n, A.data(), &n, mu.data(), work.data(), &lwork,
                                &info);
    EXPECT_EQ(info, 0);
    std::vector<double> lambda;
    const double largest = n ? std::max(std::abs(mu.front()), std::abs(mu.back())) : 0;
    for(double m : mu)
        if(m > 1e-10 * largest)
            lambda.push_back(1 / m);
    std::sort(lambda.begin(), lambda.end());
    return lambda;
}

// One rank's subdomain of the 12 x 12 grid Laplacian (overlap 1) with the partition of unity 1 / multiplicity.
struct Problem {
    Decomposition d;
    std::vector<double> D;
    int n;
    explicit Problem(bool symmetric) {
        const int size = worldSize();
        d = QUORL_test::gridLaplacian(12, 12, size >= 2 ? 2 : 1, size >= 4 ? 2 : 1, 1, worldRank(), symmetric);
        n = d.localSize();
        D.assign(n, 1.0);
        for(const auto& list : d.shared)
            for(int i : list)
                D[i] += 1;
        for(double& x : D)
            x = 1 / x;
    }
    void attach(Preconditioner& S) const {
        MPI_Comm comm = MPI_COMM_WORLD;
        S.initialize(d.newLocalMatrix<MatrixCSR<double>>(), d.neighbours, d.shared, &comm);
        S.partitionWeights = D.data();
    }
    MatrixCSR<double>* copyOfA() const { return d.newLocalMatrix<MatrixCSR<double>>(); }
    std::vector<double> denseA() const { return dense(n, d.ia, d.ja, d.a); }
    // Default right-hand matrix: D A D on the shared unknowns.
    std::vector<double> denseOverlapB() const {
        std::vector<char> shared(n, 0);
        for(const auto& list : d.shared)
            for(int i : list)
                shared[i] = 1;
        std::vector<double> B = denseA();
        for(int j = 0; j < n; ++j)
            for(int i = 0; i < n; ++i)
                B[i + static_cast<size_t>(j) * n] *= shared[i] && shared[j] ? D[i] * D[j] : 0;
        return B;
    }
    // An SPD right-hand matrix on A's pattern: W A W with W = diag(1 + global index / 100).
    std::vector<double> weightedValues() const {
        std::vector<double> a = d.a;
        for(int i = 0; i < n; ++i)
            for(int k = d.ia[i]; k < d.ia[i + 1]; ++k)
                a[k] *= (1 + d.global[i] / 100.0) * (1 + d.global[d.ja[k]] / 100.0);
        return a;
    }
};

// Rayleigh quotients of the eigenvectors, and max_j |A v_j - lambda_j B v_j| / (|A v_j| + |lambda_j B v_j|).
std::vector<double> rayleigh(const std::vector<double>& A, const std::vector<double>& B, int n, double* const* V,
                             int nu, double& residual) {
    std::vector<double> lambda(nu);
    residual = 0;
    for(int j = 0; j < nu; ++j) {
        std::vector<double> Av(n, 0), Bv(n, 0);
        for(int c = 0; c < n; ++c)
            for(int r = 0; r < n; ++r) {
                Av[r] += A[r + static_cast<size_t>(c) * n] * V[j][c];
                Bv[r] += B[r + static_cast<size_t>(c) * n] * V[j][c];
            }
        double vAv = 0, vBv = 0;
        for(int r = 0; r < n; ++r) {
            vAv += V[j][r] * Av[r];
            vBv += V[j][r] * Bv[r];
        }
        lambda[j] = vAv / vBv;
        double res = 0, av = 0, bv = 0;
        for(int r = 0; r < n; ++r) {
            res += std::pow(Av[r] - lambda[j] * Bv[r], 2);
            av += Av[r] * Av[r];
            bv += std::pow(lambda[j] * Bv[r], 2);
        }
        residual = std::max(residual, std::sqrt(res) / (std::sqrt(av) + std::sqrt(bv)));
    }
    return lambda;
}

class GeneoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        options()->libraryOptions.clear();
        options()->keyPrefix.clear();
    }
    void TearDown() override { SetUp(); }
};

} // namespace

// solveGEVP with the default right-hand matrix (ranks with neighbours) and with a given one, asked for a
// number of pairs or for those below a threshold, through an option prefix or without: the vectors kept
// are eigenvectors of the smallest eigenvalues of the dense problem, their number goes to geneo_nu and to
// the coarse operator.
TEST_F(GeneoTest, EigenpairsMatchDenseSolve) {
    struct Case {
        const char* name;
        bool givenB, byThreshold, symmetric;
        const char* prefix;
    } cases[] = {{"default B, geneo_nu", false, false, false, nullptr},
                 {"default B, threshold, lower triangle", false, true, true, nullptr},
                 {"given B, geneo_nu, lower triangle", true, false, true, nullptr},
                 {"given B, threshold, prefix", true, true, false, "level_"}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Problem p(c.symmetric);
        if(!c.givenB && p.d.neighbours.empty())
            continue; // no overlap, no default eigenproblem
        Preconditioner S;
        p.attach(S);
        const std::string prefix = c.prefix ? c.prefix : "";
        if(c.prefix) {
            S.ownPrefix = new char[prefix.size() + 1];
            std::copy(prefix.c_str(), prefix.c_str() + prefix.size() + 1, S.ownPrefix);
        }
        S.coarseOperator = new Coarse();
        const std::vector<double> denseA = p.denseA();
        std::vector<double> bValues = p.weightedValues();
        std::vector<int> bRows = p.d.ia, bColumns = p.d.ja;
        MatrixCSR<double> givenB(p.n, p.n, static_cast<int>(bValues.size()), bValues.data(), bRows.data(),
                                 bColumns.data(), c.symmetric);
        const std::vector<double> denseB = c.givenB ? dense(p.n, p.d.ia, p.d.ja, bValues) : p.denseOverlapB();
        const std::vector<double> reference = denseEigenvalues(denseA, denseB, p.n);
        ASSERT_GE(reference.size(), 8u);
        if(!c.givenB) { // with a semidefinite B, keep the cut between the pairs kept and the others clear
            ASSERT_GT(reference[3], 1.05 * reference[2]);
        }
        const int expected = 3;
        if(c.byThreshold)
            options()->libraryOptions[prefix + "geneo_threshold"] = 0.5 * (reference[2] + reference[3]);
        else {
            options()->libraryOptions[prefix + "geneo_nu"] = expected;
            options()->libraryOptions[prefix + "eigensolver_tol"] = 1e-12;
        }

        MatrixCSR<double>* A = p.copyOfA();
        S.solveGEVP<Arpack>(A, c.givenB ? &givenB : nullptr);
        EXPECT_EQ(A->ia, nullptr); // A was laid on the local matrix's pattern, whose arrays it must not free
        delete A;
        EXPECT_TRUE(options()->keyPrefix.empty());
        EXPECT_EQ(options()->libraryOptions[prefix + "geneo_nu"], expected);
        EXPECT_EQ(S.coarseOperator->localNu, expected);
        ASSERT_NE(S.eigenvectors, nullptr);
        ASSERT_NE(S.eigenvectors[0], nullptr);
        double residual;
        const std::vector<double> lambda = rayleigh(denseA, denseB, p.n, S.eigenvectors, expected, residual);
        for(int j = 0; j < expected; ++j)
            EXPECT_NEAR(lambda[j], reference[j], 1e-8 * reference[j]) << "eigenpair " << j;
        EXPECT_LT(residual, 1e-7);
    }
}

// The default right-hand matrix: D A D on the shared unknowns of positive weight, as an owning n x n matrix
// in A's storage; without weights D is the identity; a previous matrix is replaced.
TEST_F(GeneoTest, DefaultRightHandMatrix) {
    struct Case {
        const char* name;
        bool weights, zeroFirstShared;
    } cases[] = {{"weights", true, false}, {"no weights", false, false}, {"a zero weight", true, true}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Problem p(true);
        Preconditioner S;
        p.attach(S);
        std::vector<double> D = p.D;
        std::vector<char> shared(p.n, 0);
        for(const auto& list : p.d.shared)
            for(int i : list)
                shared[i] = 1;
        const int first = std::find(shared.begin(), shared.end(), 1) - shared.begin();
        if(c.zeroFirstShared && first < p.n) {
            D[first] = 0;
            shared[first] = 0;
        }
        if(!c.weights)
            std::fill(D.begin(), D.end(), 1.0);
        S.partitionWeights = c.weights ? D.data() : nullptr;
        MatrixCSR<double>* B = new MatrixCSR<double>();
        S.scaleIntoOverlap(S.localMatrix, B);
        ASSERT_NE(B, nullptr);
        EXPECT_EQ(B->n, p.n);
        EXPECT_EQ(B->m, p.n);
        EXPECT_TRUE(B->symmetric);
        EXPECT_TRUE(B->ownsArrays);
        // expected entries, in A's order
        std::vector<int> ia{0}, ja;
        std::vector<double> a;
        for(int i = 0; i < p.n; ++i) {
            for(int k = p.d.ia[i]; k < p.d.ia[i + 1]; ++k)
                if(shared[i] && shared[p.d.ja[k]]) {
                    ja.push_back(p.d.ja[k]);
                    a.push_back(D[i] * D[p.d.ja[k]] * p.d.a[k]);
                }
            ia.push_back(static_cast<int>(ja.size()));
        }
        ASSERT_EQ(B->nnz, static_cast<int>(ja.size()));
        EXPECT_TRUE(std::equal(ia.begin(), ia.end(), B->ia));
        EXPECT_TRUE(std::equal(ja.begin(), ja.end(), B->ja));
        for(int k = 0; k < B->nnz; ++k)
            EXPECT_DOUBLE_EQ(B->a[k], a[k]);
        if(p.d.neighbours.empty()) {
            EXPECT_EQ(B->nnz, 0);
        }
        delete B;
    }
}

// geneo_estimate_nu with a threshold takes the number of pairs from the inertia of A - threshold B, for the
// default B and a given B of A's pattern; a given B of another pattern leaves geneo_nu as it was.
TEST_F(GeneoTest, EstimateOfTheNumberOfPairs) {
    struct Case {
        const char* name;
        int B; // 0 default, 1 on A's pattern, 2 diagonal only
        int expected;
    } cases[] = {{"default B", 0, 5}, {"B on A's pattern", 1, 5}, {"B of another pattern", 2, 1}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Problem p(true);
        if(c.B == 0 && p.d.neighbours.empty())
            continue;
        Preconditioner S;
        p.attach(S);
        std::vector<double> bValues = p.weightedValues();
        std::vector<int> bRows = p.d.ia, bColumns = p.d.ja;
        MatrixCSR<double> patternB(p.n, p.n, static_cast<int>(bValues.size()), bValues.data(), bRows.data(),
                                   bColumns.data(), true);
        std::vector<int> diagonalRows(p.n + 1), diagonalColumns(p.n);
        std::vector<double> diagonalValues(p.n);
        for(int i = 0; i < p.n; ++i) {
            diagonalRows[i + 1] = i + 1;
            diagonalColumns[i] = i;
            diagonalValues[i] = bValues[p.d.ia[i + 1] - 1];
        }
        MatrixCSR<double> diagonalB(p.n, p.n, p.n, diagonalValues.data(), diagonalRows.data(),
                                    diagonalColumns.data(), true);
        const std::vector<double> denseB =
            c.B == 0 ? p.denseOverlapB()
                     : dense(p.n, c.B == 1 ? p.d.ia : diagonalRows, c.B == 1 ? p.d.ja : diagonalColumns,
                             c.B == 1 ? bValues : diagonalValues);
        const std::vector<double> reference = denseEigenvalues(p.denseA(), denseB, p.n);
        options()->libraryOptions["geneo_threshold"] = 0.5 * (reference[4] + reference[5]);
        options()->libraryOptions["geneo_estimate_nu"] = 1;
        options()->libraryOptions["geneo_nu"] = 1;
        MatrixCSR<double>* const B = c.B == 0 ? nullptr : c.B == 1 ? &patternB : &diagonalB;
        S.solveGEVP<Arpack>(S.localMatrix, B);
        EXPECT_EQ(options()->libraryOptions["geneo_nu"], c.expected);
        EXPECT_FALSE(options()->isSet("mumps_icntl_13"));
    }
}

// geneo_nu 0: no eigensolve, no factorisation, no vectors. Without neighbours the default right-hand matrix
// is empty and no eigenpair exists.
TEST_F(GeneoTest, NoPairs) {
    const Problem p(false);
    {
        Preconditioner S;
        p.attach(S);
        S.coarseOperator = new Coarse();
        S.coarseOperator->localNu = 7;
        options()->libraryOptions["geneo_nu"] = 0;
        S.solveGEVP<Arpack>(S.localMatrix);
        EXPECT_EQ(S.localSolver.id_, nullptr);
        ASSERT_NE(S.eigenvectors, nullptr);
        EXPECT_EQ(S.eigenvectors[0], nullptr);
        EXPECT_EQ(options()->libraryOptions["geneo_nu"], 0);
        EXPECT_EQ(S.coarseOperator->localNu, 0);
    }
    if(worldSize() == 1) {
        SetUp();
        Preconditioner S;
        p.attach(S);
        testing::internal::CaptureStderr();
        S.solveGEVP<Arpack>(S.localMatrix);
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find("ARPACK"), std::string::npos);
        EXPECT_EQ(S.eigenvectors[0], nullptr);
        EXPECT_EQ(options()->libraryOptions["geneo_nu"], 0);
    }
}

// Uniformity over the ranks: rank r holds 2r orthonormal eigenvectors (e_2k - e_2k+1) / sqrt 2, all below the
// threshold. min leaves every rank without vectors (rank 0 has none); max gives every rank 2 (size - 1) vectors,
// keeping its own and drawing the missing ones in the range of its own entries ([0, 1) without any, the
// first then normalised), the first drawn vector orthogonal to every vector before it.
TEST_F(GeneoTest, UniformityAcrossRanks) {
    const int rank = worldRank(), size = worldSize(), n = 16;
    const double s = 1 / std::sqrt(2.0);
    const double values[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    struct Case {
        const char* name;
        double setting;
        int expected;
        unsigned char orthogonalization;
    } cases[] = {{"min", 0, 0, 0}, {"max, cgs", 1, 2 * (size - 1), 0}, {"max, mgs", 1, 2 * (size - 1), 1}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        options()->libraryOptions["geneo_force_uniformity"] = c.setting;
        options()->libraryOptions["orthogonalization"] = c.orthogonalization;
        const int held = 2 * rank;
        QUORL::Eigensolver<double> selection(1.0, n, held);
        double** vectors = new double*[std::max(held, 1)]();
        if(held) {
            vectors[0] = new double[n * held]();
            for(int j = 0; j < held; ++j) {
                vectors[j] = vectors[0] + n * j;
                vectors[j][2 * j] = s;
                vectors[j][2 * j + 1] = -s;
            }
        }
        const double lo = held ? -s : 0, hi = held ? s : 1;
        selection.selectNu(values, vectors, MPI_COMM_WORLD);
        ASSERT_EQ(selection.nu, c.expected);
        ASSERT_NE(vectors, nullptr);
        if(c.expected == 0) {
            EXPECT_EQ(vectors[0], nullptr);
        }
        for(int j = 1; j < c.expected; ++j)
            EXPECT_EQ(vectors[j], vectors[0] + n * j);
        for(int j = 0; j < std::min(held, c.expected); ++j) // own vectors kept as they were
            for(int i = 0; i < n; ++i)
                EXPECT_EQ(vectors[j][i], i == 2 * j ? s : i == 2 * j + 1 ? -s : 0);
        if(held < c.expected) {
            if(held == 0) {
                double norm = 0;
                for(int i = 0; i < n; ++i) {
                    EXPECT_GE(vectors[0][i], 0);
                    norm += vectors[0][i] * vectors[0][i];
                }
                EXPECT_NEAR(norm, 1, 1e-12);
            }
            else // entries that the projection on the own vectors leaves alone are the drawn ones
                for(int i = 2 * held; i < n; ++i) {
                    EXPECT_GE(vectors[held][i], lo);
                    EXPECT_LT(vectors[held][i], hi);
                }
            const int first = std::max(held, 1);
            for(int k = 0; first < c.expected && k < first; ++k) {
                double dot = 0;
                for(int i = 0; i < n; ++i)
                    dot += vectors[first][i] * vectors[k][i];
                EXPECT_LT(std::abs(dot), 1e-12) << "vectors " << first << " and " << k;
            }
        }
        delete[] vectors[0];
        delete[] vectors;
    }
}

// The eigenpair file: named from dump_eigenvectors on every rank, or from dump_eigenvectors_<rank> on that
// rank only; pairs in groups of five columns, each number right-aligned in 13 characters and followed by a tab.
TEST_F(GeneoTest, EigenpairDump) {
    const int rank = worldRank(), size = worldSize(), n = 8, nu = 7;
    int id = static_cast<int>(getpid());
    MPI_Bcast(&id, 1, MPI_INT, 0, MPI_COMM_WORLD);
    const std::string base = "/tmp/quorl_geneo_" + std::to_string(id);
    std::vector<double> values(nu), block(n * nu);
    std::vector<double*> vectors(nu);
    for(int j = 0; j < nu; ++j) {
        values[j] = 0.25 * (j + 1);
        vectors[j] = block.data() + n * j;
        for(int i = 0; i < n; ++i)
            vectors[j][i] = (i % 2 ? -1 : 1) * (j + 1) * std::pow(10.0, i - 4);
    }
    std::string expected;
    char field[64];
    for(int g = 0; g < nu; g += 5) {
        const int last = std::min(nu, g + 5);
        for(int j = g; j < last; ++j) {
            std::snprintf(field, sizeof field, "%13d\t", j + 1);
            expected += field;
        }
        expected += "\n";
        for(int j = g; j < last; ++j) {
            std::snprintf(field, sizeof field, "%13.6e\t", values[j]);
            expected += field;
        }
        expected += "\n\n";
        for(int i = 0; i < n; ++i) {
            for(int j = g; j < last; ++j) {
                std::snprintf(field, sizeof field, "%13.6e\t", vectors[j][i]);
                expected += field;
            }
            expected += "\n";
        }
        expected += "\n";
    }
    const auto read = [](const std::string& name) {
        std::ifstream file(name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    QUORL::Eigensolver<double> solver(0, n, nu);

    setString("dump_eigenvectors", base);
    const std::string name = solver.dump(values.data(), vectors.data(), MPI_COMM_WORLD, std::ios_base::out);
    EXPECT_EQ(name, base + "_" + std::to_string(rank) + "_" + std::to_string(size) + ".txt");
    EXPECT_EQ(read(name), expected);
    std::remove(name.c_str());

    SetUp();
    const int target = size - 1;
    setString("dump_eigenvectors_" + std::to_string(target), base + "x");
    const std::string ranked = solver.dump(values.data(), vectors.data(), MPI_COMM_WORLD, std::ios_base::out);
    if(rank == target) {
        EXPECT_EQ(ranked, base + "x_" + std::to_string(rank) + "_" + std::to_string(size) + ".txt");
        EXPECT_EQ(read(ranked), expected);
        std::remove(ranked.c_str());
    }
    else
        EXPECT_EQ(ranked, "");

    // A file that cannot be written is named, in one line.
    SetUp();
    const std::string unwritable = "/nonexistent_quorl_directory/pairs";
    setString("dump_eigenvectors", unwritable);
    std::string refused;
    const std::vector<std::string> writes = QUORL_test::writesDuring(
        [&] { refused = solver.dump(values.data(), vectors.data(), MPI_COMM_WORLD, std::ios_base::out); });
    EXPECT_EQ(writes, std::vector<std::string>{"WARNING -- the local eigenvectors could not be written to " + refused +
                                               "\n"});
    EXPECT_EQ(refused, unwritable + "_" + std::to_string(rank) + "_" + std::to_string(size) + ".txt");
}

// The eigensolver dumps its pairs and appends the counts of its last run, "s" marking plurals.
TEST_F(GeneoTest, EigenpairDumpOfTheEigensolver) {
    const Problem p(true);
    int id = static_cast<int>(getpid());
    MPI_Bcast(&id, 1, MPI_INT, 0, MPI_COMM_WORLD);
    const std::string base = "/tmp/quorl_geneo_arpack_" + std::to_string(id);
    setString("dump_eigenvectors", base);
    options()->libraryOptions["eigensolver_tol"] = 1e-10;
    std::vector<double> bValues = p.weightedValues();
    std::vector<int> bRows = p.d.ia, bColumns = p.d.ja;
    MatrixCSR<double> B(p.n, p.n, static_cast<int>(bValues.size()), bValues.data(), bRows.data(), bColumns.data(),
                        true);
    MatrixCSR<double>* A = p.copyOfA();
    MatrixCSR<double>* Bp = &B;
    Arpack<double> solver(0, p.n, 3);
    double** ev = nullptr;
    QUORL::MumpsSub<double>* none = nullptr;
    solver.solve(A, Bp, ev, MPI_COMM_WORLD, none, std::ios_base::out);
    ASSERT_EQ(solver.nu, 3);
    const std::string name =
        base + "_" + std::to_string(worldRank()) + "_" + std::to_string(worldSize()) + ".txt";
    std::ifstream file(name);
    std::stringstream text;
    text << file.rdbuf();
    const std::string content = text.str();
    std::smatch match;
    const std::regex head("^ {12}1\t {12}2\t {12}3\t\n");
    EXPECT_TRUE(std::regex_search(content, head)) << content.substr(0, 60);
    const std::regex tail("ARPACK information:\n\t(\\d+) Arnoldi update iteration(s?)\n\t(\\d+) \\(y = OP x\\) "
                          "operation(s?)\n\t(\\d+) \\(y = B x\\) operation(s?)\n\t(\\d+) step(s?) of "
                          "re-orthogonalization\n\n\n$");
    ASSERT_TRUE(std::regex_search(content, match, tail)) << content.substr(content.size() > 300 ? content.size() - 300 : 0);
    for(int k = 1; k < 9; k += 2)
        EXPECT_EQ(match[k + 1].str(), std::stoi(match[k].str()) >= 2 ? "s" : "") << match[0].str();
    EXPECT_GE(std::stoi(match[1].str()), 1);
    std::remove(name.c_str());
    delete[] ev[0];
    delete[] ev;
    delete A;
}

// The eigensolve borrows the local solver: the next callNumfact factorises the local matrix again, also
// when reuse_preconditioner would skip it, and the local matrix passed as the eigenproblem's matrix keeps
// its arrays, also when a pattern matrix of its own arrays is given.
TEST_F(GeneoTest, LocalSolverAfterEigensolve) {
    struct Case {
        const char* name;
        bool localMatrixAsA, reuse, withPattern;
    } cases[] = {{"local matrix as A", true, false, false},
                 {"local matrix as A, pattern matrix", true, false, true},
                 {"scaled copy of A, reuse_preconditioner", false, true, false}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Problem p(true);
        Preconditioner S;
        p.attach(S);
        std::vector<double> bValues = p.weightedValues();
        std::vector<int> bRows = p.d.ia, bColumns = p.d.ja;
        MatrixCSR<double> B(p.n, p.n, static_cast<int>(bValues.size()), bValues.data(), bRows.data(),
                            bColumns.data(), true);
        options()->libraryOptions["geneo_nu"] = 2;
        if(c.reuse) {
            options()->libraryOptions["reuse_preconditioner"] = 1;
            S.callNumfact();
        }
        std::vector<int> patternRows = p.d.ia, patternColumns = p.d.ja;
        std::vector<double> patternValues(p.d.a.size(), 1.0);
        const MatrixCSR<double> pattern(p.n, p.n, static_cast<int>(patternValues.size()), patternValues.data(),
                                        patternRows.data(), patternColumns.data(), true);
        if(c.localMatrixAsA)
            S.solveGEVP<Arpack>(S.localMatrix, &B, c.withPattern ? &pattern : nullptr);
        else {
            MatrixCSR<double>* A = p.copyOfA();
            for(int k = 0; k < A->nnz; ++k)
                A->a[k] *= 2;
            S.solveGEVP<Arpack>(A, &B);
            delete A;
        }
        EXPECT_EQ(options()->libraryOptions["geneo_nu"], 2);
        ASSERT_NE(S.localMatrix->ia, nullptr);
        ASSERT_NE(S.localMatrix->ja, nullptr);
        EXPECT_TRUE(std::equal(p.d.ia.begin(), p.d.ia.end(), S.localMatrix->ia));
        EXPECT_TRUE(std::equal(p.d.ja.begin(), p.d.ja.end(), S.localMatrix->ja));
        S.callNumfact();
        // x = A^-1 (A x_ref) with the local solver
        const std::vector<double> A = p.denseA();
        std::vector<double> reference(p.n), x(p.n, 0);
        for(int i = 0; i < p.n; ++i)
            reference[i] = std::cos(i);
        for(int j = 0; j < p.n; ++j)
            for(int i = 0; i < p.n; ++i)
                x[i] += A[i + static_cast<size_t>(j) * p.n] * reference[j];
        ASSERT_EQ(S.localSolver.solve(x.data(), 1), 0);
        for(int i = 0; i < p.n; ++i)
            EXPECT_NEAR(x[i], reference[i], 1e-10) << "row " << i;
    }
}

// Through solveGEVP, on a decomposition into at most two subdomains (ranks 2 and 3 hold no unknowns):
// with a threshold and geneo_force_uniformity, every rank, also an empty one, ends with the same count: the
// largest for max, the smallest (none as soon as a rank is empty) for min. With the estimate of the number
// of pairs (on the default right-hand matrix), an empty rank does not ask ARPACK for a pair it cannot have.
TEST_F(GeneoTest, UniformityThroughTheEigenproblems) {
    const int rank = worldRank(), size = worldSize();
    const std::pair<double, bool> cases[] = {{0, false}, {0, true}, {1, false}, {1, true}}; // min/max, estimate
    for(const auto& [setting, estimate] : cases) {
        SCOPED_TRACE(::testing::Message() << (setting == 0 ? "min" : "max") << (estimate ? ", estimate" : ""));
        if(estimate && size == 1)
            continue; // no overlap, no default eigenproblem
        SetUp();
        const Decomposition d = QUORL_test::gridLaplacian(12, 12, std::min(size, 2), 1, 1, rank, true);
        const int n = d.localSize();
        std::vector<double> D(n, 1.0);
        for(const auto& list : d.shared)
            for(int i : list)
                D[i] = 0.5;
        Preconditioner S;
        MPI_Comm comm = MPI_COMM_WORLD;
        S.initialize(d.newLocalMatrix<MatrixCSR<double>>(), d.neighbours, d.shared, &comm);
        S.partitionWeights = D.data();
        std::vector<double> bValues = d.a;
        std::vector<int> bRows = d.ia, bColumns = d.ja;
        MatrixCSR<double> B(n, n, static_cast<int>(bValues.size()), bValues.data(), bRows.data(), bColumns.data(),
                            true);
        for(int i = 0; i < n; ++i) // B = A + rank-dependent diagonal: eigenvalues below 1, a count per rank
            bValues[d.ia[i + 1] - 1] += 0.5 * (rank + 1);
        options()->libraryOptions["geneo_threshold"] = 0.3 + 0.1 * rank;
        options()->libraryOptions["geneo_force_uniformity"] = setting;
        options()->libraryOptions["geneo_estimate_nu"] = estimate;
        testing::internal::CaptureStderr();
        S.solveGEVP<Arpack>(S.localMatrix, estimate ? nullptr : &B);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        int kept = static_cast<int>(options()->libraryOptions["geneo_nu"]);
        int fewest, most;
        MPI_Allreduce(&kept, &fewest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        MPI_Allreduce(&kept, &most, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        EXPECT_EQ(fewest, most);
        if(setting == 0 && size > 2) { // an empty rank keeps nothing, so nobody does
            EXPECT_EQ(kept, 0);
        }
        else {
            EXPECT_GE(kept, 1);
            ASSERT_NE(S.eigenvectors[0], nullptr);
        }
    }
}
