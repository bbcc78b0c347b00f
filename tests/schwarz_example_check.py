#!/usr/bin/env python3
"""Runs schwarz_example under mpiexec and checks what it prints against an independent model of the grid problem.

usage: schwarz_example_check.py MPIEXEC PROGRAM RANKS STATUS [flags...] -- ARGS...

STATUS is the exit status the run must end with. Checked for every run that is not refused:
- the residual lines: one per right-hand side, " --- residual = " then sixteen blanks, " (rhs #j)" with several;
- the right-hand-side norms: for the default source, the norm of the source on the whole grid computed here;
  for random ones, a norm a vector of entries in [0, 1) can have;
- the verdict: status 0 exactly when every ratio and the iteration count (when a convergence line is printed)
  are within the program's limits;
- with several ranks, each rank's description line against the process grid and boxes computed here.
--dump      the local matrices written through dump_matrices equal the global five-point matrix of the grid,
            built here, restricted to each box (lower triangle with symmetric_csr 1).
--statistics  exactly one statistics box.
--coarse C  a coarse operator was built, with the criterion C (every process's number of vectors, or 0).
--reason    for a failing run, what must have failed: "iterations", "residual", "input" (refused before any
            work: a message on standard error and no residual line) or "memory" (a process could not allocate:
            its line on standard error and no residual line).
--error TEXT  standard error has exactly one line containing TEXT.
--unwritable-dump  dump_matrices names a file in a directory that does not exist: one line on standard error
            names it, and the run goes on.
--limit RANK KB  the process of that rank runs with its address space limited to KB kibibytes.
--timeout S  the run must end within S seconds (240 by default): a run that does not is a hang.
Every run ends without an uncaught exception ("terminate called").
"""
import math
import os
import re
import signal
import subprocess
import sys
import tempfile

ONE_PROCESS_RATIO, PARALLEL_RATIO = 1e-6, 1e-2
ONE_PROCESS_ITERATIONS, PARALLEL_ITERATIONS, BFBCG_ITERATIONS = 75, 45, 60
PRINTED_DIGITS = 5e-7  # relative precision of a norm printed with six digits after the point

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def application_options(args):
    """The grid options the run uses, as the program's parser reads them ("-name value" or "-name=value")."""
    options = {"Nx": 100, "Ny": 100, "overlap": 1, "generate_random_rhs": 0, "symmetric_csr": 0}
    for i, word in enumerate(args):
        name, _, value = word.lstrip("-").partition("=")
        if word.startswith("-") and not word.startswith("-quorl_") and name in options:
            if not value:
                following = args[i + 1] if i + 1 < len(args) else "-"
                value = "1" if following.startswith("-") and not following[1:].isdigit() else following
            options[name] = int(value)
    return options


def library_value(args, name):
    """The value given to a library option "-quorl_[prefix]name", or None."""
    value = None
    for i, word in enumerate(args):
        match = re.fullmatch(r"-quorl_(\w*)", word.split("=")[0])
        if match and match.group(1).endswith(name):
            value = word.split("=", 1)[1] if "=" in word else (args[i + 1] if i + 1 < len(args) else "")
    return value


def process_grid(size):
    x = int(math.sqrt(size))
    while size % x:
        x -= 1
    return x, size // x


def boxes(o, size):
    """(xi, yi, xs, xe, ys, ye) of every rank: its block of the grid grown by the overlap, clipped to it."""
    gx, gy = process_grid(size)
    result = []
    for rank in range(size):
        xi, yi = rank % gx, rank // gx
        xs = max(o["Nx"] * xi // gx - o["overlap"], 0)
        xe = min(o["Nx"] * (xi + 1) // gx + o["overlap"], o["Nx"])
        ys = max(o["Ny"] * yi // gy - o["overlap"], 0)
        ye = min(o["Ny"] * (yi + 1) // gy + o["overlap"], o["Ny"])
        result.append((xi, yi, xs, xe, ys, ye))
    return result


def global_matrix(o):
    """The five-point operator on the whole grid: {(point, point): value}, points numbered y Nx + x."""
    hx, hy = 10.0 / o["Nx"], 10.0 / o["Ny"]
    cx, cy = -1 / (hx * hx), -1 / (hy * hy)
    entries = {}
    for y in range(o["Ny"]):
        for x in range(o["Nx"]):
            g = y * o["Nx"] + x
            entries[(g, g)] = -2 * cx - 2 * cy
            for dx, dy, value in ((-1, 0, cx), (1, 0, cx), (0, -1, cy), (0, 1, cy)):
                if 0 <= x + dx < o["Nx"] and 0 <= y + dy < o["Ny"]:
                    entries[(g, (y + dy) * o["Nx"] + x + dx)] = value
    return entries


def restricted(entries, o, box):
    """The global matrix on the points of a box, numbered row by row from its lower-left corner."""
    _, _, xs, xe, ys, ye = box
    local = {}
    for y in range(ys, ye):
        for x in range(xs, xe):
            local[y * o["Nx"] + x] = (y - ys) * (xe - xs) + (x - xs)
    matrix = {}
    for (g, h), value in entries.items():
        if g in local and h in local:
            matrix[(local[g], local[h])] = value
    return matrix, len(local)


def read_csr(path):
    """The text format: two comment lines, "n m symmetric nnz indexing", then "i j value" per entry."""
    with open(path) as f:
        lines = [line for line in f if not line.startswith("#")]
    n, m, symmetric, nnz, _ = lines[0].split()
    entries = {}
    for line in lines[1:]:
        i, j, value = line.split()
        entries[(int(i) - 1, int(j) - 1)] = float(value)
    check(len(entries) == int(nnz), f"{path}: {len(entries)} entries, header says {nnz}")
    return int(n), int(m), symmetric == "1", entries


def check_dump(path, o, box, entries):
    n, m, symmetric, dumped = read_csr(path)
    expected, size = restricted(entries, o, box)
    if o["symmetric_csr"] == 1:
        expected = {(i, j): v for (i, j), v in expected.items() if j <= i}
    check((n, m) == (size, size), f"{path}: {n} x {m} matrix for a box of {size} points")
    check(symmetric == (o["symmetric_csr"] == 1), f"{path}: symmetric flag {symmetric}")
    check(set(dumped) == set(expected), f"{path}: pattern differs from the restricted global matrix")
    worst = max((abs(dumped[k] - v) / abs(v) for k, v in expected.items() if k in dumped), default=0.0)
    check(worst <= 1e-15, f"{path}: values differ from the restricted global matrix by {worst:.1e}")


def source_norm(o):
    """2-norm of the default right-hand side over the whole grid: 1 with bumps on three discs."""
    half_pi = 1.5707963267948966
    total = 0.0
    for j in range(o["Ny"]):
        for i in range(o["Nx"]):
            x, y = (i + 0.5) * 10.0 / o["Nx"], (j + 0.5) * 10.0 / o["Ny"]
            v = 1.0
            if math.hypot(x - 6.5, y - 8) <= 0.3:
                v = math.cos((x - 6.5) * half_pi / 0.3) * -0.3 * math.cos((y - 8) * half_pi / 0.3) + 1
            if math.hypot(x - 2, y - 7) <= 0.3:
                v += math.cos((x - 2) * half_pi / 0.3) * -0.2 * math.cos((y - 7) * half_pi / 0.3)
            if math.hypot(x - 7, y - 3) <= 0.4:
                v += math.cos((x - 7) * half_pi / 0.4) * 0.1 * math.cos((y - 3) * half_pi / 0.4)
            total += v * v
    return math.sqrt(total)


def check_residual_lines(out, o, ranks, args):
    number = r"(\d\.\d{6}e[-+]\d\d|nan|-nan|inf)"
    lines = [line for line in out.splitlines()
             if "residual = " in line or (line.startswith(" " * 16) and line[16:17] != " " and " / " in line)]
    columns = max(o["generate_random_rhs"], 1)
    check(len(lines) == columns, f"{len(lines)} residual lines for {columns} right-hand sides")
    ratios = []
    for j, line in enumerate(lines):
        head = " --- residual = " if j == 0 else " " * 16
        tail = f" \\(rhs #{j + 1}\\)" if columns >= 2 else ""
        match = re.fullmatch(re.escape(head) + number + " / " + number + tail, line)
        check(match is not None, f"malformed residual line {line!r}")
        if not match:
            continue
        residual, norm = float(match.group(1)), float(match.group(2))
        ratios.append(residual / norm if norm else math.nan)
        if o["generate_random_rhs"] == 0:
            if (o["Nx"], o["Ny"]) == (100, 100):
                check(match.group(2) == "9.995858e+01", f"right-hand-side norm {match.group(2)} on the default grid")
            expected = source_norm(o)
            check(abs(norm - expected) <= PRINTED_DIGITS * expected,
                  f"right-hand-side norm {norm:.6e}, the source has {expected:.6e}")
        else:  # a consistent vector of values in [0, 1) over the grid
            check(0 < norm < math.sqrt(o["Nx"] * o["Ny"]), f"random right-hand-side norm {norm:.6e}")
    return ratios


def check_descriptions(out, o, ranks):
    """Each rank's two lines; the lines of different ranks may arrive in any order."""
    lines = out.splitlines()
    for rank, (xi, yi, xs, xe, ys, ye) in enumerate(boxes(o, ranks)):
        n = (xe - xs) * (ye - ys)
        nnz = 3 * n - (xe - xs) - (ye - ys) if o["symmetric_csr"] == 1 else 5 * n - 2 * (xe - xs) - 2 * (ye - ys)
        for line in (f"{rank}:", f"{xi}x{yi} -- [{xs} ; {xe}] x [{ys} ; {ye}] -- {n}, {nnz}"):
            check(lines.count(line) == 1, f"not one line {line!r}")


def flag(head, name, count=1):
    """The count words after the flag, or None."""
    if name not in head:
        return None
    at = head.index(name) + 1
    return head[at] if count == 1 else head[at:at + count]


# Runs the program of each rank through the shell, which limits the address space of one rank first.
LIMITED_RANK = 'if [ "$OMPI_COMM_WORLD_RANK" = "{}" ]; then ulimit -v {}; fi; exec "$0" "$@"'


def run(command, workdir, timeout):
    """(status, stdout, stderr); a run that outlives the timeout is ended (mpiexec passes SIGTERM on to every
    process) and its status is None."""
    with subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as job:
        try:
            out, err = job.communicate(timeout=timeout)
            return job.returncode, out, err
        except subprocess.TimeoutExpired:
            job.send_signal(signal.SIGTERM)
            try:
                out, err = job.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                job.kill()
                out, err = job.communicate()
            return None, out, err


def main():
    separator = sys.argv.index("--")
    head, args = sys.argv[1:separator], sys.argv[separator + 1:]
    mpiexec, program, ranks, status = head[0], os.path.abspath(head[1]), int(head[2]), int(head[3])
    o = application_options(args)
    with tempfile.TemporaryDirectory(prefix="schwarz_example_") as workdir:
        return run_and_check(mpiexec, program, ranks, status, head, o, args, workdir)


def run_and_check(mpiexec, program, ranks, status, head, o, args, workdir):
    dump, statistics, unwritable = "--dump" in head, "--statistics" in head, "--unwritable-dump" in head
    reason, coarse, error = flag(head, "--reason"), flag(head, "--coarse"), flag(head, "--error")
    limit, timeout = flag(head, "--limit", 2), float(flag(head, "--timeout") or 240)
    if dump:
        args = args + ["-quorl_dump_matrices=" + os.path.join(workdir, "A")]
    if unwritable:
        missing = os.path.join(workdir, "missing", "A")
        args = args + ["-quorl_dump_matrices=" + missing]
    command = [program]
    if limit:
        command = ["sh", "-c", LIMITED_RANK.format(*limit), program]
    returncode, out, err = run([mpiexec, "-n", str(ranks), "--oversubscribe"] + command + args, workdir, timeout)
    check(returncode is not None, f"no end within {timeout:g} s: the job hangs")
    check(returncode in (status, None), f"exit status {returncode}, expected {status}")
    check(re.search(r"Sanitizer|runtime error:", err) is None, "a sanitizer report")  # its exit status may be 1
    check("terminate called" not in err, "an uncaught exception")
    if error is not None:
        check(sum(error in line for line in err.splitlines()) == 1, f"not one line with {error!r} on standard error")
    if unwritable:
        check(sum(missing in line for line in err.splitlines()) == 1, f"not one line naming {missing}")

    if reason == "input":
        check("residual" not in out, "a refused run printed residual lines")
        check(re.search(r"^Invalid (grid dimensions or overlap for the subdomain|number of random right-hand sides)",
                        err, re.M) is not None, "no reason on standard error")
    elif reason == "memory":
        check("residual" not in out, "a run short of memory printed residual lines")
        check(re.search(r"^Rank \d+ (cannot allocate|ran out of memory)", err, re.M) is not None,
              "no line on standard error for the memory")
    else:
        ratios = check_residual_lines(out, o, ranks, args)
        limit = ONE_PROCESS_RATIO if ranks == 1 else PARALLEL_RATIO
        residual_ok = all(r <= limit for r in ratios)  # a ratio that is not a number fails
        converged = re.search(r"(\w+) (?:does not converge|converges) after (\d+) iteration", out)
        iterations = int(converged.group(2)) if converged else 0
        method = library_value(args, "krylov_method")
        if method == "richardson":  # silent, always max_it sweeps
            iterations = int(library_value(args, "max_it") or 100)
        most = ONE_PROCESS_ITERATIONS if ranks == 1 else BFBCG_ITERATIONS if method == "bfbcg" else PARALLEL_ITERATIONS
        iterations_ok = iterations <= most and "does not converge" not in out
        if status == 0:
            check(residual_ok and iterations_ok, f"ratios {ratios} after {iterations} iterations are beyond the limits")
        elif reason == "residual":
            check(not residual_ok, f"failed although every ratio is within {limit}: {ratios}")
        elif reason == "iterations":
            check(not iterations_ok, f"failed after {iterations} iterations without a convergence failure")
        if ranks > 1:
            check_descriptions(out, o, ranks)
        if coarse is not None:
            check(out.count(" --- coarse operator transferred and factorized by ") == 1, "no coarse operator report")
            check(re.search(r"^ *\(criterion = " + coarse + r"\)$", out, re.M) is not None, f"criterion is not {coarse}")
        if statistics:
            check(out.count("QUORL statistics") == 1, "not exactly one statistics box")
        if dump:
            entries = global_matrix(o)
            for rank, box in enumerate(boxes(o, ranks)):
                path = os.path.join(workdir, "A" if ranks == 1 else f"A_{rank}_{ranks}.txt")
                check(os.path.exists(path), f"no matrix file {path}")
                if os.path.exists(path):
                    check_dump(path, o, box, entries)

    if failures:
        print("schwarz_example " + " ".join(args) + f" on {ranks} ranks:")
        for message in failures:
            print("  FAILED: " + message)
        print("--- standard output ---\n" + out + "--- standard error ---\n" + err)
        return 1
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
