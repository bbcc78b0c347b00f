"""The Python module quorl over libquorl_python, on one process: options, matrices, the local solver, solves
with a Python preconditioner, the checks that keep bad arguments away from the library, deflation vectors set
and replaced (run under AddressSanitizer too), and the option stores of two bindings in one process.

Arguments: the directory of quorl.py and libquorl_python, then the path of libquorl_c."""
import ctypes
import os
import platform
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
LIBQUORL_C = sys.argv[2]
import quorl  # noqa: E402
import python_grid  # noqa: E402

EPS = np.finfo(float).eps


def setUpModule():
    quorl.mpi_init()


def matrix_of(dense, symmetric=False):
    stored = np.tril(dense) if symmetric else dense
    ia, ja, a = python_grid.csr(stored)
    return quorl.Matrix(dense.shape[0], dense.shape[1], a, ia, ja, symmetric)


def laplacian(n):
    return 4 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)


class Options(unittest.TestCase):
    def tearDown(self):
        for name in ("tol", "krylov_method", "dump_matrices", "py_absent"):
            del quorl.Options()[name]

    def test_parse_and_read_back(self):
        opt = quorl.Options()
        self.assertEqual(opt.parse("-quorl_tol 1e-9 -quorl_krylov_method gcrodr -quorl_dump_matrices out"), 0)
        self.assertEqual(opt["tol"], 1e-9)
        self.assertEqual(opt["krylov_method"], 4)  # position of gcrodr among the methods
        self.assertEqual(opt.string("dump_matrices"), "out")

    def test_absent_and_written_options(self):
        opt = quorl.Options()
        self.assertNotIn("py_absent", opt)
        self.assertEqual(opt.get("py_absent"), None)
        self.assertEqual(quorl.lib.optionVal(opt._store, b"py_absent"), -1.7976931348623157e308)
        self.assertNotIn("py_absent", opt, "a lookup inserted the key")
        self.assertEqual(opt.string("py_absent"), "")
        opt["py_absent"] = 3
        self.assertEqual(opt["py_absent"], 3)

    def test_application_options(self):
        opt = quorl.Options()
        self.assertEqual(opt.app("grid"), 0)
        opt.parse_ints("-grid 12", [("grid=<3>", "Grid points.")])
        opt.parse_doubles("-length 2.5", [("length=<1.0>", "Length.")])
        opt.parse_args("-output name", [("output=<file>", "Output file.")])
        self.assertEqual((opt.app("grid"), opt.app("length")), (12, 2.5))
        self.assertEqual(opt.string("output", internal=False), "name")

    def test_bad_arguments(self):
        opt = quorl.Options()
        for call, error in ((lambda: opt.parse(3), TypeError), (lambda: opt["a\0b"], ValueError),
                            (lambda: opt.parse_ints("", ["grid=<3>"]), TypeError)):
            with self.assertRaises(error):
                call()

    def test_constants(self):
        self.assertEqual((quorl.numbering, quorl.scalar, quorl.subdomain), ("C", 1, 1))

    def test_version_box_names_the_python_headers(self):
        # printed at exit by the store of a fresh process; the library was built with this interpreter's headers
        script = f"import sys; sys.path.insert(0, {sys.argv[1]!r}); import quorl; " \
                 "quorl.Options().parse('-quorl_verbosity 1 -quorl_version')"
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
        lines = [line.rstrip("│ ") for line in out.splitlines()]
        self.assertIn(f" │  Python.h version: {platform.python_version()}", lines)

    def test_each_binding_keeps_its_own_store(self):
        c = ctypes.CDLL(LIBQUORL_C)
        c.QuorlOptionGet.restype = ctypes.c_void_p
        c.QuorlOptionAddr.restype = ctypes.POINTER(ctypes.c_double)
        c.QuorlOptionAddr.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        c.QuorlOptionSet.restype = ctypes.c_bool
        c.QuorlOptionSet.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        c.QuorlOptionRemove.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        store = c.QuorlOptionGet()
        c.QuorlOptionAddr(store, b"py_absent")[0] = 5
        self.assertNotIn("py_absent", quorl.Options())
        quorl.Options()["tol"] = 1e-3
        self.assertFalse(c.QuorlOptionSet(store, b"tol"))
        c.QuorlOptionRemove(store, b"py_absent")


class Matrices(unittest.TestCase):
    def test_product_matches_numpy(self):
        rng = np.random.default_rng(1)
        dense = rng.standard_normal((6, 6)) * (rng.random((6, 6)) < 0.5)
        spd = laplacian(6)
        x = rng.standard_normal((3, 6))
        for stored, symmetric, what in ((dense, False, "general"), (spd, True, "lower triangle")):
            with self.subTest(what):
                y = matrix_of(stored, symmetric).csrmm(x)
                np.testing.assert_allclose(y, x @ stored.T, rtol=0, atol=10 * EPS * np.abs(stored).sum())

    def test_created_arrays_are_copied_and_empty_matrix(self):
        ia, ja, a = python_grid.csr(laplacian(4))
        A = quorl.Matrix(4, 4, a, ia, ja)
        a[:], ia[:] = 0, 0  # the library holds its own copies
        np.testing.assert_array_equal(A.csrmm(np.ones(4)), [3, 2, 2, 3])
        np.testing.assert_array_equal(quorl.Matrix(3, 3, [], [0, 0, 0, 0], []).csrmm(np.ones(3)), 0)

    def test_read_from_file(self):
        dense = laplacian(5)
        dense[4, 0] = 0.5
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "matrix.txt")
            rows, cols = np.nonzero(dense)
            with open(path, "w") as f:
                f.write(f"5 5 0 {rows.size}\n")
                f.writelines(f"{i + 1} {j + 1} {dense[i, j]!r}\n" for i, j in zip(rows, cols))
            A = quorl.Matrix.read(path)
            x = np.arange(10.0).reshape(2, 5)
            np.testing.assert_array_equal(A.csrmm(x), x @ dense.T)
            with self.assertRaises(FileNotFoundError):
                quorl.Matrix.read(os.path.join(directory, "missing.txt"))
        B = quorl.Matrix.read(os.path.join(os.path.dirname(__file__), "data", "matrix_3x4.txt"))
        self.assertEqual((B.rows, B.cols), (3, 4))
        with self.assertRaisesRegex(ValueError, "not square"):
            B.csrmm(np.ones(3))

    def test_bad_arguments(self):
        A = matrix_of(laplacian(4))
        ia, ja, a = python_grid.csr(laplacian(4))
        destroyed = matrix_of(laplacian(2))
        destroyed.destroy()
        destroyed.destroy()  # a second release does nothing
        read_only = np.zeros(4)
        read_only.flags.writeable = False
        cases = [
            ("too short", lambda: A.csrmm(np.ones(3)), ValueError),
            ("float32", lambda: A.csrmm(np.ones(4, dtype=np.float32)), TypeError),
            ("not contiguous", lambda: A.csrmm(np.ones(8)[::2]), TypeError),
            ("a list", lambda: A.csrmm([1.0] * 4), TypeError),
            ("read-only output", lambda: A.csrmm(np.ones(4), read_only), ValueError),
            ("output of another length", lambda: A.csrmm(np.ones(4), np.ones(8)), ValueError),
            ("destroyed", lambda: destroyed.csrmm(np.ones(2)), ValueError),
            ("column out of range", lambda: quorl.Matrix(4, 4, a, ia, ja + 1), ValueError),
            ("row starts", lambda: quorl.Matrix(4, 4, a, ia[::-1], ja), ValueError),
            ("float indices", lambda: quorl.Matrix(4, 4, a, ia.astype(float), ja), TypeError),
            ("too few values", lambda: quorl.Matrix(4, 4, a[1:], ia, ja), ValueError),
            ("upper triangle stored", lambda: quorl.Matrix(4, 4, a, ia, ja, symmetric=True), ValueError),
            ("negative size", lambda: quorl.Matrix(-1, 4, [], [0], []), ValueError),
        ]
        for what, call, error in cases:
            with self.subTest(what), self.assertRaises(error):
                call()


class LocalSolver(unittest.TestCase):
    def check_solution(self, dense, b, x):
        # backward stable: the residual is a modest multiple of eps ||A|| ||x||
        bound = 100 * EPS * np.linalg.norm(dense, 2) * np.linalg.norm(x, axis=1)
        self.assertTrue(np.all(np.linalg.norm(x @ dense.T - b, axis=1) <= bound))

    def test_factorise_and_solve(self):
        rng = np.random.default_rng(2)
        S = quorl.Subdomain()
        for n, symmetric in ((7, False), (12, True)):  # the second matrix, of another order, is analysed anew
            dense = laplacian(n) + (0 if symmetric else 0.3 * np.eye(n, k=2))
            S.numfact(matrix_of(dense, symmetric))
            b = rng.standard_normal((2, n))
            self.check_solution(dense, b, S.solve(b))
            in_place = b.copy()
            S.solve(in_place, in_place)
            self.check_solution(dense, b, in_place)
        S.destroy()
        S.destroy()

    def test_bad_arguments(self):
        S = quorl.Subdomain()
        with self.assertRaisesRegex(ValueError, "not factorised|has not factorised"):
            S.solve(np.ones(3))
        S.numfact(matrix_of(laplacian(3)))
        with self.assertRaises(ValueError):
            S.solve(np.ones(4))
        with self.assertRaisesRegex(ValueError, "not square"):
            S.numfact(quorl.Matrix(2, 3, [1.0], [0, 1, 1], [2]))
        with self.assertRaises(RuntimeError):  # a singular matrix: the failure is reported, not a wrong solve
            S.numfact(quorl.Matrix(2, 2, [1.0], [0, 1, 1], [0]))
        with self.assertRaises(ValueError):
            S.solve(np.ones(2))
        S.destroy()


class CustomOperator(unittest.TestCase):
    """Solves with a matrix and a Python preconditioner on this process alone."""

    n = 30

    def setUp(self):
        self.dense = laplacian(self.n) + 0.5 * np.eye(self.n, k=3)
        self.A = matrix_of(self.dense)
        self.b = np.sin(np.arange(2.0 * self.n)).reshape(2, self.n) + 1
        self.calls = 0

    def tearDown(self):
        del quorl.Options()["krylov_method"]
        del quorl.Options()["tol"]

    def jacobi(self, inp, out):
        self.calls += 1
        out[:] = inp / 4

    def test_methods_converge(self):
        # Right-preconditioned GMRES stops on the true residual; CG-type methods on the residual too. The matrix
        # has a condition number below 4, so the rounding gap between the recurrence and the residual is
        # far below tol.
        tol = 1e-8
        quorl.Options()["tol"] = tol
        for method in ("gmres", "bgmres", "gcrodr", "bfbcg"):
            with self.subTest(method):
                quorl.Options().parse(f"-quorl_krylov_method {method}")
                x = np.zeros_like(self.b)
                iterations = quorl.custom_operator_solve(self.A, self.jacobi, self.b, x)
                self.assertGreater(iterations, 0)
                residual = np.linalg.norm(x @ self.dense.T - self.b, axis=1) / np.linalg.norm(self.b, axis=1)
                self.assertTrue(np.all(residual <= 10 * tol), residual)
        self.assertGreater(self.calls, 0)

    def test_failing_preconditioner_stops_the_solve(self):
        def negative(inp, out):
            self.calls += 1
            return -7

        def raising(inp, out):
            self.calls += 1
            raise ArithmeticError("preconditioner failed")

        for method in ("gmres", "cg", "bgcrodr", "none"):
            with self.subTest(method):
                quorl.Options().parse(f"-quorl_krylov_method {method}")
                self.calls = 0
                self.assertEqual(quorl.custom_operator_solve(self.A, negative, self.b, np.zeros_like(self.b)), -7)
                self.assertEqual(self.calls, 1)
                with self.assertRaisesRegex(ArithmeticError, "preconditioner failed"):
                    quorl.custom_operator_solve(self.A, raising, self.b, np.zeros_like(self.b))
                self.assertEqual(self.calls, 2)

    def test_no_method_applies_the_preconditioner_once(self):
        quorl.Options().parse("-quorl_krylov_method none")
        x = np.zeros_like(self.b)
        self.assertEqual(quorl.custom_operator_solve(self.A, self.jacobi, self.b, x), 1)
        self.assertEqual(self.calls, 1)
        np.testing.assert_array_equal(x, self.b / 4)

    def test_bad_arguments(self):
        x = np.zeros_like(self.b)
        cases = [
            ("not square", (quorl.Matrix(2, 3, [1.0], [0, 1, 1], [2]), self.jacobi, np.ones(2), np.ones(2)),
             ValueError),
            ("b too long", (self.A, self.jacobi, np.ones(self.n + 1), np.ones(self.n + 1)), ValueError),
            ("x of other vectors", (self.A, self.jacobi, self.b, np.zeros(self.n)), ValueError),
            ("x is b", (self.A, self.jacobi, self.b, self.b), ValueError),
            ("not callable", (self.A, None, self.b, x), TypeError),
            ("int vectors", (self.A, self.jacobi, self.b.astype(int), x), TypeError),
        ]
        for what, arguments, error in cases:
            with self.subTest(what), self.assertRaises(error):
                quorl.custom_operator_solve(*arguments)
        self.assertEqual(self.calls, 0)


class SchwarzOnOneProcess(unittest.TestCase):
    n = 16

    def preconditioner(self):
        P = quorl.Schwarz(matrix_of(laplacian(self.n)), [], [])
        self.d = np.ones(self.n)
        P.multiplicity_scaling(self.d)
        P.initialize(self.d)
        return P

    def test_vectors_none_then_one_then_destroy(self):
        # no vectors (nu = 0), then one, replaced by two and released with the preconditioner
        P = self.preconditioner()
        P.set_vectors(None)
        P.set_vectors(np.zeros((0, self.n)))
        P.set_vectors(np.ones((1, self.n)))
        P.set_vectors(np.ones((2, self.n)))
        P.set_vectors(np.ones((1, self.n)))
        P.initialize_coarse_operator(1)
        quorl.Options()["schwarz_coarse_correction"] = 1
        try:
            P.build_coarse_operator()
            P.call_numfact()
            b, x = np.ones((1, self.n)), np.zeros((1, self.n))
            self.assertGreaterEqual(P.solve(b, x), 0)
            self.assertLessEqual(np.linalg.norm(x @ laplacian(self.n) - b), 1e-8 * np.linalg.norm(b))
        finally:
            del quorl.Options()["schwarz_coarse_correction"]
        P.destroy()
        P.destroy()
        P = self.preconditioner()
        P.set_vectors(None)
        P.destroy()

    def test_bad_arguments(self):
        P = self.preconditioner()
        P.set_vectors(np.ones((1, self.n)))
        P.initialize_coarse_operator(3)
        with self.assertRaisesRegex(ValueError, "reads 3 vectors"):
            P.build_coarse_operator()
        with self.assertRaisesRegex(ValueError, "call_numfact"):
            P.solve(np.ones(self.n), np.zeros(self.n))
        for call, error in ((lambda: P.exchange(np.ones(self.n - 1)), ValueError),
                            (lambda: P.set_vectors(np.ones(self.n + 1)), ValueError),
                            (lambda: P.initialize_coarse_operator(-1), ValueError),
                            (lambda: P.solve_gevp(matrix_of(laplacian(self.n + 1))), ValueError),
                            (lambda: P.solve_gevp(None), TypeError),
                            (lambda: quorl.Schwarz(None, [], []), TypeError),
                            (lambda: P.compute_residual(np.ones(self.n), np.ones((2, self.n))), ValueError)):
            with self.assertRaises(error):
                call()
        P.destroy()
        with self.assertRaisesRegex(ValueError, "destroyed"):
            P.call_numfact()

    def test_refused_lists_leave_the_matrix_to_the_caller(self):
        A = matrix_of(laplacian(4))
        cases = [
            ("lengths differ", [0], [], ValueError),
            ("float rank", [0.0], [[1]], TypeError),
            ("index not an int", [0], [[1.5]], TypeError),
            ("rank beyond an int", [2**31], [[1]], ValueError),
            ("not sequences", 0, [[1]], TypeError),
            ("rank out of range", [5], [[1]], ValueError),  # refused by the library itself
            ("index out of range", [0], [[9]], ValueError),
        ]
        for what, neighbors, connectivity, error in cases:
            with self.subTest(what), self.assertRaises(error):
                quorl.Schwarz(A, neighbors, connectivity)
        np.testing.assert_array_equal(A.csrmm(np.ones(4)), [3, 2, 2, 3])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
