/* schwarz_c_example: the grid problem of schwarz_example solved through the C binding. One process solves
 * directly; several processes solve together with the overlapping Schwarz preconditioner and, on request, a
 * coarse space of GenEO vectors or of one vector of ones per process. The residual of every right-hand side is
 * printed; the exit status is 1 when the iteration count or a residual is too large, or the input is refused,
 * or some process cannot allocate its share of the problem. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "generate_c.h"

/* Pass criteria: the direct solve must reach 1e-6 relative to the right-hand side, the parallel solve 1e-2
 * within these iteration counts. */
static const double directRatio = 1.0e-6, parallelRatio = 1.0e-2;
static const int parallelIterations = 45, bfbcgIterations = 60;
static const double bfbcg = 6; /* position of bfbcg in the keywords of krylov_method */

/* " --- residual = r / b", sixteen blanks instead of the label after the first line, the column number when
 * there are several. */
static void printResidual(int j, int mu, double residual, double norm) {
    printf("%s%e / %e", j == 0 ? " --- residual = " : "                ", residual, norm);
    if(mu >= 2)
        printf(" (rhs #%d)", j + 1);
    putchar('\n');
}

/* Whether a residual misses the limit relative to its right-hand side's norm. A ratio that is not a number
 * fails (a solve that broke down), except 0 / 0: a zero right-hand side solved exactly. */
static int fails(double residual, double norm, double limit) {
    return !(residual / norm <= limit) && !(residual == 0 && norm == 0);
}

/* Everything the generator hands over. */
struct Problem {
    int count, neighbors[GENERATE_MAX_NEIGHBORS], sizes[GENERATE_MAX_NEIGHBORS];
    int* lists[GENERATE_MAX_NEIGHBORS];
    int n;
    QuorlMatrixCSR *A, *B;
    double *d, *f, *sol;
};

static void releaseLists(struct Problem* p) {
    for(int j = 0; j < p->count; ++j) {
        free(p->lists[j]);
        p->lists[j] = NULL;
    }
}

/* One process: a direct solve with the local solver. */
static int solveAlone(int mu, struct Problem* p) {
    QuorlSubdomain* S = NULL;
    QuorlSubdomainNumfact(&S, p->A);
    QuorlSubdomainSolve(S, p->f, p->sol, mu);
    const size_t values = (size_t)p->n * mu;
    double* norms = malloc(2 * (size_t)mu * sizeof(double));
    double* w = malloc((values ? values : 1) * sizeof(double));
    const int one = 1, count = (int)values;
    const double minusOne = -1.0;
    for(int j = 0; j < mu; ++j)
        norms[j] = nrm2(&p->n, p->f + (size_t)j * p->n, &one);
    QuorlCSRMM(p->A, p->sol, w, mu);
    axpy(&count, &minusOne, p->f, &one, w, &one);
    int failed = 0;
    for(int j = 0; j < mu; ++j) {
        norms[mu + j] = nrm2(&p->n, w + (size_t)j * p->n, &one);
        printResidual(j, mu, norms[mu + j], norms[j]);
        failed |= fails(norms[mu + j], norms[j], directRatio);
    }
    free(w);
    free(norms);
    QuorlSubdomainDestroy(S);
    QuorlMatrixCSRDestroy(p->A);
    p->A = NULL;
    return failed;
}

/* The deflation vectors of a coarse correction, GenEO eigenvectors of B, or one vector of ones when geneo_nu
 * is 0 (a negative geneo_nu counts as 0), then the coarse operator. */
static void buildCoarseOperator(QuorlSchwarz* P, int rank, struct Problem* p) {
    QuorlOption* opt = QuorlOptionGet();
    QuorlPreconditioner* M = QuorlSchwarzPreconditioner(P);
    double* nu = QuorlOptionAddr(opt, "geneo_nu");
    if(*nu < 0)
        *nu = 0;
    int K;
    if((unsigned short)(int)*nu != 0) {
        if(QuorlOptionApp(opt, "nonuniform") != 0) {
            /* a different request on each process: nu, nu - 1, nu + 2, nu - 3, ... (at least 1) */
            const double alternating = pow(-1.0, rank) * rank, least = (int)(1 - *nu);
            *nu += alternating > least ? alternating : least;
        }
        QuorlSchwarzSolveGEVP(P, p->B);
        K = (int)QuorlOptionVal(opt, "geneo_nu");
    }
    else {
        double** ev = malloc(sizeof(double*));
        ev[0] = malloc((p->n ? p->n : 1) * sizeof(double));
        for(int i = 0; i < p->n; ++i)
            ev[0][i] = 1.0;
        QuorlSetVectors(M, ev);
        K = 1;
    }
    QuorlInitializeCoarseOperator(M, (unsigned short)K);
    QuorlSchwarzBuildCoarseOperator(P, MPI_COMM_WORLD);
}

/* Several processes: the Schwarz preconditioner on the boxes, a coarse operator when
 * schwarz_coarse_correction is set, and the Krylov method of krylov_method. A neighbour relation the library
 * refuses (on every process at once) would solve another problem: status 1. */
static int solveTogether(int rank, int mu, struct Problem* p) {
    QuorlOption* opt = QuorlOptionGet();
    QuorlSchwarz* P = QuorlSchwarzCreate(p->A, p->count, p->neighbors, p->sizes, p->lists);
    releaseLists(p);
    if(!P)
        return 1; /* A stays with main */
    QuorlPreconditioner* M = QuorlSchwarzPreconditioner(P);
    p->A = NULL; /* the preconditioner owns it now */
    QuorlSchwarzMultiplicityScaling(P, p->d);
    QuorlSchwarzInitialize(P, p->d);
    if(mu != 0)
        QuorlSchwarzExchange(P, p->f, mu);
    else
        mu = 1;
    if(QuorlOptionSet(opt, "schwarz_coarse_correction"))
        buildCoarseOperator(P, rank, p);
    QuorlSchwarzCallNumfact(P);
    if(rank != 0)
        QuorlOptionRemove(opt, "verbosity");
    const int iterations = QuorlSolve(M, p->f, p->sol, mu, QuorlGetCommunicator(M));

    double* storage = malloc(2 * (size_t)mu * sizeof(double));
    QuorlSchwarzComputeResidual(P, p->sol, p->f, storage, mu);
    if(rank == 0)
        for(int j = 0; j < mu; ++j)
            printResidual(j, mu, storage[2 * j + 1], storage[2 * j]);
    const int limit = QuorlOptionVal(opt, "krylov_method") == bfbcg ? bfbcgIterations : parallelIterations;
    int failed = iterations < 0 || iterations > limit;
    for(int j = 0; j < mu; ++j)
        failed |= fails(storage[2 * j + 1], storage[2 * j], parallelRatio);
    free(storage);

    if(QuorlOptionVal(opt, "geneo_nu") == 0.0)
        QuorlDestroyVectors(M);
    QuorlSchwarzDestroy(P);
    return failed;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    QuorlOption* opt = QuorlOptionGet();
    const char* integers[] = {"Nx=<100>", "Ny=<100>", "overlap=<1>", "generate_random_rhs=<0>"};
    const char* integerHelp[] = {"Number of grid points in the x-direction.",
                                 "Number of grid points in the y-direction.", "Number of grid points in the overlap.",
                                 "Number of generated random right-hand sides."};
    const char* flags[] = {"symmetric_csr=(0|1)", "nonuniform=(0|1)"};
    const char* flagHelp[] = {"Assemble symmetric matrices.",
                              "Use a different number of eigenpairs to compute on each subdomain."};
    QuorlOptionParse(opt, argc, argv, rank == 0);
    QuorlOptionParseInts(opt, argc, argv, 4, integers, integerHelp);
    QuorlOptionParseArgs(opt, argc, argv, 2, flags, flagHelp);

    struct Problem p = {0, {0}, {0}, {NULL}, 0, NULL, NULL, NULL, NULL, NULL};
    int status = generate(rank, size, &p.count, p.neighbors, p.sizes, p.lists, &p.n, &p.A, &p.B, &p.d, &p.f, &p.sol);
    if(status == 0) {
        const unsigned short mu = (unsigned short)(int)QuorlOptionApp(opt, "generate_random_rhs");
        status = size < 2 ? solveAlone(mu >= 2 ? mu : 1, &p) : solveTogether(rank, mu, &p);
    }

    releaseLists(&p);
    QuorlMatrixCSRDestroy(p.A);
    free(p.d);
    QuorlMatrixCSRDestroy(p.B);
    free(p.sol);
    free(p.f);
    MPI_Finalize();
    return status;
}
