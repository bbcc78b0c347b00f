"""The Python module quorl in whole processes and jobs, each started here with its own time limit: an uncaught
exception on one process ends the job with a non-zero status instead of leaving the others waiting; collective
calls given different numbers of columns raise on every process instead of waiting; calls after mpi_finalize()
raise instead of aborting; the OpenBLAS of a process that imports quorl runs on one thread.

Run by CTest directly (not under mpiexec). Arguments: the directory of quorl.py and libquorl_python, then the
path of mpiexec."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import unittest

MODULE_DIR, MPIEXEC = sys.argv[1], sys.argv[2]
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))  # python_grid
JOB_SECONDS = 60  # a run of a few seconds; a job left waiting is stopped at this limit and fails


def run(script, ranks=None, env=None):
    """Runs script under mpiexec on the given number of ranks (or as a plain process); returns the exit status
    and the output, or None for a job that did not end within JOB_SECONDS."""
    command = [sys.executable, "-c", f"import sys; sys.path.insert(0, {MODULE_DIR!r})\n" + textwrap.dedent(script)]
    if ranks:
        command = [MPIEXEC, "-n", str(ranks), "--oversubscribe"] + command
    job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           env=env, start_new_session=True)
    try:
        out, _ = job.communicate(timeout=JOB_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(job.pid, signal.SIGKILL)  # mpiexec and every rank it started
        job.communicate()
        return None, ""
    return job.returncode, out


class Jobs(unittest.TestCase):
    def test_uncaught_exception_ends_the_job(self):
        # the others wait in a collective call that the failing process never joins
        cases = [("rank 0 raises", "quorl.rank() == 0", 3, False),
                 ("last rank raises", "quorl.rank() == quorl.size() - 1", 3, False),
                 ("exception handled", "False", 3, True)]
        for what, fails, ranks, succeeds in cases:
            script = f"""
                import numpy as np, quorl
                quorl.mpi_init()
                try:
                    raise ValueError("handled")
                except ValueError:
                    pass
                if {fails}:
                    raise RuntimeError("this process fails")
                quorl.allreduce_sum(np.ones(1))
                """
            with self.subTest(what):
                status, out = run(script, ranks)
                self.assertIsNotNone(status, "the job was still running at the time limit")
                self.assertEqual(status == 0, succeeds, out)
                if not succeeds:
                    self.assertIn("RuntimeError: this process fails", out)

    def test_different_numbers_of_columns_refused_everywhere(self):
        # rank 0 passes 2 columns, the others 1: each collective call raises ValueError on every process instead
        # of leaving them waiting for exchanges or reductions that never match; the preconditioner still solves
        script = f"""
            import numpy as np, quorl, sys
            sys.path.insert(0, {TESTS_DIR!r})
            import python_grid
            quorl.mpi_init()
            s = python_grid.Strip(16, 16, 1, quorl.rank(), quorl.size())
            ia, ja, a = python_grid.csr(s.dirichlet(python_grid.global_matrix(16, 16)))
            P = quorl.Schwarz(quorl.Matrix(s.n, s.n, a, ia, ja), s.neighbors, s.connectivity)
            d = s.weights()
            P.multiplicity_scaling(d)
            P.initialize(d)
            P.call_numfact()
            mu = 2 if quorl.rank() == 0 else 1
            calls = {{
                "solve": lambda: P.solve(np.ones((mu, s.n)), np.zeros((mu, s.n))),
                "exchange": lambda: P.exchange(np.ones((mu, s.n))),
                "compute_residual": lambda: P.compute_residual(np.zeros((mu, s.n)), np.ones((mu, s.n))),
            }}
            for name, call in calls.items():
                try:
                    call()
                    print(f"FAILED {{name}}: nothing raised", flush=True)
                except ValueError as error:
                    print(f"REFUSED {{name}}: {{error}}", flush=True)
            print("solved" if P.solve(np.ones(s.n), np.zeros(s.n)) > 0 else "FAILED solve", flush=True)
            """
        for ranks in (2, 4):
            with self.subTest(ranks=ranks):
                status, out = run(script, ranks)
                self.assertIsNotNone(status, "the job was still running at the time limit")
                self.assertEqual(status, 0, out)
                self.assertNotIn("FAILED", out, out)
                # counted in the whole output: mpiexec may join the lines of two processes
                refused = re.findall(r"REFUSED (\w+): refused: the processes pass from 1 to 2 ", out)
                for name in ("solve", "exchange", "compute_residual"):
                    self.assertEqual(refused.count(name), ranks, out)
                self.assertEqual(out.count("solved"), ranks, out)

    def test_calls_after_finalize_raise(self):
        script = """
            import numpy as np, quorl
            quorl.mpi_init()
            A = lambda: quorl.Matrix(2, 2, [2.0, 2.0], [0, 1, 2], [0, 1])
            P, S = quorl.Schwarz(A(), [], []), quorl.Subdomain()
            P.call_numfact()
            S.numfact(A())
            quorl.mpi_finalize()
            calls = {
                "solve": lambda: P.solve(np.ones(2), np.zeros(2)),
                "compute_residual": lambda: P.compute_residual(np.ones(2), np.ones(2)),
                "exchange": lambda: P.exchange(np.ones(2)),
                "call_numfact": P.call_numfact,
                "build_coarse_operator": P.build_coarse_operator,
                "Schwarz": lambda: quorl.Schwarz(A(), [], []),
                "Subdomain.numfact": lambda: S.numfact(A()),
                "Subdomain.solve": lambda: S.solve(np.ones(2)),
                "custom_operator_solve": lambda: quorl.custom_operator_solve(A(), lambda i, o: None, np.ones(2),
                                                                             np.zeros(2)),
                "allreduce_sum": lambda: quorl.allreduce_sum(np.ones(1)),
            }
            for name, call in calls.items():
                try:
                    call()
                    print(f"FAILED {name}: nothing raised")
                except RuntimeError:
                    pass
                except Exception as error:
                    print(f"FAILED {name}: {error!r}")
            print("done")
            """
        status, out = run(script, 1)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["done"]), out)
        self.assertNotIn("FAILED", out, out)

    def test_objects_alive_at_a_foreign_mpi_finalize(self):
        # MPI started and finalised by someone else (as mpi4py does), with a one-level and a two-level Schwarz
        # preconditioner and a local solver alive at MPI_Finalize, or released first by quorl.mpi_finalize().
        # Released after MPI_Finalize (at exit), each local solver and the coarse operator say so in one line
        # and call no MPI routine, which would abort the job. GMRES preconditioned on the right stops when its
        # residual, the true one up to a few eps kappa(A) ||b|| with kappa(A) < 200 for this grid, is below
        # tol ||b||: 10 tol bounds the true relative residual.
        script = f"""
            import ctypes, ctypes.util, os, sys
            sys.path.insert(0, {TESTS_DIR!r})
            mpi = ctypes.CDLL(os.environ.get("QUORL_MPI_LIBRARY") or ctypes.util.find_library("mpi") or "libmpi.so",
                              mode=ctypes.RTLD_GLOBAL)
            mpi.MPI_Init(None, None)
            import numpy as np, quorl, python_grid
            quorl.mpi_init()
            nx = ny = 16
            tol = 1e-8
            a = python_grid.global_matrix(nx, ny)
            strip = python_grid.Strip(nx, ny, 1, quorl.rank(), quorl.size())
            b_global = 1 + np.sin(np.arange(nx * ny))
            b = np.ascontiguousarray(b_global[strip.unknowns])
            opt = quorl.Options()
            opt.parse(f"-quorl_tol {{tol}} -quorl_krylov_method gmres")

            def matrix(dense):
                ia, ja, values = python_grid.csr(dense)
                return quorl.Matrix(dense.shape[0], dense.shape[1], values, ia, ja)

            def schwarz(levels):
                P = quorl.Schwarz(matrix(strip.dirichlet(a)), strip.neighbors, strip.connectivity)
                d = strip.weights()
                P.multiplicity_scaling(d)
                P.initialize(d)
                if levels == 2:
                    P.set_vectors(np.ones((1, strip.n)))
                    P.initialize_coarse_operator(1)
                    P.build_coarse_operator()
                    opt.parse("-quorl_schwarz_coarse_correction deflated")
                elif "schwarz_coarse_correction" in opt:
                    del opt["schwarz_coarse_correction"]
                P.call_numfact()
                x = np.zeros_like(b)
                iterations = P.solve(b, x)
                x_global = quorl.allreduce_sum(strip.to_global(x, d))[0]
                residual = np.linalg.norm(a @ x_global - b_global) / np.linalg.norm(b_global)
                verdict = "solved" if iterations >= 0 and residual <= 10 * tol else "NOT SOLVED"
                print(f"{{levels}} level(s): {{iterations}} iterations, relative residual {{residual:.1e}} {{verdict}}",
                      flush=True)
                return P

            one, two = schwarz(1), schwarz(2)
            local = quorl.Subdomain()
            local.numfact(matrix(strip.dirichlet(a)))
            {{release}}
            mpi.MPI_Finalize()
            """
        local_solver = "Function ~MumpsSub in ./include/QUORL_MUMPS:"
        coarse = "Function ~CoarseOperator in ./include/QUORL_coarse_operator:"
        # what is released first, and the lines each process writes
        cases = [("alive at MPI_Finalize", "", {local_solver: 3, coarse: 1}),
                 ("released by quorl.mpi_finalize()", "quorl.mpi_finalize()", {local_solver: 0, coarse: 0})]
        for ranks in (1, 2, 4):
            for what, release, lines in cases:
                with self.subTest(what, ranks=ranks):
                    status, out = run(script.replace("{release}", release), ranks)
                    self.assertIsNotNone(status, "the job was still running at the time limit")
                    self.assertEqual(status, 0, out)
                    self.assertEqual(out.count(" solved"), 2 * ranks, out)
                    self.assertNotIn("NOT SOLVED", out)
                    for line, count in lines.items():
                        self.assertEqual(sum(1 for text in out.splitlines() if text.startswith(line)
                                             and text.endswith(" should be called before MPI_Finalize()")),
                                         count * ranks, out)

    def test_openblas_runs_on_one_thread(self):
        # the thread counts of every OpenBLAS mapped into the process once numpy and quorl are loaded, whatever
        # numpy brought (Debian's threaded build, or the one of a wheel)
        script = """
            import ctypes, json, os, quorl
            with open("/proc/self/maps") as maps:
                paths = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
            counts = {}
            for path in sorted(p for p in paths if "openblas" in os.path.basename(p)):
                blas = ctypes.CDLL(path)
                for name in ("openblas_get_num_threads", "openblas_get_num_threads64_",
                             "scipy_openblas_get_num_threads64_"):
                    if hasattr(blas, name):
                        counts[path] = getattr(blas, name)()
            print(json.dumps(counts))
            """
        env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
        status, out = run(script, env=env)
        self.assertEqual(status, 0, out)
        counts = json.loads(out.splitlines()[-1])
        self.assertTrue(counts, "no OpenBLAS in the process")
        self.assertEqual(set(counts.values()), {1}, counts)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
