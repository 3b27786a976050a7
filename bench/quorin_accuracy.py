#!/usr/bin/python3
"""Accuracy and run time of `quorin evolve` over several seeds, beside five classical models.

On train/test splits, or by cross-validation on training files alone:

    /usr/bin/python3 bench/quorin_accuracy.py cv [SET | TRAIN ...] [-k 5] [options] [-- TOOL OPTIONS]
    /usr/bin/python3 bench/quorin_accuracy.py test [SET | TRAIN TEST ...] [options] [-- TOOL OPTIONS]

SET is a bundled set, data/SET.train.pat and data/SET.test.pat; with no set
or file named, the whole collection (iris wine cancer digits sonar
ionosphere pima vowel satellite letter). `cv` splits each training file
into k stratified folds (temporary files in its format: CSV for a .csv name,
else pattern lines) and runs the tool once per fold and seed, scored on the
held-out fold, so settings can be chosen without looking at a test split.
`test` runs the tool once per seed on each training file, scored on its test
file: a choice made by `cv`, scored once. Everything after `--` goes to the
tool unchanged; the script sets --test, --seed, --output and --quiet itself.

Prints a Markdown table, one row a set: mean, min and max over the runs of
the held-out accuracy, the mean training accuracy, the mean wall and CPU
time of a run (runs in parallel under -j share the machine, each with an
equal share of the cores unless the tool options set --threads), the best
of five classical models on the same folds or split and the gap to it in
points; then the mean gap over the sets and the five models' accuracies.
With `--sub-ensembles 3,5` and an ensemble's tool options, each run's
first 3 and first 5 members are also scored by vote and by mean through
`quorin predict` (members do not depend on how many follow them), a row
each: one `--ensemble 5` run screens four ensembles.
The classical models use scikit-learn's default settings: logistic
regression (LR), an RBF support vector machine (SVC) and 5 nearest
neighbours (kNN), each on standardised features, a random forest of 100
trees (RF) and histogram gradient boosting (HGB), the last two seeded 1.
"""
import argparse
import concurrent.futures
import csv
import json
import os
import re
import subprocess
import sys
import tempfile
import time

from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedKFold
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC
from threadpoolctl import threadpool_limits

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA_DIR = os.path.join(REPOSITORY, "data")
# The bundled sets the protocol runs over, smallest first.
COLLECTION = ["iris", "wine", "sonar", "ionosphere", "cancer", "pima", "vowel", "digits", "satellite", "letter"]
CLASSICAL = {
    "LR": lambda: make_pipeline(StandardScaler(), LogisticRegression(max_iter=10000)),
    "RF": lambda: RandomForestClassifier(n_estimators=100, random_state=1),
    "SVC": lambda: make_pipeline(StandardScaler(), SVC()),
    "kNN": lambda: make_pipeline(StandardScaler(), KNeighborsClassifier(5)),
    "HGB": lambda: HistGradientBoostingClassifier(random_state=1),
}
OWN_OPTIONS = {"--test", "-s", "--seed", "-o", "--output"}
ACCURACY = re.compile(r"^(Training|Test) accuracy:\s+\S+ \((\d+) of (\d+)\)", re.MULTILINE)
PREDICTED = re.compile(r"^Accuracy: \S+ \((\d+) of (\d+)\)", re.MULTILINE)
COMBINE_RULES = ["vote", "mean"]


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds.extend(range(int(first), int(last or first) + 1))
    return seeds


def predicted_accuracy(binary, model, cases):
    """The accuracy `quorin predict` reports for `model` on `cases`."""
    done = subprocess.run([binary, "predict", model, cases, "-o", os.devnull], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{binary} predict {model} {cases}: exit status {done.returncode}\n{done.stderr}")
    found = PREDICTED.search(done.stdout + done.stderr)
    if found is None:
        raise RuntimeError(f"{binary} predict {model} {cases}: no accuracy in\n{done.stderr}")
    return int(found.group(1)) / int(found.group(2))


def sub_ensembles(binary, folder, train, test, sizes):
    """{(k, rule): (held-out, training accuracy)} of the ensembles of the
    first k members of the ensemble run in `folder`, combined by each rule:
    the members of `--ensemble K` are those of any larger K, so one run
    scores every smaller ensemble and both rules through quorin predict."""
    with open(os.path.join(folder, "run", "model.json")) as f:
        model = json.load(f)
    found = {}
    for k in sizes:
        if k > len(model["members"]):
            raise RuntimeError(f"--sub-ensembles {k}: the run has {len(model['members'])} members")
        for rule in COMBINE_RULES:
            path = os.path.join(folder, f"first{k}-{rule}.json")
            with open(path, "w") as f:
                json.dump(dict(model, members=model["members"][:k], combine=rule), f)
            found[(k, rule)] = (predicted_accuracy(binary, path, test), predicted_accuracy(binary, path, train))
    return found


def run_tool(binary, train, test, seed, tool_options, sizes=()):
    """One run; returns (held-out accuracy, training accuracy, wall s, CPU s,
    the sub-ensembles' accuracies)."""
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
        parts = sub_ensembles(binary, folder, train, test, sizes) if sizes else {}
    return found["Test"], found["Training"], wall, usage.ru_utime + usage.ru_stime, parts


def read_cases(path):
    """The file's header line (CSV, else None), its case lines as written,
    each case's class as the tool reads it, and its features."""
    with open(path, newline="") as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    if not path.lower().endswith(".csv"):
        fields = [line.split() for line in lines]
        return None, lines, [f[3] for f in fields], [[float(v) for v in f[5:]] for f in fields]
    names = [name.strip() for name in next(csv.reader([lines[0]]))]
    column = names.index("class") if "class" in names else len(names) - 1
    rows = [[field.strip() for field in row] for row in csv.reader(lines[1:])]
    return (lines[0], lines[1:], [row[column] for row in rows],
            [[float(v) for i, v in enumerate(row) if i != column] for row in rows])


def score_classical(model, x_train, y_train, x_held, y_held):
    """Held-out accuracy of one classical model; one thread, as a tool run."""
    with threadpool_limits(1):
        return CLASSICAL[model]().fit(x_train, y_train).score(x_held, y_held)


def mean(values):
    return sum(values) / len(values)


def write_cases(path, header, lines):
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in ([header] if header is not None else []) + lines))


def data_sets(mode, names, parser):
    """(set, training file, test file or None) of each set the command line
    names: a bundled set's name, or a file (in mode test, TRAIN and TEST)."""
    found = []
    names = list(names) or COLLECTION
    while names:
        name = names.pop(0)
        if os.path.isfile(name):
            test = None
            if mode == "test":
                if not names or not os.path.isfile(names[0]):
                    parser.error(f"{name}: mode test takes a training file and then its test file")
                test = names.pop(0)
            found.append((os.path.basename(name).split(".")[0], name, test))
            continue
        train, test = (os.path.join(DATA_DIR, f"{name}.{part}.pat") for part in ("train", "test"))
        if not os.path.isfile(train):
            parser.error(f"{name}: neither a file nor a bundled set ({train} does not exist)")
        found.append((name, train, test if mode == "test" else None))
    return found


def held_pairs(mode, data_set, folds, fold_seed, folder):
    """(name, training file, held-out file, training rows, held-out rows) of
    each run of a set: its folds, or its training and test file. The rows
    index the cases of the set's training file, or, for the held-out part in
    mode test, of its test file."""
    name, train, test = data_set
    header, lines, classes, _ = read_cases(train)
    if mode == "test":
        return [("test", train, test, list(range(len(lines))), None)]
    extension = os.path.splitext(train)[1]
    pairs = []
    split = StratifiedKFold(n_splits=folds, shuffle=True, random_state=fold_seed).split(lines, classes)
    for number, (train_rows, held_rows) in enumerate(split, 1):
        paths = [os.path.join(folder, f"{name}.fold{number}.{part}{extension}") for part in ("train", "held")]
        write_cases(paths[0], header, [lines[i] for i in train_rows])
        write_cases(paths[1], header, [lines[i] for i in held_rows])
        pairs.append((f"fold {number}", *paths, list(train_rows), list(held_rows)))
    return pairs


def classical_accuracies(data_set, pairs, jobs):
    """Each classical model's mean held-out accuracy over the set's pairs."""
    _, train, test = data_set
    _, _, y, x = read_cases(train)
    held_y, held_x = (read_cases(test)[2:] if test else (y, x))
    tasks = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        for _, _, _, train_rows, held_rows in pairs:
            held_rows = held_rows if held_rows is not None else range(len(held_y))
            for model in CLASSICAL:
                tasks.setdefault(model, []).append(
                    pool.submit(score_classical, model, [x[i] for i in train_rows], [y[i] for i in train_rows],
                                [held_x[i] for i in held_rows], [held_y[i] for i in held_rows]))
        return {model: mean([future.result() for future in futures]) for model, futures in tasks.items()}


def main():
    argv = sys.argv[1:]
    tool_options = argv[argv.index("--") + 1:] if "--" in argv else []
    own = argv[:argv.index("--")] if "--" in argv else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("mode", choices=["test", "cv"])
    parser.add_argument("data", nargs="*", help="bundled sets or files (default: the whole collection)")
    parser.add_argument("--quorin", default=os.path.join(REPOSITORY, "build-release", "bin", "quorin"),
                        help="the tool's binary (default: build-release/bin/quorin, the Quick start's)")
    parser.add_argument("--seeds", default="1-10", type=parse_seeds, help="seed values, e.g. 1-10 or 1,4,7")
    parser.add_argument("-k", "--folds", type=int, default=5, help="folds of mode cv (default 5)")
    parser.add_argument("--fold-seed", type=int, default=1, help="seed of the fold assignment (default 1)")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="runs at once (default 1)")
    parser.add_argument("--label", help="options cell of the rows (default: the tool options)")
    parser.add_argument("--no-header", action="store_true", help="print the rows only, to build up a table")
    parser.add_argument("--no-classical", action="store_true", help="run the tool alone")
    parser.add_argument("-v", "--verbose", action="store_true", help="one line per run on stderr")
    parser.add_argument("--sub-ensembles", default=[], type=lambda text: [int(k) for k in text.split(",")],
                        help="with --ensemble K: also a row for the first k members of each run by vote and "
                        "by mean, for each k listed (e.g. 3,5), scored by quorin predict; their time is the run's")
    args = parser.parse_args(own)
    clash = OWN_OPTIONS.intersection(option.split("=")[0] for option in tool_options)
    if clash:
        parser.error(f"the script sets {', '.join(sorted(clash))} itself")
    sets = data_sets(args.mode, args.data, parser)

    with tempfile.TemporaryDirectory(prefix="quorin-folds-") as folder:
        pairs = {data_set: held_pairs(args.mode, data_set, args.folds, args.fold_seed, folder) for data_set in sets}
        classical = {} if args.no_classical else {
            data_set: classical_accuracies(data_set, pairs[data_set], args.jobs) for data_set in sets}
        # Runs at once share the cores the script may use, unless the tool
        # options say otherwise; the thread count changes no result.
        run_options = tool_options
        if not any(option in ("-j", "--threads") or option.startswith("--threads=") for option in tool_options):
            run_options = tool_options + ["--threads", str(max(1, len(os.sched_getaffinity(0)) // args.jobs))]
        # The largest sets' runs first, so that the last runs to finish are short.
        jobs = sorted(((data_set, name, train, held, seed) for data_set in sets
                       for name, train, held, _, _ in pairs[data_set] for seed in args.seeds),
                      key=lambda job: -os.path.getsize(job[2]))
        results = {data_set: [] for data_set in sets}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(run_tool, args.quorin, train, held, seed, run_options, args.sub_ensembles)
                       for _, _, train, held, seed in jobs]
            for (data_set, name, _, _, seed), future in zip(jobs, futures):
                try:
                    results[data_set].append(future.result())
                except RuntimeError as error:
                    for waiting in futures:
                        waiting.cancel()
                    sys.exit(str(error))
                if args.verbose:
                    held, training, wall, cpu, parts = results[data_set][-1]
                    print(f"{data_set[0]} {name} seed {seed}: held-out {held:.4f}, training {training:.4f}, "
                          f"{wall:.2f} s wall, {cpu:.2f} s CPU"
                          + "".join(f"; first {k} by {rule} {a[0]:.4f}" for (k, rule), a in parts.items()),
                          file=sys.stderr)

    held_name = "test" if args.mode == "test" else f"{args.folds}-fold CV"
    if not args.no_header:
        print(f"| set | options | runs | {held_name} mean | min | max | training mean | wall s/run | CPU s/run "
              "| best classical | gap (points) |")
        print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|")
    label = args.label if args.label is not None else (" ".join(tool_options) or "defaults")
    # The run's own row, then one per sub-ensemble: (label, held-out and
    # training accuracy of a run).
    variants = [(label, lambda run: run[:2])] + [
        (f"{label}, first {k} by {rule}", lambda run, key=(k, rule): run[4][key])
        for k in args.sub_ensembles for rule in COMBINE_RULES]
    gaps = {}
    for variant, accuracies in variants:
        for data_set in sets:
            runs = results[data_set]
            held = [accuracies(r)[0] for r in runs]
            best = ""
            gap = ""
            if classical:
                model = max(classical[data_set], key=classical[data_set].get)
                gaps.setdefault(variant, []).append(100 * (mean(held) - classical[data_set][model]))
                best, gap = f"{model} {classical[data_set][model]:.3f}", f"{gaps[variant][-1]:+.1f}"
            print(f"| {data_set[0]} | {variant} | {len(runs)} | {mean(held):.3f} | {min(held):.3f} "
                  f"| {max(held):.3f} | {mean([accuracies(r)[1] for r in runs]):.3f} "
                  f"| {mean([r[2] for r in runs]):.2f} | {mean([r[3] for r in runs]):.2f} | {best} | {gap} |")
    if classical:
        print()
        for variant, _ in variants:
            named = f" ({variant})" if len(variants) > 1 else ""
            print(f"Mean gap to the best classical model over {len(gaps[variant])} sets: "
                  f"{mean(gaps[variant]):+.2f} points{named}")
        print()
        print(f"| set | {' | '.join(CLASSICAL)} |")
        print(f"|---|{'---:|' * len(CLASSICAL)}")
        for data_set in sets:
            print(f"| {data_set[0]} | {' | '.join(f'{classical[data_set][m]:.3f}' for m in CLASSICAL)} |")


if __name__ == "__main__":
    main()
