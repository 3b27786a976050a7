#!/usr/bin/env bash
# The MPI layer as installed: `cmake --install` of the build folder into a
# temporary prefix, then tests/consumer asks find_package for the MPI
# component and builds mpi_check, run under the given launcher on two
# processes.
#   installed_layer.sh BUILD_FOLDER SOURCE_FOLDER LAUNCHER...
set -euo pipefail
build=$1
source=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quietly() {
  "$@" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    return 1
  }
}
quietly cmake --install "$build" --prefix "$work/prefix" --component Development
test -f "$work/prefix/include/quorin/mpi/DistributedPopulation.h"
quietly cmake -S "$source/tests/consumer" -B "$work/consumer" -DCONSUMER_MODE=package -DCONSUMER_MPI=ON \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$(grep -m1 '^CMAKE_CXX_COMPILER:' "$build/CMakeCache.txt" | cut -d= -f2-)"
quietly cmake --build "$work/consumer" --target mpi_check
"$@" 2 "$work/consumer/mpi_check"
echo "the installed MPI layer builds and sums over two processes"
