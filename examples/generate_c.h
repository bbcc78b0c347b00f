/* Grid problem of schwarz_c_example: a five-point operator on an Nx x Ny grid over [0, 10] x [0, 10], cut into
 * one overlapping box per process of MPI_COMM_WORLD, built through the C binding. */
#ifndef QUORL_EXAMPLES_GENERATE_C_H_
#define QUORL_EXAMPLES_GENERATE_C_H_

#include "quorl_c.h"

/* Room for the neighbours of a box: four sides and four corners. */
#define GENERATE_MAX_NEIGHBORS 8

/* One process's share of the problem, from the application options Nx, Ny, overlap, generate_random_rhs and
 * symmetric_csr. Returns 0, or 1 when the options cannot give every process a sound box (rank 0 then writes
 * the reason to standard error, and nothing is allocated) or some process cannot allocate its arrays (it says
 * so on standard error); the result is the same on every process.
 * Outputs: the neighbours in increasing rank order appended at *count (set to 0 by the caller), the length of
 * each shared index list and the list (malloc'd, NULL when empty); n; A and, with several processes, a coarse
 * correction and geneo_nu above 0, B (matrices owning malloc'd arrays; B is otherwise left as it was); the
 * weights d (n values); f and sol (max(generate_random_rhs, 1) columns, sol zero). Every process must call it:
 * the processes agree on the result of their allocations, and with several processes the description lines are
 * written in rank order between barriers. */
int generate(int rank, int size, int* count, int* neighbors, int* sizes, int** lists, int* n, QuorlMatrixCSR** A,
             QuorlMatrixCSR** B, double** d, double** f, double** sol);

#endif
