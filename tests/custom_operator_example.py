#!/usr/bin/env python3
"""Runs custom_operator_example under mpiexec with a standard input and a configuration file, and checks its
exit status, the printed iteration count and the residuals that the library reports.

usage: custom_operator_example.py MPIEXEC EXAMPLE RANKS CASE WORKDIR

The example's operator is block diagonal over the ranks: on rank r an n x n tridiagonal block with the
diagonal n*r + i, 0.5 left and 1.5 right of it in rows 2 to n-1; the preconditioner is the diagonal D.
Facts used below:
- n <= 2: A is diagonal, so D^-1 A = I and one step (or one application of D^-1) solves exactly.
- n = 3: N = D^-1 A - I has nonzeros only in row 2, columns 1 and 3, so N^2 = 0: GMRES ends after exactly
  2 steps and Richardson's error -N e vanishes after 2 sweeps.
- Left preconditioning stops when |D^-1 r| <= tol |D^-1 b|, so |r| / |b| <= tol * cond(D), cond(D) = n * ranks.
  Right preconditioning tests |r| / |b| itself.
"""
import os
import re
import shutil
import subprocess
import sys

# A run whose method is exact in exact arithmetic leaves a relative residual of rounding size only: a few
# operations per entry at unit roundoff 1.1e-16, amplified at most by cond(A) <= 4 * 20 here.
ROUNDING = 1e-12
WARNING = "WARNING -- could not parse the supplied config file"


def cfg(*options):
    return " ".join("-quorl_" + o for o in options) + "\n"


# name: (standard input, configuration file or None for none, checks)
# checks: iterations (exact count or (low, high)), residual ("exact", "left" or "right"), method (the name of
# the closing line printed at verbosity 1), config_warning (the file is missing or unreadable).
CASES = {
    "no_config": ("10 2\n", None, dict(iterations=(1, 100), config_warning=True)),
    "unreadable_config": ("10 2\n", "directory", dict(iterations=(1, 100), config_warning=True)),
    "gmres_two_steps": ("3 2\n", cfg("verbosity=1", "compute_residual=l2", "tol=1e-10"),
                        dict(iterations=2, residual="left", tol=1e-10, method="GMRES")),
    "exact_preconditioner": ("1 3\n", cfg("verbosity", "compute_residual=l2"),
                             dict(iterations=1, residual="exact", method="GMRES")),
    "method_none": ("2 1\n", cfg("krylov_method=none", "compute_residual=l2"),
                    dict(iterations=1, residual="exact")),
    "bgmres": ("200 3\n", "# block GMRES on three right-hand sides\n" +
               cfg("krylov_method=bgmres", "verbosity=1", "compute_residual=l2", "tol=1e-8"),
               dict(iterations=(1, 100), residual="left", tol=1e-8, method="BGMRES")),
    "gcrodr_right": ("20 2\n", cfg("krylov_method=gcrodr", "recycle=3", "gmres_restart=6", "variant=right",
                                   "verbosity=1", "compute_residual=l2", "tol=1e-8"),
                     dict(iterations=(1, 100), residual="right", tol=1e-8, method="GCRODR")),
    "richardson": ("3 2\n", cfg("krylov_method=richardson", "max_it=5", "compute_residual=l2"),
                   dict(iterations=5, residual="exact")),
    "no_unknowns": ("0 2\n", cfg("verbosity=1"), dict(iterations=0, method="GMRES")),
    "help": ("5 1\n", cfg("help"), dict(iterations=(1, 100), help=True)),
    "version": ("5 1\n", cfg("version", "verbosity=1"), dict(iterations=(1, 100), version=True)),
}

# Refused before the library is called: a message, a non-zero status, and not even the library's warning on
# the missing configuration file.
BAD_INPUTS = ["", "abc 2\n", "5\n", "5 /\n", ", 3\n", "2.5 1\n", "99999999999 1\n",  # not two integers
              "-3 2\n", "5 0\n", "5 -1\n", "5 65536\n"]  # out of range

# The library's help: the 25 rows of this binding are 24 options and the ARPACK heading.
HELP_ROWS = 24
NOT_IN_HELP = ["schwarz_method", "mumps_", "geneo_", "dump_eigenvectors", "level_", "substructuring"]
VERSION_LINES = ["numbering: 'F'", "Schwarz module activated: false", "FETI module activated: false",
                 "BDD module activated: false", "subdomain solver: SUBDOMAIN",
                 "coarse operator solver: COARSEOPERATOR", "eigensolver: EIGENSOLVER"]


class Failure(Exception):
    pass


def expect(condition, message, output):
    if not condition:
        raise Failure(message + "\n--- output ---\n" + output)


def run(mpiexec, example, ranks, workdir, stdin):
    result = subprocess.run([mpiexec, "-n", str(ranks), "--oversubscribe", example], input=stdin, cwd=workdir,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return result.returncode, result.stdout


def prepare(workdir, config):
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    path = os.path.join(workdir, "quorl_f90.cfg")
    if config == "directory":
        os.makedirs(path)
    elif config is not None:
        with open(path, "w") as f:
            f.write(config)


def residuals(output):
    """(residual norm, right-hand side norm) of every line of the "Final residual" report."""
    pairs = []
    inside = False
    for line in output.splitlines():
        if line.startswith("Final residual"):
            inside = True
        elif inside and not line.startswith(" "):
            inside = False
        m = re.search(r"([-+0-9.eE]+) / ([-+0-9.eE]+)", line) if inside else None
        if m:
            pairs.append((float(m.group(1)), float(m.group(2))))
    return pairs


def check_case(name, ranks, output, status, stdin, checks):
    expect(status == 0, f"exit status {status}", output)
    counts = re.findall(r"Number of iterations:\s+(-?\d+)", output)
    expect(len(counts) == 1, "the iteration count is printed once, by rank 0", output)
    it = int(counts[0])
    wanted = checks["iterations"]
    if isinstance(wanted, tuple):
        expect(wanted[0] <= it <= wanted[1], f"{it} iterations, expected {wanted[0]} to {wanted[1]}", output)
    else:
        expect(it == wanted, f"{it} iterations, expected {wanted}", output)
    warnings = output.count(WARNING)
    expected_warnings = ranks if checks.get("config_warning") else 0
    expect(warnings == expected_warnings, f"{warnings} configuration warnings, expected {expected_warnings}",
           output)
    if "method" in checks:
        # Only rank 0 kept its verbosity: one closing line, with the count the example printed.
        closing = re.findall(checks["method"] + r" converges after (\d+) iteration", output)
        expect(closing == [str(it)], f"one closing line of {checks['method']} after {it} iterations", output)
    if "residual" in checks:
        n, mu = (int(v) for v in stdin.split())
        pairs = residuals(output)
        expect(len(pairs) == mu, f"{len(pairs)} residual lines for {mu} right-hand sides", output)
        kind = checks["residual"]
        tol = checks.get("tol", 1e-6)
        bound = {"exact": ROUNDING, "right": tol + ROUNDING, "left": tol * n * ranks + ROUNDING}[kind]
        for r, b in pairs:
            expect(b > 0 and r / b <= bound, f"relative residual {r / b:g} above {bound:g}", output)
    if checks.get("help"):
        expect(output.count("QUORL options:") == ranks, "every rank prints the help", output)
        rows = [line for line in output.splitlines() if line.startswith("  -quorl_")]
        expect(len(rows) == HELP_ROWS * ranks, f"{len(rows)} option rows, expected {HELP_ROWS} per rank", output)
        expect(output.count("ARPACK-specific options:") == ranks and "-quorl_arpack_ncv" in output,
               "the ARPACK section with arpack_ncv", output)
        for word in NOT_IN_HELP:
            expect(word not in output, f"'{word}' is not an option of this binding", output)
    if checks.get("version"):
        for line in VERSION_LINES:
            expect(output.count(line) == 1, f"the version box, once, with '{line}'", output)


def check_bad_inputs(mpiexec, example, ranks, workdir):
    for stdin in BAD_INPUTS:
        prepare(workdir, None)
        status, output = run(mpiexec, example, ranks, workdir, stdin)
        shown = repr(stdin)
        expect(status != 0, f"input {shown}: exit status 0", output)
        expect("Error:" in output, f"input {shown}: no message", output)
        expect(WARNING not in output and "Number of iterations" not in output,
               f"input {shown}: the library was called", output)


def main():
    mpiexec, example, ranks, name, workdir = sys.argv[1:6]
    ranks = int(ranks)
    try:
        if name == "bad_input":
            check_bad_inputs(mpiexec, example, ranks, workdir)
        else:
            stdin, config, checks = CASES[name]
            prepare(workdir, config)
            status, output = run(mpiexec, example, ranks, workdir, stdin)
            check_case(name, ranks, output, status, stdin, checks)
    except Failure as failure:
        print(f"{name} at {ranks} ranks: {failure}")
        return 1
    print(f"{name} at {ranks} ranks: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
