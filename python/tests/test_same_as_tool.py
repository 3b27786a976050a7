"""A fit is the tool's run: the same cases, options and seed give the same
program, model.json and model.h, and each side reads the other's model."""

import csv
import json
import subprocess

import numpy as np
import pandas as pd
import pytest

from quorin import LGPClassifier

# (parameters, the matching options of quorin evolve)
CASES = [
    (dict(population_size=60, generations=4, random_state=7, n_jobs=3), ["-p", "60", "-g", "4", "-s", "7", "--threads", "1"]),
    (dict(population_size=40, generations=3, random_state=2, scale=False, registers=5),
     ["-p", "40", "-g", "3", "-s", "2", "--no-scale", "--registers", "5"]),
    (dict(population_size=50, generations=3, random_state=1, min_initial_length=2, max_initial_length=6, max_length=10,
          constant_weight=0, iflt_weight=2, threshold=40),
     ["-p", "50", "-g", "3", "--min-initial-length", "2", "--max-initial-length", "6", "--max-length", "10",
      "--constant-weight", "0", "--iflt-weight", "2", "--threshold", "40"]),
    (dict(population_size=40, generations=3, random_state=4, calculation_registers=2, minus_weight=0.5,
          times_weight=2, divide_weight=1, fitness="margin", margin_weight=0.25),
     ["-p", "40", "-g", "3", "-s", "4", "--calculation-registers", "2", "--minus-weight", "0.5", "--times-weight", "2",
      "--divide-weight", "1", "--fitness", "margin", "--margin-weight", "0.25"]),
    (dict(population_size=40, generations=3, random_state=5, fitness="centroid", registers=5),
     ["-p", "40", "-g", "3", "-s", "5", "--fitness", "centroid", "--registers", "5"]),
    (dict(population_size=40, generations=200, random_state=6, threshold=-1, validation_fraction=0.3,
          early_stopping=4),
     ["-p", "40", "-g", "200", "-s", "6", "--threshold", "-1", "--validation", "0.3", "--early-stopping", "4"]),
    (dict(population_size=40, generations=12, random_state=8, fitness="centroid", validation_fraction=0.2),
     ["-p", "40", "-g", "12", "-s", "8", "--fitness", "centroid", "--validation", "0.2"]),
    (dict(population_size=40, generations=3, random_state=6, fitness="mahalanobis", registers=4),
     ["-p", "40", "-g", "3", "-s", "6", "--fitness", "mahalanobis", "--registers", "4"]),
    (dict(population_size=40, generations=3, random_state=7, fitness="lda", registers=4),
     ["-p", "40", "-g", "3", "-s", "7", "--fitness", "lda", "--registers", "4"]),
    (dict(population_size=40, generations=3, random_state=8, fitness="centroid", final_readout="mahalanobis",
          registers=4),
     ["-p", "40", "-g", "3", "-s", "8", "--fitness", "centroid", "--final-readout", "mahalanobis", "--registers",
      "4"]),
    (dict(population_size=40, generations=3, random_state=9, fitness="centroid", final_readout="logistic",
          registers=5),
     ["-p", "40", "-g", "3", "-s", "9", "--fitness", "centroid", "--final-readout", "logistic", "--registers", "5"]),
    (dict(population_size=40, generations=3, random_state=10, fitness="qda", shrinkage="ledoit-wolf", registers=4),
     ["-p", "40", "-g", "3", "-s", "10", "--fitness", "qda", "--shrinkage", "ledoit-wolf", "--registers", "4"]),
    (dict(population_size=40, generations=3, random_state=11, final_readout="logistic", readout_features=True),
     ["-p", "40", "-g", "3", "-s", "11", "--final-readout", "logistic", "--readout-features"]),
    (dict(population_size=40, generations=3, random_state=12, final_readout="select"),
     ["-p", "40", "-g", "3", "-s", "12", "--final-readout", "select"]),
]

LABELS = np.array(["setosa", "versicolor", "virginica"])


def header_code(text):
    """model.h without its opening comment lines, which name the producer."""
    return text[text.index("#pragma once"):]


def predicted_rows(quorin_tool, run, features, tmp_path):
    """The rows of `quorin predict RUN CASES --scores` for the rows of `features`."""
    cases = tmp_path / "cases.csv"
    features.to_csv(cases, index=False)
    predicted = subprocess.run([str(quorin_tool), "predict", str(run), str(cases), "--scores"], check=True,
                               capture_output=True, text=True).stdout
    return list(csv.DictReader(predicted.splitlines()))


def summary_program(summary):
    block = summary.split("Best program (effective instructions, simplified", 1)[1]
    return block.split("\n", 1)[1].split("Features used:", 1)[0]


@pytest.fixture
def frame(iris):
    names, X, y = iris
    return pd.DataFrame(X, columns=names), LABELS[y]


@pytest.mark.parametrize("params,options", CASES)
def test_fit_matches_quorin_evolve(quorin_tool, frame, tmp_path, params, options):
    features, labels = frame
    data = tmp_path / "train.csv"
    features.assign(**{"class": labels}).to_csv(data, index=False)
    run = tmp_path / "run"
    subprocess.run([str(quorin_tool), "evolve", str(data), "-q", "-o", str(run), *options], check=True,
                   stdout=subprocess.DEVNULL)

    clf = LGPClassifier(**params).fit(features, labels)
    assert clf.program_ == summary_program((run / "summary.txt").read_text())
    usage = np.array(json.loads((run / "summary.json").read_text())["featureUsage"], dtype=float)
    assert usage.shape == (clf.n_features_in_,)
    np.testing.assert_array_equal(clf.feature_importances_, usage / usage.sum() if usage.sum() else usage)
    ours, theirs = json.loads(clf._model.to_json()), json.loads((run / "model.json").read_text())
    for key in ("features", "classes", "registers", "data", "scaling", "program", "readout", "centroids",
                "temperature"):
        assert ours.get(key) == theirs.get(key), key
    clf.export_header(tmp_path / "model.h")
    assert header_code((tmp_path / "model.h").read_text()) == header_code((run / "model.h").read_text())
    logged = pd.read_csv(run / "statistics.csv", float_precision="round_trip").drop(columns="seconds")
    history = pd.DataFrame(clf.history_).drop(columns="seconds")
    pd.testing.assert_frame_equal(history, logged, check_dtype=False, check_exact=True)


@pytest.mark.parametrize("params,options", [(dict(), []),
                                            (dict(fitness="centroid", registers=5), ["--fitness", "centroid",
                                                                                     "--registers", "5"])])
def test_each_side_reads_the_others_model(quorin_tool, frame, tmp_path, params, options):
    features, labels = frame
    clf = LGPClassifier(population_size=60, generations=4, random_state=3, **params).fit(features, labels)
    clf.save(tmp_path / "model.json")
    data = tmp_path / "cases.csv"
    features.to_csv(data, index=False)
    out = tmp_path / "predicted.csv"
    subprocess.run([str(quorin_tool), "predict", str(tmp_path / "model.json"), str(data), "-o", str(out)],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out, newline="") as predicted:
        assert [row["predicted"] for row in csv.DictReader(predicted)] == list(clf.predict(features))

    run = tmp_path / "run"
    features.assign(**{"class": labels}).to_csv(tmp_path / "train.csv", index=False)
    subprocess.run([str(quorin_tool), "evolve", str(tmp_path / "train.csv"), "-q", "-o", str(run), "-p", "60", "-g",
                    "4", "-s", "3", *options], check=True, stdout=subprocess.DEVNULL)
    loaded = LGPClassifier.load(run / "model.json")
    assert loaded.program_ == clf.program_
    assert list(loaded.classes_) == list(clf.classes_)
    assert list(loaded.feature_names_in_) == list(features.columns)
    assert (loaded.predict(features) == clf.predict(features)).all()
    assert loaded.get_params()["population_size"] == 60 and loaded.get_params()["random_state"] == 3


@pytest.mark.parametrize(
    "params,options",
    [
        (dict(fitness="misses"), ["--weight", "w", "--fitness", "misses"]),
        (dict(fitness="margin"), ["--weight", "w", "--fitness", "margin"]),
        (dict(class_weight="balanced", fitness="misses"), ["--weight", "w", "--class-weight", "balanced", "--fitness", "misses"]),
        ({}, ["--weight", "w"]),
        (dict(class_weight="balanced", fitness="centroid", final_readout="logistic"),
         ["--weight", "w", "--class-weight", "balanced", "--fitness", "centroid", "--final-readout", "logistic"]),
    ],
    ids=["weights", "weights and margin", "weights and balanced classes", "weights and the defaults",
         "balanced centroid and logistic"],
)
def test_weights_match_the_tool(quorin_tool, frame, tmp_path, params, options):
    features, labels = frame
    weights = np.random.RandomState(1).choice([0, 0.5, 1, 2, 3], len(labels))
    data = tmp_path / "train.csv"
    features.assign(w=weights, **{"class": labels}).to_csv(data, index=False)
    run = tmp_path / "run"
    subprocess.run([str(quorin_tool), "evolve", str(data), "-q", "-o", str(run), "-p", "60", "-g", "6", "-s", "5",
                    *options], check=True, stdout=subprocess.DEVNULL)
    clf = LGPClassifier(population_size=60, generations=6, random_state=5, **params)
    clf.fit(features, labels, sample_weight=weights)
    assert clf.program_ == summary_program((run / "summary.txt").read_text())
    logged = pd.read_csv(run / "statistics.csv", float_precision="round_trip").drop(columns="seconds")
    history = pd.DataFrame(clf.history_).drop(columns="seconds")
    pd.testing.assert_frame_equal(history, logged, check_dtype=False, check_exact=True)
    # The fitted readout too: model.h, and quorin predict's classes and
    # registers.
    clf.export_header(tmp_path / "model.h")
    assert header_code((tmp_path / "model.h").read_text()) == header_code((run / "model.h").read_text())
    rows = predicted_rows(quorin_tool, run, features, tmp_path)
    assert [row["predicted"] for row in rows] == list(clf.predict(features))
    registers = clf.output_registers(features)
    np.testing.assert_array_equal(registers, [[float(row[f"r{r}"]) for r in range(registers.shape[1])] for row in rows])


@pytest.mark.parametrize(
    "params,options",
    [
        (dict(ensemble=2), ["--ensemble", "2"]),
        (dict(ensemble=3, fitness="centroid", sample="bootstrap"),
         ["--ensemble", "3", "--fitness", "centroid", "--sample", "bootstrap"]),
        (dict(ensemble=2, combine="mean", fitness="lda", registers=4, final_readout="fitness"),
         ["--ensemble", "2", "--combine", "mean", "--fitness", "lda", "--registers", "4", "--final-readout", "fitness"]),
        (dict(ensemble=2, combine="mean"), ["--ensemble", "2", "--combine", "mean"]),
    ],
    ids=["two members", "three bootstrap members", "the mean of two", "the mean of two by the default readout"],
)
def test_ensemble_matches_the_tool(quorin_tool, frame, tmp_path, params, options):
    features, labels = frame
    data = tmp_path / "train.csv"
    features.assign(**{"class": labels}).to_csv(data, index=False)
    run = tmp_path / "run"
    subprocess.run([str(quorin_tool), "evolve", str(data), "-q", "-o", str(run), "-p", "40", "-g", "4", "-s", "3",
                    *options], check=True, stdout=subprocess.DEVNULL)
    clf = LGPClassifier(population_size=40, generations=4, random_state=3, **params).fit(features, labels)
    ours, theirs = json.loads(clf._model.to_json()), json.loads((run / "model.json").read_text())
    assert ours["formatVersion"] == theirs["formatVersion"] == 2
    assert ours["members"] == theirs["members"] and ours["combine"] == theirs["combine"]
    clf.export_header(tmp_path / "model.h")
    assert header_code((tmp_path / "model.h").read_text()) == header_code((run / "model.h").read_text())

    # The votes, their shares as probabilities, and the score; saved and loaded alike.
    rows = predicted_rows(quorin_tool, run, features, tmp_path)
    assert [row["predicted"] for row in rows] == list(clf.predict(features))
    proba = clf.predict_proba(features)
    np.testing.assert_array_equal(proba, [[float(row[f"p{c}"]) for c in range(3)] for row in rows])
    assert clf.score(features, labels) == (clf.predict(features) == labels).mean()
    clf.save(tmp_path / "saved.json")
    loaded = LGPClassifier.load(tmp_path / "saved.json")
    assert loaded.get_params()["ensemble"] == params["ensemble"]
    assert (loaded.predict(features) == clf.predict(features)).all()
    np.testing.assert_array_equal(loaded.predict_proba(features), proba)
