#!/usr/bin/env bash
# Installs the build and test dependencies with apt-get; does nothing when all are present.
set -euo pipefail
# MUMPS: the SCOTCH build is what CMake prefers, the plain one its fallback. libopenblas0-serial is the
# single-threaded OpenBLAS that QUORL's programs load by their run path; the machine's BLAS and LAPACK
# alternatives are not changed.
packages=(libopenmpi-dev openmpi-bin libmumps-ptscotch-dev libmumps-dev libscalapack-openmpi-dev libarpack2-dev
          libopenblas-dev libopenblas0-serial gfortran python3-dev python3-numpy cmake g++ libgtest-dev libgmock-dev clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
