"""The Python module quorl on every process of an MPI job: the grid problem solved with a Schwarz preconditioner
and a coarse space (GenEO vectors, or one vector of ones per subdomain), its residual checked against a dense
global matrix; the overlap sum; bad arguments on one process refused on every process, so that none waits;
neighbour lists naming the process itself or a neighbour twice refused on every process.
Prints every failed check; exits with 1 when a check failed on any process.

Arguments: the directory of quorl.py and libquorl_python, then the path of libquorl_c (unused here)."""
import os
import sys
import traceback

import numpy as np

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quorl  # noqa: E402
import python_grid  # noqa: E402

NX, NY, OVERLAP = 24, 24, 1
failures = 0


def check(condition, message):
    global failures
    if not condition:
        failures += 1
        print(f"rank {quorl.rank()}: {message}", flush=True)


def matrix_of(dense):
    ia, ja, a = python_grid.csr(dense)
    return quorl.Matrix(dense.shape[0], dense.shape[1], a, ia, ja)


def schwarz(strip, a):
    P = quorl.Schwarz(matrix_of(strip.dirichlet(a)), strip.neighbors, strip.connectivity)
    d = strip.weights()
    P.multiplicity_scaling(d)
    P.initialize(d)
    return P, d


def overlap_sum(strip, a):
    """exchange: each process's values weighted by the partition of unity, summed over the overlap, give the
    restriction of one global vector, the sum of every process's weighted values."""
    P, d = schwarz(strip, a)
    rng = np.random.default_rng(quorl.rank())
    x = rng.standard_normal((2, strip.n))
    expected = quorl.allreduce_sum(strip.to_global(x, d))[:, strip.unknowns]
    P.exchange(x)
    check(np.allclose(x, expected, rtol=0, atol=1e-13), "exchange differs from the global sum")
    check(np.allclose(quorl.allreduce_sum(strip.to_global(np.ones(strip.n), d)), 1), "partition of unity")
    P.destroy()


def solve_with_coarse_space(strip, a, geneo):
    """The road: partition of unity, right-hand sides, coarse space, coarse operator, factorisation, Krylov
    solve, residual. GMRES preconditioned on the right stops when its residual, which is the true one up to
    rounding, falls below tol ||b||. The rounding gap is a few eps kappa(A) ||b|| with kappa(A) < 300 for this
    grid, negligible beside tol: 10 tol bounds the true relative residual."""
    tol = 1e-8
    opt = quorl.Options()
    opt.parse(f"-quorl_tol {tol} -quorl_krylov_method gmres -quorl_schwarz_coarse_correction deflated")
    P, d = schwarz(strip, a)
    b_global = 1 + np.sin(np.arange(2.0 * NX * NY)).reshape(2, NX * NY)
    b = np.ascontiguousarray(b_global[:, strip.unknowns])
    if geneo:
        opt["geneo_nu"] = 4
        neumann = matrix_of(strip.neumann())
        P.solve_gevp(neumann)
        check(opt["geneo_nu"] == 4, f"GenEO kept {opt['geneo_nu']} vectors")
        neumann.csrmm(np.ones(strip.n))  # still the caller's, whole
        P.initialize_coarse_operator(int(opt["geneo_nu"]))
    else:
        P.set_vectors(np.ones((1, strip.n)))
        P.initialize_coarse_operator(1)
    P.build_coarse_operator()
    P.call_numfact()
    x = np.zeros_like(b)
    iterations = P.solve(b, x)
    x_global = quorl.allreduce_sum(strip.to_global(x, d))
    residual = np.linalg.norm(x_global @ a.T - b_global, axis=1) / np.linalg.norm(b_global, axis=1)
    what = "GenEO" if geneo else "ones"
    check(0 <= iterations < 60, f"{what}: {iterations} iterations")
    check(np.all(residual <= 10 * tol), f"{what}: relative residuals {residual}")
    norms = P.compute_residual(x, b)
    check(np.all(norms[:, 1] <= 10 * tol * norms[:, 0]), f"{what}: the library's residuals {norms}")
    P.destroy()
    for name in ("tol", "krylov_method", "schwarz_coarse_correction", "geneo_nu"):
        del opt[name]


def independent_systems(strip, a):
    """custom_operator_solve solves each process's own system, of its own size, on that process alone. The
    tridiagonal matrix has a condition number below 3: its GMRES residual is the true one within far less than
    tol."""
    n, tol = 10 + 7 * quorl.rank(), 1e-9
    dense = 4 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)
    quorl.Options()["tol"] = tol
    b, x = np.linspace(1, 2, n), np.zeros(n)

    def jacobi(inp, out):
        out[:] = inp / 4

    iterations = quorl.custom_operator_solve(matrix_of(dense), jacobi, b, x)
    check(iterations > 0 and np.linalg.norm(dense @ x - b) <= 10 * tol * np.linalg.norm(b),
          f"own system of {n}: {iterations} iterations, residual {np.linalg.norm(dense @ x - b)}")
    del quorl.Options()["tol"]


def refused_everywhere(call, error, what):
    """call() raises error on the process given bad arguments and ValueError on the others."""
    try:
        call()
    except (TypeError, ValueError) as raised:
        check(quorl.rank() != 0 or isinstance(raised, error), f"{what}: {raised!r}")
        return
    check(False, f"{what}: nothing raised")


def bad_arguments_on_one_process(strip, a):
    last = quorl.rank() == 0
    neighbors = [0.5] if last else strip.neighbors
    connectivity = [[0]] if last else strip.connectivity
    A = matrix_of(strip.dirichlet(a))
    refused_everywhere(lambda: quorl.Schwarz(A, neighbors, connectivity), TypeError, "neighbors")
    A.csrmm(np.ones(strip.n))  # still the caller's
    P, d = schwarz(strip, a)
    n = strip.n - 1 if last else strip.n
    refused_everywhere(lambda: P.exchange(np.ones(n)), ValueError, "exchange")
    refused_everywhere(lambda: P.solve_gevp(matrix_of(np.eye(n))), ValueError, "solve_gevp")
    P.call_numfact()
    x = np.zeros(n) if last else np.zeros((1, strip.n))
    refused_everywhere(lambda: P.solve(np.ones(strip.n), x), ValueError, "solve")
    P.destroy()
    if quorl.size() > 1:  # a neighbour relation that is not symmetric: refused by the library, on every process
        refused_everywhere(lambda: quorl.Schwarz(A, strip.neighbors[:1] if last else [], strip.connectivity[:1]
                                                 if last else []), ValueError, "one-sided neighbour")


def refused_neighbour_lists(strip, a):
    """Lists that would sum a shared value with itself or twice, and so report convergence on a wrong answer, are
    refused by the library on every process; the matrix stays the caller's. The last rank lists itself (with the
    indices it shares with a neighbour, or with all its unknowns, as a loop over every rank gives); or it and
    its neighbour each list the other twice, with the two halves of their common list."""
    me, last = quorl.rank(), quorl.size() - 1

    def own_rank(shared):
        if me != last:
            return strip.neighbors, strip.connectivity
        return strip.neighbors + [me], strip.connectivity + [shared]

    def listed_twice():
        if me not in (last, last - 1):
            return strip.neighbors, strip.connectivity
        j = strip.neighbors.index(last - 1 if me == last else last)
        half = len(strip.connectivity[j]) // 2
        return (strip.neighbors + [strip.neighbors[j]],
                strip.connectivity[:j] + [strip.connectivity[j][:half]] + strip.connectivity[j + 1:]
                + [strip.connectivity[j][half:]])

    cases = [("own rank with all its unknowns", lambda: own_rank(list(range(strip.n))))]
    if quorl.size() > 1:  # needs a neighbour
        cases += [("own rank with its shared indices", lambda: own_rank(strip.connectivity[0])),
                  ("a neighbour listed twice on both sides", listed_twice)]
    for what, lists in cases:
        A = matrix_of(strip.dirichlet(a))
        neighbors, connectivity = lists()
        refused_everywhere(lambda: quorl.Schwarz(A, neighbors, connectivity), ValueError, what)
        A.csrmm(np.ones(strip.n))  # still the caller's
        A.destroy()


def failed_factorisation_on_one_process(strip, a):
    """A local matrix that the direct solver cannot factorise on rank 0 alone: call_numfact raises on every
    process, and no solve runs on the broken factors."""
    singular, with_nan = strip.dirichlet(a), strip.dirichlet(a)
    singular[:, 1] = singular[1, :] = 0  # an empty row and column
    with_nan[1, 1] = np.nan
    for what, broken in (("singular", singular), ("NaN", with_nan)):
        local = broken if quorl.rank() == 0 else strip.dirichlet(a)
        P = quorl.Schwarz(matrix_of(local), strip.neighbors, strip.connectivity)
        d = strip.weights()
        P.multiplicity_scaling(d)
        P.initialize(d)
        try:
            P.call_numfact()
            check(False, f"{what}: call_numfact raised nothing")
        except RuntimeError:
            pass
        refused_everywhere(lambda: P.solve(np.ones(strip.n), np.zeros(strip.n)), ValueError, f"{what}: solve")
        P.destroy()


def main():
    quorl.mpi_init()
    a = python_grid.global_matrix(NX, NY)
    strip = python_grid.Strip(NX, NY, OVERLAP, quorl.rank(), quorl.size())
    for test in (overlap_sum, lambda s, m: solve_with_coarse_space(s, m, geneo=False), independent_systems,
                 bad_arguments_on_one_process, refused_neighbour_lists, failed_factorisation_on_one_process):
        try:
            test(strip, a)
        except Exception:
            check(False, traceback.format_exc())
    if quorl.size() > 1:  # GenEO needs an overlap with neighbours
        solve_with_coarse_space(strip, a, geneo=True)
    total = int(quorl.allreduce_sum(np.array([failures]))[0])
    if quorl.rank() == 0:
        print(f"{total} failed checks")
    sys.exit(1 if total else 0)


if __name__ == "__main__":
    main()
