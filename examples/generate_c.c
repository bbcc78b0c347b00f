/* Grid problem of schwarz_c_example (see generate_c.h). Local numbering: the box holds the points (i, j) with
 * xs <= i < xe and ys <= j < ye; point (i, j) is the local unknown (j - ys) dx + (i - xs), bottom row first. */
#include "generate_c.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Largest number of random right-hand sides: the operators count columns in 16 bits. */
static const double maxRandomRhs = 65535;

struct Settings {
    double Nx, Ny, overlap, randomRhs; /* as stored: checked before any conversion to int */
    int symmetricStorage;
};

/* The process grid and one process's box [xs ; xe) x [ys ; ye); the bounds grown by the overlap before
 * clamping tell which sides have a neighbour. Ranks run along x first. */
struct Box {
    int xGrid, yGrid, xi, yi;
    long long xs0, xe0, ys0, ye0;
    int xs, xe, ys, ye;
    int left, right, bottom, top;
};

static struct Settings readSettings(void) {
    QuorlOption* opt = QuorlOptionGet();
    struct Settings s;
    s.Nx = QuorlOptionApp(opt, "Nx");
    s.Ny = QuorlOptionApp(opt, "Ny");
    s.overlap = QuorlOptionApp(opt, "overlap");
    s.randomRhs = QuorlOptionApp(opt, "generate_random_rhs");
    s.symmetricStorage = QuorlOptionApp(opt, "symmetric_csr") != 0;
    return s;
}

/* xGrid is the largest divisor of size not above its square root. */
static struct Box box(long long Nx, long long Ny, long long overlap, int rank, int size) {
    struct Box b;
    b.xGrid = (int)sqrt((double)size);
    while(size % b.xGrid != 0)
        --b.xGrid;
    b.yGrid = size / b.xGrid;
    b.xi = rank % b.xGrid;
    b.yi = rank / b.xGrid;
    b.xs0 = Nx * b.xi / b.xGrid - overlap;
    b.xe0 = Nx * (b.xi + 1) / b.xGrid + overlap;
    b.ys0 = Ny * b.yi / b.yGrid - overlap;
    b.ye0 = Ny * (b.yi + 1) / b.yGrid + overlap;
    b.xs = (int)(b.xs0 > 0 ? b.xs0 : 0);
    b.xe = (int)(b.xe0 < Nx ? b.xe0 : Nx);
    b.ys = (int)(b.ys0 > 0 ? b.ys0 : 0);
    b.ye = (int)(b.ye0 < Ny ? b.ye0 : Ny);
    b.left = b.xs0 > 0;
    b.right = b.xe0 < Nx;
    b.bottom = b.ys0 > 0;
    b.top = b.ye0 < Ny;
    return b;
}

/* Along one axis of N points cut among G processes at c_k = N k / G: every cut must lie more than the overlap
 * inside the grid, so that the processes on both sides are neighbours of each other, and every box between
 * two others at least twice the overlap wide, so that boxes meet only their neighbours. */
static int checkAxis(char* reason, size_t room, const char* name, long long N, int G, long long overlap) {
    for(int k = 1; k < G; ++k)
        if(N * k / G - overlap <= 0 || N * k / G + overlap >= N)
            return snprintf(reason, room,
                            "the overlap %lld reaches across a whole box along %s (%lld points among %d processes), "
                            "so a neighbour relation would be one-sided",
                            overlap, name, N, G);
    for(int k = 1; k + 1 < G; ++k)
        if(N * (k + 1) / G - N * k / G < 2 * overlap)
            return snprintf(reason, room,
                            "the overlap %lld is wider than half of a box of %lld points along %s, so boxes that "
                            "are not neighbours would share points",
                            overlap, N * (k + 1) / G - N * k / G, name);
    return 0;
}

/* Writes the reason why the grid and the overlap give some process of a job of `size` no sound box, and
 * returns its length; 0 when every box is sound. */
static int checkGrid(const struct Settings* s, int size, char* reason, size_t room) {
    const double intMax = INT_MAX;
    if(!(s->Nx >= 1 && s->Ny >= 1 && s->Nx <= intMax && s->Ny <= intMax))
        return snprintf(reason, room, "Nx and Ny must be positive 32-bit integers, not %.17g and %.17g", s->Nx, s->Ny);
    if(!(s->overlap >= 0 && s->overlap <= intMax))
        return snprintf(reason, room, "the overlap must be a nonnegative 32-bit integer, not %.17g", s->overlap);
    const long long Nx = (long long)s->Nx, Ny = (long long)s->Ny, overlap = (long long)s->overlap;
    const struct Box shape = box(1, 1, 0, 0, size);
    if(Nx * shape.xGrid > INT_MAX || Ny * shape.yGrid > INT_MAX)
        return snprintf(reason, room, "the grid of %lld x %lld points is too large for 32-bit indices", Nx, Ny);
    if(Nx + overlap > INT_MAX || Ny + overlap > INT_MAX)
        return snprintf(reason, room, "the overlap %lld is too large for 32-bit indices on a grid of %lld x %lld points",
                        overlap, Nx, Ny);
    if(Nx < shape.xGrid || Ny < shape.yGrid)
        return snprintf(reason, room,
                        "a grid of %lld x %lld points cannot give each of the %d x %d processes points of its own", Nx,
                        Ny, shape.xGrid, shape.yGrid);
    if(overlap == 0 && size > 1)
        return snprintf(reason, room, "an overlap of 0 leaves the subdomains independent of each other");
    int length = checkAxis(reason, room, "x", Nx, shape.xGrid, overlap);
    if(length == 0)
        length = checkAxis(reason, room, "y", Ny, shape.yGrid, overlap);
    if(length != 0)
        return length;
    for(int rank = 0; rank < size; ++rank) {
        const struct Box b = box(Nx, Ny, overlap, rank, size);
        if((long long)(b.xe - b.xs) * (b.ye - b.ys) * 5 > INT_MAX)
            return snprintf(reason, room, "the box of rank %d has too many entries for 32-bit indices", rank);
    }
    return 0;
}

/* Writes the line that refuses the settings for a job of `size` processes and returns its length; 0 when they
 * are sound. The verdict depends only on the settings and the process count, so every process reaches it
 * alone. */
static int checkSettings(const struct Settings* s, int size, char* line, size_t room) {
    if(s->randomRhs < 0 || s->randomRhs > maxRandomRhs)
        return snprintf(line, room,
                        "Invalid number of random right-hand sides: generate_random_rhs is %.17g, not a count from 0 "
                        "to 65535",
                        s->randomRhs);
    char reason[400];
    if(checkGrid(s, size, reason, sizeof reason) == 0)
        return 0;
    return snprintf(line, room, "Invalid grid dimensions or overlap for the subdomain: %s", reason);
}

/* Right-hand side of the default problem at the point (x, y): 1, with bumps on three discs. */
static double source(double x, double y) {
    const double halfPi = 1.5707963267948966;
    double v = 1.0;
    if(sqrt((x - 6.5) * (x - 6.5) + (y - 8) * (y - 8)) <= 0.3)
        v = cos((x - 6.5) * halfPi / 0.3) * (-0.3) * cos((y - 8) * halfPi / 0.3) + 1;
    if(sqrt((x - 2) * (x - 2) + (y - 7) * (y - 7)) <= 0.3)
        v = v + cos((x - 2) * halfPi / 0.3) * (-0.2) * cos((y - 7) * halfPi / 0.3);
    if(sqrt((x - 7) * (x - 7) + (y - 3) * (y - 3)) <= 0.4)
        v = v + cos((x - 7) * halfPi / 0.4) * 0.1 * cos((y - 3) * halfPi / 0.4);
    return v;
}

/* Values in [0, 1) from the C library generator, seeded differently on every process and run. */
static void randomValues(double* f, size_t count, int rank, int size) {
    char name[MPI_MAX_PROCESSOR_NAME];
    int length = 0;
    MPI_Get_processor_name(name, &length);
    srand((unsigned)(size * rank + time(NULL) + length));
    for(size_t i = 0; i < count; ++i)
        f[i] = (rand() % 10000) / 10000.0;
}

/* Entries of the five-point operator, with hx² and hy² formed as products. */
struct Stencil {
    double x, y, diagonal; /* -1/hx², -1/hy², 2/hy² + 2/hx² */
};

static struct Stencil stencil(int Nx, int Ny) {
    const double hx = 10.0 / Nx, hy = 10.0 / Ny, hx2 = hx * hx, hy2 = hy * hy;
    struct Stencil s = {-1 / hx2, -1 / hy2, 2 / hy2 + 2 / hx2};
    return s;
}

/* The arrays of a CSR matrix of n rows and nnz entries; 0, with none allocated, when an allocation fails. */
static int newArrays(int n, int nnz, int** ia, int** ja, double** a) {
    *ia = malloc(((size_t)n + 1) * sizeof(int));
    *ja = malloc(((size_t)nnz + 1) * sizeof(int));
    *a = malloc(((size_t)nnz + 1) * sizeof(double));
    if(*ia && *ja && *a)
        return 1;
    free(*ia);
    free(*ja);
    free(*a);
    return 0;
}

/* The rows of the five-point operator in local order, columns increasing, with full storage, or with only
 * k - dx, k - 1 and k when symmetric. With edgeTerms, the left-hand matrix of the GenEO eigenproblem instead:
 * one more term on each edge of the box, -1/hy² along the bottom and top rows and -1/hx² along the left and
 * right columns, in the entry that points along the edge (west on the bottom row, east on the top row, south on
 * the left column, north on the right column). NULL when an allocation fails. */
static QuorlMatrixCSR* fivePointMatrix(const struct Box* b, struct Stencil s, int symmetric, int edgeTerms,
                                       int* nnzOut) {
    const int dx = b->xe - b->xs, dy = b->ye - b->ys, n = dx * dy;
    const int nnz = symmetric ? 3 * n - dx - dy : 5 * n - 2 * dx - 2 * dy;
    int *ia, *ja;
    double* a;
    if(!newArrays(n, nnz, &ia, &ja, &a))
        return NULL;
    int e = 0;
    ia[0] = 0;
    for(int r = 0; r < dy; ++r)
        for(int c = 0; c < dx; ++c) {
            const int k = r * dx + c;
#define ADD(column, value) (ja[e] = (column), a[e++] = (value))
            if(r > 0)
                ADD(k - dx, s.y + (edgeTerms && c == 0 ? s.x : 0));
            if(c > 0)
                ADD(k - 1, s.x + (edgeTerms && r == 0 ? s.y : 0));
            ADD(k, s.diagonal);
            if(!symmetric) {
                if(c < dx - 1)
                    ADD(k + 1, s.x + (edgeTerms && r == dy - 1 ? s.y : 0));
                if(r < dy - 1)
                    ADD(k + dx, s.y + (edgeTerms && c == dx - 1 ? s.x : 0));
            }
#undef ADD
            ia[k + 1] = e;
        }
    *nnzOut = nnz;
    return QuorlMatrixCSRCreate(n, n, nnz, a, ia, ja, symmetric, true);
}

/* Weights: 1, ramped to t / overlap over the overlap layers next to each side with a neighbour, t being the
 * distance to that side; where two ramps meet the smaller value holds. */
static void weights(const struct Box* b, int overlap, double* d) {
    const int dx = b->xe - b->xs, dy = b->ye - b->ys;
    for(int r = 0; r < dy; ++r)
        for(int c = 0; c < dx; ++c) {
            const int sides[4] = {b->left, b->right, b->bottom, b->top};
            const int distances[4] = {c, dx - 1 - c, r, dy - 1 - r};
            double w = 1.0;
            for(int side = 0; side < 4; ++side)
                if(sides[side] && distances[side] < overlap && (double)distances[side] / overlap < w)
                    w = (double)distances[side] / overlap;
            d[r * dx + c] = w;
        }
}

/* Appends a neighbour with the local indices of the rows [r0 ; r1) and columns [c0 ; c1), row by row: both
 * sides of a pair list the common points in the same global order. Returns 1 when the list cannot be made. */
static int addNeighbor(int* count, int* neighbors, int* sizes, int** lists, int rank, int dx, int r0, int r1,
                       int c0, int c1) {
    const int length = (r1 - r0) * (c1 - c0);
    int* list = length > 0 ? malloc((size_t)length * sizeof(int)) : NULL;
    if(length > 0 && !list)
        return 1;
    int e = 0;
    for(int r = r0; r < r1; ++r)
        for(int c = c0; c < c1; ++c)
            list[e++] = r * dx + c;
    neighbors[*count] = rank;
    sizes[*count] = length;
    lists[*count] = list;
    ++*count;
    return 0;
}

static int addNeighbors(const struct Box* b, int rank, int overlap, int* count, int* neighbors, int* sizes,
                        int** lists) {
    const int dx = b->xe - b->xs, dy = b->ye - b->ys, w = 2 * overlap, g = b->xGrid;
    int failed = 0;
    if(b->bottom && b->left)
        failed |= addNeighbor(count, neighbors, sizes, lists, rank - g - 1, dx, 0, w, 0, w);
    if(b->bottom)
        failed |= addNeighbor(count, neighbors, sizes, lists, rank - g, dx, 0, w, 0, dx);
    if(b->bottom && b->right)
        failed |= addNeighbor(count, neighbors, sizes, lists, rank - g + 1, dx, 0, w, dx - w, dx);
    if(b->left)
        failed |= addNeighbor(count, neighbors, sizes, lists, rank - 1, dx, 0, dy, 0, w);
    if(b->right)
        failed |= addNeighbor(count, neighbors, sizes, lists, rank + 1, dx, 0, dy, dx - w, dx);
    if(b->top && b->left)
        failed |= addNeighbor(count, neighbors, sizes, lists, rank + g - 1, dx, dy - w, dy, 0, w);
    if(b->top)
        failed |= addNeighbor(count, neighbors, sizes, lists, rank + g, dx, dy - w, dy, 0, dx);
    if(b->top && b->right)
        failed |= addNeighbor(count, neighbors, sizes, lists, rank + g + 1, dx, dy - w, dy, dx - w, dx);
    return failed;
}

int generate(int rank, int size, int* count, int* neighbors, int* sizes, int** lists, int* n, QuorlMatrixCSR** A,
             QuorlMatrixCSR** B, double** d, double** f, double** sol) {
    QuorlOption* opt = QuorlOptionGet();
    const struct Settings settings = readSettings();
    char refusal[512];
    if(checkSettings(&settings, size, refusal, sizeof refusal) != 0) {
        if(rank == 0)
            fprintf(stderr, "%s\n", refusal);
        return 1;
    }
    const int Nx = (int)settings.Nx, Ny = (int)settings.Ny, overlap = (int)settings.overlap;
    const unsigned short mu = (unsigned short)settings.randomRhs;
    const struct Box b = box(Nx, Ny, overlap, rank, size);
    const int dx = b.xe - b.xs;
    *n = dx * (b.ye - b.ys);
    const size_t columns = mu ? mu : 1, values = columns * (size_t)*n;
    const struct Stencil s = stencil(Nx, Ny);

    *f = malloc((values ? values : 1) * sizeof(double));
    *sol = calloc(values ? values : 1, sizeof(double));
    *d = malloc((*n ? *n : 1) * sizeof(double));
    int nnz = 0;
    if(size > 1 && QuorlOptionSet(opt, "schwarz_coarse_correction") && QuorlOptionVal(opt, "geneo_nu") > 0)
        *B = fivePointMatrix(&b, s, 0, 1, &nnz);
    *A = fivePointMatrix(&b, s, settings.symmetricStorage, 0, &nnz);
    const int incomplete = addNeighbors(&b, rank, overlap, count, neighbors, sizes, lists);
    int status = !*f || !*sol || !*d || !*A || incomplete;
    if(status)
        fprintf(stderr, "Rank %d cannot allocate its share of the problem (%d unknowns, %zu right-hand sides)\n",
                rank, *n, columns);
    /* agreed before the barriers below, which the others would otherwise wait in for ever */
    MPI_Allreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if(status)
        return 1; /* what was allocated stays the caller's to release */

    if(mu != 0)
        randomValues(*f, (size_t)mu * *n, rank, size);
    else {
        const double hx = 10.0 / Nx, hy = 10.0 / Ny;
        for(int j = b.ys; j < b.ye; ++j)
            for(int i = b.xs; i < b.xe; ++i)
                (*f)[(j - b.ys) * dx + (i - b.xs)] = source((i + 0.5) * hx, (j + 0.5) * hy);
    }
    weights(&b, overlap, *d);

    if(size > 1)
        for(int k = 0; k < size; ++k) {
            if(k == rank) {
                printf("%d:\n", rank);
                printf("%dx%d -- [%d ; %d] x [%d ; %d] -- %d, %d\n", b.xi, b.yi, b.xs, b.xe, b.ys, b.ye, *n, nnz);
                fflush(stdout);
            }
            MPI_Barrier(MPI_COMM_WORLD);
        }
    return 0;
}
