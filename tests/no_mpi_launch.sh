#!/usr/bin/env bash
# A tool built without MPI, started by an MPI launcher as two processes,
# refuses with status 2 before it writes anything; as one process it runs.
#   no_mpi_launch.sh QUORIN DATA_DIR MPIRUN...
set -euo pipefail
quorin=$1
data=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failed=0

set +e
timeout 120 "$@" 2 "$quorin" evolve "$data/iris.train.pat" -p 20 -g 2 -q -o run >out.txt 2>err.txt
status=$?
set -e
if [ "$status" -ne 2 ] || ! grep -q "this build has no MPI" err.txt || [ -s out.txt ] || [ -e run ]; then
  echo "FAIL two processes: status $status"
  cat out.txt err.txt
  failed=1
else
  echo "ok two processes refused"
fi
# Only the first process says so.
if [ "$(grep -c "this build has no MPI" err.txt)" -ne 1 ]; then
  echo "FAIL two processes: the message is not given once"
  cat err.txt
  failed=1
fi

if timeout 120 "$@" 1 "$quorin" evolve "$data/iris.train.pat" -p 20 -g 2 -q -o alone >/dev/null 2>err.txt &&
  [ -e alone/model.json ]; then
  echo "ok one process runs"
else
  echo "FAIL one process"
  cat err.txt
  failed=1
fi
exit "$failed"
