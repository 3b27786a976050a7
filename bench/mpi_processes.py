#!/usr/bin/python3
"""Whole runs of `quorin evolve` on one process and under mpirun.

    /usr/bin/python3 bench/mpi_processes.py QUORIN [--cases 200000] [--processes 1 4]
        [--repeat 3] [--memory-cases 1000000] [-- TOOL OPTIONS]

QUORIN is a quorin built with QUORIN_MPI=ON (Release). The script writes
synthetic pattern lines (8 features, 4 classes in noisy clusters, from a seed
of its own) to a temporary folder, then for every process count times whole
runs (one thread per process; the best of --repeat runs, counts taken in turn
so that a noisy spell hits each alike) and reports the speed-up over the
first count. It checks that every count leaves the same statistics log. Then
it runs once more on --memory-cases cases per count, each process under
/usr/bin/time, and reports the largest peak resident memory of a process
(0 skips it). Use at most 8 cores in all on a shared machine.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

MPIRUN = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none"]


def write_cases(path, count, features=8, classes=4, seed=19):
    generator = random.Random(seed)
    with open(path, "w") as out:
        for i in range(count):
            c = i % classes
            values = " ".join("%.4f" % ((c * (f % 3)) / 3 + generator.gauss(0, 0.7)) for f in range(features))
            out.write("c%d 0 0 %d k%d %s\n" % (i, c, c, values))


def command(quorin, processes, train, folder, options, timed=False):
    tool = ([] if not timed else ["/usr/bin/time", "-f", "peak-kb %M"]) + [quorin]
    tool += ["evolve", train, "-q", "-j", "1", "-o", folder] + options
    # One process runs alone, as without MPI.
    return tool if processes == 1 else MPIRUN + ["-np", str(processes)] + tool


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("quorin")
    parser.add_argument("--cases", type=int, default=200000)
    parser.add_argument("--processes", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory-cases", type=int, default=1000000)
    argv = sys.argv[1:]
    tool_options = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    options = tool_options or ["-p", "200", "-g", "20", "-s", "1"]
    work = tempfile.mkdtemp(prefix="quorin-mpi-bench-")
    try:
        train = os.path.join(work, "train.pat")
        write_cases(train, args.cases)
        best = {p: float("inf") for p in args.processes}
        logs = {}
        for repeat in range(args.repeat):
            for p in args.processes:
                folder = os.path.join(work, "run-%d-%d" % (p, repeat))
                start = time.monotonic()
                subprocess.run(command(args.quorin, p, train, folder, options), check=True,
                               stdout=subprocess.DEVNULL)
                best[p] = min(best[p], time.monotonic() - start)
                with open(os.path.join(folder, "statistics.txt")) as f:
                    logs.setdefault(p, f.read())
                shutil.rmtree(folder)
        same = all(logs[p] == logs[args.processes[0]] for p in args.processes)
        print("%d cases, quorin evolve %s, one thread per process, best of %d" %
              (args.cases, " ".join(options), args.repeat))
        print("| processes | wall s | speed-up |")
        print("|---|---|---|")
        for p in args.processes:
            print("| %d | %.2f | %.2fx |" % (p, best[p], best[args.processes[0]] / best[p]))
        print("same statistics log for every count: %s" % ("yes" if same else "NO"))
        if args.memory_cases > 0:
            write_cases(train, args.memory_cases)
            print("\n%d cases, peak resident memory of the largest process" % args.memory_cases)
            print("| processes | peak MB | ratio |")
            print("|---|---|---|")
            peaks = {}
            for p in args.processes:
                folder = os.path.join(work, "memory-%d" % p)
                short = list(options)
                if "-g" in short:
                    short[short.index("-g") + 1] = "2"
                done = subprocess.run(command(args.quorin, p, train, folder, short, timed=True),
                                      check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                kb = [int(line.split()[1]) for line in done.stderr.splitlines() if line.startswith("peak-kb ")]
                peaks[p] = max(kb) / 1024.0
                shutil.rmtree(folder)
            for p in args.processes:
                print("| %d | %.0f | %.2f |" % (p, peaks[p], peaks[p] / peaks[args.processes[0]]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
