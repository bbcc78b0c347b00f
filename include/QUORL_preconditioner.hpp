// Preconditioner: a subdomain that owns its local direct solver, its local deflation vectors, the work
// vector of the coarse correction, the coarse operator and an optional user deflation object.
#ifndef QUORL_PRECONDITIONER_HPP_
#define QUORL_PRECONDITIONER_HPP_

#include <cstdint>
#include <memory>
#include <utility>

#include <mpi.h>

#include "QUORL_option.hpp"
#include "QUORL_subdomain.hpp"

namespace QUORL {

template<template<class> class Solver, char S, class K>
class CoarseOperator;

// User deflation: replaces the coarse correction of the preconditioner, which owns the object and destroys
// it through the virtual destructor. The library never calls refresh; it is there for the user's own
// bookkeeping (for instance to recompute its vectors between solves).
template<class K>
class DeflationHook {
  public:
    virtual void refresh() {}
    // out = deflated form of the mu vectors of length n in `in`; the result is not looked at.
    virtual int deflation(const K* in, K* out, int n, int mu) = 0;
    virtual ~DeflationHook() = default;
};

template<template<class> class Solver, class Coarse, class K>
class Preconditioner : public Subdomain<K> {
  public:
    mutable Solver<K> localSolver; // solving is logically const
    Coarse* coarseOperator = nullptr;
    K** eigenvectors = nullptr;         // nu pointers into one block of localSize × nu values
    mutable K* coarseWork = nullptr;    // sized by each start of a solve
    DeflationHook<K>* deflationHook = nullptr;
    bool refactoriseLocalSolver = false; // localSolver holds another matrix's factors (GenEO eigensolve)

    Preconditioner() = default;
    Preconditioner(const Preconditioner&) = delete;
    Preconditioner& operator=(const Preconditioner&) = delete;
    ~Preconditioner() { dtor(); }

    // Releases everything owned at this level; every pointer is left null, so a second call is harmless.
    void dtor() {
        localSolver.release();
        if(eigenvectors) {
            delete[] eigenvectors[0];
            delete[] eigenvectors;
            eigenvectors = nullptr;
        }
        delete[] coarseWork;
        coarseWork = nullptr;
        delete coarseOperator;
        coarseOperator = nullptr;
        delete deflationHook;
        deflationHook = nullptr;
    }

    // Releases the local factorisation only (the next one analyses anew) and restarts a nonzero reuse
    // count at 1, under the option store's current prefix.
    void destroySolver() {
        localSolver.release();
        const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
        const auto it = opt->libraryOptions.find(opt->keyPrefix + "reuse_preconditioner");
        if(it != opt->libraryOptions.end() && static_cast<std::uint16_t>(truncated(it->second)) != 0)
            (*opt)["reuse_preconditioner"] = 1;
    }

    // Two-level set-up: agreement on the numbers of deflation vectors, coarse operator assembly and
    // factorisation; defined with the coarse operator.
    template<unsigned short excluded, class Block, class Operator>
    std::pair<int, const K*>* buildTwo(Operator* const& A, const MPI_Comm& comm);
};

} // namespace QUORL

#endif
