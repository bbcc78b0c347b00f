/* Calls the installed libquorl_c: an option round trip, nrm2 and a solve of 2 x = b with its own callbacks. */
#include <math.h>
#include <stdio.h>

#include "quorl_c.h"

struct QuorlCustomOperator {
    double scale;
};

static int product(QuorlCustomOperator* op, const double* in, double* out, int mu) {
    for(int i = 0; i < 3 * mu; ++i)
        out[i] = op->scale * in[i];
    return 0;
}

static int identity(QuorlCustomOperator* op, const double* in, double* out, int mu) {
    (void)op;
    for(int i = 0; i < 3 * mu; ++i)
        out[i] = in[i];
    return 0;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    QuorlOption* opt = QuorlOptionGet();
    *QuorlOptionAddr(opt, "tol") = 1e-10;
    const int n = 3, one = 1;
    const double b[3] = {3, 4, 0};
    double x[3] = {0, 0, 0};
    QuorlCustomOperator op = {2};
    MPI_Comm self = MPI_COMM_SELF;
    const int iterations = QuorlCustomOperatorSolve(&op, n, product, identity, b, x, 1, &self);
    /* one step of GMRES solves a multiple of the identity, up to rounding */
    const int ok = QuorlOptionVal(opt, "tol") == 1e-10 && fabs(nrm2(&n, b, &one) - 5) <= 1e-15 * 5 &&
                   iterations == 1 && fabs(x[0] - 1.5) + fabs(x[1] - 2) + fabs(x[2]) <= 1e-14;
    printf("%s: %d iterations, x = (%g, %g, %g)\n", ok ? "passed" : "FAILED", iterations, x[0], x[1], x[2]);
    MPI_Finalize();
    return ok ? 0 : 1;
}
