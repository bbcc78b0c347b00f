#!/usr/bin/env python3
"""Runs schwarz_example and schwarz_c_example on the same problem and checks that they agree.

usage: schwarz_c_example_agree.py MPIEXEC SCHWARZ_EXAMPLE SCHWARZ_C_EXAMPLE RANKS -- ARGS...

Both programs must end with the same exit status and print the same description lines, the same closing line
of the Krylov method (method and iteration count) and the same right-hand-side norms. The residual norms agree
within RESIDUAL_AGREEMENT relative to the right-hand side: both solves stop at the method's tolerance, and the
two programs run the same library code on the same matrices, so they differ at most by rounding.
"""
import re
import subprocess
import sys

RESIDUAL_AGREEMENT = 1e-8
NUMBER = r"(\d\.\d{6}e[-+]\d\d)"


def run(mpiexec, program, ranks, args):
    result = subprocess.run([mpiexec, "-n", str(ranks), "--oversubscribe", program] + args, capture_output=True,
                            text=True, timeout=240)
    out = result.stdout
    return {
        "status": result.returncode,
        "boxes": sorted(re.findall(r"^\d+x\d+ -- .*$", out, re.M)),
        "closing": re.findall(r"^.*(?:does not converge|converges) after \d+ iterations?.*$", out, re.M),
        "residuals": [(float(r), b) for r, b in re.findall(r"^(?: --- residual = | {16})" + NUMBER + " / " + NUMBER,
                                                           out, re.M)],
        "output": out + result.stderr,
    }


def main():
    separator = sys.argv.index("--")
    mpiexec, cpp, c, ranks = sys.argv[1:separator]
    args = sys.argv[separator + 1:]
    first, second = run(mpiexec, cpp, ranks, args), run(mpiexec, c, ranks, args)
    failures = []
    for key in ("status", "boxes", "closing"):
        if first[key] != second[key]:
            failures.append(f"{key}: {first[key]} against {second[key]}")
    if not first["residuals"] or len(first["residuals"]) != len(second["residuals"]):
        failures.append(f"residual lines: {first['residuals']} against {second['residuals']}")
    for (r1, b1), (r2, b2) in zip(first["residuals"], second["residuals"]):
        if b1 != b2 or abs(r1 - r2) > RESIDUAL_AGREEMENT * float(b1):
            failures.append(f"residual {r1:e} / {b1} against {r2:e} / {b2}")
    if failures:
        print("schwarz_example and schwarz_c_example " + " ".join(args) + f" on {ranks} ranks disagree:")
        for message in failures:
            print("  FAILED: " + message)
        print("--- schwarz_example ---\n" + first["output"] + "--- schwarz_c_example ---\n" + second["output"])
        return 1
    print(second["output"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
