"""QUORL from Python: overlapping Schwarz preconditioners and Krylov solvers over libquorl_python (ctypes).

Every process of an MPI job imports the module, starts MPI with ``mpi_init()`` (unless something else, such as
mpi4py, already did) and builds its own subdomain. Numbers travel as numpy arrays of float64, C-contiguous:
arrays the library only reads, and arrays it writes in place, are handed over without copies. A set of mu
vectors of n values is an array of shape (mu, n), or (n,) for one vector.

Arguments are checked before they reach the library; a bad one raises TypeError (wrong type, dtype or layout)
or ValueError (wrong length or value). A collective call checks its arguments collectively: when they are bad
on one process, every process raises, so that none waits for the others.

The partition of unity comes from each process's own weights through ``Schwarz.multiplicity_scaling``: they
must be 0 on the outermost layer of the overlap, the rows whose local row is incomplete (it lacks the couplings
to unknowns outside the subdomain), and 1 elsewhere. The distributed product sums the weighted local products,
which make the global product only when every row of nonzero weight is a whole row of the global matrix; with
weights of 1 everywhere the library solves another operator and reports convergence at a large true residual.

Solves return the number of iterations, or the negative result of a failing operator call. A preconditioner
callback of ``custom_operator_solve`` fails by returning a negative int (the solve stops and returns it) or by
raising (the solve stops and the exception is raised again once the library has returned). A local factorisation
that fails on one process raises RuntimeError on every process; calls after ``mpi_finalize()`` raise
RuntimeError. After ``mpi_init()``, an uncaught exception on one process of a job of several aborts the job.

Each MPI process is meant to run on one core: importing the module sets every OpenBLAS already loaded in the
process (numpy's, usually threaded, which then also serves the library) to one thread, unless
OPENBLAS_NUM_THREADS is set.
"""
import atexit
import ctypes
import ctypes.util
import itertools
import os
import sys
import weakref

import numpy as np

_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_int_p = ctypes.POINTER(ctypes.c_int)

# ---- MPI: loaded with RTLD_GLOBAL before the library, or OpenMPI's components cannot find it ----

libmpi = ctypes.CDLL(os.environ.get("QUORL_MPI_LIBRARY") or ctypes.util.find_library("mpi") or "libmpi.so",
                     mode=ctypes.RTLD_GLOBAL)


def _ompi_handle(name):
    return ctypes.c_void_p(ctypes.addressof(ctypes.c_char.in_dll(libmpi, name)))


try:  # OpenMPI: handles are addresses of the library's objects
    MPI_Comm = ctypes.c_void_p
    _MPI_Handle = ctypes.c_void_p
    COMM_WORLD = _ompi_handle("ompi_mpi_comm_world")
    COMM_SELF = _ompi_handle("ompi_mpi_comm_self")
    _MPI_INT, _MPI_DOUBLE = _ompi_handle("ompi_mpi_int"), _ompi_handle("ompi_mpi_double")
    _MPI_MAX, _MPI_SUM = _ompi_handle("ompi_mpi_op_max"), _ompi_handle("ompi_mpi_op_sum")
except ValueError:  # MPICH and its derivatives: handles are integers
    MPI_Comm = ctypes.c_int
    _MPI_Handle = ctypes.c_int
    COMM_WORLD, COMM_SELF = ctypes.c_int(0x44000000), ctypes.c_int(0x44000001)
    _MPI_INT, _MPI_DOUBLE = ctypes.c_int(0x4C000405), ctypes.c_int(0x4C00080B)
    _MPI_MAX, _MPI_SUM = ctypes.c_int(0x58000001), ctypes.c_int(0x58000003)

libmpi.MPI_Allreduce.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, _MPI_Handle, _MPI_Handle, MPI_Comm]
libmpi.MPI_Comm_rank.argtypes = [MPI_Comm, _c_int_p]
libmpi.MPI_Comm_size.argtypes = [MPI_Comm, _c_int_p]
libmpi.MPI_Init.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
libmpi.MPI_Abort.argtypes = [MPI_Comm, ctypes.c_int]

_started_mpi = False
_abort_hook_installed = False
# Objects whose release calls MPI, by creation order: released before MPI_Finalize, in the same order everywhere.
_collective_objects = weakref.WeakValueDictionary()
_creations = itertools.count()


def _mpi_flag(function):
    flag = ctypes.c_int(0)
    function(ctypes.byref(flag))
    return bool(flag.value)


def mpi_initialized():
    return _mpi_flag(libmpi.MPI_Initialized) and not _mpi_flag(libmpi.MPI_Finalized)


def _abort_on_uncaught(report):
    """sys.excepthook that reports the exception, then aborts the job when it runs on several processes: the
    others may wait in a collective call that this process will never join, and MPI_Finalize would wait too."""
    def hook(kind, value, traceback):
        report(kind, value, traceback)
        if mpi_initialized() and size() > 1:
            sys.stderr.flush()
            libmpi.MPI_Abort(COMM_WORLD, 1)
    return hook


def mpi_init():
    """Starts MPI unless it runs already; MPI started here is finalised at exit (or by mpi_finalize). From here
    on an uncaught exception on any process of a job of several aborts the whole job (non-zero status)."""
    global _started_mpi, _abort_hook_installed
    if not _abort_hook_installed:
        sys.excepthook = _abort_on_uncaught(sys.excepthook)
        _abort_hook_installed = True
    if _mpi_flag(libmpi.MPI_Initialized):
        return
    if libmpi.MPI_Init(None, None) != 0:
        raise RuntimeError("MPI_Init failed")
    _started_mpi = True
    atexit.register(mpi_finalize)


def mpi_finalize():
    """Releases the preconditioners and local solvers still alive, then finalises MPI if mpi_init started it."""
    for key in sorted(_collective_objects.keys()):
        obj = _collective_objects.get(key)
        if obj is not None:
            obj.destroy()
    if _started_mpi and mpi_initialized():
        libmpi.MPI_Finalize()


def _require_mpi():
    if _mpi_flag(libmpi.MPI_Finalized):
        raise RuntimeError("MPI has been finalised")
    if not _mpi_flag(libmpi.MPI_Initialized):
        raise RuntimeError("MPI is not running: call quorl.mpi_init() first")


def rank(comm=COMM_WORLD):
    _require_mpi()
    value = ctypes.c_int()
    libmpi.MPI_Comm_rank(comm, ctypes.byref(value))
    return value.value


def size(comm=COMM_WORLD):
    _require_mpi()
    value = ctypes.c_int()
    libmpi.MPI_Comm_size(comm, ctypes.byref(value))
    return value.value


def allreduce_sum(values, comm=COMM_WORLD):
    """Sum over the processes of comm of a float64 array (a new array)."""
    _require_mpi()
    send = np.ascontiguousarray(values, dtype=np.float64)
    out = np.empty_like(send)
    libmpi.MPI_Allreduce(send.ctypes.data, out.ctypes.data, send.size, _MPI_DOUBLE, _MPI_SUM, comm)
    return out


def _agree(error, comm, count=None, counted="vectors"):
    """Collective check: raises error here, and a ValueError on every other process, when some process has one.
    count, when given, is this process's number of counted items (right-hand sides, vectors), which must be the
    same everywhere: it is agreed in the same reduction, and a difference raises ValueError on every process."""
    _require_mpi()
    mine = 0 if count is None else count
    # maxima over the processes of: an error, the count, minus the count (the smallest count)
    local = (ctypes.c_int * 3)(1 if error is not None else 0, mine, -mine)
    seen = (ctypes.c_int * 3)()
    libmpi.MPI_Allreduce(local, seen, 3, _MPI_INT, _MPI_MAX, comm)
    if error is not None:
        raise error
    if seen[0]:
        raise ValueError("refused: another process was given invalid arguments")
    if seen[1] != -seen[2]:
        raise ValueError(f"refused: the processes pass from {-seen[2]} to {seen[1]} {counted} ({mine} here); every "
                         "process passes the same number")


# ---- the library ----

def _library_path():
    path = os.environ.get("QUORL_PYTHON_LIBRARY")
    if path:
        return path
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libquorl_python.so")
    return beside if os.path.exists(beside) else "libquorl_python.so"


# PyDLL: every call holds the interpreter lock (schwarzCreate reads Python lists).
lib = ctypes.PyDLL(_library_path())
# free as the library's malloc resolves it (the process's global one, which a preloaded allocator replaces)
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]

# The callback of custom_operator_solve: out = M^-1 in for mu columns of n values; negative on failure.
PRECONDITIONER = ctypes.CFUNCTYPE(ctypes.c_int, _c_double_p, _c_double_p, ctypes.c_int, ctypes.c_int)
_strings = ctypes.POINTER(ctypes.c_char_p)
_vp, _c_char_p, _i, _b, _d = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_bool, ctypes.c_double
_signatures = {
    "optionGet": (_vp, []),
    "optionParse": (_i, [_vp, _c_char_p, _b]),
    "optionParseInts": (_i, [_vp, _c_char_p, _i, _strings, _strings]),
    "optionParseDoubles": (_i, [_vp, _c_char_p, _i, _strings, _strings]),
    "optionParseArgs": (_i, [_vp, _c_char_p, _i, _strings, _strings]),
    "optionSet": (_b, [_vp, _c_char_p]),
    "optionRemove": (None, [_vp, _c_char_p]),
    "optionVal": (_d, [_vp, _c_char_p]),
    "optionAddr": (_c_double_p, [_vp, _c_char_p]),
    "optionApp": (_d, [_vp, _c_char_p]),
    "optionPrefix": (_vp, [_vp, _c_char_p, _b]),
    "matrixCSRCreate": (_vp, [_i, _i, _i, _c_double_p, _c_int_p, _c_int_p, _b]),
    "matrixCSRParseFile": (_vp, [_c_char_p]),
    "matrixCSRnRows": (_i, [_vp]),
    "matrixCSRnCols": (_i, [_vp]),
    "matrixCSRDestroy": (None, [ctypes.POINTER(_vp)]),
    "csrmm": (None, [_vp, _c_double_p, _c_double_p, _i]),
    "subdomainNumfact": (_i, [ctypes.POINTER(_vp), _vp]),
    "subdomainSolve": (_i, [_vp, _c_double_p, _c_double_p, _i]),
    "subdomainDestroy": (None, [ctypes.POINTER(_vp)]),
    "schwarzCreate": (_vp, [_vp, ctypes.py_object, ctypes.py_object]),
    "schwarzInitialize": (None, [_vp, _c_double_p]),
    "schwarzPreconditioner": (_vp, [_vp]),
    "schwarzMultiplicityScaling": (None, [_vp, _c_double_p]),
    "schwarzExchange": (None, [_vp, _c_double_p, _i]),
    "schwarzCallNumfact": (_i, [_vp]),
    "schwarzSolveGEVP": (None, [_vp, _vp]),
    "schwarzBuildCoarseOperator": (None, [_vp, MPI_Comm]),
    "schwarzComputeResidual": (None, [_vp, _c_double_p, _c_double_p, _c_double_p, _i]),
    "schwarzDestroy": (None, [ctypes.POINTER(_vp)]),
    "initializeCoarseOperator": (None, [_vp, ctypes.c_ushort]),
    "setVectors": (None, [_vp, _i, _c_double_p]),
    "getCommunicator": (ctypes.POINTER(MPI_Comm), [_vp]),
    "solve": (_i, [_vp, _c_double_p, _c_double_p, _i, ctypes.POINTER(MPI_Comm)]),
    "CustomOperatorSolve": (_i, [_vp, PRECONDITIONER, _c_double_p, _c_double_p, _i]),
}
for _name, (_result, _arguments) in _signatures.items():
    getattr(lib, _name).restype = _result
    getattr(lib, _name).argtypes = _arguments


# Entry points that set the thread count of an OpenBLAS: the plain build's, then the 64-bit-integer builds'
# that numpy's wheels bundle.
_OPENBLAS_SET_THREADS = ("openblas_set_num_threads", "openblas_set_num_threads64_",
                         "scipy_openblas_set_num_threads64_")


def _loaded_openblas():
    """Paths of the OpenBLAS libraries mapped into this process (Linux: /proc/self/maps); none elsewhere."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {fields[5] for fields in (line.split(None, 5) for line in maps) if len(fields) == 6}
    except OSError:
        return []
    return sorted(path.strip() for path in paths if "openblas" in os.path.basename(path))


def _single_threaded_blas():
    """Each MPI process owns one core, but numpy loads its threaded OpenBLAS before the library, whose serial
    one then never replaces it: every OpenBLAS of the process is set to one thread, unless the user chose a
    number with OPENBLAS_NUM_THREADS."""
    if os.environ.get("OPENBLAS_NUM_THREADS"):
        return
    for path in _loaded_openblas():
        try:
            blas = ctypes.CDLL(path, mode=os.RTLD_NOLOAD)
        except OSError:
            continue
        for name in _OPENBLAS_SET_THREADS:
            if hasattr(blas, name):
                setter = getattr(blas, name)
                setter.argtypes, setter.restype = [ctypes.c_int], None
                setter(1)
                break


_single_threaded_blas()

# How this build is configured: 'C' numbering (0-based indices), scalar code 1 (double), local solver code 1 (MUMPS).
numbering = ctypes.c_char.in_dll(lib, "numbering").value.decode()
scalar = ctypes.c_ushort.in_dll(lib, "scalar").value
subdomain = ctypes.c_ushort.in_dll(lib, "subdomain").value

_INT_MIN, _INT_MAX = -2**31, 2**31 - 1
_MAX_COLUMNS = 65535  # the operators count columns in 16 bits

# ---- argument checks ----


def _text(value, what):
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if isinstance(value, str):
        value = value.encode()
    if not isinstance(value, bytes):
        raise TypeError(f"{what} must be a string, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{what} contains a NUL character")
    return value


def _integer(value, what):
    """A Python or numpy integer (not a bool) that fits an int."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    if not _INT_MIN <= int(value) <= _INT_MAX:
        raise ValueError(f"{what} = {int(value)} does not fit an int")
    return int(value)


def _array(values, what, writable=False):
    if not isinstance(values, np.ndarray):
        raise TypeError(f"{what} must be a numpy array, not {type(values).__name__}")
    if values.dtype != np.float64:
        raise TypeError(f"{what} must hold float64 values, not {values.dtype}")
    if not values.flags.c_contiguous:
        raise TypeError(f"{what} must be C-contiguous")
    if writable and not values.flags.writeable:
        raise ValueError(f"{what} is read-only and is written by the library")
    return values


def _vectors(values, n, what, writable=False, mu=None):
    """mu vectors of n values: an array (mu, n), or (n,) for one; returns the pointer and mu."""
    _array(values, what, writable)
    if mu is None:
        if values.ndim > 2:
            raise ValueError(f"{what} must have shape (n,) or (mu, n), not {values.shape}")
        mu = 1 if values.ndim < 2 else values.shape[0]
    if values.size != mu * n:
        raise ValueError(f"{what} has {values.size} values, expected {mu} vector(s) of {n}")
    if not 1 <= mu <= _MAX_COLUMNS:
        raise ValueError(f"{what} holds {mu} vectors; between 1 and {_MAX_COLUMNS} are allowed")
    return values.ctypes.data_as(_c_double_p), mu


def _error(check):
    """The exception raised by check(), or None: for checks that are then agreed on collectively."""
    try:
        check()
    except (TypeError, ValueError) as error:
        return error
    return None


class _Handle:
    """An opaque pointer of the library; null once released or handed over."""

    def __init__(self, handle, what):
        self._handle = ctypes.c_void_p(handle)
        self._what = what

    @property
    def handle(self):
        if not self._handle.value:
            raise ValueError(f"the {self._what} has been destroyed or handed over")
        return self._handle

    @property
    def alive(self):
        return bool(self._handle.value)

    def __del__(self):
        try:
            self.destroy()
        except Exception:  # interpreter shutdown: the library may be gone already
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.destroy()


# ---- options ----


class Options:
    """The library's option store of this process (it lives until the process exits)."""

    def __init__(self):
        self._store = ctypes.c_void_p(lib.optionGet())

    def parse(self, text, display=False):
        """Parses the blank-separated words of text as a command line ("-quorl_tol 1e-8 ...")."""
        return lib.optionParse(self._store, _text(text, "text"), bool(display))

    def _parse_rows(self, entry, text, rows):
        rows = list(rows)
        for row in rows:
            if not isinstance(row, (tuple, list)) or len(row) != 2:
                raise TypeError("each application option row is a pair (syntax, description)")
        syntaxes = (ctypes.c_char_p * max(len(rows), 1))(*[_text(s, "syntax") for s, _ in rows])
        descriptions = (ctypes.c_char_p * max(len(rows), 1))(*[_text(d, "description") for _, d in rows])
        return entry(self._store, _text(text, "text"), len(rows), syntaxes, descriptions)

    def parse_ints(self, text, rows):
        """Parses text with application options [(syntax, description), ...] taking integers."""
        return self._parse_rows(lib.optionParseInts, text, rows)

    def parse_doubles(self, text, rows):
        return self._parse_rows(lib.optionParseDoubles, text, rows)

    def parse_args(self, text, rows):
        return self._parse_rows(lib.optionParseArgs, text, rows)

    def __contains__(self, name):
        return bool(lib.optionSet(self._store, _text(name, "name")))

    def __getitem__(self, name):
        if name not in self:
            raise KeyError(name)
        return lib.optionVal(self._store, _text(name, "name"))

    def get(self, name, default=None):
        return self[name] if name in self else default

    def __setitem__(self, name, value):
        lib.optionAddr(self._store, _text(name, "name"))[0] = float(value)

    def __delitem__(self, name):
        lib.optionRemove(self._store, _text(name, "name"))

    def app(self, name):
        """The application option of that name; 0 when absent."""
        return lib.optionApp(self._store, _text(name, "name"))

    def string(self, name, internal=True):
        """The text of a string option (library options, or application options when internal is False)."""
        pointer = lib.optionPrefix(self._store, _text(name, "name"), bool(internal))
        if not pointer:
            raise MemoryError("optionPrefix")
        try:
            return ctypes.string_at(pointer).decode()
        finally:
            _libc.free(pointer)


# ---- matrices ----


class Matrix(_Handle):
    """A CSR matrix of doubles (0-based), held by the library; a copy of the caller's arrays."""

    def __init__(self, rows, cols, values, row_starts, columns, symmetric=False):
        n, m = _integer(rows, "rows"), _integer(cols, "cols")
        if n < 0 or m < 0:
            raise ValueError(f"a {n} x {m} matrix")
        if symmetric and n != m:
            raise ValueError("a symmetric matrix is square")
        ia, ja = self._indices(row_starts, "row_starts"), self._indices(columns, "columns")
        a = np.ascontiguousarray(values, dtype=np.float64)
        nnz = ja.size
        if ia.size != n + 1 or a.size != nnz:
            raise ValueError(f"{n} rows need {n + 1} row starts and as many values as columns: "
                             f"got {ia.size} row starts, {ja.size} columns, {a.size} values")
        if ia[0] != 0 or ia[-1] != nnz or np.any(np.diff(ia) < 0):
            raise ValueError("row starts must rise from 0 to the number of entries")
        if nnz and (ja.min() < 0 or ja.max() >= m):
            raise ValueError(f"column indices must lie in [0, {m})")
        if symmetric and nnz and np.any(ja > np.repeat(np.arange(n), np.diff(ia))):
            raise ValueError("a symmetric matrix stores its lower triangle")
        super().__init__(lib.matrixCSRCreate(n, m, nnz, a.ctypes.data_as(_c_double_p), ia.ctypes.data_as(_c_int_p),
                                             ja.ctypes.data_as(_c_int_p), bool(symmetric)), "matrix")
        if not self.alive:
            raise MemoryError("matrixCSRCreate")
        self.rows, self.cols = n, m

    @staticmethod
    def _indices(values, what):
        values = np.asarray(values)
        if values.size and not np.issubdtype(values.dtype, np.integer):
            raise TypeError(f"{what} must hold integers, not {values.dtype}")
        if values.size and (values.min() < _INT_MIN or values.max() > _INT_MAX):
            raise ValueError(f"{what} holds values that do not fit an int")
        return np.ascontiguousarray(values.reshape(-1), dtype=np.intc)

    @classmethod
    def read(cls, path):
        """Reads the CSR text format; a file that cannot be read gives FileNotFoundError, malformed content an
        empty matrix (0 x 0)."""
        name = _text(path, "path")
        if not os.path.isfile(name):
            raise FileNotFoundError(os.fsdecode(name))
        matrix = cls.__new__(cls)
        _Handle.__init__(matrix, lib.matrixCSRParseFile(name), "matrix")
        matrix.rows, matrix.cols = lib.matrixCSRnRows(matrix.handle), lib.matrixCSRnCols(matrix.handle)
        return matrix

    def _square(self):
        if self.rows != self.cols:
            raise ValueError(f"the matrix is {self.rows} x {self.cols}, not square")

    def csrmm(self, x, y=None):
        """y = A x for the vectors of x (A square); y is written in place when given."""
        handle = self.handle
        self._square()
        px, mu = _vectors(x, self.rows, "x")
        if y is None:
            y = np.empty_like(x)
        py, _ = _vectors(y, self.rows, "y", writable=True, mu=mu)
        if np.shares_memory(x, y):
            raise ValueError("x and y must not overlap")
        lib.csrmm(handle, px, py, mu)
        return y

    def _hand_over(self):
        handle = self.handle
        self._handle = ctypes.c_void_p()
        return handle

    def destroy(self):
        lib.matrixCSRDestroy(ctypes.byref(self._handle))


def _matrix(matrix):
    """A live Matrix."""
    if not isinstance(matrix, Matrix):
        raise TypeError(f"a quorl.Matrix is expected, not {type(matrix).__name__}")
    matrix.handle
    return matrix


class Subdomain(_Handle):
    """A direct solver of one local matrix (MUMPS on this process alone)."""

    def __init__(self):
        super().__init__(None, "local solver")
        self._order = None
        _collective_objects[next(_creations)] = self

    def numfact(self, matrix):
        """Factorises a square matrix; the same solver factorises a matrix of another order anew."""
        _require_mpi()
        _matrix(matrix)._square()
        status = lib.subdomainNumfact(ctypes.byref(self._handle), matrix.handle)
        if status < 0:
            self._order = None
            raise RuntimeError(f"the factorisation failed with status {status}")
        self._order = matrix.rows

    def solve(self, b, x=None):
        """x = A^-1 b for the vectors of b; b and x may be the same array."""
        _require_mpi()
        if self._order is None:
            raise ValueError("the local solver has not factorised a matrix")
        pb, mu = _vectors(b, self._order, "b")
        if x is None:
            x = np.empty_like(b)
        px, _ = _vectors(x, self._order, "x", writable=True, mu=mu)
        if self._order and lib.subdomainSolve(self.handle, pb, px, mu) < 0:
            raise RuntimeError("the local solve failed")
        return x

    def destroy(self):
        self._order = None
        lib.subdomainDestroy(ctypes.byref(self._handle))


# ---- Schwarz preconditioner ----


def _lists(neighbors, connectivity):
    """The neighbour ranks and the lists of shared indices as lists of Python ints, checked."""
    if not isinstance(neighbors, (list, tuple, np.ndarray)) or not isinstance(connectivity, (list, tuple)):
        raise TypeError("neighbors must be a sequence of ranks and connectivity a list of index lists")
    if len(neighbors) != len(connectivity):
        raise ValueError(f"{len(neighbors)} neighbors but {len(connectivity)} index lists in connectivity")
    ranks = [_integer(r, "a neighbour rank") for r in neighbors]
    lists = []
    for j, shared in enumerate(connectivity):
        if not isinstance(shared, (list, tuple, np.ndarray)):
            raise TypeError(f"connectivity[{j}] must be a sequence of indices")
        lists.append([_integer(i, f"an index of connectivity[{j}]") for i in shared])
    return ranks, lists


class Schwarz(_Handle):
    """An overlapping Schwarz preconditioner over MPI_COMM_WORLD. It takes over the matrix it is given."""

    def __init__(self, matrix, neighbors, connectivity):
        _require_mpi()
        checked = []
        error = _error(lambda: (_matrix(matrix)._square(), checked.extend(_lists(neighbors, connectivity))))
        # Bad lists on any process reach the library as None: it refuses them on every process at once.
        ranks, lists = checked if error is None else (None, None)
        handle = lib.schwarzCreate(matrix.handle if error is None else None, ranks, lists)
        if error is not None:
            raise error
        if not handle:
            raise ValueError("refused: the neighbour relation is not symmetric, a rank or an index is out of range, "
                             "a process lists itself or a neighbour twice, or another process was given invalid "
                             "lists")
        super().__init__(handle, "preconditioner")
        matrix._hand_over()
        self.size = matrix.rows
        self._weights = None  # borrowed by the library until destroy
        self._vectors = 0
        self._coarse_nu = None
        self._factorised = False
        _collective_objects[next(_creations)] = self

    @property
    def communicator(self):
        return lib.getCommunicator(self.handle).contents

    def _collective(self, check, counted=None):
        """Agreed over MPI_COMM_WORLD, the preconditioner's communicator, also when the handle is gone here. With
        counted (what the columns are called), check returns the number of columns, agreed too."""
        count = []

        def checks():
            self.handle
            count.append(check())
        error = _error(checks)
        _agree(error, COMM_WORLD, count[0] if counted and error is None else None, counted)

    def multiplicity_scaling(self, d):
        """d (the own weights) becomes the multiplicity partition of unity. Collective. The own weights are 0 on
        the outermost layer of the overlap (rows whose local row is incomplete) and 1 elsewhere; weights of 1
        everywhere make the solves work on another operator."""
        self._collective(lambda: _vectors(d, self.size, "d", writable=True, mu=1))
        lib.schwarzMultiplicityScaling(self.handle, d.ctypes.data_as(_c_double_p))

    def initialize(self, d):
        """d becomes the partition of unity: kept (not copied) until destroy."""
        pointer, _ = _vectors(d, self.size, "d", mu=1)
        lib.schwarzInitialize(self.handle, pointer)
        self._weights = d

    def exchange(self, x):
        """Each vector of x weighted by the partition of unity, then summed over the overlap. Collective."""
        self._collective(lambda: _vectors(x, self.size, "x", writable=True)[1], "vectors")
        pointer, mu = _vectors(x, self.size, "x", writable=True)
        lib.schwarzExchange(self.handle, pointer, mu)

    def call_numfact(self):
        """Factorises the local matrix. A failed factorisation on any process (a singular local matrix, NaN
        values) raises RuntimeError on every process, and the preconditioner stays unfactorised. Collective."""
        self._collective(lambda: None)
        self._factorised = False
        status = lib.schwarzCallNumfact(self.handle)
        if status < 0:
            raise RuntimeError(f"the local factorisation failed with status {status} on at least one process")
        self._factorised = True

    def solve_gevp(self, matrix):
        """GenEO: the local eigenvectors of matrix (the subdomain's Neumann matrix) become the deflation vectors;
        their number is written to geneo_nu. The matrix stays the caller's. Collective."""
        self._collective(lambda: (_matrix(matrix)._square(), self._same_order(matrix)))
        lib.schwarzSolveGEVP(self.handle, matrix.handle)
        self._vectors = max(int(Options().get("geneo_nu", 0)), 0)
        if self._coarse_nu is not None:
            self._coarse_nu = self._vectors

    def _same_order(self, matrix):
        if matrix.rows != self.size:
            raise ValueError(f"a matrix of order {matrix.rows} for a subdomain of {self.size} unknowns")

    def set_vectors(self, vectors, nu=None):
        """The deflation vectors become a copy of the vectors (nu, n); none (nu = 0) for None or an empty array."""
        if vectors is None or (isinstance(vectors, np.ndarray) and vectors.size == 0 and nu in (None, 0)):
            lib.setVectors(self.handle, 0, None)
            self._vectors = 0
            return
        pointer, nu = _vectors(vectors, self.size, "vectors", mu=nu)
        lib.setVectors(self.handle, nu, pointer)
        self._vectors = nu

    def initialize_coarse_operator(self, nu):
        """Attaches a coarse operator for nu local vectors (a second call changes nothing)."""
        nu = _integer(nu, "nu")
        if not 0 <= nu <= _MAX_COLUMNS:
            raise ValueError(f"nu = {nu}: between 0 and {_MAX_COLUMNS} vectors")
        lib.initializeCoarseOperator(self.handle, nu)
        if self._coarse_nu is None:
            self._coarse_nu = nu

    def _coarse_vectors(self):
        """The number of vectors the coarse set-up will read, which this process must hold."""
        options = Options()
        if self._coarse_nu is not None:
            nu = self._coarse_nu
        else:
            nu = int(options.get("geneo_nu", 0 if "geneo_threshold" in options else 20))
        if self._vectors and nu > self._vectors:
            raise ValueError(f"the coarse operator reads {nu} vectors, the preconditioner holds {self._vectors}")

    def build_coarse_operator(self, comm=None):
        """Agreement, assembly and factorisation of the coarse operator over comm (the preconditioner's by
        default). Collective."""
        _require_mpi()
        comm = self.communicator if comm is None else comm
        _agree(_error(self._coarse_vectors), comm)
        lib.schwarzBuildCoarseOperator(self.handle, comm)

    def _pair(self, first, second, writable):
        """The check of a pair of blocks of the same number of columns; it returns that number."""
        def check():
            _, mu = _vectors(first, self.size, "b")
            _vectors(second, self.size, "x", writable=writable, mu=mu)
            if np.shares_memory(first, second):
                raise ValueError("b and x must not overlap")
            return mu
        return check

    def solve(self, b, x):
        """Krylov solve of the vectors of b with this preconditioner; x holds the initial guesses and receives the
        solutions. Returns the number of iterations, or a negative failure. Collective."""
        def check():
            if not self._factorised:
                raise ValueError("the local matrix is not factorised: call call_numfact() first")
            return self._pair(b, x, True)()
        self._collective(check, "right-hand sides")
        pb, mu = _vectors(b, self.size, "b")
        px, _ = _vectors(x, self.size, "x", writable=True, mu=mu)
        return lib.solve(self.handle, pb, px, mu, lib.getCommunicator(self.handle))

    def compute_residual(self, x, f):
        """Array (mu, 2): the l2 norm of each right-hand side of f and of its residual A x - f. Collective."""
        self._collective(self._pair(f, x, False), "right-hand sides")
        px, mu = _vectors(x, self.size, "x")
        pf, _ = _vectors(f, self.size, "f", mu=mu)
        norms = np.zeros((mu, 2))
        lib.schwarzComputeResidual(self.handle, px, pf, norms.ctypes.data_as(_c_double_p), mu)
        return norms

    def destroy(self):
        """Releases the preconditioner with its matrix, local solver, vectors and coarse operator. Collective when
        it has a coarse operator."""
        lib.schwarzDestroy(ctypes.byref(self._handle))
        self._weights = None


# ---- user operator ----


def custom_operator_solve(matrix, precond, b, x):
    """Krylov solve of A x = b on this process alone, A a square matrix and precond(inp, out) the preconditioner:
    out[:] = M^-1 inp for arrays (mu, n) (inp is read-only). precond returns None or 0, or a negative int to
    stop the solve, which then returns it; an exception also stops the solve and is raised again."""
    _require_mpi()
    if not callable(precond):
        raise TypeError("precond must be callable")
    handle = _matrix(matrix).handle
    matrix._square()
    pb, mu = _vectors(b, matrix.rows, "b")
    px, _ = _vectors(x, matrix.rows, "x", writable=True, mu=mu)
    if np.shares_memory(b, x):
        raise ValueError("b and x must not overlap")
    raised = []

    def call(inp, out, n, columns):
        try:
            if n * columns == 0:
                views = np.empty((columns, n)), np.empty((columns, n))
            else:
                views = np.ctypeslib.as_array(inp, (columns, n)), np.ctypeslib.as_array(out, (columns, n))
            views[0].flags.writeable = False
            result = precond(*views)
            if result is None:
                return 0
            result = _integer(result, "the result of precond")
            return result if result < 0 else 0
        except BaseException as error:  # the library cannot unwind through Python: stop the solve here
            raised.append(error)
            return -1

    callback = PRECONDITIONER(call)
    result = lib.CustomOperatorSolve(handle, callback, pb, px, mu)
    if raised:
        raise raised[0]
    return result
