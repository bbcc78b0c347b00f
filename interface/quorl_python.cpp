// libquorl_python: flat C entry points for the Python module quorl.py, which loads the library through ctypes
// and keeps the pointers it gets back as opaque handles. Built with hidden visibility, so the library keeps its
// own option store; only the entry points and the three data objects below are exported.
//
// Ownership: the arrays of matrixCSRCreate and the vectors of setVectors are copied (new[]); a matrix given to
// schwarzCreate belongs to the preconditioner; the weights of schwarzInitialize are borrowed until
// schwarzDestroy; the string of optionPrefix comes from malloc.
//
// schwarzCreate reads Python lists, so it is called with the interpreter lock held (ctypes.PyDLL). The library
// is not linked with libpython: the interpreter that loads it provides the C API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "QUORL.hpp"
#include "binding_common.hpp"

#define QUORL_PYTHON_API extern "C" __attribute__((visibility("default")))

// How this build is configured, for the Python side: C numbering, double scalars, MUMPS local solver.
extern "C" {
__attribute__((visibility("default"))) char numbering = 'C';
__attribute__((visibility("default"))) unsigned short scalar = 1;
__attribute__((visibility("default"))) unsigned short subdomain = 1;
}

namespace QUORL {

// The caller's preconditioner callback: out = M⁻¹ in for mu columns of n values; a negative result is a
// failure, which stops the Krylov method and becomes the result of the solve.
using PythonCallback = int (*)(const double* in, double* out, int n, int mu);

// The Python binding's user operator: a CSR matrix of the caller (borrowed for one solve, applied as square)
// and the caller's preconditioner. No weights, no start or end step, empty option prefix.
class CustomOperator : public OptionsPrefix<double> {
  public:
    int localSize;
    const MatrixCSR<double>* matrix;
    PythonCallback precond;

    CustomOperator(const MatrixCSR<double>* A, PythonCallback preconditioner)
        : localSize(A ? A->n : 0), matrix(A), precond(preconditioner) {}

    int GMV(const double* in, double* out, const int& mu) const {
        binding::csrmm(matrix, in, out, mu);
        return 0;
    }
    template<bool = false>
    int apply(const double* in, double* out, const unsigned short& mu, double* = nullptr) const {
        return precond(in, out, localSize, static_cast<int>(mu));
    }
};

namespace python_binding {

using namespace binding;
using binding::Matrix;
using binding::Preconditioner;
using binding::Schwarz;

inline Option* store(void* opt) { return static_cast<Option*>(opt); }
inline Matrix* matrix(void* A) { return static_cast<Matrix*>(A); }
inline Schwarz* schwarz(void* P) { return static_cast<Schwarz*>(P); }

// A Python int that fits an int; false (and no Python error left set) otherwise.
inline bool toInt(PyObject* item, int& value) {
    if(!PyLong_Check(item))
        return false;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(item, &overflow);
    if(overflow || (v == -1 && PyErr_Occurred()) || v < INT_MIN || v > INT_MAX) {
        PyErr_Clear();
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

// The neighbour ranks and, for each, the list of shared local indices: a list of ints and a list of as many
// lists of ints. False on anything else, which then reaches no array.
inline bool readLists(PyObject* neighbors, PyObject* connectivity, std::vector<int>& ranks,
                      std::vector<std::vector<int>>& lists) {
    if(!neighbors || !connectivity || !PyList_Check(neighbors) || !PyList_Check(connectivity) ||
       PyList_Size(neighbors) != PyList_Size(connectivity))
        return false;
    const Py_ssize_t k = PyList_Size(neighbors);
    ranks.resize(static_cast<std::size_t>(k));
    lists.resize(static_cast<std::size_t>(k));
    for(Py_ssize_t i = 0; i < k; ++i) {
        PyObject* const neighbor = PyList_GetItem(connectivity, i);
        if(!toInt(PyList_GetItem(neighbors, i), ranks[i]) || !PyList_Check(neighbor))
            return false;
        const Py_ssize_t size = PyList_Size(neighbor);
        lists[i].resize(static_cast<std::size_t>(size));
        for(Py_ssize_t j = 0; j < size; ++j)
            if(!toInt(PyList_GetItem(neighbor, j), lists[i][j]))
                return false;
    }
    return true;
}

} // namespace python_binding
} // namespace QUORL

using namespace QUORL::python_binding;

// ---- options ----

QUORL_PYTHON_API void* optionGet() { return QUORL::Singleton::get<QUORL::Option, 0>().get(); }

QUORL_PYTHON_API int optionParse(void* opt, const char* text, bool display) { return store(opt)->parse(text, display); }

QUORL_PYTHON_API int optionParseInts(void* opt, const char* text, int n, const char* const* syntaxes,
                                     const char* const* descriptions) {
    return store(opt)->parse(text, false, rows(n, syntaxes, descriptions, QUORL::Option::Arg::integer));
}

QUORL_PYTHON_API int optionParseDoubles(void* opt, const char* text, int n, const char* const* syntaxes,
                                        const char* const* descriptions) {
    return store(opt)->parse(text, false, rows(n, syntaxes, descriptions, QUORL::Option::Arg::numeric));
}

QUORL_PYTHON_API int optionParseArgs(void* opt, const char* text, int n, const char* const* syntaxes,
                                     const char* const* descriptions) {
    return store(opt)->parse(text, false, rows(n, syntaxes, descriptions, QUORL::Option::Arg::argument));
}

QUORL_PYTHON_API bool optionSet(void* opt, const char* name) { return store(opt)->isSet(name); }

QUORL_PYTHON_API void optionRemove(void* opt, const char* name) { store(opt)->remove(name); }

QUORL_PYTHON_API double optionVal(void* opt, const char* name) {
    return store(opt)->valueOr(name, std::numeric_limits<double>::lowest());
}

QUORL_PYTHON_API double* optionAddr(void* opt, const char* name) { return &(*store(opt))[name]; }

QUORL_PYTHON_API double optionApp(void* opt, const char* name) { return applicationValue(*store(opt), name); }

QUORL_PYTHON_API char* optionPrefix(void* opt, const char* name, bool internal) {
    const std::string text = store(opt)->prefix(name, internal);
    char* const copy = static_cast<char*>(std::malloc(text.size() + 1));
    if(copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// ---- matrices and local solver ----

QUORL_PYTHON_API void* matrixCSRCreate(int n, int m, int nnz, const double* a, const int* ia, const int* ja,
                                       bool symmetric) {
    if(n < 0 || m < 0 || nnz < 0)
        return nullptr;
    const QUORL::Allocator how = QUORL::Allocator::newArray;
    int* const rowStarts = QUORL::allocateArray<int>(static_cast<std::size_t>(n) + 1, how);
    int* const columns = QUORL::allocateArray<int>(static_cast<std::size_t>(nnz), how);
    double* const values = QUORL::allocateArray<double>(static_cast<std::size_t>(nnz), how);
    Matrix* const A = new Matrix(n, m, nnz, values, rowStarts, columns, symmetric, true, how);
    if(!rowStarts || !columns || !values) {
        delete A;
        return nullptr;
    }
    std::copy_n(ia, n + 1, rowStarts);
    std::copy_n(ja, nnz, columns);
    std::copy_n(a, nnz, values);
    return A;
}

QUORL_PYTHON_API void* matrixCSRParseFile(const char* name) {
    std::ifstream file(name);
    return new Matrix(file);
}

QUORL_PYTHON_API int matrixCSRnRows(void* A) { return matrix(A)->n; }

// Not needed by the solvers: lets the Python side check that a matrix read from a file is square.
QUORL_PYTHON_API int matrixCSRnCols(void* A) { return matrix(A)->m; }

QUORL_PYTHON_API void matrixCSRDestroy(void** A) {
    if(!*A)
        return;
    delete matrix(*A);
    *A = nullptr;
}

QUORL_PYTHON_API void csrmm(void* A, const double* x, double* y, int mu) {
    QUORL::binding::csrmm(matrix(A), x, y, mu);
}

// The local solver analyses anew whenever the matrix has another pattern. Returns 0, or the negative status of
// a failed factorisation.
QUORL_PYTHON_API int subdomainNumfact(void** S, void* A) {
    if(!A)
        return 0;
    if(!*S)
        *S = new QUORL::MumpsSub<double>();
    return static_cast<QUORL::MumpsSub<double>*>(*S)->numfact(matrix(A));
}

// Returns 0, or the negative status of the factorisation or of the solve (x then holds no solution).
QUORL_PYTHON_API int subdomainSolve(void* S, const double* b, double* x, int mu) {
    return localSolve(static_cast<QUORL::MumpsSub<double>*>(S), b, x, mu);
}

QUORL_PYTHON_API void subdomainDestroy(void** S) {
    if(!*S)
        return;
    delete static_cast<QUORL::MumpsSub<double>*>(*S);
    *S = nullptr;
}

// ---- Schwarz preconditioner ----

// Collective over MPI_COMM_WORLD. Lists that are not a list of ints and a list of as many lists of ints, on any
// process, give null on every process before anything is read from them; so does a neighbour relation that the
// subdomain refuses (not symmetric, ranks or indices out of range). With null the matrix stays the caller's.
QUORL_PYTHON_API void* schwarzCreate(void* A, PyObject* neighbors, PyObject* connectivity) {
    std::vector<int> ranks;
    std::vector<std::vector<int>> lists;
    int valid = A && readLists(neighbors, connectivity, ranks, lists) ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &valid, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if(!valid)
        return nullptr;
    Schwarz* const P = new Schwarz();
    if(!P->initialize(matrix(A), ranks, lists)) {
        P->localMatrix = nullptr;
        delete P;
        return nullptr;
    }
    return P;
}

QUORL_PYTHON_API void schwarzInitialize(void* P, double* d) { schwarz(P)->partitionWeights = d; }

QUORL_PYTHON_API void* schwarzPreconditioner(void* P) { return static_cast<Preconditioner*>(schwarz(P)); }

QUORL_PYTHON_API void schwarzMultiplicityScaling(void* P, double* d) { schwarz(P)->multiplicityScaling(d); }

QUORL_PYTHON_API void schwarzExchange(void* P, double* x, int mu) {
    schwarz(P)->exchange<true>(x, static_cast<unsigned short>(mu));
}

// Collective over the preconditioner's communicator: 0, or the lowest failure status of any process's local
// factorisation, so that every process learns of a failure (a solve would otherwise run on a broken factor).
QUORL_PYTHON_API int schwarzCallNumfact(void* handle) {
    Schwarz* const P = schwarz(handle);
    P->callNumfact();
    int status = P->localSolver.status();
    MPI_Allreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MIN, P->communicator);
    return status;
}

QUORL_PYTHON_API void schwarzSolveGEVP(void* P, void* A) { schwarz(P)->solveGEVP<QUORL::Arpack>(matrix(A)); }

QUORL_PYTHON_API void schwarzBuildCoarseOperator(void* P, MPI_Comm comm) { buildCoarseOperator(schwarz(P), comm); }

QUORL_PYTHON_API void schwarzComputeResidual(void* P, const double* x, const double* f, double* storage, int mu) {
    schwarz(P)->computeResidual(x, f, storage, static_cast<unsigned short>(mu), 0);
}

QUORL_PYTHON_API void schwarzDestroy(void** handle) {
    Schwarz* const P = schwarz(*handle);
    if(!P)
        return;
    P->partitionWeights = nullptr;
    delete P;
    *handle = nullptr;
}

// ---- coarse space ----

QUORL_PYTHON_API void initializeCoarseOperator(void* P, unsigned short nu) { attachCoarseOperator(schwarz(P), nu); }

// The vectors become a copy of the nu vectors of vectors (one block, pointer i at vector i). With nu of 0 or
// less the preconditioner holds no vectors, as after its creation.
QUORL_PYTHON_API void setVectors(void* handle, int nu, const double* vectors) {
    Schwarz* const P = schwarz(handle);
    double** copy = nullptr;
    if(nu > 0) {
        const std::size_t n = static_cast<std::size_t>(std::max(P->localSize, 0));
        copy = new double*[nu];
        copy[0] = new double[static_cast<std::size_t>(nu) * n];
        std::copy_n(vectors, static_cast<std::size_t>(nu) * n, copy[0]);
        for(int i = 1; i < nu; ++i)
            copy[i] = copy[0] + i * n;
    }
    if(P->eigenvectors) {
        delete[] P->eigenvectors[0];
        delete[] P->eigenvectors;
    }
    P->eigenvectors = copy;
}

QUORL_PYTHON_API MPI_Comm* getCommunicator(void* P) { return &schwarz(P)->communicator; }

// ---- solves ----

QUORL_PYTHON_API int solve(void* P, const double* b, double* x, int mu, const MPI_Comm* comm) {
    return QUORL::IterativeMethod::solve<false>(*schwarz(P), b, x, mu, *comm);
}

// Each process solves its own system A x = b on MPI_COMM_SELF. Without a matrix there is no operator: -1.
QUORL_PYTHON_API int CustomOperatorSolve(void* A, QUORL::PythonCallback precond, const double* b, double* x,
                                         int mu) {
    if(!A)
        return -1;
    // not const: GCRO-DR keeps its recycled space in it; released with it when the call returns
    QUORL::CustomOperator op(matrix(A), precond);
    return QUORL::IterativeMethod::solve<false>(op, b, x, mu, MPI_COMM_SELF);
}
