#!/usr/bin/env bash
# quorin evolve and resume under mpirun leave the run folder one process
# leaves, the process count in the summary and the times aside; a process
# that cannot read the data stops them all.
#   tool_processes.sh QUORIN DATA_DIR MPIRUN...
set -euo pipefail
quorin=$1
data=$2
shift 2
mpirun=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# What may differ: the times, the date, the summary's Processes line, and
# the checkpoint's wall time with the checksum that covers it.
normalise() {
  sed -E -e '/^Processes: /d' -e 's/"(date|wallSeconds|seconds)": [^,]*,?//' -e 's/[0-9]+\.[0-9]+ s\b/T/g' \
    -e 's/^(Date|Wall time): .*/\1/' -e 's/"(fnv1a64":"[0-9a-f]{16}"|elapsed-seconds":[^,]*),//g' "$1"
}

compare() {  # compare FOLDER_ALONE FOLDER_SHARED TITLE
  local name
  for name in $(ls "$1"); do
    if [ "$name" = statistics.csv ]; then
      # The last column is the time since the start.
      diff <(sed -E 's/,[^,]*$//' "$1/$name") <(sed -E 's/,[^,]*$//' "$2/$name") >/dev/null || {
        echo "FAIL $3: $name differs"
        failed=1
      }
    elif [ "$name" = report.html ]; then
      # The page's second header line tells the date, wall time and threads.
      diff <(sed -E -e 's|<td>[0-9.]+</td></tr>$||' -e '/^<div class="headline muted">/d' "$1/$name") \
        <(sed -E -e 's|<td>[0-9.]+</td></tr>$||' -e '/^<div class="headline muted">/d' "$2/$name") \
        >/dev/null || {
        echo "FAIL $3: $name differs"
        failed=1
      }
    elif ! diff <(normalise "$1/$name") <(normalise "$2/$name") >/dev/null; then
      echo "FAIL $3: $name differs"
      diff <(normalise "$1/$name") <(normalise "$2/$name") | head -5
      failed=1
    fi
  done
  if [ "$(ls "$1")" != "$(ls "$2")" ]; then
    echo "FAIL $3: the folders hold different files"
    failed=1
  fi
  grep -q '^Processes: ' "$2/summary.txt" || {
    echo "FAIL $3: the summary does not give the process count"
    failed=1
  }
}

run_pair() {  # run_pair TITLE PROCESSES ARGS...
  local title=$1 processes=$2
  shift 2
  mkdir -p "$work/$title/alone" "$work/$title/shared"
  (cd "$work/$title/alone" && "$quorin" evolve "$@" -q -o run >/dev/null 2>"$work/$title/alone.err")
  (cd "$work/$title/shared" && "${mpirun[@]}" "$processes" "$quorin" evolve "$@" -q -o run >/dev/null 2>"$work/$title/shared.err") || {
    echo "FAIL $title: the run under mpirun failed"
    cat "$work/$title/shared.err"
    failed=1
    return
  }
  compare "$work/$title/alone/run" "$work/$title/shared/run" "$title"
  echo "ok $title"
}

run_pair "iris-3" 3 "$data/iris.train.pat" --test "$data/iris.test.pat" -s 1 -p 120 -g 25 --dump-interval 10 -j 2 --fitness misses
run_pair "iris-csv-2" 2 "$data/iris.train.csv" --test "$data/iris.test.csv" -s 4 -p 80 -g 15 --dump-interval 5 -j 1 --fitness misses
# Fewer cases than processes, and a minimum both 0 and -0 (the first in the
# file is kept, as by one process).
printf 'a 0 0 0 k 0 5\nb 0 0 1 k -0 -0\nc 0 0 1 k 2 0\n' >"$work/zeros.pat"
run_pair "zeros-4" 4 "$work/zeros.pat" -s 1 -p 30 -g 5 -j 2 --fitness misses
# The class first and an id column left out: every process reads the
# columns as one does.
awk -F, 'NR == 1 { print "cultivar,id," $1 "," $2 "," $3 "," $4; next } { print $5 "," 1000 + NR "," $1 "," $2 "," $3 "," $4 }' \
  "$data/iris.train.csv" >"$work/wide.csv"
run_pair "wide-csv-2" 2 "$work/wide.csv" --target cultivar --ignore id -s 5 -p 60 -g 8 --dump-interval 4 -j 1 --fitness misses
run_pair "wine-3-no-scale" 3 "$data/wine.train.pat" -s 2 -p 80 -g 15 --no-scale -j 1 --fitness misses

# Resume: stopped by a generation limit, continued under mpirun, it ends as
# one uninterrupted process does.
mkdir -p "$work/resume"
(cd "$work/resume" && "$quorin" evolve "$data/iris.train.pat" -s 3 -p 80 -g 20 --fitness misses --dump-interval 5 -q -j 1 -o whole \
  >/dev/null 2>&1)
(cd "$work/resume" && "${mpirun[@]}" 3 "$quorin" evolve "$data/iris.train.pat" -s 3 -p 80 -g 10 --fitness misses --dump-interval 5 -q \
  -j 1 -o part \
  >/dev/null 2>&1)
if (cd "$work/resume" && "${mpirun[@]}" 3 "$quorin" resume part --generations 20 -q >/dev/null 2>"$work/resume.err"); then
  for name in statistics.txt population.initial.txt population.15.txt model.h; do
    cmp -s "$work/resume/whole/$name" "$work/resume/part/$name" || {
      echo "FAIL resume: $name differs"
      failed=1
    }
  done
  echo "ok resume"
else
  echo "FAIL resume: quorin resume under mpirun failed"
  cat "$work/resume.err"
  failed=1
fi

# A process that cannot read the training file stops every process, with a
# message and status 2, and no run folder.
mkdir -p "$work/unread"
set +e
(cd "$work/unread" && timeout 120 "${mpirun[@]}" 1 "$quorin" evolve "$data/iris.train.pat" -q -p 20 -g 2 --fitness misses -o run : \
  -np 2 "$quorin" evolve "$work/missing.pat" -q -p 20 -g 2 --fitness misses -o run >/dev/null 2>"$work/unread.err")
status=$?
set -e
if [ "$status" -ne 2 ] || ! grep -q "missing.pat.*cannot open the file.*(process 1 of 3)" "$work/unread.err" ||
  [ -e "$work/unread/run" ]; then
  echo "FAIL unread: status $status"
  cat "$work/unread.err"
  failed=1
else
  echo "ok unread (status $status)"
fi

# The margin fitness sums fractions in case order, the centroid and
# covariance fitnesses take means over every case, and the validation cases
# are drawn from every case: all refused under mpirun. Each case: name,
# options, message.
for refused in "margin|--fitness margin|fitness margin needs one process" \
  "centroid|--fitness centroid|fitness centroid needs one process" \
  "mahalanobis|--fitness mahalanobis|fitness mahalanobis needs one process" \
  "lda|--fitness lda|fitness lda needs one process" \
  "qda|--fitness qda --shrinkage ledoit-wolf|fitness qda needs one process" \
  "logistic|--fitness misses --final-readout logistic --readout-features|final-readout logistic needs one process" \
  "validation|--validation 0.25|--validation needs one process"; do
  IFS='|' read -r name options message <<<"$refused"
  set +e
  # shellcheck disable=SC2086  # the options are words
  (cd "$work" && timeout 120 "${mpirun[@]}" 2 "$quorin" evolve "$data/iris.train.pat" $options -q \
    -o "$name" >/dev/null 2>"$work/$name.err")
  status=$?
  set -e
  if [ "$status" -ne 2 ] || ! grep -q -- "$message" "$work/$name.err" || [ -e "$work/$name" ]; then
    echo "FAIL $name: status $status"
    cat "$work/$name.err"
    failed=1
  else
    echo "ok $name refused"
  fi
done

# The log fits a final readout other than the fitness's on every case.
set +e
(cd "$work" && timeout 120 "${mpirun[@]}" 2 "$quorin" evolve "$data/iris.train.pat" --fitness misses --final-readout lda -q \
  -o final >/dev/null 2>"$work/final.err")
status=$?
set -e
if [ "$status" -ne 2 ] || ! grep -q "final-readout lda needs one process" "$work/final.err" || [ -e "$work/final" ]; then
  echo "FAIL final readout: status $status"
  cat "$work/final.err"
  failed=1
else
  echo "ok final readout refused"
fi

# A faulty file is reported as one process reports it, whichever process
# holds the faulty case: only the numbers of a case are checked by its
# holder alone.
mkdir -p "$work/faults"
good() { echo "c$1 0 0 $(($1 % 3)) k $1.5 2 3"; }
fault_file() {  # fault_file NAME CASE LINE: good cases, with LINE as case CASE
  local i
  for i in 0 1 2 3 4 5 6 7 8; do
    if [ "$i" -eq "$2" ]; then echo "$3"; else good "$i"; fi
  done >"$work/faults/$1"
}
fault_file number.pat 4 "c4 0 0 1 k 1.5 x 3"
fault_file number-and-count.pat 5 "c5 0 0 2 k 1.5 2 y 4"
fault_file count.pat 2 "c2 0 0 2 k 1.5 2"
fault_file class.pat 7 "c7 0 0 one k 1.5 2 3"
printf 'a,b,class\n1,2,x\n3,4,y\n5,zz,\n7,8,x\n' >"$work/faults/number-and-label.csv"
for name in number.pat number-and-count.pat count.pat class.pat number-and-label.csv; do
  set +e
  (cd "$work/faults" && "$quorin" evolve "$name" -q -p 10 -g 1 --fitness misses -o "alone-$name" >/dev/null 2>"alone-$name.err")
  alone=$?
  (cd "$work/faults" && timeout 120 "${mpirun[@]}" 3 "$quorin" evolve "$name" -q -p 10 -g 1 --fitness misses -o "shared-$name" \
    >/dev/null 2>"shared-$name.err")
  shared=$?
  set -e
  if [ "$alone" -ne 2 ] || [ "$shared" -ne 2 ] ||
    ! diff "$work/faults/alone-$name.err" <(grep '^quorin evolve:' "$work/faults/shared-$name.err") >/dev/null; then
    echo "FAIL fault $name: status $alone alone, $shared shared"
    cat "$work/faults/alone-$name.err" "$work/faults/shared-$name.err"
    failed=1
  else
    echo "ok fault $name"
  fi
done

exit $failed
