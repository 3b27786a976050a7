#!/usr/bin/python3
"""Whole runs of `quorin evolve` at several thread counts, side by side.

    /usr/bin/python3 bench/thread_counts.py QUORIN [QUORIN ...] [--sets iris synthetic ...]
        [--threads 1 0 8] [--repeat 5] [--cpus 7-14] [--folder DIR] [-- TOOL OPTIONS]

Every set is run by every tool at every thread count (0: no --threads, the
tool's own choice), the tools and counts taken in turn within each
repetition so that a noisy spell hits each alike, and the table gives the
best wall time of --repeat runs, the processor time (user and system) of
that run, the threads the tool chose (from summary.txt) and the speed-up
over the first tool's first count. SET is a stem of the bundled data
(data/SET.train.pat) or `synthetic`: 10,000 pattern lines of 8 features and
4 classes in noisy clusters (mpi_processes.py writes them). Every run's
statistics log, dumps, model.json and model.h must be the same for one set:
the script says where they differ. --cpus pins every run with taskset; --folder holds the
run folders (a tmpfs such as /dev/shm keeps the disk's flushes, which other
jobs slow down, out of the figures). Print the machine's load beside the
figures: threads on a busy machine wait for cores.
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time

from mpi_processes import write_cases

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
BUNDLED = ["iris", "wine", "sonar", "ionosphere", "cancer", "pima", "vowel", "digits", "satellite", "letter"]


def run(tool, train, folder, threads, options, cpus):
    command = [tool, "evolve", train, "-q", "-o", folder] + options
    if threads != 0:
        command += ["--threads", str(threads)]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit("failed (%d): %s" % (status, " ".join(command)))
    chosen = 0
    with open(os.path.join(folder, "summary.txt")) as summary:
        for line in summary:
            if line.startswith("Threads:"):
                chosen = int(line.split()[1])
    return wall, usage.ru_utime + usage.ru_stime, chosen


def logged_files(folder):
    return sorted(f for f in os.listdir(folder)
                  if f in ("statistics.txt", "model.json", "model.h") or f.startswith("population."))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tools", nargs="+")
    parser.add_argument("--sets", nargs="+", default=BUNDLED + ["synthetic"])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--folder", default=None)
    argv = sys.argv[1:]
    options = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    work = tempfile.mkdtemp(prefix="quorin-threads-", dir=args.folder)
    try:
        print("quorin evolve SET %s; best of %d; load average before: %.2f %.2f %.2f" %
              ((" ".join(options), args.repeat) + os.getloadavg()))
        print("| set | tool | threads | chosen | wall s | cpu s | speed-up |")
        print("|---|---|---:|---:|---:|---:|---:|")
        for name in args.sets:
            if name == "synthetic":
                train = os.path.join(work, "synthetic.pat")
                write_cases(train, 10000)
            else:
                train = os.path.join(DATA_DIR, name + ".train.pat")
            runs = [(tool, threads) for tool in args.tools for threads in args.threads]
            best = {key: (float("inf"), 0.0, 0) for key in runs}
            reference = None
            for repeat in range(args.repeat):
                for key in runs:
                    folder = os.path.join(work, "run")
                    result = run(key[0], train, folder, key[1], options, args.cpus)
                    if result[0] < best[key][0]:
                        best[key] = result
                    if reference is None:
                        reference = os.path.join(work, "reference")
                        shutil.move(folder, reference)
                        continue
                    for f in logged_files(reference):
                        if not filecmp.cmp(os.path.join(reference, f), os.path.join(folder, f), shallow=False):
                            print("DIFFERENT %s: %s at --threads %d" % (f, key[0], key[1]))
                    shutil.rmtree(folder)
            shutil.rmtree(reference)
            first = best[runs[0]][0]
            for key in runs:
                wall, cpu, chosen = best[key]
                print("| %s | %s | %s | %d | %.3f | %.3f | %.2fx |" %
                      (name, key[0], key[1] or "default", chosen, wall, cpu, first / wall))
            sys.stdout.flush()
        print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
