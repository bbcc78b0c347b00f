// GenEO local eigenproblems: A v = lambda B v with A the local Neumann matrix and B, by default, the
// partition-of-unity-weighted local matrix on the overlap. The eigenvectors of the smallest eigenvalues
// become the deflation vectors of the coarse space.
#ifndef QUORL_GENEO_HPP_
#define QUORL_GENEO_HPP_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ios>
#include <memory>
#include <vector>

#include "QUORL_ARPACK"
#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"
#include "QUORL_schwarz.hpp"

namespace QUORL {

// B = D A D restricted to the overlap: rows and columns of the shared unknowns of positive weight, entries
// above 1e-12 in magnitude. Replaces (deletes) a previous B; the new one owns its arrays and keeps A's
// storage (symmetric or not). Without weights D is the identity.
template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
template<char N>
void Schwarz<Solver, CoarseSolver, S, K>::scaleIntoOverlap(const MatrixCSR<K>* const& A, MatrixCSR<K>*& B) const {
    static_assert(N == 'C', "0-based matrices only");
    const int n = this->localSize;
    const K* const D = partitionWeights;
    const auto weight = [D](int i) { return D ? D[i] : K(1); };
    std::vector<char> overlap(n, 0);
    for(const auto& neighbour : this->neighbourMap)
        for(const int i : neighbour.second)
            if(weight(i) > 1.0e-12)
                overlap[i] = 1;
    std::vector<int> columns;
    std::vector<K> values;
    int* const ia = new int[n + 1];
    ia[0] = 0;
    for(int r = 0; r < n; ++r) {
        if(overlap[r])
            for(int k = A->ia[r]; k < A->ia[r + 1]; ++k) {
                const int c = A->ja[k];
                const K x = weight(r) * weight(c) * A->a[k];
                if(std::abs(x) > 1.0e-12 && overlap[c]) {
                    columns.push_back(c);
                    values.push_back(x);
                }
            }
        ia[r + 1] = static_cast<int>(columns.size());
    }
    const int nnz = ia[n];
    int* const ja = new int[nnz];
    K* const a = new K[nnz];
    std::copy(columns.begin(), columns.end(), ja);
    std::copy(values.begin(), values.end(), a);
    delete B;
    B = new MatrixCSR<K>(n, n, nnz, a, ia, ja, A->symmetric, true);
}

namespace geneo_detail {
// Number of eigenvalues of A v = lambda B v below the threshold: the negative pivots of A - threshold B,
// formed on A's pattern (each row of B a column-ascending subset of A's row). Returns -1 when B does not fit
// A's pattern or the count fails.
template<template<class> class Solver, class K>
int eigenvaluesBelow(MatrixCSR<K>* const& A, const MatrixCSR<K>* B, K threshold) {
    if(!B->ia || !B->ja || B->n != A->n)
        return -1;
    std::vector<K> shifted(A->a, A->a + A->nnz);
    for(int i = 0; i < A->n; ++i) {
        const int* position = A->ja + A->ia[i];
        const int* const end = A->ja + A->ia[i + 1];
        for(int k = B->ia[i]; k < B->ia[i + 1]; ++k) {
            position = std::lower_bound(position, end, B->ja[k]);
            if(position == end || *position != B->ja[k])
                return -1;
            shifted[position - A->ja] -= threshold * B->a[k];
            ++position;
        }
    }
    K* const own = A->a;
    A->a = shifted.data();
    int count;
    {
        Solver<K> counter;
        count = counter.inertia(A);
    }
    A->a = own;
    return count;
}
} // namespace geneo_detail

// Eigenproblem A v = lambda B v (B null: the default right-hand matrix of scaleIntoOverlap). Settings, under
// the preconditioner's prefix when the store has none: geneo_nu pairs (20), geneo_threshold, which selects
// the pairs up to it, geneo_estimate_nu, which takes the number of pairs from the inertia of A - threshold B.
// When A fits the pattern of `pattern` (or of the local matrix), A is laid on that pattern (unless A is the
// local matrix owning its arrays, which stay its own) and factorised in the local solver, whose next
// callNumfact then only refactorises; the local solver is marked so that this refactorisation happens
// whatever reuse_preconditioner says. The eigenvectors kept replace `eigenvectors`,
// their number is written to geneo_nu and to the coarse operator's localNu. Collective over the communicator
// when a threshold or an eigenpair dump is asked for.
template<template<class> class Solver, template<class> class CoarseSolver, char S, class K>
template<template<class> class Eigensolver>
void Schwarz<Solver, CoarseSolver, S, K>::solveGEVP(MatrixCSR<K>* const& A, MatrixCSR<K>* const& B,
                                                    const MatrixCSR<K>* const& pattern) {
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    const bool pushedPrefix = opt->keyPrefix.empty() && this->ownPrefix && this->ownPrefix[0];
    if(pushedPrefix)
        opt->keyPrefix = this->ownPrefix;
    const K threshold = opt->valueOr("geneo_threshold", 0);
    // a count stored outside the parser is held to the 16 bits of a number of vectors instead of wrapping
    const unsigned short requested =
        static_cast<unsigned short>(std::clamp(truncated(opt->valueOr("geneo_nu", 20)), 0LL, 0xFFFFLL));
    Eigensolver<K> evp(threshold, this->localSize, requested);

#ifdef QUORL_GENEO_SEPARATE_SOLVER
    // the eigenproblem's matrix is always factorised in a solver of its own
    (void)pattern;
    const bool same = false, laid = false;
#else
    const MatrixCSR<K>* const P = pattern ? pattern : this->localMatrix;
    const bool sharing = P && A->ia == P->ia && A->ja == P->ja;
    // the local matrix is never laid on another pattern: its arrays stay its own
    const bool relayable = A != this->localMatrix || !A->ownsArrays;
    const bool same = P && (sharing || (relayable && P->sameSparsity(A)));
    const bool laid = same && !sharing && A->ownsArrays; // A now uses P's row starts and columns
#endif

    MatrixCSR<K>* rhs = B;
    if(!B)
        scaleIntoOverlap(A, rhs);
    if(this->eigenvectors) {
        delete[] this->eigenvectors[0];
        delete[] this->eigenvectors;
        this->eigenvectors = nullptr;
    }
    if(threshold > 0 && static_cast<unsigned char>(truncated(opt->valueOr("geneo_estimate_nu", 0))) != 0 &&
       (!B || (B->ia && schwarz_detail::patternHash(B->ia, B->n, B->ja, B->nnz) ==
                            schwarz_detail::patternHash(A->ia, A->n, A->ja, A->nnz)))) {
        const int count = geneo_detail::eigenvaluesBelow<Solver>(A, rhs, threshold);
        if(count >= 0) // at least one pair, but none without unknowns
            evp.nu = std::min(std::max(count, 1), evp.n);
    }

    Solver<K>* const solver = same ? &this->localSolver : nullptr;
    if(same && evp.nu > 0) // the eigensolve factorises A in the local solver
        this->refactoriseLocalSolver = true;
    evp.solve(A, rhs, this->eigenvectors, this->communicator, solver, std::ios_base::out);
    if(!B)
        delete rhs;
    if(laid) {
        A->ia = nullptr;
        A->ja = nullptr;
    }

    (*opt)["geneo_nu"] = evp.nu;
    if(this->coarseOperator)
        this->coarseOperator->localNu = evp.nu;
    if(evp.nu > 0 && this->eigenvectors[0]) {
        K* const block = this->eigenvectors[0];
        for(std::size_t i = 0; i < static_cast<std::size_t>(evp.nu) * this->localSize; ++i)
            if(std::abs(block[i]) < 1.0e-18)
                block[i] = K(0);
    }
    if(pushedPrefix)
        opt->keyPrefix.clear();
}

} // namespace QUORL

#endif
