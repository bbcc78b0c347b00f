// Schwarz: the overlapping Schwarz preconditioner of one process and the distributed operator of the Krylov
// methods. Set-up (partition of unity, consistent sums, local factorisation) and application (product,
// one-level preconditioners, coarse corrections, residual norms).
#ifndef QUORL_SCHWARZ_HPP_
#define QUORL_SCHWARZ_HPP_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>

#include <mpi.h>

#include "QUORL_BLAS.hpp"
#include "QUORL_MUMPS"
#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"
#include "QUORL_preconditioner.hpp"
#include "QUORL_subdomain.hpp"
#include "QUORL_wrapper.hpp"

namespace QUORL {

namespace schwarz_detail {
// Coarse values per vector that a process's coarse work vector must hold; the coarse operator names the
// field localCoarseSize or localSolutionSize.
template<class C>
auto coarseRows(const C& c, int) -> decltype(int(c.localCoarseSize)) {
    return c.localCoarseSize;
}
template<class C>
auto coarseRows(const C& c, long) -> decltype(int(c.localSolutionSize)) {
    return c.localSolutionSize;
}

// Pattern hash: row starts ia[0..n) then the columns, each widened with sign to 64 bits.
inline std::uint64_t patternHash(const int* ia, int n, const int* ja, int nnz) {
    std::uint64_t h = 0;
    auto mix = [&h](int index) {
        const std::uint64_t v = static_cast<std::uint64_t>(static_cast<std::int64_t>(index));
        h ^= v + 0x9e3779b9ULL + (h << 6) + (h >> 2);
    };
    for(int i = 0; i < n; ++i)
        mix(ia[i]);
    for(int k = 0; k < nnz; ++k)
        mix(ja[k]);
    return h;
}
} // namespace schwarz_detail

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
class Schwarz : public Preconditioner<Solver, CoarseOperator<CoarseSolver, S, K>, K> {
    using Sub = Subdomain<K>;

  public:
    // One-level variant chosen by the last callNumfact.
    enum class Variant : unsigned char { None, Additive, Restricted, OptimizedSymmetric, OptimizedRestricted };

    const K* partitionWeights = nullptr; // D, the caller's array
    std::uint64_t patternHash = 0;       // pattern of the last matrix given to callNumfact
    Variant SchwarzVariant = Variant::None;

    Schwarz() = default;

    // ---- set-up ----

    // d: own weights on entry, partition of unity on return. A shared entry becomes c / (c + Σ v) over the
    // neighbours' values v, an unshared one 1, an entry whose own weight is below 1e-12 in magnitude 0.
    void multiplicityScaling(K* d) const;

    // Consistent sum over the overlap of the D-weighted vectors: x = exchange(D ∘ x).
    template<bool weighted>
    void exchange(K* const x, const unsigned short& mu) const;

    // Chooses the one-level variant from schwarz_method and factorises the local matrix, or A for the
    // optimized variants. A also serves as the pattern checked for reuse.
    template<char N = 'C'>
    void callNumfact(MatrixCSR<K>* const& A = nullptr);

    // GenEO local eigenproblems A v = λ B v and their right-hand matrix (B null: A scaled by the partition of
    // unity on both sides, restricted to the overlap); defined in QUORL_geneo.hpp.
    template<template<class> class Eigensolver>
    void solveGEVP(MatrixCSR<K>* const& A, MatrixCSR<K>* const& B = nullptr,
                   const MatrixCSR<K>* const& pattern = nullptr);
    template<char N = 'C'>
    void scaleIntoOverlap(const MatrixCSR<K>* const& A, MatrixCSR<K>*& B) const;

    // ---- operator contract ----

    // Result of GMV and apply when the partition of unity is missing: without D the weighted sums over the
    // overlap add every copy of a shared unknown, which is another operator.
    static constexpr int missingPartitionOfUnity = -1;
    // Result of GMV and apply during a solve when the local factorisation of some process failed: the local
    // solves of that process would leave their input as it is, which is another preconditioner.
    static constexpr int failedLocalFactorisation = -2;

    // out = A in for mu vectors, consistent: exchange(D ∘ (A_p in)). A replaces the local matrix when given.
    // missingPartitionOfUnity on every process once start has refused the solve (out untouched), and on a
    // process that shares unknowns without D (the product is formed all the same, so no neighbour waits).
    int GMV(const K* const in, K* const out, const int& mu, MatrixCSR<K>* const& A = nullptr) const;

    // Start of a solve: exchange buffers, Dirichlet rows x = b / diagonal, consistent initial guesses, and a
    // coarse work vector for mu vectors. Returns whether buffers were allocated (for end). Collective: when some
    // process shares unknowns without D, or its local factorisation failed, rank 0 says so on standard error,
    // x stays as given and GMV and apply fail on every process until end.
    template<bool excluded = false>
    bool start(const K* const b, K* const x, const unsigned short& mu = 1) const;

    // End of a solve: releases the buffers that start allocated and lifts a refusal of start.
    void end(bool allocated) const {
        refusal_ = 0;
        Sub::end(allocated);
    }

    // out = M⁻¹ in for mu vectors; never writes into in. work: optional block of mu·n scratch values.
    // Failures as for GMV, except that a process without D runs the one-level None and Additive sequences,
    // which do not weight.
    template<bool excluded = false>
    int apply(const K* const in, K* const out, const unsigned short& mu = 1, K* work = nullptr) const;

    // Coarse correction out = Q in = exchange(D ∘ Z E⁻¹ Zᵀ (D ∘ in)); with in null, out is the input.
    // Returns 0, or the coarse solve's negative status, the same on every process (out is then not Q in).
    template<bool excluded = false, bool transposed = false>
    int deflation(const K* const in, K* const out, const unsigned short& mu) const;

    // storage[2j] = ‖b_j‖, storage[2j + 1] = ‖A x_j − b_j‖ without Dirichlet rows, reduced over the
    // communicator; norm 0: l2, 1: l1 (both D-weighted), 2: linfty.
    void computeResidual(const K* const x, const K* const b, K* const storage, const unsigned short mu,
                         const unsigned short norm) const;

  private:
    int order() const { return this->localSize; }

    // A process that shares unknowns needs D: the sums over the overlap count each copy with its weight.
    bool lacksWeights() const { return !partitionWeights && !this->neighbourMap.empty(); }
    // Collective verdict of start: some process lacks D or its local factorisation, so no process solves
    // (the result GMV and apply then return; 0 to go on). Rank 0 reports it.
    int refusal() const;

    // x = D ∘ in (in null: in place; without D a copy).
    void weight(const K* in, K* x, const unsigned short& mu) const {
        const int n = order(), m = mu;
        Wrapper<K>::diag(&n, partitionWeights, in, x, &m);
    }

    // x = exchange(D ∘ x) on buffers already laid out.
    void weightedSum(K* x, const unsigned short& mu) const {
        weight(nullptr, x, mu);
        Sub::exchange(x, mu);
    }

    void copy(const K* in, K* out, const unsigned short& mu) const {
        if(in != out && mu && order())
            std::copy_n(in, static_cast<std::size_t>(order()) * mu, out);
    }

    // Without a factorisation (None) the local part of a coarse-corrected sequence is the identity.
    void localSolve(K* x, const unsigned short& mu) const {
        if(SchwarzVariant != Variant::None)
            this->localSolver.solve(x, mu);
    }

    // The sum over the overlap that ends the one-level part P of a coarse-corrected sequence, so that P is the
    // variant's own: plain for Additive (P = Σ R_pᵀ A_p⁻¹ R_p, symmetric, as the CG methods need), D-weighted
    // for the restricted and optimized variants.
    void sumLocalSolves(K* x, const unsigned short& mu) const {
        if(SchwarzVariant == Variant::Additive)
            Sub::exchange(x, mu);
        else
            weightedSum(x, mu);
    }

    // Scratch of the coarse-corrected sequences, grown to the largest request and kept: applying the
    // preconditioner allocates only when it first meets a larger block.
    K* scratch(std::size_t count) const {
        if(!scratch_ || count > scratchSize_) {
            scratchSize_ = std::max<std::size_t>(count, 1);
            scratch_.reset(new K[scratchSize_]);
        }
        return scratch_.get();
    }
    mutable std::unique_ptr<K[]> scratch_;
    mutable std::size_t scratchSize_ = 0;
    mutable std::string correctionKey_; // option key of the coarse correction, its capacity kept
    mutable int refusal_ = 0;           // from a start that refused the solve to the next end: its result
};

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
struct quorl_method_id<Schwarz<Solver, CoarseSolver, S, K>> : std::integral_constant<int, 1> {};

// ---------------------------------------------------------------------------------------------- set-up

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
void Schwarz<Solver, CoarseSolver, S, K>::multiplicityScaling(K* d) const {
    const bool allocated = this->setBuffer();
    const unsigned short k = static_cast<unsigned short>(this->neighbourMap.size());
    for(unsigned short i = 0; i < k; ++i) {
        const auto& shared = this->neighbourMap[i].second;
        const int size = static_cast<int>(shared.size());
        MPI_Irecv(this->exchangeBuffers[i], size, detail::MpiScalar<K>::type(), this->neighbourMap[i].first, 0,
                  this->communicator, this->requests + i);
        K* const send = this->exchangeBuffers[k + i];
        for(int j = 0; j < size; ++j)
            send[j] = d[shared[j]];
        MPI_Isend(send, size, detail::MpiScalar<K>::type(), this->neighbourMap[i].first, 0, this->communicator,
                  this->requests + k + i);
    }
    std::fill_n(d, order(), K(1));
    // d ← d / (v d / c + 1) per neighbour: after all of them d = c / (c + Σ v).
    for(unsigned short done = 0; done < k; ++done) {
        int i;
        MPI_Waitany(k, this->requests, &i, MPI_STATUS_IGNORE);
        const auto& shared = this->neighbourMap[i].second;
        const K* const received = this->exchangeBuffers[i];
        const K* const sent = this->exchangeBuffers[k + i];
        for(std::size_t j = 0; j < shared.size(); ++j) {
            K& x = d[shared[j]];
            const K c = sent[j];
            x = std::abs(c) < 1.0e-12 ? K(0) : x / (received[j] * x / c + K(1));
        }
    }
    MPI_Waitall(k, this->requests + k, MPI_STATUSES_IGNORE);
    Sub::end(allocated);
}

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
template<bool weighted>
void Schwarz<Solver, CoarseSolver, S, K>::exchange(K* const x, const unsigned short& mu) const {
    static_assert(weighted, "only the weighted sum exchange<true> is defined");
    const bool allocated = this->setBuffer();
    if(mu)
        weight(nullptr, x, mu);
    Sub::exchange(x, mu);
    Sub::end(allocated);
}

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
template<char N>
void Schwarz<Solver, CoarseSolver, S, K>::callNumfact(MatrixCSR<K>* const& A) {
    static_assert(N == 'C', "0-based matrices only");
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    const bool pushedPrefix = opt->keyPrefix.empty() && this->ownPrefix && this->ownPrefix[0];
    if(pushedPrefix)
        opt->keyPrefix = this->ownPrefix;
    const std::uint16_t method = static_cast<std::uint16_t>(truncated(opt->valueOr("schwarz_method", 0)));
    if(A) {
        const std::uint64_t h = A->ia ? schwarz_detail::patternHash(A->ia, A->n, A->ja, A->nnz) : 0;
        if(h != patternHash) {
            patternHash = h;
            this->destroySolver();
        }
    }
    switch(method) {
        case 1: case 4: SchwarzVariant = A ? Variant::OptimizedRestricted : Variant::Restricted; break;
        case 2: SchwarzVariant = A ? Variant::OptimizedSymmetric : Variant::Additive; break;
        case 3: SchwarzVariant = Variant::Additive; break;
        case 5: SchwarzVariant = Variant::None; break;
        default: SchwarzVariant = Variant::Restricted;
    }
    if(SchwarzVariant != Variant::None) {
        const std::uint16_t reuse = static_cast<std::uint16_t>(truncated(opt->valueOr("reuse_preconditioner", 0)));
        const bool optimized =
            SchwarzVariant == Variant::OptimizedSymmetric || SchwarzVariant == Variant::OptimizedRestricted;
        MatrixCSR<K>* const M = optimized ? A : this->localMatrix;
        if((reuse < 2 || this->refactoriseLocalSolver) && M) {
            this->localSolver.template numfact<N>(M);
            this->refactoriseLocalSolver = false;
        }
        if(reuse != 0)
            (*opt)["reuse_preconditioner"] += 1;
    }
    if(pushedPrefix)
        opt->keyPrefix.clear();
}

// ------------------------------------------------------------------------------------------ application

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
int Schwarz<Solver, CoarseSolver, S, K>::GMV(const K* const in, K* const out, const int& mu,
                                                     MatrixCSR<K>* const& A) const {
    if(refusal_)
        return refusal_;
    const MatrixCSR<K>* const M = A ? A : this->localMatrix;
    const int n = A ? A->n : order();
    if(M && M->ia)
        Wrapper<K>::template csrmm<'C'>("N", &n, &mu, &n, &Wrapper<K>::d_1, M->symmetric, M->a, M->ia, M->ja, in,
                                        &Wrapper<K>::d_0, out);
    weightedSum(out, static_cast<unsigned short>(mu));
    return lacksWeights() ? missingPartitionOfUnity : 0;
}

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
template<bool excluded>
bool Schwarz<Solver, CoarseSolver, S, K>::start(const K* const b, K* const x,
                                                        const unsigned short& mu) const {
    const bool allocated = this->setBuffer();
    if((refusal_ = refusal()))
        return allocated;
    const int n = order();
    if(this->localMatrix && this->localMatrix->ia)
        for(const auto& row : this->boundaryConditions())
            for(unsigned short i = 0; i < mu; ++i)
                x[static_cast<std::size_t>(i) * n + row.first] = b[static_cast<std::size_t>(i) * n + row.first] / row.second;
    weightedSum(x, mu);
    if(this->coarseOperator) {
        const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
        const auto method = opt->libraryOptions.find(this->prefix("krylov_method"));
        // GCRO-DR methods that build a new recycled subspace apply the preconditioner to `recycle` blocks, and
        // the rebuild of a stored space (header {mu_s, k_s}) to at most k_s max(mu_s, mu) vectors.
        long long f = 1;
        std::size_t stored = 0;
        if(method != opt->libraryOptions.end()) {
            const long long id = truncated(method->second);
            if(id == 4 || id == 5) {
                const auto same = opt->libraryOptions.find(opt->keyPrefix + this->prefix("recycle_same_system"));
                if(same == opt->libraryOptions.end() || static_cast<std::uint16_t>(truncated(same->second)) == 0)
                    f = std::max(truncated(opt->valueOr(this->prefix("recycle"), 0)), 1LL);
                if(this->recyclingStore) {
                    std::uint16_t header[2];
                    std::memcpy(header, this->recyclingStore, sizeof(header));
                    stored = static_cast<std::size_t>(header[1]) * std::max<std::size_t>(header[0], mu);
                }
            }
        }
        const std::size_t vectors =
            std::max<std::size_t>(static_cast<unsigned short>(f * mu), std::min<std::size_t>(stored, 65535));
        delete[] this->coarseWork;
        this->coarseWork = new K[vectors * schwarz_detail::coarseRows(*this->coarseOperator, 0)];
    }
    return allocated;
}

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
int Schwarz<Solver, CoarseSolver, S, K>::refusal() const {
    // Processes lacking D, processes whose local factorisation failed.
    int counts[2] = {lacksWeights() ? 1 : 0,
                     SchwarzVariant != Variant::None && this->localSolver.status() < 0 ? 1 : 0};
    int rank = 0, size = 1;
    if(this->communicator != MPI_COMM_NULL) {
        MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT, MPI_SUM, this->communicator);
        MPI_Comm_rank(this->communicator, &rank);
        MPI_Comm_size(this->communicator, &size);
    }
    const std::string of = " of " + std::to_string(size) + " processes ";
    if(counts[0] && rank == 0)
        writeLine(std::cerr, "QUORL: " + std::to_string(counts[0]) + of +
                                 "share unknowns with a neighbour but have no partition of unity "
                                 "(partitionWeights); assign it after multiplicityScaling. The solve is refused.");
    if(counts[1] && rank == 0)
        writeLine(std::cerr, "QUORL: the local factorisation failed on " + std::to_string(counts[1]) + of +
                                 "(see the solver's status above). The solve is refused.");
    return counts[0] ? missingPartitionOfUnity : counts[1] ? failedLocalFactorisation : 0;
}

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
template<bool excluded, bool transposed>
int Schwarz<Solver, CoarseSolver, S, K>::deflation(const K* const in, K* const out,
                                                           const unsigned short& mu) const {
    static_assert(!excluded && !transposed, "only the plain coarse correction is defined");
    const int n = order();
    if(this->deflationHook) {
        this->deflationHook->deflation(in, out, n, mu);
        return 0;
    }
    weight(in, out, mu);
    const int nu = this->coarseOperator->localNu;
    const int m = mu, ld = std::max(n, 1);
    const bool vectors = nu && this->eigenvectors && this->eigenvectors[0];
    if(vectors)
        Blas<K>::gemm(&Wrapper<K>::transc, "N", &nu, &m, &n, &Wrapper<K>::d_1, this->eigenvectors[0], &ld, out, &ld,
                      &Wrapper<K>::d_0, this->coarseWork, &nu);
    else if(nu)
        std::fill_n(this->coarseWork, static_cast<std::size_t>(nu) * mu, K(0));
    const int status = this->coarseOperator->template callSolver<false, false>(this->coarseWork, mu);
    if(status < 0)
        return status;
    if(vectors)
        Blas<K>::gemm("N", "N", &n, &m, &nu, &Wrapper<K>::d_1, this->eigenvectors[0], &ld, this->coarseWork, &nu,
                      &Wrapper<K>::d_0, out, &ld);
    else
        std::fill_n(out, static_cast<std::size_t>(n) * mu, K(0));
    weightedSum(out, mu);
    return 0;
}

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
template<bool excluded>
int Schwarz<Solver, CoarseSolver, S, K>::apply(const K* const in, K* const out, const unsigned short& mu,
                                                       K* work) const {
    if(refusal_)
        return refusal_;
    const int weighted = lacksWeights() ? missingPartitionOfUnity : 0; // result of the sequences that weight
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    correctionKey_.assign(opt->keyPrefix);
    if(this->ownPrefix)
        correctionKey_.append(this->ownPrefix);
    correctionKey_.append("schwarz_coarse_correction");
    const auto stored = opt->libraryOptions.find(correctionKey_);
    const unsigned char correction =
        stored == opt->libraryOptions.end() ? 255 : static_cast<unsigned char>(truncated(stored->second));
    const int n = order();
    const std::size_t size = static_cast<std::size_t>(n) * mu;
    if(correction == 255 || (!this->coarseOperator && !this->deflationHook)) {
        switch(SchwarzVariant) {
            case Variant::None:
                copy(in, out, mu);
                return 0;
            case Variant::Additive:
                copy(in, out, mu);
                localSolve(out, mu);
                Sub::exchange(out, mu);
                return 0;
            case Variant::OptimizedSymmetric:
                weight(in, out, mu);
                break;
            default:
                copy(in, out, mu);
        }
        localSolve(out, mu);
        weightedSum(out, mu);
        return weighted;
    }
    // The sequences below overwrite their work block; without one from the caller, scratch spares `in`.
    // After it in the scratch: the temporary of A·out without a local matrix and those of (I − Q A) w.
    const MatrixCSR<K>* const A = this->localMatrix;
    const bool local = A && (A->ia || A->ja);
    const std::size_t temporaries =
        correction == 1 ? 0 : correction == 2 ? (this->deflationHook ? 2 : 1) : local ? 0 : 1;
    K* t = scratch((work ? 0 : size) + temporaries * size);
    if(!work) {
        work = t;
        t += size;
    }
    copy(in, work, mu);
    const int m = mu, one = 1, count = static_cast<int>(size);
    if(const int status = deflation(in, out, mu))
        return status;
    if(correction == 1) { // Q + P
        if(SchwarzVariant == Variant::OptimizedSymmetric) // D on both sides of the local solve, as one level
            weight(nullptr, work, mu);
        localSolve(work, mu);
        // Q in is consistent: Additive sums its local solves alone; the other variants weight the sum of both,
        // which adds exchange(D ∘ w) to Q in.
        const bool additive = SchwarzVariant == Variant::Additive;
        if(additive)
            sumLocalSolves(work, mu);
        Blas<K>::axpy(&count, &Wrapper<K>::d_1, work, &one, out, &one);
        if(!additive)
            weightedSum(out, mu);
        return weighted;
    }
    // w = (I − A Q) in, made consistent, then w = P w.
    if(local)
        Wrapper<K>::template csrmm<'C'>("N", &n, &m, &n, &Wrapper<K>::d_2, A->symmetric, A->a, A->ia, A->ja, out,
                                        &Wrapper<K>::d_1, work);
    else {
        GMV(out, t, m);
        Blas<K>::axpy(&count, &Wrapper<K>::d_2, t, &one, work, &one);
    }
    weightedSum(work, mu);
    if(SchwarzVariant == Variant::OptimizedSymmetric)
        weight(nullptr, work, mu);
    localSolve(work, mu);
    sumLocalSolves(work, mu);
    if(correction == 2) { // w = (I − Q A) w
        GMV(work, t, m);
        K* deflated = t;
        if(this->deflationHook)
            deflated += size;
        if(const int status = deflation(this->deflationHook ? t : nullptr, deflated, mu))
            return status;
        Blas<K>::axpy(&count, &Wrapper<K>::d_2, deflated, &one, work, &one);
    }
    Blas<K>::axpy(&count, &Wrapper<K>::d_1, work, &one, out, &one);
    return weighted;
}

template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
void Schwarz<Solver, CoarseSolver, S, K>::computeResidual(const K* const x, const K* const b,
                                                                  K* const storage, const unsigned short mu,
                                                                  const unsigned short norm) const {
    const int n = order();
    const std::size_t size = static_cast<std::size_t>(n) * mu;
    std::unique_ptr<K[]> t(new K[size]()); // zeroed: a refused product leaves it as it is
    const bool allocated = this->setBuffer();
    GMV(x, t.get(), mu);
    Sub::end(allocated);
    for(std::size_t i = 0; i < size; ++i)
        t[i] -= b[i];
    std::fill_n(storage, 2 * mu, K(0));
    const K* const D = partitionWeights;
    for(int i = 0; i < n; ++i) {
        const bool dirichlet = std::abs(this->boundaryCond(i)) > 1.0e-12;
        const K d = D ? D[i] : K(1);
        for(unsigned short j = 0; j < mu; ++j) {
            const std::size_t k = static_cast<std::size_t>(j) * n + i;
            const K beta = std::abs(b[k]) > 1.0e18 ? b[k] / 1.0e30 : b[k];
            switch(norm) {
                case 0:
                    storage[2 * j] += beta * beta * d;
                    if(!dirichlet)
                        storage[2 * j + 1] += t[k] * t[k] * d;
                    break;
                case 1:
                    storage[2 * j] += std::abs(beta) * d;
                    if(!dirichlet)
                        storage[2 * j + 1] += std::abs(t[k]) * d;
                    break;
                default:
                    storage[2 * j] = std::max(storage[2 * j], std::abs(beta));
                    if(!dirichlet)
                        storage[2 * j + 1] = std::max(storage[2 * j + 1], std::abs(t[k]));
            }
        }
    }
    t.reset();
    MPI_Allreduce(MPI_IN_PLACE, storage, 2 * mu, detail::MpiScalar<K>::type(), norm == 2 ? MPI_MAX : MPI_SUM,
                  this->communicator);
    if(norm == 0)
        for(int i = 0; i < 2 * mu; ++i)
            storage[i] = std::sqrt(storage[i]);
}

} // namespace QUORL

#include "QUORL_coarse_operator"
#include "QUORL_geneo.hpp"

#endif
