#!/usr/bin/python3
"""Whole runs of the covariance fitnesses, two builds side by side.

    /usr/bin/python3 bench/covariance_fitness.py BEFORE AFTER [-n 3] [-j 1]
        [-g 10] [--sets digits satellite letter] [--fitness lda qda ...]

BEFORE and AFTER are `quorin` executables. Each run of a set and a fitness
goes once through each tool, in turn, `-n` times; the table gives each
tool's best wall time and their ratio, and checks that both wrote the same
statistics.txt (the run folders must not depend on the build; exit status 1
when one differs). A fitness
entry may carry options: "lda --shrinkage fixed". `-g 0` keeps the default
number of generations.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


def run(tool, args, folder):
    """Wall seconds of one `quorin evolve` into `folder`."""
    start = time.monotonic()
    subprocess.run([tool, "evolve", *args, "-q", "-o", folder], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("-n", type=int, default=3, help="runs of each tool (best counts)")
    parser.add_argument("-j", type=int, default=1, help="threads (0: the tool's default)")
    parser.add_argument("-g", type=int, default=10, help="generations (0: the tool's default)")
    parser.add_argument("--sets", nargs="+", default=["digits", "satellite", "letter"])
    parser.add_argument("--fitness", nargs="+", default=["lda"])
    options = parser.parse_args()
    different = False
    print("| set | fitness | before (s) | after (s) | ratio | statistics.txt |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as scratch:
        for name in options.sets:
            for fitness in options.fitness:
                args = [os.path.join(DATA_DIR, name + ".train.pat"), "--fitness", *fitness.split(), "-j", str(options.j)]
                if options.g > 0:
                    args += ["-g", str(options.g)]
                best = {"before": float("inf"), "after": float("inf")}
                texts = {}
                for repeat in range(options.n):
                    for which in ("before", "after"):
                        folder = os.path.join(scratch, f"{which}{repeat}")
                        best[which] = min(best[which], run(getattr(options, which), args, folder))
                        with open(os.path.join(folder, "statistics.txt"), "rb") as log:
                            texts.setdefault(which, log.read())
                        subprocess.run(["rm", "-rf", folder], check=True)
                same = "same" if texts["before"] == texts["after"] else "DIFFERENT"
                different = different or same != "same"
                print(f"| {name} | {fitness} | {best['before']:.2f} | {best['after']:.2f} | "
                      f"{best['before'] / best['after']:.2f}x | {same} |", flush=True)
    sys.exit(1 if different else 0)


if __name__ == "__main__":
    main()
