// libquorl_c: the library's entry points for C callers, and the user operator through which a C caller solves
// with a product and a preconditioner of its own. Built with hidden visibility, so the library keeps its own
// option store; only the entry points declared in quorl_c.h are exported.
//
// Allocation across the boundary: what a C caller hands over comes from malloc and is released with free.
// Matrices record it (Allocator::cMalloc); deflation vectors held by a preconditioner are kept in malloc
// memory whenever control is back with the caller, so that free is always the right release.
#include "quorl_c.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "QUORL.hpp"
#include "binding_common.hpp"
#include "solve_arguments.hpp"

namespace QUORL {

// The C binding's user operator: the caller's product and preconditioner callbacks on localSize unknowns.
// No weights, no start or end step, empty option prefix (settings under the bare option names).
template<class User, class K>
struct CustomOperator : public OptionsPrefix<K> {
    using Callback = int (*)(User*, const K*, K*, int);
    int localSize;
    User* userOperator;
    Callback mv;
    Callback precond;

    CustomOperator(int n, User* op, Callback product, Callback preconditioner)
        : localSize(n), userOperator(op), mv(product), precond(preconditioner) {}

    int GMV(const K* in, K* out, const int& mu) const { return mv(userOperator, in, out, mu); }
    template<bool = false>
    int apply(const K* in, K* out, const unsigned short& mu, K* = nullptr) const {
        return precond(userOperator, in, out, static_cast<int>(mu));
    }
};

namespace c_binding {

using namespace binding;
using binding::Matrix;
using binding::Preconditioner;
using binding::Schwarz;

inline Option* store(QuorlOption* opt) { return reinterpret_cast<Option*>(opt); }
inline Matrix* matrix(QuorlMatrixCSR* A) { return reinterpret_cast<Matrix*>(A); }
inline Schwarz* schwarz(QuorlSchwarz* P) { return reinterpret_cast<Schwarz*>(P); }
inline Schwarz* schwarz(QuorlPreconditioner* P) {
    return static_cast<Schwarz*>(reinterpret_cast<Preconditioner*>(P));
}

// Releases a set of deflation vectors held in malloc memory: the block, then the pointer array.
inline void freeVectors(double**& vectors) {
    if(vectors) {
        std::free(vectors[0]);
        std::free(vectors);
        vectors = nullptr;
    }
}

// Moves nu vectors of n values that the library allocated with new[] into malloc memory (pointer i
// designating vector i of one block), so that the C side's free releases them.
inline double** toMalloc(double** vectors, int nu, int n) {
    if(!vectors)
        return nullptr;
    const std::size_t count = static_cast<std::size_t>(std::max(nu, 0)) * std::max(n, 0);
    double** moved = static_cast<double**>(std::malloc(std::max(nu, 1) * sizeof(double*)));
    double* block = vectors[0] ? static_cast<double*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(double)))
                               : nullptr;
    if(!moved || (vectors[0] && !block))
        throw std::bad_alloc();
    if(block)
        std::copy_n(vectors[0], count, block);
    for(int i = 0; i < std::max(nu, 1); ++i)
        moved[i] = block ? block + static_cast<std::size_t>(i) * n : nullptr;
    delete[] vectors[0];
    delete[] vectors;
    return moved;
}

// A matrix that the eigensolve re-laid on the local pattern holds values but no pattern any more: it gets its
// own copy of that pattern, so that it stays a whole matrix the caller can use and destroy again.
inline void restorePattern(Matrix* B, const Matrix* pattern) {
    if(B->ia || !B->a || !pattern || !pattern->ia)
        return;
    B->ia = allocateArray<int>(static_cast<std::size_t>(pattern->n) + 1, B->allocator);
    B->ja = allocateArray<int>(static_cast<std::size_t>(pattern->nnz), B->allocator);
    if(!B->ia || !B->ja)
        throw std::bad_alloc();
    std::copy_n(pattern->ia, pattern->n + 1, B->ia);
    std::copy_n(pattern->ja, pattern->nnz, B->ja);
}

} // namespace c_binding
} // namespace QUORL

using namespace QUORL::c_binding;

// ---- options ----

QuorlOption* QuorlOptionGet(void) {
    return reinterpret_cast<QuorlOption*>(QUORL::Singleton::get<QUORL::Option, 0>().get());
}

int QuorlOptionParse(QuorlOption* opt, int argc, char** argv, bool display) {
    return store(opt)->parse(argc, argv, display);
}

int QuorlOptionParseString(QuorlOption* opt, const char* text) { return store(opt)->parse(text, false); }

int QuorlOptionParseInt(QuorlOption* opt, int argc, char** argv, const char* syntax, const char* description) {
    return store(opt)->parse(argc, argv, false, rows(1, &syntax, &description, QUORL::Option::Arg::integer));
}

int QuorlOptionParseInts(QuorlOption* opt, int argc, char** argv, int n, const char* const* syntaxes,
                         const char* const* descriptions) {
    return store(opt)->parse(argc, argv, false, rows(n, syntaxes, descriptions, QUORL::Option::Arg::integer));
}

int QuorlOptionParseArgs(QuorlOption* opt, int argc, char** argv, int n, const char* const* syntaxes,
                         const char* const* descriptions) {
    return store(opt)->parse(argc, argv, false, rows(n, syntaxes, descriptions, QUORL::Option::Arg::argument));
}

bool QuorlOptionSet(QuorlOption* opt, const char* name) { return store(opt)->isSet(name); }

void QuorlOptionRemove(QuorlOption* opt, const char* name) { store(opt)->remove(name); }

double QuorlOptionVal(QuorlOption* opt, const char* name) {
    return store(opt)->valueOr(name, std::numeric_limits<double>::lowest());
}

double* QuorlOptionAddr(QuorlOption* opt, const char* name) { return &(*store(opt))[name]; }

double QuorlOptionApp(QuorlOption* opt, const char* name) { return applicationValue(*store(opt), name); }

// ---- matrices and local solver ----

QuorlMatrixCSR* QuorlMatrixCSRCreate(int n, int m, int nnz, double* a, int* ia, int* ja, bool symmetric,
                                     bool takeOwnership) {
    return reinterpret_cast<QuorlMatrixCSR*>(
        new Matrix(n, m, nnz, a, ia, ja, symmetric, takeOwnership, QUORL::Allocator::cMalloc));
}

void QuorlMatrixCSRDestroy(QuorlMatrixCSR* A) { delete matrix(A); }

void QuorlCSRMM(const QuorlMatrixCSR* A, const double* x, double* y, int mu) {
    csrmm(reinterpret_cast<const Matrix*>(A), x, y, mu);
}

void QuorlSubdomainNumfact(QuorlSubdomain** S, QuorlMatrixCSR* A) {
    if(!A)
        return;
    if(!*S)
        *S = reinterpret_cast<QuorlSubdomain*>(new QUORL::MumpsSub<double>());
    reinterpret_cast<QUORL::MumpsSub<double>*>(*S)->numfact(matrix(A));
}

void QuorlSubdomainSolve(QuorlSubdomain* S, const double* b, double* x, int mu) {
    localSolve(reinterpret_cast<QUORL::MumpsSub<double>*>(S), b, x, mu);
}

void QuorlSubdomainDestroy(QuorlSubdomain* S) { delete reinterpret_cast<QUORL::MumpsSub<double>*>(S); }

// ---- Schwarz preconditioner ----

// A neighbour relation the subdomain refuses (not symmetric, ranks or indices out of range) is refused on every
// process at once: null everywhere, the matrix staying the caller's.
QuorlSchwarz* QuorlSchwarzCreate(QuorlMatrixCSR* A, int k, const int* neighbors, const int* sizes,
                                 int* const* lists) {
    Schwarz* const P = new Schwarz();
    if(!P->initialize(matrix(A), k, neighbors, sizes, lists)) {
        P->localMatrix = nullptr;
        delete P;
        return nullptr;
    }
    return reinterpret_cast<QuorlSchwarz*>(P);
}

void QuorlSchwarzDestroy(QuorlSchwarz* handle) {
    Schwarz* const P = schwarz(handle);
    if(!P)
        return;
    P->destroyMatrix(std::free);
    freeVectors(P->eigenvectors);
    P->partitionWeights = nullptr;
    delete P;
}

QuorlPreconditioner* QuorlSchwarzPreconditioner(QuorlSchwarz* P) {
    return reinterpret_cast<QuorlPreconditioner*>(static_cast<Preconditioner*>(schwarz(P)));
}

void QuorlSchwarzInitialize(QuorlSchwarz* P, double* d) { schwarz(P)->partitionWeights = d; }

void QuorlSchwarzMultiplicityScaling(QuorlSchwarz* P, double* d) { schwarz(P)->multiplicityScaling(d); }

void QuorlSchwarzExchange(QuorlSchwarz* P, double* x, int mu) {
    schwarz(P)->exchange<true>(x, static_cast<unsigned short>(mu));
}

void QuorlSchwarzCallNumfact(QuorlSchwarz* P) { schwarz(P)->callNumfact(); }

// The eigensolve releases the vectors it replaces with delete[] and allocates the new ones with new[]: the
// caller's vectors are released here first, the new ones moved into malloc memory afterwards.
void QuorlSchwarzSolveGEVP(QuorlSchwarz* handle, QuorlMatrixCSR* B) {
    Schwarz* const P = schwarz(handle);
    freeVectors(P->eigenvectors);
    P->solveGEVP<QUORL::Arpack>(matrix(B));
    const int nu = static_cast<int>(QUORL::truncated(QuorlOptionVal(QuorlOptionGet(), "geneo_nu")));
    P->eigenvectors = toMalloc(P->eigenvectors, nu, P->localSize);
    if(B)
        restorePattern(matrix(B), P->localMatrix);
}

void QuorlSchwarzBuildCoarseOperator(QuorlSchwarz* P, MPI_Comm comm) { buildCoarseOperator(schwarz(P), comm); }

void QuorlSchwarzComputeResidual(QuorlSchwarz* P, const double* x, const double* f, double* storage, int mu) {
    schwarz(P)->computeResidual(x, f, storage, static_cast<unsigned short>(mu), 0);
}

// ---- coarse space ----

void QuorlInitializeCoarseOperator(QuorlPreconditioner* P, unsigned short nu) { attachCoarseOperator(schwarz(P), nu); }

void QuorlSetVectors(QuorlPreconditioner* P, double** vectors) { schwarz(P)->eigenvectors = vectors; }

void QuorlDestroyVectors(QuorlPreconditioner* P) { freeVectors(schwarz(P)->eigenvectors); }

MPI_Comm* QuorlGetCommunicator(QuorlPreconditioner* P) { return &schwarz(P)->communicator; }

// ---- solves ----

int QuorlSolve(QuorlPreconditioner* P, const double* b, double* x, int mu, const MPI_Comm* comm) {
    return QUORL::IterativeMethod::solve<false>(*schwarz(P), b, x, mu, *comm);
}

int QuorlCustomOperatorSolve(QuorlCustomOperator* op, int n, QuorlCallback mv, QuorlCallback precond,
                             const double* b, double* x, int mu, const MPI_Comm* comm) {
    if(!acceptedEverywhere("QuorlCustomOperatorSolve", "callbacks", n, mv && precond, mu, *comm))
        return refusedSolve;
    // not const: GCRO-DR keeps its recycled space in it; released with it when the call returns
    QUORL::CustomOperator<QuorlCustomOperator, double> A(n, op, mv, precond);
    return QUORL::IterativeMethod::solve<false>(A, b, x, mu, *comm);
}

double nrm2(const int* n, const double* x, const int* incx) { return QUORL::Blas<double>::nrm2(n, x, incx); }

void axpy(const int* n, const double* alpha, const double* x, const int* incx, double* y, const int* incy) {
    QUORL::Blas<double>::axpy(n, alpha, x, incx, y, incy);
}
