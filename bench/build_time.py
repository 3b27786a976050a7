#!/usr/bin/env python3
"""Times the quick start's build: the release preset in a new folder, without a
compiler cache, and each step of it from Ninja's log.

    bench/build_time.py [--jobs 6] [--repeat 3] [--target quorin] SOURCE [SOURCE ...]

Each repetition builds every SOURCE in turn (interleaved, so that a busy
neighbour weighs on each alike) and prints the build's wall time, the longest
compile step and the chain of steps that ends last (the critical path: no
number of cores builds faster). Then the best of each SOURCE's figures and its
slowest translation units.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time


def build(source, jobs, targets):
    folder = tempfile.mkdtemp(prefix="quorin-build-time-")
    environment = dict(os.environ)
    for name in ("CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER"):
        environment.pop(name, None)
    environment["CMAKE_GENERATOR"] = "Ninja"
    try:
        subprocess.run(["cmake", "--preset", "release", "-B", folder], cwd=source, env=environment, check=True,
                       stdout=subprocess.DEVNULL)
        start = time.monotonic()
        subprocess.run(["cmake", "--build", folder, "-j", str(jobs)] + [a for t in targets for a in ("--target", t)],
                       env=environment, check=True,
                       stdout=subprocess.DEVNULL)
        wall = time.monotonic() - start
        steps = {}
        with open(os.path.join(folder, ".ninja_log")) as log:
            for line in log:
                if line.startswith("#"):
                    continue
                begin, end, _, output, _ = line.rstrip("\n").split("\t")
                steps[output] = (int(begin) / 1000, int(end) / 1000)
        return wall, steps
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--top", type=int, default=5, help="slowest translation units listed")
    parser.add_argument("--target", action="append", default=[], help="build only this target (repeatable)")
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    best = {source: None for source in args.sources}
    slowest = {source: {} for source in args.sources}
    for repetition in range(args.repeat):
        for source in args.sources:
            load = os.getloadavg()[0]
            wall, steps = build(source, args.jobs, args.target)
            compiles = {o: e - b for o, (b, e) in steps.items() if o.endswith(".o")}
            longest = max(compiles.items(), key=lambda item: item[1])
            last = max(e for _, e in steps.values())
            print(f"{source}: build {wall:.1f} s, last step ends {last:.1f} s, longest compile {longest[1]:.1f} s "
                  f"({os.path.basename(longest[0])}), compiles {sum(compiles.values()):.0f} s in all, "
                  f"load {load:.1f}", flush=True)
            figures = (wall, longest[1])
            best[source] = figures if best[source] is None else tuple(map(min, best[source], figures))
            for output, seconds in compiles.items():
                slowest[source][output] = min(seconds, slowest[source].get(output, seconds))
    for source in args.sources:
        wall, longest = best[source]
        print(f"\n{source}: best build {wall:.1f} s, best longest compile {longest:.1f} s; slowest units (best):")
        for output, seconds in sorted(slowest[source].items(), key=lambda item: -item[1])[: args.top]:
            print(f"  {seconds:5.1f} s  {output}")


if __name__ == "__main__":
    main()
