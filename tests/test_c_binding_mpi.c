/* libquorl_c called from C: solves with the caller's own operator and preconditioner on MPI_COMM_SELF (a
 * different size on every process) and on MPI_COMM_WORLD, failing callbacks, ownership of handed-over arrays
 * (run under AddressSanitizer with alloc/dealloc mismatch detection), and the Schwarz road with a coarse
 * space of ones or of GenEO vectors. Prints every failed check; the status is 1 when any check failed on any
 * process. */
#define _POSIX_C_SOURCE 200809L /* dup, dup2, fileno */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorl_c.h"

static int failures = 0;

#define CHECK(condition, ...)                                                                                   \
    do {                                                                                                        \
        if(!(condition)) {                                                                                      \
            int rank_;                                                                                          \
            MPI_Comm_rank(MPI_COMM_WORLD, &rank_);                                                              \
            printf("rank %d, line %d: %s: ", rank_, __LINE__, #condition);                                      \
            printf(__VA_ARGS__);                                                                                \
            printf("\n");                                                                                       \
            ++failures;                                                                                         \
        }                                                                                                       \
    } while(0)

/* Krylov method codes, in the order of the krylov_method keywords. */
enum { GMRES, BGMRES, CG, BCG, GCRODR, BGCRODR, BFBCG, RICHARDSON, NONE };
static const char* const methodNames[] = {"gmres", "bgmres", "cg", "bcg", "gcrodr", "bgcrodr", "bfbcg",
                                          "richardson", "none"};

/* The operator tridiag(-1, 4, -1) of a chain of unknowns distributed in consecutive slices over comm. Its
 * eigenvalues lie in (2, 6), so its condition number is below 3, and its diagonal is 4 everywhere: the Jacobi
 * preconditioner I/4 leaves relative residuals as they are. */
struct QuorlCustomOperator {
    int n;
    MPI_Comm comm;
    int mvResult, precondResult; /* what the callbacks return */
    int mvCalls, precondCalls;
};

static int product(QuorlCustomOperator* op, const double* in, double* out, int mu) {
    int rank, size;
    MPI_Comm_rank(op->comm, &rank);
    MPI_Comm_size(op->comm, &size);
    const int left = rank > 0 ? rank - 1 : MPI_PROC_NULL, right = rank < size - 1 ? rank + 1 : MPI_PROC_NULL;
    ++op->mvCalls;
    for(int j = 0; j < mu; ++j) {
        const double* x = in + (size_t)j * op->n;
        double* y = out + (size_t)j * op->n;
        double fromLeft = 0, fromRight = 0;
        const double first = op->n ? x[0] : 0, last = op->n ? x[op->n - 1] : 0;
        MPI_Sendrecv(&first, 1, MPI_DOUBLE, left, 0, &fromRight, 1, MPI_DOUBLE, right, 0, op->comm,
                     MPI_STATUS_IGNORE);
        MPI_Sendrecv(&last, 1, MPI_DOUBLE, right, 1, &fromLeft, 1, MPI_DOUBLE, left, 1, op->comm,
                     MPI_STATUS_IGNORE);
        for(int i = 0; i < op->n; ++i)
            y[i] = 4 * x[i] - (i > 0 ? x[i - 1] : fromLeft) - (i < op->n - 1 ? x[i + 1] : fromRight);
    }
    return op->mvResult;
}

static int jacobi(QuorlCustomOperator* op, const double* in, double* out, int mu) {
    ++op->precondCalls;
    for(size_t i = 0; i < (size_t)mu * op->n; ++i)
        out[i] = in[i] / 4;
    return op->precondResult;
}

/* Largest relative residual ||b - A x|| / ||b|| over the columns, reduced over op->comm. */
static double worstResidual(QuorlCustomOperator* op, const double* b, const double* x, int mu) {
    double* r = malloc(sizeof(double) * (size_t)mu * (op->n ? op->n : 1));
    const int saved = op->mvResult;
    op->mvResult = 0;
    product(op, x, r, mu);
    op->mvResult = saved;
    double worst = 0;
    for(int j = 0; j < mu; ++j) {
        double norms[2] = {0, 0};
        for(int i = 0; i < op->n; ++i) {
            const size_t k = (size_t)j * op->n + i;
            norms[0] += (b[k] - r[k]) * (b[k] - r[k]);
            norms[1] += b[k] * b[k];
        }
        MPI_Allreduce(MPI_IN_PLACE, norms, 2, MPI_DOUBLE, MPI_SUM, op->comm);
        worst = fmax(worst, sqrt(norms[0] / norms[1]));
    }
    free(r);
    return worst;
}

/* Right-hand sides that differ by column and by global index. */
static void fill(double* b, int n, int mu, int offset) {
    for(int j = 0; j < mu; ++j)
        for(int i = 0; i < n; ++i)
            b[(size_t)j * n + i] = 1.0 + sin(0.1 * (offset + i) + j);
}

static void setMethod(QuorlOption* opt, int method) { *QuorlOptionAddr(opt, "krylov_method") = method; }

/* Every Krylov method on the caller's operator, two right-hand sides. The methods stop at tol 1e-8 on the
 * preconditioned residual, which here is the residual over 4; with a condition number below 3 the true
 * residual stays within a few rounding errors of it, 1e-7 leaves room for the estimate of GMRES-type methods. */
static void solveEveryMethod(MPI_Comm comm, int n, const char* where) {
    QuorlOption* opt = QuorlOptionGet();
    int rank, offset = 0;
    MPI_Comm_rank(comm, &rank);
    MPI_Exscan(&n, &offset, 1, MPI_INT, MPI_SUM, comm);
    if(rank == 0)
        offset = 0;
    const int mu = 2;
    double* b = malloc(sizeof(double) * (size_t)mu * n);
    double* x = malloc(sizeof(double) * (size_t)mu * n);
    fill(b, n, mu, offset);
    for(int method = GMRES; method <= BFBCG; ++method) {
        QuorlCustomOperator op = {n, comm, 0, 0, 0, 0};
        setMethod(opt, method);
        memset(x, 0, sizeof(double) * (size_t)mu * n);
        const int iterations = QuorlCustomOperatorSolve(&op, n, product, jacobi, b, x, mu, &comm);
        const double residual = worstResidual(&op, b, x, mu);
        CHECK(iterations > 0 && iterations < 100, "%s on %s: %d iterations", methodNames[method], where, iterations);
        CHECK(residual <= 1e-7, "%s on %s: relative residual %.3e", methodNames[method], where, residual);
        CHECK(op.mvCalls > 0 && op.precondCalls > 0, "%s on %s: callbacks not called", methodNames[method], where);
    }
    free(x);
    free(b);
}

/* A negative result of either callback is the result of the solve with every method; with no method the
 * preconditioner is applied once and the solve returns 1, or its failure. */
static void failingCallbacks(void) {
    QuorlOption* opt = QuorlOptionGet();
    MPI_Comm comm = MPI_COMM_WORLD;
    int rank;
    MPI_Comm_rank(comm, &rank);
    const int n = 10, mu = 2;
    double b[20], x[20];
    fill(b, n, mu, n * rank);
    for(int method = GMRES; method <= NONE; ++method) {
        setMethod(opt, method);
        QuorlCustomOperator failingProduct = {n, comm, -3, 0, 0, 0};
        memset(x, 0, sizeof x);
        const int productResult = QuorlCustomOperatorSolve(&failingProduct, n, product, jacobi, b, x, mu, &comm);
        QuorlCustomOperator failingPreconditioner = {n, comm, 0, -5, 0, 0};
        memset(x, 0, sizeof x);
        const int precondResult =
            QuorlCustomOperatorSolve(&failingPreconditioner, n, product, jacobi, b, x, mu, &comm);
        if(method == NONE) { /* one application of the preconditioner, whose failure is passed up */
            CHECK(productResult == 1 && failingProduct.mvCalls == 0, "none: %d after %d products", productResult,
                  failingProduct.mvCalls);
            CHECK(precondResult == -5 && failingPreconditioner.precondCalls == 1, "none: %d after %d calls",
                  precondResult, failingPreconditioner.precondCalls);
            continue;
        }
        CHECK(productResult == -3, "%s with a failing product: %d", methodNames[method], productResult);
        CHECK(precondResult == -5, "%s with a failing preconditioner: %d", methodNames[method], precondResult);
    }
    setMethod(opt, GMRES);
}

/* Standard error of this process, written by a call, is caught in a temporary file. */
struct Captured {
    int saved;
    FILE* file;
};

static struct Captured captureStderr(void) {
    struct Captured c = {dup(STDERR_FILENO), tmpfile()};
    fflush(stderr);
    dup2(fileno(c.file), STDERR_FILENO);
    return c;
}

/* The number of lines written since captureStderr; the first one (truncated) in line. */
static int capturedLines(struct Captured c, char* line, size_t room) {
    fflush(stderr);
    dup2(c.saved, STDERR_FILENO);
    close(c.saved);
    rewind(c.file);
    int lines = 0, ch;
    size_t length = 0;
    while((ch = fgetc(c.file)) != EOF) {
        if(lines == 0 && ch != '\n' && length + 1 < room)
            line[length++] = (char)ch;
        lines += ch == '\n';
    }
    line[length] = '\0';
    fclose(c.file);
    return lines;
}

/* Sizes that would break the collective solve on one process, or on all, are refused on every process before
 * any callback runs: a negative result, x untouched, and one line from rank 0 naming the value. */
static void refusedSizes(void) {
    MPI_Comm comm = MPI_COMM_WORLD;
    int rank, size;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    const int last = rank == size - 1;
    struct Case {
        const char* what;
        int n, mu;
        const char* named; /* in the line */
    } cases[] = {{"negative n on the last process", last ? -2 : 4, 1, "n = -2"},
                 {"no right-hand side", 4, 0, "mu = 0"},
                 {"a negative number of right-hand sides", 4, -1, "mu = -1"},
                 {"more right-hand sides than 16 bits count", 4, 70000, "mu = 70000"},
                 {"mu differs on the last process", 4, last ? 2 : 1, "differs"}};
    const int count = size > 1 ? 5 : 4;
    for(int c = 0; c < count; ++c) {
        QuorlCustomOperator op = {cases[c].n, comm, 0, 0, 0, 0};
        double b[8] = {1, 1, 1, 1, 1, 1, 1, 1}, x[8] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
        const struct Captured captured = captureStderr();
        const int result = QuorlCustomOperatorSolve(&op, cases[c].n, product, jacobi, b, x, cases[c].mu, &comm);
        char line[256];
        const int lines = capturedLines(captured, line, sizeof line);
        CHECK(result < 0, "%s: result %d", cases[c].what, result);
        CHECK(op.mvCalls == 0 && op.precondCalls == 0 && x[0] == 0.5 && x[7] == 0.5, "%s: solved", cases[c].what);
        CHECK(rank == 0 ? lines == 1 && strstr(line, cases[c].named) : lines == 0, "%s: %d lines, %s",
              cases[c].what, lines, line);
    }
}

/* A matrix without ownership leaves the caller's arrays untouched; an owning one releases malloc'd arrays
 * with free (a mismatch would stop the run under AddressSanitizer); null handles are left alone. */
static void matrixOwnership(void) {
    int ia[3] = {0, 1, 2}, ja[2] = {0, 1};
    double a[2] = {2, 3};
    QuorlMatrixCSRDestroy(QuorlMatrixCSRCreate(2, 2, 2, a, ia, ja, false, false));
    CHECK(ia[2] == 2 && ja[1] == 1 && a[1] == 3, "a borrowed matrix changed its arrays");

    int* ownedIa = malloc(3 * sizeof(int));
    int* ownedJa = malloc(2 * sizeof(int));
    double* ownedA = malloc(2 * sizeof(double));
    memcpy(ownedIa, ia, sizeof ia);
    memcpy(ownedJa, ja, sizeof ja);
    memcpy(ownedA, a, sizeof a);
    QuorlMatrixCSR* A = QuorlMatrixCSRCreate(2, 2, 2, ownedA, ownedIa, ownedJa, false, true);
    double x[4] = {1, 1, 2, -1}, y[4];
    QuorlCSRMM(A, x, y, 2);
    CHECK(y[0] == 2 && y[1] == 3 && y[2] == 4 && y[3] == -3, "A x = (%g %g | %g %g)", y[0], y[1], y[2], y[3]);
    QuorlMatrixCSRDestroy(A);

    QuorlMatrixCSRDestroy(NULL);
    QuorlSubdomainDestroy(NULL);
    QuorlSchwarzDestroy(NULL);
}

/* The local direct solver: a null matrix creates nothing; a solve in place (b and x the same array). */
static void localSolver(void) {
    QuorlSubdomain* S = NULL;
    QuorlSubdomainNumfact(&S, NULL);
    CHECK(S == NULL, "a solver without a matrix");
    enum { n = 5 };
    int* ia = malloc((n + 1) * sizeof(int));
    int* ja = malloc(n * sizeof(int));
    double* a = malloc(n * sizeof(double));
    for(int i = 0; i < n; ++i) {
        ia[i] = i;
        ja[i] = i;
        a[i] = i + 1;
    }
    ia[n] = n;
    QuorlMatrixCSR* A = QuorlMatrixCSRCreate(n, n, n, a, ia, ja, true, true);
    QuorlSubdomainNumfact(&S, A);
    double x[2 * n];
    for(int i = 0; i < 2 * n; ++i)
        x[i] = (double)((i % n) + 1) * (i < n ? 1 : 2);
    QuorlSubdomainSolve(S, x, x, 2);
    const int count = 2 * n, one = 1;
    const double minusOne = -1;
    double ones[2 * n];
    for(int i = 0; i < 2 * n; ++i)
        ones[i] = i < n ? 1 : 2;
    axpy(&count, &minusOne, ones, &one, x, &one);
    CHECK(nrm2(&count, x, &one) <= 1e-14, "diagonal solve off by %.3e", nrm2(&count, x, &one));
    QuorlSubdomainDestroy(S);
    QuorlMatrixCSRDestroy(A);
}

/* One process's slice of the chain tridiag(-1, 4, -1) of `per` unknowns per process, grown by `overlap`
 * unknowns into each neighbour: local matrix (malloc'd, full storage), neighbours and the indices they share
 * (the 2 overlap unknowns on each side of a cut, in increasing global order on both sides). */
enum { overlap = 8 };
struct Slice {
    int n, k, neighbors[3], sizes[3]; /* room for one list more than the two neighbours */
    int* lists[3];
    QuorlMatrixCSR* A;
};

static QuorlMatrixCSR* chainMatrix(int n) {
    const int nnz = 3 * n - 2;
    int* ia = malloc((n + 1) * sizeof(int));
    int* ja = malloc(nnz * sizeof(int));
    double* a = malloc(nnz * sizeof(double));
    int e = 0;
    for(int i = 0; i < n; ++i) {
        ia[i] = e;
        for(int j = i - 1; j <= i + 1; ++j)
            if(j >= 0 && j < n) {
                ja[e] = j;
                a[e++] = i == j ? 4 : -1;
            }
    }
    ia[n] = e;
    return QuorlMatrixCSRCreate(n, n, nnz, a, ia, ja, false, true);
}

static struct Slice slice(int per) {
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    struct Slice s = {per + overlap * ((rank > 0) + (rank < size - 1)), 0, {0, 0, 0}, {0, 0, 0}, {NULL, NULL, NULL}, NULL};
    s.A = chainMatrix(s.n);
    for(int side = 0; side < 2; ++side) {
        const int neighbour = side == 0 ? rank - 1 : rank + 1, first = side == 0 ? 0 : s.n - 2 * overlap;
        if(neighbour < 0 || neighbour >= size)
            continue;
        s.neighbors[s.k] = neighbour;
        s.sizes[s.k] = 2 * overlap;
        s.lists[s.k] = malloc(2 * overlap * sizeof(int));
        for(int i = 0; i < 2 * overlap; ++i)
            s.lists[s.k][i] = first + i;
        ++s.k;
    }
    return s;
}

/* A Schwarz preconditioner over MPI_COMM_WORLD on the chain, its weights d (the caller's). */
static QuorlSchwarz* schwarz(int per, double** d, int* n) {
    struct Slice s = slice(per);
    QuorlSchwarz* P = QuorlSchwarzCreate(s.A, s.k, s.neighbors, s.sizes, s.lists);
    for(int j = 0; j < s.k; ++j) /* copied by the preconditioner */
        free(s.lists[j]);
    *n = s.n;
    *d = malloc(s.n * sizeof(double));
    for(int i = 0; i < s.n; ++i)
        (*d)[i] = 1;
    QuorlSchwarzMultiplicityScaling(P, *d);
    QuorlSchwarzInitialize(P, *d);
    return P;
}

/* Neighbour lists the library refuses give NULL on every process, and the matrix stays the caller's: the run
 * would otherwise go on without neighbours and solve another problem, or sum shared values with themselves or
 * twice and report convergence on a wrong answer. Each case spoils the lists of one process (of two for the
 * list split in two), whose line names the fault. */
static int* copied(const int* from, int count) {
    int* to = malloc(count * sizeof(int));
    memcpy(to, from, count * sizeof(int));
    return to;
}

static void refusedNeighbourLists(void) {
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    enum { oneSided, rankOutOfRange, indexOutOfRange, lengthOffByOne, ownRankShared, ownRankAll, listedTwice, cases };
    const char* const what[] = {"a relation one side leaves out", "a rank outside the communicator",
                                "an index outside the subdomain", "a list one longer than its partner's",
                                "the own rank with the indices shared with a neighbour",
                                "the own rank with all the unknowns", "a neighbour listed twice on both sides"};
    const char* const named[] = {"not symmetric", "outside the communicator", "is not one of its", "not symmetric",
                                 "lists itself", "lists itself", "twice"};
    for(int c = 0; c < cases; ++c) {
        if(size == 1 && c != rankOutOfRange && c != ownRankAll)
            continue; /* needs a neighbour */
        struct Slice s = slice(12);
        const int spoiler = c == rankOutOfRange || c == indexOutOfRange ? 0 : size - 1, lists = s.k;
        if(rank == spoiler) {
            if(c == oneSided)
                s.k = 0; /* the last process leaves out its only neighbour */
            else if(c == rankOutOfRange) {
                s.neighbors[s.k] = size;
                s.sizes[s.k] = 1;
                s.lists[s.k++] = malloc(sizeof(int));
                s.lists[s.k - 1][0] = 0;
            }
            else if(c == indexOutOfRange)
                s.lists[0][0] = s.n;
            else if(c == lengthOffByOne) {
                int* longer = malloc((s.sizes[0] + 1) * sizeof(int));
                memcpy(longer, s.lists[0], s.sizes[0] * sizeof(int));
                longer[s.sizes[0]] = 0;
                free(s.lists[0]);
                s.lists[0] = longer;
                ++s.sizes[0];
            }
            else if(c == ownRankShared || c == ownRankAll) {
                int* all = malloc(s.n * sizeof(int));
                for(int i = 0; i < s.n; ++i)
                    all[i] = i;
                s.neighbors[s.k] = rank;
                s.sizes[s.k] = c == ownRankAll ? s.n : s.sizes[0];
                s.lists[s.k++] = c == ownRankAll ? all : copied(s.lists[0], s.sizes[0]);
                if(c == ownRankShared)
                    free(all);
            }
        }
        /* the last process and its neighbour each list the other twice, with the two halves of their list */
        if(c == listedTwice && (rank == spoiler || rank == spoiler - 1)) {
            const int j = rank == spoiler ? 0 : s.k - 1, half = s.sizes[j] / 2;
            s.neighbors[s.k] = s.neighbors[j];
            s.sizes[s.k] = s.sizes[j] - half;
            s.lists[s.k++] = copied(s.lists[j] + half, s.sizes[j] - half);
            s.sizes[j] = half;
        }
        const struct Captured captured = captureStderr(); /* the library's line on the spoiler */
        QuorlSchwarz* P = QuorlSchwarzCreate(s.A, s.k, s.neighbors, s.sizes, s.lists);
        char line[256];
        const int lines = capturedLines(captured, line, sizeof line);
        int created = P != NULL;
        MPI_Allreduce(MPI_IN_PLACE, &created, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        CHECK(!created, "%s: a preconditioner on some process", what[c]);
        if(rank == spoiler)
            CHECK(lines == 1 && strstr(line, named[c]), "%s: %d lines, %s", what[c], lines, line);
        if(P)
            QuorlSchwarzDestroy(P); /* took the matrix */
        else
            QuorlMatrixCSRDestroy(s.A);
        for(int j = 0; j < (s.k > lists ? s.k : lists); ++j)
            free(s.lists[j]);
    }
}

/* Deflation vectors as the caller hands them over: one malloc'd block, one malloc'd pointer array. */
static double** ones(int n) {
    double** v = malloc(sizeof(double*));
    v[0] = malloc((n ? n : 1) * sizeof(double));
    for(int i = 0; i < n; ++i)
        v[0][i] = 1;
    return v;
}

/* Factorises, solves mu consistent right-hand sides and checks the residuals. The chain is well conditioned
 * and so is its Schwarz preconditioner (its condition number stays below that of the local matrices, 3):
 * GMRES stops at tol 1e-8 on the preconditioned residual, 1e-6 on the true one is then within reach. */
static void solveAndCheck(QuorlSchwarz* P, int n, int mu, const char* what) {
    QuorlPreconditioner* M = QuorlSchwarzPreconditioner(P);
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    double* f = malloc(sizeof(double) * (size_t)mu * n);
    double* x = calloc((size_t)mu * n, sizeof(double));
    fill(f, n, mu, 1000 * rank);
    QuorlSchwarzExchange(P, f, mu);
    QuorlSchwarzCallNumfact(P);
    const int iterations = QuorlSolve(M, f, x, mu, QuorlGetCommunicator(M));
    double norms[8];
    QuorlSchwarzComputeResidual(P, x, f, norms, mu);
    CHECK(iterations >= 0 && iterations < 50, "%s: %d iterations", what, iterations);
    for(int j = 0; j < mu; ++j)
        CHECK(norms[2 * j + 1] <= 1e-6 * norms[2 * j], "%s: residual %.3e of %.3e", what, norms[2 * j + 1],
              norms[2 * j]);
    free(x);
    free(f);
}

/* One vector of ones per process: adopted, released by QuorlDestroyVectors (a second call and a call without
 * vectors are harmless) or by QuorlSchwarzDestroy, which also releases the matrix it took over. */
static void coarseOnes(void) {
    QuorlOption* opt = QuorlOptionGet();
    double* d;
    int n;
    QuorlSchwarz* P = schwarz(24, &d, &n);
    QuorlPreconditioner* M = QuorlSchwarzPreconditioner(P);
    QuorlDestroyVectors(M);
    *QuorlOptionAddr(opt, "schwarz_coarse_correction") = 1; /* deflated */
    QuorlSetVectors(M, ones(n));
    QuorlInitializeCoarseOperator(M, 1);
    QuorlInitializeCoarseOperator(M, 7); /* the first one stays */
    QuorlSchwarzBuildCoarseOperator(P, MPI_COMM_WORLD);
    solveAndCheck(P, n, 2, "vectors of ones");
    QuorlDestroyVectors(M);
    QuorlDestroyVectors(M);
    QuorlSchwarzDestroy(P);
    free(d);
    QuorlOptionRemove(opt, "schwarz_coarse_correction");

    /* vectors still held when the preconditioner is destroyed go with it */
    P = schwarz(20, &d, &n);
    QuorlSetVectors(QuorlSchwarzPreconditioner(P), ones(n));
    QuorlSchwarzDestroy(P);
    free(d);
}

/* GenEO vectors: they replace the caller's vectors (released with free), are themselves released with free
 * by QuorlSchwarzDestroy; the eigenproblem's matrix, taken over from malloc and laid on the local pattern,
 * stays whole for a second eigensolve and for the caller's destroy. Needs neighbours: several processes. */
static void coarseGeneo(void) {
    QuorlOption* opt = QuorlOptionGet();
    double* d;
    int n;
    QuorlSchwarz* P = schwarz(24, &d, &n);
    QuorlPreconditioner* M = QuorlSchwarzPreconditioner(P);
    QuorlMatrixCSR* B = chainMatrix(n);
    *QuorlOptionAddr(opt, "schwarz_coarse_correction") = 1;
    QuorlSetVectors(M, ones(n));
    for(int round = 0; round < 2; ++round) {
        *QuorlOptionAddr(opt, "geneo_nu") = 2;
        QuorlSchwarzSolveGEVP(P, B);
        CHECK(QuorlOptionVal(opt, "geneo_nu") == 2, "solve %d keeps %g vectors", round,
              QuorlOptionVal(opt, "geneo_nu"));
    }
    double x[64], y[64];
    for(int i = 0; i < n; ++i)
        x[i] = 1;
    QuorlCSRMM(B, x, y, 1); /* the rows of B sum to 2 inside, 3 at the ends */
    CHECK(y[0] == 3 && y[1] == 2 && y[n - 1] == 3, "B after the eigensolves: row sums %g %g %g", y[0], y[1],
          y[n - 1]);
    QuorlInitializeCoarseOperator(M, 2);
    QuorlSchwarzBuildCoarseOperator(P, MPI_COMM_WORLD);
    solveAndCheck(P, n, 1, "GenEO");
    QuorlSchwarzDestroy(P);
    QuorlMatrixCSRDestroy(B);
    free(d);
    QuorlOptionRemove(opt, "schwarz_coarse_correction");
    QuorlOptionRemove(opt, "geneo_nu");
}

/* The store of libquorl_c: parsed texts and argument vectors, absent values, application options. */
static void options(void) {
    QuorlOption* opt = QuorlOptionGet();
    CHECK(QuorlOptionVal(opt, "c_binding_absent") == -1.7976931348623157e308, "absent value");
    CHECK(!QuorlOptionSet(opt, "c_binding_absent"), "looking up inserted the key");
    CHECK(QuorlOptionApp(opt, "grid") == 0, "application option before any was defined");
    char program[] = "test", grid[] = "-grid=12", flag[] = "-flag", tol[] = "-quorl_tol=1e-8";
    char* argv[] = {program, grid, flag, tol};
    const char* syntax[] = {"grid=<3>", "flag=(0|1)"};
    const char* help[] = {"Grid points.", "A flag."};
    QuorlOptionParseInts(opt, 4, argv, 1, syntax, help);
    QuorlOptionParseArgs(opt, 4, argv, 1, syntax + 1, help + 1);
    CHECK(QuorlOptionApp(opt, "grid") == 12 && QuorlOptionApp(opt, "flag") == 1, "application options %g %g",
          QuorlOptionApp(opt, "grid"), QuorlOptionApp(opt, "flag"));
    CHECK(QuorlOptionVal(opt, "tol") == 1e-8, "tol %g", QuorlOptionVal(opt, "tol"));
    QuorlOptionParseString(opt, "-quorl_recycle 4 -quorl_gmres_restart 25");
    CHECK(QuorlOptionVal(opt, "recycle") == 4 && QuorlOptionVal(opt, "gmres_restart") == 25, "parsed text");
    QuorlOptionRemove(opt, "gmres_restart");
    CHECK(!QuorlOptionSet(opt, "gmres_restart"), "removed option still set");
    *QuorlOptionAddr(opt, "c_binding_absent") = 2;
    CHECK(QuorlOptionVal(opt, "c_binding_absent") == 2, "written through the address");
    QuorlOptionRemove(opt, "c_binding_absent");
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);

    QuorlOptionParse(QuorlOptionGet(), argc, argv, rank == 0); /* library options given to the run */
    options(); /* sets tol 1e-8 and recycle 4 for the solves below */
    solveEveryMethod(MPI_COMM_SELF, 30 + 7 * rank, "MPI_COMM_SELF");
    solveEveryMethod(MPI_COMM_WORLD, 20 + 3 * rank, "MPI_COMM_WORLD");
    failingCallbacks();
    refusedSizes();
    matrixOwnership();
    localSolver();
    setMethod(QuorlOptionGet(), GMRES);
    refusedNeighbourLists();
    coarseOnes();
    if(size > 1)
        coarseGeneo();

    MPI_Allreduce(MPI_IN_PLACE, &failures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if(rank == 0)
        printf("%s: %d failed checks\n", failures ? "FAILED" : "passed", failures);
    MPI_Finalize();
    return failures ? 1 : 0;
}
