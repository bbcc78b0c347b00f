/* libquorl_c: QUORL from C.
 *
 * Handles are opaque pointers to library objects. The binding keeps no state and never starts or ends MPI:
 * initialise MPI first, destroy every preconditioner (with its coarse operator) before MPI_Finalize.
 * Vectors are mu columns of n values stored one after another.
 *
 * Ownership:
 * - QuorlMatrixCSRCreate copies nothing. With takeOwnership the matrix adopts the three arrays, which must come
 *   from malloc, and releases them with free when it is destroyed; otherwise they stay the caller's and must
 *   outlive the matrix. A matrix given to QuorlSchwarzCreate belongs to the preconditioner from then on, unless
 *   the creation is refused (NULL): then it stays the caller's.
 * - QuorlSetVectors adopts an array of vector pointers whose first pointer designates one block holding every
 *   vector, both from malloc; QuorlDestroyVectors and QuorlSchwarzDestroy release them with free.
 * - The neighbour arrays of QuorlSchwarzCreate are copied; the weights of QuorlSchwarzInitialize are borrowed
 *   until QuorlSchwarzDestroy.
 * - Destroying entry points take the handle by value: the caller's variable is not cleared.
 */
#ifndef QUORL_C_H_
#define QUORL_C_H_

#include <mpi.h>
#include <stdbool.h>

#define QUORL_C_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorlOption QuorlOption;                 /* the process's option store */
typedef struct QuorlMatrixCSR QuorlMatrixCSR;           /* a CSR matrix of doubles, 0-based */
typedef struct QuorlSubdomain QuorlSubdomain;           /* a direct solver of one local matrix */
typedef struct QuorlSchwarz QuorlSchwarz;               /* an overlapping Schwarz preconditioner */
typedef struct QuorlPreconditioner QuorlPreconditioner; /* the same object, as a preconditioner */
/* Defined by the caller; the binding only hands it back to the callbacks. */
typedef struct QuorlCustomOperator QuorlCustomOperator;
/* out = operator(in) for mu columns; a negative result stops the solve and becomes its result. */
typedef int (*QuorlCallback)(QuorlCustomOperator* op, const double* in, double* out, int mu);

/* Options. */
QUORL_C_API QuorlOption* QuorlOptionGet(void);
QUORL_C_API int QuorlOptionParse(QuorlOption* opt, int argc, char** argv, bool display);
QUORL_C_API int QuorlOptionParseString(QuorlOption* opt, const char* text);
QUORL_C_API int QuorlOptionParseInt(QuorlOption* opt, int argc, char** argv, const char* syntax,
                                    const char* description);
QUORL_C_API int QuorlOptionParseInts(QuorlOption* opt, int argc, char** argv, int n, const char* const* syntaxes,
                                     const char* const* descriptions);
QUORL_C_API int QuorlOptionParseArgs(QuorlOption* opt, int argc, char** argv, int n, const char* const* syntaxes,
                                     const char* const* descriptions);
QUORL_C_API bool QuorlOptionSet(QuorlOption* opt, const char* name);
QUORL_C_API void QuorlOptionRemove(QuorlOption* opt, const char* name);
/* -DBL_MAX when absent. */
QUORL_C_API double QuorlOptionVal(QuorlOption* opt, const char* name);
/* Inserted with 0 when absent. */
QUORL_C_API double* QuorlOptionAddr(QuorlOption* opt, const char* name);
/* Application option; 0 when absent. */
QUORL_C_API double QuorlOptionApp(QuorlOption* opt, const char* name);

/* Matrices and local solver. */
QUORL_C_API QuorlMatrixCSR* QuorlMatrixCSRCreate(int n, int m, int nnz, double* a, int* ia, int* ja,
                                                 bool symmetric, bool takeOwnership);
QUORL_C_API void QuorlMatrixCSRDestroy(QuorlMatrixCSR* A);
QUORL_C_API void QuorlCSRMM(const QuorlMatrixCSR* A, const double* x, double* y, int mu);
QUORL_C_API void QuorlSubdomainNumfact(QuorlSubdomain** S, QuorlMatrixCSR* A);
QUORL_C_API void QuorlSubdomainSolve(QuorlSubdomain* S, const double* b, double* x, int mu);
QUORL_C_API void QuorlSubdomainDestroy(QuorlSubdomain* S);

/* Schwarz preconditioner on MPI_COMM_WORLD. QuorlSchwarzCreate is collective: neighbour lists that the library
 * refuses on any process (a relation one side leaves out, lists of different lengths on the two sides, a rank
 * or an index out of range) give NULL on every process, with a message from the process that sees the fault,
 * and the matrix stays the caller's to destroy. */
QUORL_C_API QuorlSchwarz* QuorlSchwarzCreate(QuorlMatrixCSR* A, int k, const int* neighbors, const int* sizes,
                                             int* const* lists);
QUORL_C_API void QuorlSchwarzDestroy(QuorlSchwarz* P);
QUORL_C_API QuorlPreconditioner* QuorlSchwarzPreconditioner(QuorlSchwarz* P);
QUORL_C_API void QuorlSchwarzInitialize(QuorlSchwarz* P, double* d);
QUORL_C_API void QuorlSchwarzMultiplicityScaling(QuorlSchwarz* P, double* d);
QUORL_C_API void QuorlSchwarzExchange(QuorlSchwarz* P, double* x, int mu);
QUORL_C_API void QuorlSchwarzCallNumfact(QuorlSchwarz* P);
QUORL_C_API void QuorlSchwarzSolveGEVP(QuorlSchwarz* P, QuorlMatrixCSR* B);
QUORL_C_API void QuorlSchwarzBuildCoarseOperator(QuorlSchwarz* P, MPI_Comm comm);
QUORL_C_API void QuorlSchwarzComputeResidual(QuorlSchwarz* P, const double* x, const double* f, double* storage,
                                             int mu);

/* Coarse space. */
QUORL_C_API void QuorlInitializeCoarseOperator(QuorlPreconditioner* P, unsigned short nu);
QUORL_C_API void QuorlSetVectors(QuorlPreconditioner* P, double** vectors);
QUORL_C_API void QuorlDestroyVectors(QuorlPreconditioner* P);
QUORL_C_API MPI_Comm* QuorlGetCommunicator(QuorlPreconditioner* P);

/* Solves: the number of iterations, or the negative result of an operator call. QuorlCustomOperatorSolve
 * refuses, on every process of the communicator at once and with one message, a negative n, a null callback,
 * or a number of right-hand sides outside 1 to 65535 or different between processes: the result is then -1
 * and x is left as it was. */
QUORL_C_API int QuorlSolve(QuorlPreconditioner* P, const double* b, double* x, int mu, const MPI_Comm* comm);
QUORL_C_API int QuorlCustomOperatorSolve(QuorlCustomOperator* op, int n, QuorlCallback mv, QuorlCallback precond,
                                         const double* b, double* x, int mu, const MPI_Comm* comm);

/* BLAS dnrm2 and daxpy. */
QUORL_C_API double nrm2(const int* n, const double* x, const int* incx);
QUORL_C_API void axpy(const int* n, const double* alpha, const double* x, const int* incx, double* y,
                      const int* incy);

#ifdef __cplusplus
}
#endif

#endif
