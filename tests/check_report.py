#!/usr/bin/env python3
"""Checks report.html mechanically: it parses as HTML with balanced tags,
loads nothing from elsewhere, its plotted series equal statistics.csv, its
confusion tables count every case, and `quorin report` rewrites it for a
finished run and for a run killed mid-way.

Usage: check_report.py QUORIN DATA_DIR
"""

import html.parser
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time

# Elements that have no end tag.
VOID = {"meta", "link", "br", "hr", "img", "input", "line", "rect", "circle", "polyline", "path"}


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.errors = []
        self.series = {}  # data-name -> (values, number of points drawn)
        self.current = None
        self.x_values = []
        self.tables = {}  # data-set -> counts
        self.scores = {}  # data-scores -> rows of precision, recall, F1 and cases, as written
        self.table = None
        self.scores_table = None
        self.in_td = False
        self.row = None
        self.classes = []
        self.text = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script":
            self.errors.append("a script element")
        for name in ("src", "href"):
            if name in attrs and ("://" in attrs[name] or attrs[name].startswith("//")):
                self.errors.append("loads %s" % attrs[name])
        if "class" in attrs:
            self.classes.append(attrs["class"])
        if tag == "svg":
            self.x_values.append([float(v) for v in attrs["data-x"].split()])
        if tag == "g" and attrs.get("class") == "series":
            values = [float(v) for v in attrs["data-values"].split()]
            self.current = attrs["data-name"]
            if self.current in self.series:
                self.errors.append("series %s twice" % self.current)
            self.series[self.current] = [values, 0]
        if tag == "polyline" and self.current:
            self.series[self.current][1] += len(attrs["points"].split())
        if tag == "circle" and self.current:
            self.series[self.current][1] += 1
        if tag == "table" and "data-set" in attrs:
            self.table = attrs["data-set"]
            self.tables[self.table] = []
        if tag == "table" and "data-scores" in attrs:
            self.scores_table = attrs["data-scores"]
            self.scores[self.scores_table] = []
        if tag == "tr" and self.scores_table:
            self.row = []
            self.scores[self.scores_table].append(self.row)
        if tag == "tr" and self.table:
            self.row = []
            self.tables[self.table].append(self.row)
        if tag == "td" and (self.table or self.scores_table):
            self.in_td = True
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.errors.append("</%s> closes <%s>" % (tag, self.stack[-1] if self.stack else "nothing"))
            return
        self.stack.pop()
        if tag == "g":
            self.current = None
        if tag == "table":
            self.table = None
            self.scores_table = None
        if tag == "td":
            self.in_td = False

    def handle_data(self, data):
        self.text.append(data)
        if self.in_td and self.row is not None:
            self.row.append(data if self.scores_table else int(data))


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def read_statistics(path):
    """The complete rows of statistics.csv (a cut last line is left out)."""
    with open(path) as f:
        content = f.read()
    lines = content.split("\n")
    if lines and lines[-1] != "":
        lines = lines[:-1]  # cut off by the interruption
    header = lines[0].split(",")
    rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
    return header, rows


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def check_page(folder, finished, case_counts):
    with open(os.path.join(folder, "report.html"), encoding="utf-8") as f:
        source = f.read()
    if not source.startswith("<!DOCTYPE html>"):
        fail("no doctype")
    page = Page()
    page.feed(source)
    page.close()
    if page.errors:
        fail("%s: %s" % (folder, "; ".join(page.errors[:5])))
    if page.stack:
        fail("unclosed elements: %s" % page.stack)
    header, rows = read_statistics(os.path.join(folder, "statistics.csv"))
    if not rows:
        fail("no rows in statistics.csv")
    generations = [float(r["generation"]) for r in rows]
    for x in page.x_values:
        if x != generations:
            fail("plot x values %s are not the generations %s" % (x, generations))
    expected = ["best_fitness", "mean_fitness", "mean_length", "mean_effective_length", "best_accuracy", "diversity"]
    if "validation_accuracy" in header:
        expected.append("validation_accuracy")
    if sorted(page.series) != sorted(expected):
        fail("series %s" % sorted(page.series))
    for name, (values, drawn) in page.series.items():
        column = [float(r[name]) for r in rows]
        if len(values) != len(column) or not all(same(a, b) for a, b in zip(values, column)):
            fail("series %s differs from statistics.csv" % name)
        if drawn != sum(1 for v in column if math.isfinite(v)):
            fail("series %s draws %d points for %d values" % (name, drawn, len(column)))
    status = "finished" if finished else "unfinished"
    if "status" + ("" if finished else " unfinished") not in page.classes:
        fail("the page is not marked %s" % status)
    if finished:
        if sorted(page.tables) != sorted(case_counts):
            fail("confusion tables %s" % sorted(page.tables))
        for name, counts in page.tables.items():
            total = sum(sum(row) for row in counts)
            if total != case_counts[name]:
                fail("the %s table counts %d cases, not %d" % (name, total, case_counts[name]))
            # Each class's precision, recall and F1 beside the matrix, from it.
            expected = []
            counts = [row for row in counts if row]  # not the header row
            for c, row in enumerate(counts):
                predicted = sum(r[c] for r in counts if c < len(r))
                ratio = lambda part, whole: "%.3f" % (part / whole) if whole else "\u2013"
                expected.append([ratio(row[c], predicted), ratio(row[c], sum(row)),
                                 ratio(2 * row[c], predicted + sum(row)), str(sum(row))])
            if [r for r in page.scores.get(name, []) if r] != expected:
                fail("the %s class scores %s are not %s" % (name, page.scores.get(name), expected))
        with open(os.path.join(folder, "report.json")) as f:
            program = json.load(f)["program"]
        introns = sum(1 for line in program.split("\n") if line.strip().startswith("//r") or line.strip().startswith("//if"))
        if page.classes.count("intron") != introns:
            fail("%d lines greyed out, %d introns" % (page.classes.count("intron"), introns))
    elif "effective" not in page.classes:
        fail("an unfinished run's page shows no program")


def main():
    tool, data = sys.argv[1], sys.argv[2]
    train, test = os.path.join(data, "iris.train.pat"), os.path.join(data, "iris.test.pat")
    with tempfile.TemporaryDirectory() as work:
        run = os.path.join(work, "run")
        subprocess.run([tool, "evolve", train, "--test", test, "-p", "60", "-g", "8", "--threshold", "-1", "-q",
                        "-o", run], check=True, stdout=subprocess.DEVNULL)
        check_page(run, True, {"training": 105, "test": 45})
        with open(os.path.join(run, "report.html"), "rb") as f:
            written = f.read()
        os.remove(os.path.join(run, "report.html"))
        subprocess.run([tool, "report", run], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(run, "report.html"), "rb") as f:
            if f.read() != written:
                fail("quorin report writes another page than the run did")

        # With validation cases held out: their curve beside the training one.
        held = os.path.join(work, "held")
        subprocess.run([tool, "evolve", train, "--test", test, "-p", "60", "-g", "8", "--threshold", "-1", "-q",
                        "--validation", "0.3", "-o", held], check=True, stdout=subprocess.DEVNULL)
        check_page(held, True, {"training": 72, "test": 45})

        # A first population that already holds a solution: one row, drawn as points.
        solved = os.path.join(work, "solved")
        subprocess.run([tool, "evolve", train, "-p", "20", "--threshold", "1000", "-q", "-o", solved], check=True,
                       stdout=subprocess.DEVNULL)
        check_page(solved, True, {"training": 105})

        # A run killed while it evolves keeps its rows; its page shows them.
        killed = os.path.join(work, "killed")
        process = subprocess.Popen([tool, "evolve", train, "-p", "200", "-g", "1000000", "--threshold", "-1", "-q",
                                    "-o", killed], stdout=subprocess.DEVNULL)
        deadline = time.time() + 60
        partial = None
        while time.time() < deadline:
            # The run fills its own folder from the start.
            if os.path.exists(os.path.join(killed, "statistics.csv")):
                with open(os.path.join(killed, "statistics.csv")) as f:
                    if f.read().count("\n") >= 4:
                        partial = killed
                        break
            time.sleep(0.05)
        process.send_signal(signal.SIGKILL)
        process.wait()
        if partial is None:
            fail("the killed run logged no rows in time")
        if not os.path.exists(os.path.join(partial, "report.html")):
            fail("the killed run has no page: it is drawn with every dump, the first one included")
        subprocess.run([tool, "report", partial], check=True, stdout=subprocess.DEVNULL)
        check_page(partial, False, {})
    print("report.html checks passed")


if __name__ == "__main__":
    main()
