// Schwarz preconditioner: partition of unity, distributed product, one-level preconditioners, coarse
// corrections, residual norms, start of a solve and the local factorisation settings. Every parallel result
// is compared with a dense computation on the global matrix, which each rank builds from the whole
// decomposition.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "QUORL_BLAS.hpp"
#include "QUORL_MUMPS"
#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "redundant_coarse.hpp"
#include "mpi_helpers.hpp"

// Counting replacement of the global allocation functions, which the address sanitizer supplies itself.
#ifndef __SANITIZE_ADDRESS__
static std::atomic<long> allocationCount{0};
void* operator new(std::size_t size) {
    ++allocationCount;
    if(void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using QUORL::MatrixCSR;
using QUORL_test::Decomposition;
using Operator = QUORL::Schwarz<QUORL::MumpsSub, QUORL_test::RedundantSolver, 'S', double>;
using Coarse = QUORL::CoarseOperator<QUORL_test::RedundantSolver, 'S', double>;
using Dense = std::vector<double>; // column-major square matrices

using QUORL_test::worldRank;
using QUORL_test::worldSize;

// ---- dense algebra of the references

Dense multiply(const Dense& A, const Dense& B, int n, int m) { // (n × n) (n × m)
    Dense C(static_cast<size_t>(n) * m, 0.0);
    for(int j = 0; j < m; ++j)
        for(int k = 0; k < n; ++k)
            for(int i = 0; i < n; ++i)
                C[j * n + i] += A[k * n + i] * B[j * n + k];
    return C;
}
Dense inverse(Dense A, int n) {
    Dense X(static_cast<size_t>(n) * n, 0.0);
    for(int i = 0; i < n; ++i)
        X[i * n + i] = 1.0;
    std::vector<int> pivots(n);
    int info = 0;
    if(n)
        QUORL::Lapack<double>::gesv(&n, &n, A.data(), &n, pivots.data(), X.data(), &n, &info);
    EXPECT_EQ(info, 0);
    return X;
}
Dense identity(int n) {
    Dense I(static_cast<size_t>(n) * n, 0.0);
    for(int i = 0; i < n; ++i)
        I[i * n + i] = 1.0;
    return I;
}
Dense minus(Dense A, const Dense& B) {
    for(size_t i = 0; i < A.size(); ++i)
        A[i] -= B[i];
    return A;
}
Dense plus(Dense A, const Dense& B) {
    for(size_t i = 0; i < A.size(); ++i)
        A[i] += B[i];
    return A;
}

// ---- the decomposition seen from every rank

// Grid of 10 × 8 points cut into the blocks of the rank count.
struct Problem {
    int size = 1, rank = 0, N = 0;
    std::vector<Decomposition> parts;     // subdomain of every rank
    std::vector<std::vector<double>> own; // own weights: 0 on the outer layer of a box, 1 or 2 inside
    std::vector<std::vector<double>> D;   // partition of unity c_q / Σ c over the subdomains holding a point
    std::vector<std::vector<char>> layer; // outer layer of each box (a row of A_q cut by the box)
    Dense A;

    // lastEmpty: the blocks go to all ranks but the last, which gets no unknowns.
    Problem(int overlap, bool symmetric, bool lastEmpty = false) : size(worldSize()), rank(worldRank()) {
        const int px = lastEmpty ? size - 1 : size == 4 ? 2 : size, py = size == 4 && !lastEmpty ? 2 : 1;
        for(int q = 0; q < size; ++q)
            parts.push_back(QUORL_test::gridLaplacian(10, 8, px, py, overlap, q, symmetric));
        const Decomposition& first = parts[0];
        N = first.globalSize;
        A.assign(static_cast<size_t>(N) * N, 0.0);
        for(int i = 0; i < N; ++i)
            for(int k = first.globalIa[i]; k < first.globalIa[i + 1]; ++k)
                A[static_cast<size_t>(first.globalJa[k]) * N + i] = first.globalA[k];
        std::vector<double> total(N, 0.0);
        for(int q = 0; q < size; ++q) {
            const Decomposition& d = parts[q];
            const std::vector<char> cut = d.cutRows();
            own.emplace_back(d.localSize());
            layer.emplace_back(d.localSize());
            for(int i = 0; i < d.localSize(); ++i) {
                layer[q][i] = cut[i];
                own[q][i] = cut[i] ? 0.0 : 1.0 + q % 2;
                total[d.global[i]] += own[q][i];
            }
        }
        for(int q = 0; q < size; ++q) {
            D.emplace_back(parts[q].localSize());
            for(int i = 0; i < parts[q].localSize(); ++i)
                D[q][i] = own[q][i] == 0.0 ? 0.0 : own[q][i] / total[parts[q].global[i]];
        }
    }
    const Decomposition& mine() const { return parts[rank]; }
    int n() const { return mine().localSize(); }

    // Dense A_q, shifted by `robin` on the outer layer (the matrix of the optimized variants).
    Dense localDense(int q, double robin) const {
        const Decomposition& d = parts[q];
        const int m = d.localSize();
        Dense M(static_cast<size_t>(m) * m);
        for(int j = 0; j < m; ++j)
            for(int i = 0; i < m; ++i)
                M[j * m + i] = A[static_cast<size_t>(d.global[j]) * N + d.global[i]];
        for(int i = 0; i < m; ++i)
            M[i * m + i] += layer[q][i] ? robin : 0.0;
        return M;
    }

    // Σ_q R_qᵀ L_q M_q⁻¹ Rt_q R_q with L, Rt each D_q or I, M_q = A_q + robin on the layer.
    Dense oneLevel(bool left, bool right, double robin) const {
        Dense P(static_cast<size_t>(N) * N, 0.0);
        for(int q = 0; q < size; ++q) {
            const Decomposition& d = parts[q];
            const int m = d.localSize();
            const Dense Minv = inverse(localDense(q, robin), m);
            for(int j = 0; j < m; ++j)
                for(int i = 0; i < m; ++i)
                    P[static_cast<size_t>(d.global[j]) * N + d.global[i]] +=
                        (left ? D[q][i] : 1.0) * Minv[j * m + i] * (right ? D[q][j] : 1.0);
        }
        return P;
    }

    // Deflation vectors of subdomain q: none on odd ranks when there are several, else 1 and a sine.
    int nu(int q) const { return size > 1 && q % 2 ? 0 : 2; }
    double z(int q, int j, int i) const { return j == 0 ? 1.0 : std::sin(0.3 * parts[q].global[i] + q); }

    // Q = W (Wᵀ A W)⁻¹ Wᵀ with the columns w_{q,j} = R_qᵀ D_q z_{q,j}.
    Dense coarse() const {
        std::vector<double> W;
        for(int q = 0; q < size; ++q)
            for(int j = 0; j < nu(q); ++j) {
                std::vector<double> w(N, 0.0);
                for(int i = 0; i < parts[q].localSize(); ++i)
                    w[parts[q].global[i]] = D[q][i] * z(q, j, i);
                W.insert(W.end(), w.begin(), w.end());
            }
        const int k = static_cast<int>(W.size()) / N;
        Dense AW = multiply(A, W, N, k);
        Dense E(static_cast<size_t>(k) * k, 0.0);
        for(int j = 0; j < k; ++j)
            for(int i = 0; i < k; ++i)
                for(int l = 0; l < N; ++l)
                    E[j * k + i] += W[i * N + l] * AW[j * N + l];
        const Dense Einv = inverse(E, k);
        Dense Q(static_cast<size_t>(N) * N, 0.0);
        for(int a = 0; a < k; ++a)
            for(int b = 0; b < k; ++b)
                for(int j = 0; j < N; ++j)
                    for(int i = 0; i < N; ++i)
                        Q[static_cast<size_t>(j) * N + i] += W[a * N + i] * Einv[b * k + a] * W[b * N + j];
        return Q;
    }

    // mu global test vectors, column-major N × mu.
    std::vector<double> vectors(int mu, double seed = 0.0) const {
        std::vector<double> v(static_cast<size_t>(N) * mu);
        for(int j = 0; j < mu; ++j)
            for(int g = 0; g < N; ++g)
                v[j * N + g] = std::cos(0.7 * g + 1.3 * j + seed) + 0.05 * g / N;
        return v;
    }
    std::vector<double> local(const std::vector<double>& v, int mu) const {
        std::vector<double> x(static_cast<size_t>(n()) * mu);
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n(); ++i)
                x[j * n() + i] = v[j * N + mine().global[i]];
        return x;
    }
    // Every local entry of the mu local vectors x equals the global reference at its point.
    void expectLocal(const std::vector<double>& reference, const double* x, int mu, const std::string& what) const {
        double error = 0.0, scale = 0.0;
        for(double r : reference)
            scale = std::max(scale, std::abs(r));
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n(); ++i)
                error = std::max(error, std::abs(x[j * n() + i] - reference[j * N + mine().global[i]]));
        EXPECT_LE(error, 1e-10 * std::max(scale, 1.0)) << what << " on rank " << rank;
    }

    // Local matrix of this rank with `robin` added to the diagonal of the outer layer (0: the local matrix).
    MatrixCSR<double>* matrix(double robin = 0.0) const {
        MatrixCSR<double>* M = mine().newLocalMatrix<MatrixCSR<double>>();
        for(int i = 0; i < M->n; ++i)
            for(int k = M->ia[i]; k < M->ia[i + 1]; ++k)
                if(M->ja[k] == i && layer[rank][i])
                    M->a[k] += robin;
        return M;
    }

    // A Schwarz operator on this rank's subdomain with the partition of unity from its own weights.
    std::unique_ptr<Operator> makeOperator(std::vector<double>& weights) const {
        std::unique_ptr<Operator> S(new Operator());
        MPI_Comm comm = MPI_COMM_WORLD;
        EXPECT_TRUE(S->initialize(matrix(), mine().neighbours, mine().shared, &comm));
        weights = own[rank];
        S->multiplicityScaling(weights.data());
        S->partitionWeights = weights.data();
        return S;
    }

    // Deflation vectors and the redundant coarse solver.
    void attachCoarse(Operator& S) const {
        const int k = nu(rank), m = n();
        S.eigenvectors = new double*[std::max(k, 1)]();
        if(k) {
            S.eigenvectors[0] = new double[static_cast<size_t>(m) * k];
            for(int j = 0; j < k; ++j) {
                S.eigenvectors[j] = S.eigenvectors[0] + static_cast<size_t>(j) * m;
                for(int i = 0; i < m; ++i)
                    S.eigenvectors[j][i] = z(rank, j, i);
            }
        }
        S.coarseOperator = new Coarse();
        S.coarseOperator->setup(S.eigenvectors[0], m, k, S.partitionWeights, mine().global, A, N, MPI_COMM_WORLD);
    }
};

// Library options set for one scope.
class Options {
  public:
    Options& set(const std::string& key, double value) {
        (*opt_)[key] = value;
        keys_.push_back(key);
        return *this;
    }
    ~Options() {
        for(const std::string& key : keys_)
            opt_->remove(key);
    }

  private:
    std::shared_ptr<QUORL::Option> opt_ = QUORL::Singleton::get<QUORL::Option, 0>();
    std::vector<std::string> keys_;
};

// start ... end of a solve: exchange buffers and coarse work vector for mu vectors.
class Solve {
  public:
    Solve(const Operator& S, int mu) : S_(S), b_(static_cast<size_t>(S.localSize) * mu), x_(b_.size()) {
        allocated_ = S.start(b_.data(), x_.data(), static_cast<unsigned short>(mu));
    }
    ~Solve() { S_.end(allocated_); }

  private:
    const Operator& S_;
    std::vector<double> b_, x_;
    bool allocated_;
};

const char* methods[] = {"ras", "oras", "soras", "asm", "osm", "none"};

// ---------------------------------------------------------------------------------------------------------

TEST(SchwarzSetup, PartitionOfUnityAndWeightedSum) {
    for(int overlap : {1, 2}) {
        const Problem P(overlap, false);
        std::vector<double> D;
        const std::unique_ptr<Operator> S = P.makeOperator(D);
        for(int i = 0; i < P.n(); ++i)
            EXPECT_NEAR(D[i], P.D[P.rank][i], 1e-14) << "overlap " << overlap << ", unknown " << i;

        // exchange<true> of rank-dependent values: Σ_q D_q(g) x_q(g) everywhere.
        const int mu = 2;
        auto value = [](int q, int g, int j) { return 1.0 + q + 0.1 * g + 10.0 * j; };
        std::vector<double> x(static_cast<size_t>(P.n()) * mu), reference(static_cast<size_t>(P.N) * mu, 0.0);
        for(int j = 0; j < mu; ++j) {
            for(int i = 0; i < P.n(); ++i)
                x[j * P.n() + i] = value(P.rank, P.mine().global[i], j);
            for(int q = 0; q < P.size; ++q)
                for(int i = 0; i < P.parts[q].localSize(); ++i) {
                    const int g = P.parts[q].global[i];
                    reference[j * P.N + g] += P.D[q][i] * value(q, g, j);
                }
        }
        S->exchange<true>(x.data(), mu);
        P.expectLocal(reference, x.data(), mu, "exchange<true>");
    }
}

TEST(SchwarzOperator, ProductEqualsGlobalProduct) {
    for(int overlap : {1, 2})
        for(bool symmetric : {false, true}) {
            const Problem P(overlap, symmetric);
            std::vector<double> D;
            const std::unique_ptr<Operator> S = P.makeOperator(D);
            const int mu = 3;
            const std::vector<double> v = P.vectors(mu);
            const std::vector<double> in = P.local(v, mu);
            std::vector<double> out(in.size());
            {
                Solve solve(*S, mu);
                EXPECT_EQ(S->GMV(in.data(), out.data(), mu), 0);
                P.expectLocal(multiply(P.A, v, P.N, mu), out.data(), mu, "GMV");
                // A matrix given to GMV replaces the local matrix: here 2 A_p.
                std::unique_ptr<MatrixCSR<double>> B(P.matrix());
                for(int k = 0; k < B->nnz; ++k)
                    B->a[k] *= 2.0;
                MatrixCSR<double>* const b = B.get();
                S->GMV(in.data(), out.data(), mu, b);
                std::vector<double> twice = v;
                for(double& t : twice)
                    t *= 2.0;
                P.expectLocal(multiply(P.A, twice, P.N, mu), out.data(), mu, "GMV with a matrix");
            }
        }
}

// Without a partition of unity the weighted sums add every overlap copy. Between start and end, GMV and apply
// fail on every process as soon as one process with neighbours lacks its weights, and leave out as it is; end
// lifts that. Outside a solve a process without weights learns it from GMV and from the sequences that weight,
// after the exchange its neighbours wait for; asm and none do not weight.
TEST(SchwarzOperator, MissingPartitionOfUnityFails) {
    const Problem P(1, false);
    const bool neighbours = !P.mine().neighbours.empty();
    const int mu = 2, failure = Operator::missingPartitionOfUnity;
    const std::vector<double> v = P.vectors(mu), in = P.local(v, mu), sentinel(in.size(), 7.0);
    std::vector<double> out;
    for(int method : {0, 3, 5}) {
        Options options;
        options.set("schwarz_method", method);
        std::vector<double> D;
        const std::unique_ptr<Operator> S = P.makeOperator(D);
        S->callNumfact();
        for(bool onlyLast : {false, true}) {
            const std::string what = std::string(methods[method]) + (onlyLast ? ", weights only missing on the last rank" : "");
            S->partitionWeights = onlyLast && P.rank != P.size - 1 ? D.data() : nullptr;
            testing::internal::CaptureStderr();
            {
                Solve solve(*S, mu);
                for(bool product : {true, false}) {
                    out = sentinel;
                    const int r = product ? S->GMV(in.data(), out.data(), mu) : S->apply(in.data(), out.data(), mu);
                    EXPECT_EQ(r, P.size > 1 ? failure : 0) << what << (product ? ", GMV" : ", apply");
                    EXPECT_EQ(out == sentinel, P.size > 1) << what << (product ? ", GMV" : ", apply");
                }
            }
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err.find("The solve is refused") != std::string::npos, P.size > 1 && P.rank == 0) << err;

            // After end, with the weights back, the product is the global one again.
            S->partitionWeights = D.data();
            {
                Solve solve(*S, mu);
                EXPECT_EQ(S->GMV(in.data(), out.data(), mu), 0) << what;
                P.expectLocal(multiply(P.A, v, P.N, mu), out.data(), mu, "GMV after a refusal, " + what);
            }
        }
        S->partitionWeights = nullptr;
        const bool allocated = S->setBuffer();
        EXPECT_EQ(S->GMV(in.data(), out.data(), mu), neighbours ? failure : 0) << methods[method];
        EXPECT_EQ(S->apply(in.data(), out.data(), mu), neighbours && method == 0 ? failure : 0) << methods[method];
        S->end(allocated);
    }
}

// A local factorisation that failed on one process (a singular matrix given to oras there) leaves that
// process's local solves as the identity, another preconditioner: between start and end GMV and apply fail
// on every process, rank 0 says so once, and a working factorisation lifts it.
TEST(SchwarzOperator, FailedLocalFactorisationFails) {
    const Problem P(1, false);
    const int mu = 2, failure = Operator::failedLocalFactorisation;
    const std::vector<double> in = P.local(P.vectors(mu), mu), sentinel(in.size(), 7.0);
    std::vector<double> out;
    Options options;
    options.set("schwarz_method", 1);
    std::vector<double> D;
    const std::unique_ptr<Operator> S = P.makeOperator(D);
    for(bool singular : {true, false}) {
        std::unique_ptr<MatrixCSR<double>> M(P.matrix());
        if(singular && P.rank == P.size - 1)
            std::fill_n(M->a, M->nnz, 0.0);
        testing::internal::CaptureStderr();
        S->callNumfact(M.get());
        {
            Solve solve(*S, mu);
            for(bool product : {true, false}) {
                out = sentinel;
                const int r = product ? S->GMV(in.data(), out.data(), mu) : S->apply(in.data(), out.data(), mu);
                EXPECT_EQ(r, singular ? failure : 0) << (product ? "GMV" : "apply") << ", singular " << singular;
                EXPECT_EQ(out == sentinel, singular) << (product ? "GMV" : "apply") << ", singular " << singular;
            }
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("local factorisation failed on 1 of") != std::string::npos, singular && P.rank == 0)
            << err;
    }
}

// The one-level preconditioners against Σ R_qᵀ L_q M_q⁻¹ Rt_q R_q; a coarse correction requested without a
// coarse operator is ignored.
TEST(SchwarzOneLevel, MatchesDenseFormulas) {
    struct Case {
        int method;
        bool matrix;
        bool left, right; // D on the left, on the right
    };
    const Case cases[] = {
        {0, false, true, false}, // ras
        {3, false, false, false}, // asm
        {2, false, false, false}, // soras without a matrix is asm
        {1, true, true, false},  // oras: restricted with the Robin matrix
        {4, true, true, false},  // osm: the same
        {2, true, true, true},   // soras: D on both sides
        {0, true, true, false},  // ras with a matrix: the matrix only gives the pattern
    };
    const double robin = 1.5;
    for(int overlap : {1, 2}) {
        const Problem P(overlap, false);
        for(const Case& c : cases)
            for(bool correction : {false, true}) {
                Options options;
                options.set("schwarz_method", c.method);
                if(correction)
                    options.set("schwarz_coarse_correction", 1);
                std::vector<double> D;
                const std::unique_ptr<Operator> S = P.makeOperator(D);
                std::unique_ptr<MatrixCSR<double>> B(c.matrix ? P.matrix(robin) : nullptr);
                S->callNumfact(B.get());
                const bool optimized = c.matrix && c.method != 0;
                const Dense M = P.oneLevel(c.left, c.right, optimized ? robin : 0.0);
                const int mu = 2;
                const std::vector<double> v = P.vectors(mu);
                const std::vector<double> in = P.local(v, mu);
                std::vector<double> out(in.size());
                Solve solve(*S, mu);
                EXPECT_EQ(S->apply(in.data(), out.data(), mu), 0);
                P.expectLocal(multiply(M, v, P.N, mu), out.data(), mu,
                              std::string(methods[c.method]) + (c.matrix ? " with a matrix" : "") + ", overlap " +
                                  std::to_string(overlap));
                EXPECT_EQ(in, P.local(v, mu));
            }
    }
}

TEST(SchwarzOneLevel, AdditiveIsSymmetricAndNoneCopies) {
    const Problem P(2, true);
    std::vector<double> D;
    for(int method : {3, 5}) {
        Options options;
        options.set("schwarz_method", method);
        const std::unique_ptr<Operator> S = P.makeOperator(D);
        S->callNumfact();
        const int mu = 2;
        const std::vector<double> in = P.local(P.vectors(mu), mu);
        std::vector<double> out(in.size());
        Solve solve(*S, mu);
        S->apply(in.data(), out.data(), mu);
        if(method == 5) {
            EXPECT_EQ(out, in);
            continue;
        }
        // ⟨u, M v⟩ = ⟨M u, v⟩ with the D-weighted global inner product.
        const int n = P.n();
        double dots[2] = {0.0, 0.0};
        for(int i = 0; i < n; ++i) {
            dots[0] += D[i] * in[i] * out[n + i];
            dots[1] += D[i] * out[i] * in[n + i];
        }
        MPI_Allreduce(MPI_IN_PLACE, dots, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        EXPECT_NEAR(dots[0], dots[1], 1e-12 * std::abs(dots[0]));
    }
}

// Additive Q + P, deflated Q + P(I − AQ), balanced Q + (I − QA)P(I − AQ), P being the variant's one-level part
// in all three; every rank calls the coarse solver, also with no vectors of its own.
TEST(SchwarzCoarse, CorrectionsMatchFormulas) {
    const double robin = 1.5;
    for(int overlap : {1, 2}) {
        const Problem P(overlap, false);
        const Dense Q = P.coarse();
        const Dense I = identity(P.N);
        const Dense AQ = multiply(P.A, Q, P.N, P.N);
        const Dense QA = multiply(Q, P.A, P.N, P.N);
        for(int method : {0, 2, 5})
            for(int correction : {1, 0, 2}) {
                Options options;
                options.set("schwarz_method", method).set("schwarz_coarse_correction", correction);
                std::vector<double> D;
                const std::unique_ptr<Operator> S = P.makeOperator(D);
                P.attachCoarse(*S);
                std::unique_ptr<MatrixCSR<double>> B(method == 2 ? P.matrix(robin) : nullptr);
                S->callNumfact(B.get());
                // The variant's own one-level part: D on both sides for soras given a matrix; no local solve for
                // none, P = I.
                const Dense sequence = method == 5 ? I : P.oneLevel(true, method == 2, method == 2 ? robin : 0.0);
                Dense M;
                if(correction == 1)
                    M = plus(Q, sequence);
                else if(correction == 0)
                    M = plus(Q, multiply(sequence, minus(I, AQ), P.N, P.N));
                else
                    M = plus(Q, multiply(minus(I, QA), multiply(sequence, minus(I, AQ), P.N, P.N), P.N, P.N));
                const std::string what = std::string(methods[method]) + ", correction " + std::to_string(correction) +
                                         ", overlap " + std::to_string(overlap);
                const int mu = 2;
                const std::vector<double> v = P.vectors(mu);
                const std::vector<double> in = P.local(v, mu);
                const Dense reference = multiply(M, v, P.N, mu);
                Solve solve(*S, mu);
                for(bool work : {true, false}) {
                    std::vector<double> out(in.size()), scratch(in.size());
                    const int before = S->coarseOperator->calls;
                    EXPECT_EQ(S->apply(in.data(), out.data(), mu, work ? scratch.data() : nullptr), 0);
                    P.expectLocal(reference, out.data(), mu, what);
                    EXPECT_EQ(in, P.local(v, mu)) << what;
                    EXPECT_EQ(S->coarseOperator->calls - before, correction == 2 ? 2 : 1) << what;
                }
            }
    }
}

// A rank without unknowns joins every exchange, coarse solve and reduction.
TEST(SchwarzCoarse, RankWithoutUnknowns) {
    if(worldSize() == 1)
        GTEST_SKIP() << "needs a second rank";
    const Problem P(1, false, true);
    Options options;
    options.set("schwarz_coarse_correction", 2);
    std::vector<double> D;
    const std::unique_ptr<Operator> S = P.makeOperator(D);
    P.attachCoarse(*S);
    S->callNumfact();
    const int mu = 2;
    const std::vector<double> v = P.vectors(mu);
    const std::vector<double> in = P.local(v, mu);
    std::vector<double> out(in.size() + 1), product(in.size() + 1);
    const Dense Q = P.coarse(), I = identity(P.N);
    const Dense M = plus(Q, multiply(minus(I, multiply(Q, P.A, P.N, P.N)),
                                     multiply(P.oneLevel(true, false, 0.0), minus(I, multiply(P.A, Q, P.N, P.N)),
                                              P.N, P.N),
                                     P.N, P.N));
    {
        Solve solve(*S, mu);
        S->GMV(in.data(), product.data(), mu);
        S->apply(in.data(), out.data(), mu);
    }
    P.expectLocal(multiply(P.A, v, P.N, mu), product.data(), mu, "GMV");
    P.expectLocal(multiply(M, v, P.N, mu), out.data(), mu, "balanced");
    double storage[2 * mu];
    S->computeResidual(in.data(), in.data(), storage, mu, 2);
    double reference = 0.0;
    for(int g = 0; g < P.N; ++g)
        reference = std::max(reference, std::abs(v[g]));
    EXPECT_DOUBLE_EQ(storage[0], reference);
}

// start under GCRO-DR that builds a new recycled subspace sizes the coarse work vector for `recycle` times
// the vectors of the solve (checked for overflow by the sanitizer build).
TEST(SchwarzCoarse, WorkVectorForRecycledBlocks) {
    const Problem P(1, false);
    Options options;
    options.set("schwarz_coarse_correction", 0).set("krylov_method", 4).set("recycle", 5);
    std::vector<double> D;
    const std::unique_ptr<Operator> S = P.makeOperator(D);
    P.attachCoarse(*S);
    S->callNumfact();
    const int mu = 10;
    const std::vector<double> v = P.vectors(mu);
    const std::vector<double> in = P.local(v, mu);
    std::vector<double> out(in.size());
    const Dense Q = P.coarse();
    const Dense M = plus(Q, multiply(P.oneLevel(true, false, 0.0), minus(identity(P.N), multiply(P.A, Q, P.N, P.N)),
                                     P.N, P.N));
    Solve solve(*S, 2);
    S->apply(in.data(), out.data(), mu);
    P.expectLocal(multiply(M, v, P.N, mu), out.data(), mu, "10 vectors after start with 2");
}

// A user deflation object replaces the coarse operator: with one that deflates to 0, every correction
// reduces to the restricted one-level preconditioner.
TEST(SchwarzCoarse, DeflationHookTakesPrecedence) {
    struct Zero : QUORL::DeflationHook<double> {
        int* calls;
        int n;
        explicit Zero(int* c, int size) : calls(c), n(size) {}
        int deflation(const double*, double* out, int size, int mu) override {
            EXPECT_EQ(size, n);
            ++*calls;
            std::fill_n(out, static_cast<size_t>(size) * mu, 0.0);
            return 0;
        }
    };
    const Problem P(2, false);
    const Dense M = P.oneLevel(true, false, 0.0);
    for(int correction : {1, 0, 2}) {
        Options options;
        options.set("schwarz_coarse_correction", correction);
        std::vector<double> D;
        const std::unique_ptr<Operator> S = P.makeOperator(D);
        P.attachCoarse(*S);
        int calls = 0;
        S->deflationHook = new Zero(&calls, P.n());
        S->callNumfact();
        const int mu = 2;
        const std::vector<double> v = P.vectors(mu);
        const std::vector<double> in = P.local(v, mu);
        std::vector<double> out(in.size());
        Solve solve(*S, mu);
        S->apply(in.data(), out.data(), mu);
        P.expectLocal(multiply(M, v, P.N, mu), out.data(), mu, "hook, correction " + std::to_string(correction));
        EXPECT_EQ(calls, correction == 2 ? 2 : 1);
        EXPECT_EQ(S->coarseOperator->calls, 0);
    }
}

// During a solve the product and every sequence allocate nothing once their scratch has grown (the local
// solve is MUMPS's, the coarse correction a user object that allocates nothing).
TEST(SchwarzCoarse, ApplyAndProductReuseTheirScratch) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer owns the allocation functions";
#else
    struct Zero : QUORL::DeflationHook<double> {
        int deflation(const double*, double* out, int size, int mu) override {
            std::fill_n(out, static_cast<size_t>(size) * mu, 0.0);
            return 0;
        }
    };
    const Problem P(1, false);
    std::vector<double> D;
    const std::unique_ptr<Operator> S = P.makeOperator(D);
    S->deflationHook = new Zero();
    S->callNumfact();
    const int mu = 2;
    const std::vector<double> in = P.local(P.vectors(mu), mu);
    std::vector<double> out(in.size()), work(in.size());
    Solve solve(*S, mu);
    for(int correction : {-1, 1, 0, 2}) {
        Options options;
        if(correction >= 0)
            options.set("schwarz_coarse_correction", correction);
        S->apply(in.data(), out.data(), mu);
        const long before = allocationCount;
        S->apply(in.data(), out.data(), mu);
        S->apply(in.data(), out.data(), mu, work.data());
        S->GMV(in.data(), out.data(), mu);
        EXPECT_EQ(allocationCount - before, 0) << "correction " << correction;
    }
#endif
}

// Dirichlet rows: the bottom grid line as identity rows and the last point of the second line penalised.
TEST(SchwarzResidual, NormsStartAndDirichletRows) {
    const Problem P(2, false);
    const int nx = P.mine().nx, N = P.N;
    const int penalised = 2 * nx - 1;
    auto dirichlet = [&](int g) { return g < nx || g == penalised; };
    Dense A = P.A;
    for(int g = 0; g < N; ++g)
        if(g < nx)
            for(int j = 0; j < N; ++j)
                A[static_cast<size_t>(j) * N + g] = j == g ? 1.0 : 0.0;
    A[static_cast<size_t>(penalised) * N + penalised] = 1e30;

    std::vector<double> D;
    const std::unique_ptr<Operator> S = P.makeOperator(D);
    MatrixCSR<double>* const L = S->localMatrix;
    for(int i = 0; i < L->n; ++i) {
        const int g = P.mine().global[i];
        for(int k = L->ia[i]; k < L->ia[i + 1]; ++k)
            if(g < nx)
                L->a[k] = L->ja[k] == i ? 1.0 : 0.0;
            else if(g == penalised && L->ja[k] == i)
                L->a[k] = 1e30;
    }

    const int mu = 2;
    std::vector<double> b = P.vectors(mu, 0.5), x = P.vectors(mu, 2.0);
    b[penalised] = 1e31; // counts as 10
    std::vector<double> r = multiply(A, x, N, mu);
    for(size_t i = 0; i < r.size(); ++i)
        r[i] -= b[i];
    const std::vector<double> lb = P.local(b, mu), lx = P.local(x, mu);

    // References: l2, l1 and linfty of b (penalised entries divided by 1e30) and of r off the Dirichlet rows.
    for(int norm : {0, 1, 2}) {
        double reference[2 * mu] = {};
        for(int j = 0; j < mu; ++j)
            for(int g = 0; g < N; ++g) {
                double beta = b[j * N + g];
                beta = std::abs(beta) > 1e18 ? beta / 1e30 : beta;
                const double t = dirichlet(g) ? 0.0 : r[j * N + g];
                if(norm == 0) {
                    reference[2 * j] += beta * beta;
                    reference[2 * j + 1] += t * t;
                }
                else if(norm == 1) {
                    reference[2 * j] += std::abs(beta);
                    reference[2 * j + 1] += std::abs(t);
                }
                else {
                    reference[2 * j] = std::max(reference[2 * j], std::abs(beta));
                    reference[2 * j + 1] = std::max(reference[2 * j + 1], std::abs(t));
                }
            }
        double storage[2 * mu];
        S->computeResidual(lx.data(), lb.data(), storage, mu, norm);
        for(int k = 0; k < 2 * mu; ++k) {
            const double expected = norm == 0 ? std::sqrt(reference[k]) : reference[k];
            EXPECT_NEAR(storage[k], expected, 1e-10 * expected) << "norm " << norm << ", entry " << k;
        }
    }

    // Without weights every subdomain counts its entries once: l1 of b over all local copies.
    {
        double reference = 0.0;
        for(int q = 0; q < P.size; ++q)
            for(int g : P.parts[q].global)
                reference += std::abs(std::abs(b[g]) > 1e18 ? b[g] / 1e30 : b[g]);
        S->partitionWeights = nullptr;
        double storage[2];
        S->computeResidual(lx.data(), lb.data(), storage, 1, 1);
        EXPECT_NEAR(storage[0], reference, 1e-10 * reference);
        S->partitionWeights = D.data();
    }

    // start: x = b / diagonal on Dirichlet rows, then the weighted sum of rank-dependent guesses.
    std::vector<double> guess(lx.size()), expected(static_cast<size_t>(N) * mu, 0.0);
    for(int j = 0; j < mu; ++j) {
        for(int i = 0; i < P.n(); ++i)
            guess[j * P.n() + i] = 1.0 + P.rank + 0.01 * P.mine().global[i] + j;
        for(int q = 0; q < P.size; ++q)
            for(int i = 0; i < P.parts[q].localSize(); ++i) {
                const int g = P.parts[q].global[i];
                expected[j * N + g] += P.D[q][i] * (1.0 + q + 0.01 * g + j);
            }
        for(int g = 0; g < N; ++g)
            if(dirichlet(g))
                expected[j * N + g] = b[j * N + g] / (g == penalised ? 1e30 : 1.0);
    }
    const bool allocated = S->start(lb.data(), guess.data(), mu);
    S->end(allocated);
    P.expectLocal(expected, guess.data(), mu, "start");
}

// Variant choice, reuse counting and option prefixes of the local factorisation, on a 2 × 2 diagonal
// matrix per rank (no neighbours): Additive applies A⁻¹, so the result shows which matrix was factorised.
TEST(SchwarzSetup, CallNumfactVariantsReuseAndPrefixes) {
    auto diagonal = [](double a, double b, bool full) {
        // full: a 2 × 2 pattern with an off-diagonal zero, another pattern than the diagonal one
        int* ia = new int[3]{0, 1, full ? 3 : 2};
        int* ja = full ? new int[3]{0, 0, 1} : new int[2]{0, 1};
        double* v = full ? new double[3]{a, 0.0, b} : new double[2]{a, b};
        return new MatrixCSR<double>(2, 2, full ? 3 : 2, v, ia, ja, false, true);
    };
    auto make = []() {
        std::unique_ptr<Operator> S(new Operator());
        MPI_Comm self = MPI_COMM_SELF;
        S->initialize(nullptr, std::vector<int>(), std::vector<std::vector<int>>(), &self);
        return S;
    };
    const std::shared_ptr<QUORL::Option> opt = QUORL::Singleton::get<QUORL::Option, 0>();
    using V = Operator::Variant;
    {
        const Operator fresh;
        EXPECT_EQ(fresh.communicator, MPI_COMM_NULL);
        EXPECT_EQ(fresh.SchwarzVariant, V::None);
        EXPECT_EQ(fresh.patternHash, 0ULL);
        EXPECT_EQ(fresh.localSolver.id_, nullptr);
        EXPECT_EQ(fresh.coarseOperator, nullptr);
    }
    {
        struct Case {
            double method; // -1: absent
            bool matrix;
            V variant;
        };
        const Case cases[] = {{-1, false, V::Restricted}, {0, true, V::Restricted},
                              {1, false, V::Restricted},  {1, true, V::OptimizedRestricted},
                              {2, false, V::Additive},    {2, true, V::OptimizedSymmetric},
                              {3, true, V::Additive},     {4, true, V::OptimizedRestricted},
                              {5, true, V::None},         {9, false, V::Restricted}};
        for(const Case& c : cases) {
            Options options;
            if(c.method >= 0)
                options.set("schwarz_method", c.method);
            std::unique_ptr<Operator> S = make();
            S->localMatrix = diagonal(2.0, 4.0, false);
            S->localSize = 2;
            std::unique_ptr<MatrixCSR<double>> A(c.matrix ? diagonal(1.0, 1.0, false) : nullptr);
            S->callNumfact(A.get());
            EXPECT_EQ(S->SchwarzVariant, c.variant) << "schwarz_method " << c.method;
            EXPECT_EQ(S->localSolver.id_ == nullptr, c.variant == V::None) << "schwarz_method " << c.method;
            EXPECT_EQ(S->patternHash, c.matrix ? 0x28253c84e3375ULL : 0ULL);
        }
    }

    // oras factorises the matrix it is given; reuse 1 factorises once and counts every call.
    Options options;
    options.set("schwarz_method", 1).set("reuse_preconditioner", 1);
    std::unique_ptr<Operator> S = make();
    S->localMatrix = diagonal(1.0, 1.0, false);
    S->localSize = 2;
    const double in[2] = {8.0, 8.0};
    double out[2];
    auto solves = [&](Operator& op, double x, double y) {
        op.apply(in, out, 1);
        return std::abs(out[0] - x) < 1e-14 && std::abs(out[1] - y) < 1e-14;
    };
    std::unique_ptr<MatrixCSR<double>> A1(diagonal(2.0, 4.0, false)), A2(diagonal(8.0, 8.0, false)),
        A3(diagonal(4.0, 2.0, true));
    S->callNumfact(A1.get());
    EXPECT_EQ((*opt)["reuse_preconditioner"], 2);
    S->callNumfact(A2.get());
    S->callNumfact(A2.get());
    EXPECT_EQ((*opt)["reuse_preconditioner"], 4);
    EXPECT_TRUE(solves(*S, 4.0, 2.0));
    S->callNumfact(A3.get()); // another pattern: new analysis, count restarts
    EXPECT_EQ((*opt)["reuse_preconditioner"], 2);
    EXPECT_TRUE(solves(*S, 2.0, 4.0));

    // Without reuse every call factorises; without a matrix the pattern is not hashed.
    opt->remove("reuse_preconditioner");
    (*opt)["schwarz_method"] = 3;
    std::unique_ptr<Operator> T = make();
    T->localMatrix = diagonal(2.0, 4.0, false);
    T->localSize = 2;
    T->callNumfact();
    T->localMatrix->a[0] = 8.0;
    T->callNumfact();
    EXPECT_FALSE(opt->isSet("reuse_preconditioner"));
    EXPECT_EQ(T->patternHash, 0ULL);
    EXPECT_TRUE(solves(*T, 1.0, 2.0));

    // The own prefix is the store's prefix during the call, also for the reuse count, and no longer
    // afterwards; none leaves the count alone; a store prefix already set wins.
    opt->remove("schwarz_method");
    options.set("pc_schwarz_method", 5).set("outer_schwarz_method", 3).set("pc_reuse_preconditioner", 1);
    T->ownPrefix = new char[4];
    std::strcpy(T->ownPrefix, "pc_");
    T->callNumfact();
    EXPECT_EQ(T->SchwarzVariant, V::None);
    EXPECT_EQ(opt->valueOr("pc_reuse_preconditioner", 0), 1);
    EXPECT_TRUE(opt->keyPrefix.empty());
    (*opt)["pc_schwarz_method"] = 3;
    T->callNumfact();
    EXPECT_EQ(opt->valueOr("pc_reuse_preconditioner", 0), 2);
    EXPECT_FALSE(opt->isSet("reuse_preconditioner"));
    EXPECT_TRUE(opt->keyPrefix.empty());
    opt->keyPrefix = "outer_";
    T->callNumfact();
    EXPECT_EQ(T->SchwarzVariant, V::Additive);
    EXPECT_EQ(opt->keyPrefix, "outer_");
    opt->keyPrefix.clear();
}

} // namespace
