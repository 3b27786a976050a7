#!/usr/bin/python3
"""Accuracy and run time of `quorin evolve` over several seeds.

On a train/test split, or by cross-validation on a training file alone:

    /usr/bin/python3 bench/quorin_accuracy.py test TRAIN TEST [options] [-- TOOL OPTIONS]
    /usr/bin/python3 bench/quorin_accuracy.py cv TRAIN [-k 5] [options] [-- TOOL OPTIONS]

`test` runs the tool once per seed on TRAIN, scored on TEST. `cv` splits
TRAIN into k stratified folds (temporary files in TRAIN's format: CSV for a
.csv name, else pattern lines) and runs the tool once per fold and seed,
scored on the held-out fold, so settings can be chosen without looking at a
test split. Everything after `--` goes to the tool unchanged; the script sets
--test, --seed, --output and --quiet itself. Prints one Markdown table row:
mean, min and max over the runs of the held-out accuracy, the mean training
accuracy, and the mean wall and CPU time of a run (runs in parallel under -j
share the machine, each with an equal share of the cores unless the tool
options set --threads).
"""
import argparse
import concurrent.futures
import csv
import os
import re
import subprocess
import sys
import tempfile
import time

from sklearn.model_selection import StratifiedKFold

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OWN_OPTIONS = {"--test", "-s", "--seed", "-o", "--output"}
ACCURACY = re.compile(r"^(Training|Test) accuracy:\s+\S+ \((\d+) of (\d+)\)", re.MULTILINE)


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds.extend(range(int(first), int(last or first) + 1))
    return seeds


def run_tool(binary, train, test, seed, tool_options):
    """One run; returns (held-out accuracy, training accuracy, wall s, CPU s)."""
    with tempfile.TemporaryDirectory(prefix="quorin-accuracy-") as folder:
        command = [binary, "evolve", train, "--test", test, "-s", str(seed), "-q", "-o",
                   os.path.join(folder, "run")] + tool_options
        start = time.perf_counter()
        with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as process:
            errors = process.stderr.read()
            # wait4 rather than wait: it also gives the run's CPU time.
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.perf_counter() - start
            process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise RuntimeError(f"{' '.join(command)}: exit status {process.returncode}\n{errors}")
        with open(os.path.join(folder, "run", "summary.txt")) as f:
            found = {kind: int(hits) / int(total) for kind, hits, total in ACCURACY.findall(f.read())}
    return found["Test"], found["Training"], wall, usage.ru_utime + usage.ru_stime


def read_cases(path):
    """The file's header line (CSV, else None), its case lines as written, and
    each case's class as the tool reads it."""
    with open(path, newline="") as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    if not path.lower().endswith(".csv"):
        return None, lines, [line.split()[3] for line in lines]
    header = next(csv.reader([lines[0]]))
    names = [name.strip() for name in header]
    column = names.index("class") if "class" in names else len(names) - 1
    return lines[0], lines[1:], [next(csv.reader([line]))[column].strip() for line in lines[1:]]


def mean(values):
    return sum(values) / len(values)


def write_cases(path, header, lines):
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in ([header] if header is not None else []) + lines))


def main():
    argv = sys.argv[1:]
    tool_options = argv[argv.index("--") + 1:] if "--" in argv else []
    own = argv[:argv.index("--")] if "--" in argv else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("mode", choices=["test", "cv"])
    parser.add_argument("train")
    parser.add_argument("test", nargs="?", help="test file (mode test only)")
    parser.add_argument("--quorin", default=os.path.join(REPOSITORY, "build-release", "bin", "quorin"),
                        help="the tool's binary (default: build-release/bin/quorin, the Quick start's)")
    parser.add_argument("--seeds", default="1-10", type=parse_seeds, help="seed values, e.g. 1-10 or 1,4,7")
    parser.add_argument("-k", "--folds", type=int, default=5, help="folds of mode cv (default 5)")
    parser.add_argument("--fold-seed", type=int, default=1, help="seed of the fold assignment (default 1)")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="runs at once (default 1)")
    parser.add_argument("--label", help="first cell of the row (default: the tool options)")
    parser.add_argument("--no-header", action="store_true", help="print the row only, to build up a table")
    parser.add_argument("-v", "--verbose", action="store_true", help="one line per run on stderr")
    args = parser.parse_args(own)
    if (args.mode == "test") != (args.test is not None):
        parser.error("mode test takes TRAIN and TEST, mode cv takes TRAIN only")
    clash = OWN_OPTIONS.intersection(option.split("=")[0] for option in tool_options)
    if clash:
        parser.error(f"the script sets {', '.join(sorted(clash))} itself")

    with tempfile.TemporaryDirectory(prefix="quorin-folds-") as folder:
        if args.mode == "test":
            pairs = [("test", args.train, args.test)]
        else:
            header, lines, classes = read_cases(args.train)
            extension = os.path.splitext(args.train)[1]
            folds = StratifiedKFold(n_splits=args.folds, shuffle=True, random_state=args.fold_seed)
            pairs = []
            for number, (train_rows, held_rows) in enumerate(folds.split(lines, classes), 1):
                paths = [os.path.join(folder, f"fold{number}.{part}{extension}") for part in ("train", "held")]
                write_cases(paths[0], header, [lines[i] for i in train_rows])
                write_cases(paths[1], header, [lines[i] for i in held_rows])
                pairs.append((f"fold {number}", *paths))
        # Runs at once share the cores the script may use, unless the tool
        # options say otherwise; the thread count changes no result.
        run_options = tool_options
        if not any(option in ("-j", "--threads") or option.startswith("--threads=") for option in tool_options):
            run_options = tool_options + ["--threads", str(max(1, len(os.sched_getaffinity(0)) // args.jobs))]
        jobs = [(name, train, held, seed) for name, train, held in pairs for seed in args.seeds]
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(run_tool, args.quorin, train, held, seed, run_options)
                       for _, train, held, seed in jobs]
            results = []
            for (name, _, _, seed), future in zip(jobs, futures):
                try:
                    results.append(future.result())
                except RuntimeError as error:
                    for waiting in futures:
                        waiting.cancel()
                    sys.exit(str(error))
                if args.verbose:
                    held, training, wall, cpu = results[-1]
                    print(f"{name} seed {seed}: held-out {held:.4f}, training {training:.4f}, "
                          f"{wall:.2f} s wall, {cpu:.2f} s CPU", file=sys.stderr)

    held = [r[0] for r in results]
    held_name = "test" if args.mode == "test" else f"{args.folds}-fold CV"
    if not args.no_header:
        print(f"| options | runs | {held_name} mean | min | max | training mean | wall s/run | CPU s/run |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
    label = args.label if args.label is not None else (" ".join(tool_options) or "defaults")
    print(f"| {label} | {len(results)} | {mean(held):.3f} | {min(held):.3f} | {max(held):.3f} "
          f"| {mean([r[1] for r in results]):.3f} | {mean([r[2] for r in results]):.2f} "
          f"| {mean([r[3] for r in results]):.2f} |")


if __name__ == "__main__":
    main()
