#!/usr/bin/env bash
# Scaling figures of the examples' grid problem (bench/scaling.cpp): weak scaling (a fixed box per process,
# 1 -> 4 -> 8 -> 16 processes) and strong scaling (a fixed 1000 x 1000 grid on 4, 8, 16 processes), each for one
# level (ras), two levels with one vector per subdomain (ones) and two levels with GenEO (geneo), one table row
# per run. Run it after scripts/example.sh: it uses the same build directory (QUORL_BUILD_DIR, ./build by
# default) and builds the driver there. Processes beyond the cores are oversubscribed.
#
# Options:
#   --weak-side N      points per process along each axis in the weak runs (250: 62 500 unknowns per process)
#   --strong-side N    points along each axis of the strong runs' grid (1000)
#   --weak-procs "..." process counts of the weak runs ("1 4 8 16"); --strong-procs "..." ("4 8 16")
#   --methods "..."    among ras, ones, geneo ("ras ones geneo"); two-level methods skip 1 process
#   --repeat R         runs of each case; each column is the median of the R runs (1)
#   --no-weak, --no-strong   leave a part out
#   --quick            --weak-side 100 --strong-side 400: a few minutes less, for a first look
#   -- words...        passed to every driver run after the defaults (e.g. -quorl_mumps_icntl_7 2 or
#                      -quorl_geneo_nu 20)
# QUORL_BENCH_REFERENCE=/path/to/petsc_laplace adds rows of the reference program to the strong runs (build it
# from /work/shared/bench/petsc_laplace.c as its header says; PETSc is needed only for it), with the same boxes,
# b = 1, restart 40, right preconditioning, tolerance 1e-6; QUORL_BENCH_REFERENCE_ARGS adds words to its runs
# (e.g. "-sub_pc_type lu -sub_pc_factor_mat_solver_type mumps": MUMPS blocks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/env.sh"
# env.sh makes idle MPI processes yield the core, which the oversubscribed tests need; MUMPS polls MPI at every
# node of its elimination tree during a solve, so each poll would give the core away. OpenMPI yields by itself
# when it sees more processes than cores. SCOTCH orders on one thread per process.
unset OMPI_MCA_mpi_yield_when_idle
export SCOTCH_PTHREAD_NUMBER=1
build=${QUORL_BUILD_DIR:-$root/build}

weak_side=250 strong_side=1000 weak_procs="1 4 8 16" strong_procs="4 8 16" methods="ras ones geneo" repeat=1
weak=1 strong=1 extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --weak-side) weak_side=$2; shift 2 ;;
    --strong-side) strong_side=$2; shift 2 ;;
    --weak-procs) weak_procs=$2; shift 2 ;;
    --strong-procs) strong_procs=$2; shift 2 ;;
    --methods) methods=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --no-weak) weak=0; shift ;;
    --no-strong) strong=0; shift ;;
    --quick) weak_side=100 strong_side=400; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "scaling.sh: unknown option $1 (see the header of $0)" >&2; exit 2 ;;
  esac
done

for method in $methods; do
  case $method in
    ras|ones|geneo) ;;
    *) echo "scaling.sh: unknown method $method (ras, ones or geneo)" >&2; exit 2 ;;
  esac
done

# A new build directory is configured for Release; an existing one keeps its settings.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target scaling -j "$JOBS" > /dev/null
driver=$build/bench/scaling

# The process grid of the examples' generator: x gets the largest divisor of p not above its square root.
xgrid() {
  local p=$1 x
  x=$(awk -v p="$p" 'BEGIN { print int(sqrt(p) + 1e-9) }')
  while [ $((p % x)) -ne 0 ]; do x=$((x - 1)); done
  echo "$x"
}

# Column-wise medians of the rows on standard input, printed with the decimals of the first row (text columns
# are taken from the first row).
median() {
  python3 -c '
import sys, statistics
rows = [line.split() for line in sys.stdin if line.strip()]
out = []
for column in zip(*rows):
    try:
        values = [float(v) for v in column]
    except ValueError:
        out.append(column[0])
        continue
    m, first = statistics.median(values), column[0]
    if "e" in first:
        out.append("%.2e" % m)
    else:
        out.append("%.*f" % (len(first.partition(".")[2]), m))
print(" ".join(out))'
}

# Rows as the driver prints them.
print_row() {
  printf '%5s %10s %-9s %5s %8s %8s %8s %8s %8s %8s %8s %7s %9s\n' "$@"
}
header() {
  print_row procs unknowns method its gen_s fact_s eig_s coarse_s setup_s solve_s s/it peak_MB relres
}

# One case, repeated: the median row (a failed run prints a line saying so instead). A case met before (the
# weak runs' largest grid may be the strong runs' grid) prints the row found then.
declare -A done_rows
case_row() {
  local p=$1 nx=$2 ny=$3 method=$4 rows="" row i key="$1 $2 $3 $4"
  if [ -n "${done_rows[$key]:-}" ]; then
    print_row ${done_rows[$key]}
    return
  fi
  for ((i = 0; i < repeat; ++i)); do
    if ! row=$(mpiexec -n "$p" --oversubscribe "$driver" -Nx "$nx" -Ny "$ny" -method "$method" "${extra[@]}" \
               2> /dev/null | tail -n 1); then
      print_row "$p" $((nx * ny)) "$method" failed
      return
    fi
    rows+="$row"$'\n'
  done
  done_rows[$key]=$(printf '%s' "$rows" | median)
  print_row ${done_rows[$key]}
}

# The reference on the same boxes: set-up, solve, iterations from its line, peak memory from GNU time.
reference_row() {
  local p=$1 n=$2 x y rows="" i out line peak its setup solve relres
  x=$(xgrid "$p")
  y=$((p / x))
  for ((i = 0; i < repeat; ++i)); do
    out=$(mpiexec -n "$p" --oversubscribe /usr/bin/time -f "peak_kb %M" "$QUORL_BENCH_REFERENCE" -Nx "$n" -Ny "$n" \
          -da_processors_x "$x" -da_processors_y "$y" -ksp_pc_side right ${QUORL_BENCH_REFERENCE_ARGS:-} 2>&1) || {
      print_row "$p" $((n * n)) reference failed
      return
    }
    line=$(grep '^petsc ' <<< "$out")
    peak=$(awk 'BEGIN { m = 0 } /^peak_kb/ { if ($2 + 0 > m) m = $2 + 0 } END { printf "%.0f", m / 1024 }' <<< "$out")
    read -r setup solve its relres < <(awk '{ print $5, $8, $11, $13 }' <<< "$line")
    rows+="$p $((n * n)) reference $its - - - - $setup $solve $(awk -v s="$solve" -v i="$its" \
           'BEGIN { printf "%.4f", s / i }') $peak $relres"$'\n'
  done
  print_row $(printf '%s' "$rows" | median)
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(getconf _NPROCESSORS_ONLN) cores, load average$(uptime | sed 's/.*load average://')"
echo "# driver: $driver ${extra[*]}; medians of $repeat run(s); times in seconds, maximum over the processes"
if [ "$weak" = 1 ]; then
  echo
  echo "weak scaling: $weak_side x $weak_side points per process"
  header
  for p in $weak_procs; do
    x=$(xgrid "$p")
    for method in $methods; do
      [ "$p" -lt 2 ] && [ "$method" != ras ] && continue
      case_row "$p" $((weak_side * x)) $((weak_side * (p / x))) "$method"
    done
  done
fi
if [ "$strong" = 1 ]; then
  echo
  echo "strong scaling: $strong_side x $strong_side grid"
  header
  for p in $strong_procs; do
    for method in $methods; do
      case_row "$p" "$strong_side" "$strong_side" "$method"
    done
    if [ -n "${QUORL_BENCH_REFERENCE:-}" ]; then
      reference_row "$p" "$strong_side"
    fi
  done
fi
