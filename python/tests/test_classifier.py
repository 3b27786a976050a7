"""LGPClassifier as a scikit-learn estimator."""

import io
import json
import os
import pickle
import signal
import threading

import numpy as np
import pandas as pd
import pytest
from conftest import SMALL
from sklearn.ensemble import VotingClassifier
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

from quorin import LGPClassifier


@pytest.mark.parametrize("params", [{}, dict(fitness="misses")], ids=["defaults", "misses"])
def test_scikit_learn_estimator_checks(params):
    # The checks weigh samples too.
    check_estimator(LGPClassifier(**SMALL, **params))


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["virginica", "setosa", "versicolor"]),
        np.array([30, -2, 7]),
        np.array([2.0, 0.0, 1.0]),
    ],
    ids=["text", "integers", "floats"],
)
def test_labels_of_any_type_come_back_sorted(iris, labels):
    _, X, y = iris
    clf = LGPClassifier(**SMALL).fit(X, labels[y])
    assert list(clf.classes_) == sorted(labels)
    assert set(clf.predict(X)) <= set(labels)
    assert clf.score(X, labels[y]) == np.mean(clf.predict(X) == labels[y])


def test_feature_names_of_a_data_frame(iris):
    names, X, y = iris
    clf = LGPClassifier(**SMALL).fit(pd.DataFrame(X, columns=names), y)
    assert list(clf.feature_names_in_) == names and clf.n_features_in_ == 4
    assert "petal" in clf.program_ or "sepal" in clf.program_
    assert not hasattr(LGPClassifier(**SMALL).fit(X, y), "feature_names_in_")


def test_decision_function_is_the_class_registers(iris):
    _, X, y = iris
    clf = LGPClassifier(**SMALL, registers=5, fitness="misses").fit(X, y)
    registers = clf.output_registers(X)
    assert registers.shape == (len(X), 5)
    decision = clf.decision_function(X)
    assert (decision == registers[:, :3]).all()
    assert (clf.predict(X) == clf.classes_[np.argmax(decision, axis=1)]).all()
    binary = y != 2
    two = LGPClassifier(**SMALL, fitness="misses").fit(X[binary], y[binary])
    registers = two.output_registers(X)
    assert (two.decision_function(X) == registers[:, 1] - registers[:, 0]).all()


def test_a_centroid_model_predicts_and_decides_by_its_centroids(iris):
    _, X, y = iris
    clf = LGPClassifier(**SMALL, registers=5, fitness="centroid", final_readout="fitness").fit(X, y)
    registers = clf.output_registers(X)
    centroids = np.array([registers[y == c].mean(axis=0) for c in range(3)])
    distances = ((registers[:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2)
    assert (clf.predict(X) == clf.classes_[np.argmin(distances, axis=1)]).all()
    assert (clf.classes_[np.argmax(clf.decision_function(X), axis=1)] == clf.predict(X)).all()
    assert clf.score(X, y) == pytest.approx(float(clf._accuracy_text.split()[2]), abs=1e-4)


@pytest.mark.parametrize("n_jobs, threads", [(None, 1), (1, 1), (3, 3), (-1, "all"), (-2, "all but one")])
def test_n_jobs_counts_threads_as_scikit_learn_does(n_jobs, threads):
    from quorin import _quorin

    cores = _quorin.available_cores()
    expected = {"all": cores, "all but one": max(1, cores - 1)}.get(threads, threads)
    assert LGPClassifier(n_jobs=n_jobs)._threads() == expected


@pytest.mark.parametrize(
    "params",
    [dict(), dict(registers=5), dict(fitness="margin"), dict(fitness="centroid", registers=5),
     dict(fitness="mahalanobis", registers=5), dict(fitness="lda", registers=5),
     dict(fitness="centroid", registers=5, final_readout="logistic"),
     dict(final_readout="qda", readout_features=True)],
    ids=["largest", "more registers", "margin", "centroid", "mahalanobis", "lda", "logistic", "qda beside features"],
)
def test_probabilities_are_distributions_led_by_the_prediction(iris, params):
    _, X, y = iris
    clf = LGPClassifier(**SMALL, **params).fit(X, y)
    proba = clf.predict_proba(X)
    assert proba.shape == (len(X), 3)
    assert ((proba >= 0) & (proba <= 1)).all()
    np.testing.assert_allclose(proba.sum(axis=1), 1)
    assert (clf.classes_[np.argmax(proba, axis=1)] == clf.predict(X)).all()
    np.testing.assert_allclose(np.exp(clf.predict_log_proba(X)), proba)
    assert np.isfinite(clf.temperature_) and clf.temperature_ > 0
    if params.get("final_readout") == "logistic":
        # Its scores are fitted log odds: their own softmax.
        assert clf.temperature_ == 1
        return
    # The temperature is the softmax's that fits the training labels best.
    scores = clf._decide(X)[0]

    def likelihood(temperature):
        z = scores / temperature
        z -= z.max(axis=1, keepdims=True)
        return (z[np.arange(len(y)), y] - np.log(np.exp(z).sum(axis=1))).sum()

    # Within rounding: a rule that separates the cases is best at the coldest.
    best = likelihood(clf.temperature_) + 1e-9
    assert best >= likelihood(clf.temperature_ * 1.1) and best >= likelihood(clf.temperature_ / 1.1)


def test_probabilities_serve_scikit_learn_scoring_and_soft_voting(iris, tmp_path):
    _, X, y = iris
    auc = cross_val_score(LGPClassifier(**SMALL), X, y, cv=3, scoring="roc_auc_ovr")
    assert np.isfinite(auc).all()
    voting = VotingClassifier(
        [("a", LGPClassifier(**SMALL, random_state=1)), ("b", LGPClassifier(**SMALL, random_state=2))], voting="soft"
    ).fit(X, y)
    np.testing.assert_allclose(voting.predict_proba(X).sum(axis=1), 1)
    # Saved and read back, the model keeps its temperature; one saved
    # without it reads with 1.
    clf = LGPClassifier(**SMALL).fit(X, y)
    clf.save(tmp_path / "model.json")
    np.testing.assert_array_equal(LGPClassifier.load(tmp_path / "model.json").predict_proba(X), clf.predict_proba(X))
    saved = json.loads((tmp_path / "model.json").read_text())
    del saved["temperature"]
    (tmp_path / "older.json").write_text(json.dumps(saved))
    assert LGPClassifier.load(tmp_path / "older.json").temperature_ == 1


def test_random_state_decides_the_program(iris):
    _, X, y = iris
    program = LGPClassifier(**SMALL, random_state=5).fit(X, y).program_
    assert LGPClassifier(**SMALL, random_state=5).fit(X, y).program_ == program
    assert LGPClassifier(**SMALL, random_state=6).fit(X, y).program_ != program
    for n_jobs in (1, 4, -1):
        assert LGPClassifier(**SMALL, random_state=5, n_jobs=n_jobs).fit(X, y).program_ == program
    seeded = LGPClassifier(**SMALL, random_state=np.random.RandomState(0)).fit(X, y)
    assert seeded.program_ == LGPClassifier(**SMALL, random_state=np.random.RandomState(0)).fit(X, y).program_


def test_random_state_none_draws_a_seed_that_repeats_the_fit(iris):
    _, X, y = iris
    assert LGPClassifier().random_state is None
    first, second = LGPClassifier(**SMALL).fit(X, y), LGPClassifier(**SMALL).fit(X, y)
    assert first.seed_ != second.seed_
    again = LGPClassifier(**SMALL, random_state=first.seed_).fit(X, y)
    assert again.program_ == first.program_ and again.seed_ == first.seed_
    np.random.seed(3)
    drawn = LGPClassifier(**SMALL).fit(X, y).seed_
    np.random.seed(3)
    assert LGPClassifier(**SMALL).fit(X, y).seed_ == drawn
    assert LGPClassifier(**SMALL, random_state=7).fit(X, y).seed_ == 7


def test_defaults_are_the_tools():
    # Every parameter reaches the tool's settings: the defaults give the
    # tool's own default settings, field for field.
    from quorin import _classifier

    made, tool = LGPClassifier()._settings(), _classifier._DEFAULTS
    for name, (_, _, field) in _classifier._OPTIONS.items():
        if name not in ("random_state", "n_jobs"):
            assert getattr(made, field) == getattr(tool, field), name


@pytest.mark.parametrize(
    "params,message",
    [
        (dict(population_size=0), "population_size must be at least 1"),
        (dict(min_initial_length=8, max_initial_length=5), "max_initial_length (5) is below min_initial_length (8)"),
        (dict(registers=2), "registers 2 is below the number of classes (3)"),
        (dict(plus_weight=0, iflt_weight=0, minus_weight=0, times_weight=0), "plus_weight"),
        (dict(fitness="hinge"), "fitness must be misses, margin, centroid, mahalanobis, lda or qda, not hinge"),
        (dict(feature_weight=-1), "feature_weight must be a finite number of at least 0"),
        (dict(threshold=float("nan")), "threshold must be a finite number"),
        (dict(generations=-1), "generations must be an integer from 0"),
        (dict(n_jobs=0), "n_jobs must be None or a nonzero integer"),
    ],
)
def test_unusable_parameters_are_named(iris, params, message):
    _, X, y = iris
    with pytest.raises(ValueError) as raised:
        LGPClassifier(**{**SMALL, **params}).fit(X, y)
    assert message in str(raised.value)


def test_a_fit_beyond_the_memory_gives_the_estimate(iris):
    _, X, y = iris
    with pytest.raises(MemoryError) as raised:
        LGPClassifier(**{**SMALL, "population_size": 4_000_000_000}).fit(X, y)
    assert "population_size 4000000000 with max_length 256 may need about" in str(raised.value)


@pytest.mark.parametrize(
    "content,message",
    [
        ('{"options": ' + "[" * 100000 + "]" * 100000 + "}", "nested deeper than 100 levels"),
        (None, "not a regular file"),
    ],
)
def test_hostile_model_files_are_refused(tmp_path, content, message):
    path = tmp_path / "model.json"
    if content is None:
        os.mkfifo(path)  # read for good, were it opened
    else:
        path.write_text(content)
    with pytest.raises(ValueError) as raised:
        LGPClassifier.load(path)
    assert message in str(raised.value)


def test_pickled_and_saved_models_predict_the_same(iris, tmp_path):
    _, X, y = iris
    clf = LGPClassifier(**SMALL).fit(X, np.array(["a", "b", "c"])[y])
    copy = pickle.loads(pickle.dumps(clf))
    assert (copy.predict(X) == clf.predict(X)).all() and copy.program_ == clf.program_
    assert (copy.history_["best_fitness"] == clf.history_["best_fitness"]).all()
    clf.save(tmp_path / "model.json")
    loaded = LGPClassifier.load(tmp_path / "model.json")
    assert (loaded.decision_function(X) == clf.decision_function(X)).all()
    assert list(loaded.classes_) == ["a", "b", "c"]
    clf.export_header(tmp_path / "model.h")
    copy.export_header(tmp_path / "copy.h")
    assert (tmp_path / "model.h").read_text() == (tmp_path / "copy.h").read_text()


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "verbose,terminal,generations,shown",
    [
        (2, False, 4, ["0", "1", "2", "3", "4"]),
        (1, False, 25, ["0", "2", "4", "6", "8", "10", "12", "14", "16", "18", "20", "22", "24", "25"]),
        (1, True, 4, ["4"]),
        (2, True, 3, ["0", "1", "2", "3"]),
    ],
    ids=["every generation", "a few lines", "in place", "every generation on a terminal"],
)
def test_verbose_progress(iris, monkeypatch, verbose, terminal, generations, shown):
    _, X, y = iris
    out = _Terminal() if terminal else io.StringIO()
    monkeypatch.setattr("sys.stdout", out)
    LGPClassifier(population_size=60, generations=generations, random_state=1, verbose=verbose).fit(X, y)
    text = out.getvalue()
    assert text.endswith("\n") and text.count("\n") == (2 if terminal and verbose == 1 else len(shown) + 1)
    # The tool's progress lines (the elapsed time aside); in place, each
    # line is written over the one before.
    lines = [line.split("\r")[-1] for line in text.split("\n")[:-1]]
    assert lines[0].split()[:3] == ["generation", "best", "error"]
    assert [line.split()[0] for line in lines[1:]] == shown
    if terminal and verbose == 1:
        assert text.count("\r") == generations + 1
    out.seek(0)
    out.truncate()
    LGPClassifier(**SMALL).fit(X, y)
    assert out.getvalue() == ""


def _interrupted_fit(clf, X, y):
    """Fits `clf` until a SIGINT a moment later stops it."""
    # Python leaves SIGINT ignored when it starts so (as a background job of
    # a shell does), and a fit then never hears of it.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt), pytest.warns(UserWarning, match="best program so far is fitted"):
            clf.fit(X, y)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)


def test_ctrl_c_keeps_the_best_program_so_far_and_a_warm_start_goes_on(iris):
    _, X, y = iris
    # A case repeated with another class: no program classifies every case,
    # so the run cannot end on a perfect fit before the signal comes.
    X, y = np.vstack([X, X[:1]]), np.append(y, (y[0] + 1) % 3)
    clf = LGPClassifier(population_size=200, generations=10**6, random_state=4, warm_start=True)
    _interrupted_fit(clf, X, y)
    stopped = clf.n_generations_
    assert 0 < stopped < 10**6 and list(clf.history_["generation"]) == list(range(stopped + 1))
    assert clf.score(X, y) > 0.5 and clf.program_
    # What it fitted is what a fit to that generation fits, and it goes on
    # as that fit would.
    clf.set_params(generations=stopped + 3).fit(X, y)
    whole = LGPClassifier(population_size=200, generations=stopped + 3, random_state=4).fit(X, y)
    assert clf.program_ == whole.program_ and clf._model.to_json() == whole._model.to_json()
    assert LGPClassifier(**SMALL).fit(X, y).score(X, y) > 0  # the next fit can run


def _same_fit(a, b):
    assert a.program_ == b.program_ and a._model.to_json() == b._model.to_json()
    for column in a.history_:
        if column != "seconds":
            assert (a.history_[column] == b.history_[column]).all(), column


@pytest.mark.parametrize("random_state", [1, None], ids=["seeded", "drawn seed"])
def test_a_warm_start_continues_the_fit_exactly(iris, random_state):
    _, X, y = iris
    params = dict(population_size=60, random_state=random_state, iflt_weight=1)
    clf = LGPClassifier(**params, generations=30, warm_start=True).fit(X, y)
    continued = pickle.loads(pickle.dumps(clf))  # a copy goes on the same way
    clf.set_params(generations=60).fit(X, y)
    whole = LGPClassifier(**dict(params, random_state=clf.seed_), generations=60).fit(X, y)
    _same_fit(clf, whole)
    assert clf.n_generations_ == 60 and len(clf.history_["generation"]) == 61
    _same_fit(continued.set_params(generations=60, n_jobs=3).fit(X, y), whole)
    # A pickle of the model alone, as older versions wrote, fits anew.
    older = pickle.loads(pickle.dumps(clf))
    older.__setstate__(dict(older.__dict__, _model=clf._model.to_json()))
    assert older._model.state is None and older.predict(X).shape == (len(X),)
    # Without warm_start, the fit starts anew.
    fresh = LGPClassifier(**params, generations=30).fit(X, y)
    seed = fresh.seed_
    fresh.set_params(generations=60).fit(X, y)
    if random_state is not None:
        _same_fit(fresh, whole)
    else:
        assert fresh.seed_ != seed


@pytest.mark.parametrize(
    "change,message",
    [
        (lambda clf, X, y: (clf.set_params(generations=5), X, y), "generations=5 is below generation 10"),
        (lambda clf, X, y: (clf.set_params(population_size=61), X, y), "population_size changed"),
        (lambda clf, X, y: (clf, X * 2, y), "X or y changed"),
        (lambda clf, X, y: (clf, X, 2 - y), "X or y changed"),
    ],
    ids=["fewer generations", "another parameter", "other features", "other labels"],
)
def test_a_warm_start_refuses_what_it_cannot_continue(iris, change, message):
    _, X, y = iris
    clf, X2, y2 = change(LGPClassifier(population_size=60, generations=10, warm_start=True).fit(X, y), X, y)
    with pytest.raises(ValueError, match=message):
        clf.fit(X2, y2)


def test_a_warm_start_with_no_more_generations_keeps_the_fit(iris):
    _, X, y = iris
    clf = LGPClassifier(**SMALL, warm_start=True).fit(X, y)
    program = clf.program_
    with pytest.warns(UserWarning, match="nothing to evolve"):
        assert clf.fit(X, y).program_ == program


@pytest.mark.parametrize(
    "readout",
    [
        dict(fitness="misses"),
        dict(fitness="margin"),
        {},
        dict(fitness="centroid", final_readout="logistic"),
        dict(fitness="mahalanobis", final_readout="mahalanobis", readout_features=True),
        dict(fitness="qda", shrinkage="fixed", final_readout="largest"),
    ],
    ids=["misses", "margin", "defaults", "centroid, logistic", "mahalanobis", "qda, largest"],
)
def test_whole_sample_weights_fit_as_the_rows_repeated_in_place(iris, readout):
    # Bit for bit: program, fitted readout, temperature and history.
    _, X, y = iris
    weights = np.random.RandomState(0).randint(1, 3, len(X))
    params = dict(population_size=60, generations=8, random_state=2, **readout)
    weighted = LGPClassifier(**params).fit(X, y, sample_weight=weights)
    _same_fit(weighted, LGPClassifier(**params).fit(np.repeat(X, weights, axis=0), np.repeat(y, weights)))
    # Weights of 0 leave their rows out, their class included; weights of 1
    # change nothing.
    weights[::3] = 0
    zeros = LGPClassifier(**params).fit(np.vstack([X, X + 1]), np.hstack([y, y + 5]),
                                        sample_weight=np.hstack([weights, np.zeros(len(X))]))
    repeated = LGPClassifier(**params).fit(np.repeat(X, weights, axis=0), np.repeat(y, weights))
    _same_fit(zeros, repeated)
    assert list(zeros.classes_) == [0, 1, 2]
    _same_fit(LGPClassifier(**params).fit(X, y, sample_weight=np.ones(len(X))), LGPClassifier(**params).fit(X, y))


@pytest.mark.parametrize(
    "weights,message",
    [
        (lambda n: -np.ones(n), "finite numbers of at least 0"),
        (lambda n: np.full(n, np.nan), "NaN"),
        (lambda n: np.zeros(n), "every sample weight is 0"),
        (lambda n: np.ones(n + 1), "sample_weight.shape"),
    ],
    ids=["negative", "nan", "all zero", "wrong length"],
)
def test_unusable_sample_weights_are_refused(iris, weights, message):
    _, X, y = iris
    with pytest.raises(ValueError, match=message):
        LGPClassifier(**SMALL).fit(X, y, sample_weight=weights(len(X)))


@pytest.mark.parametrize("readout", [dict(fitness="misses"), {}], ids=["misses", "defaults"])
def test_class_weights_weigh_each_class(iris, readout):
    _, X, y = iris
    # Few of class 2: balanced, each class weighs as much in total.
    few = np.flatnonzero(y != 2)
    few = np.concatenate([few, np.flatnonzero(y == 2)[:6]])
    X, y = X[few], y[few]
    params = dict(population_size=100, generations=10, random_state=3, **readout)
    balanced = LGPClassifier(**params, class_weight="balanced").fit(X, y)
    counts = np.bincount(y)
    per_class = len(y) / (3 * counts)
    _same_fit(balanced, LGPClassifier(**params).fit(X, y, sample_weight=per_class[y]))
    # The weights change the fit: the history, and the readout's
    # probabilities.
    plain = LGPClassifier(**params).fit(X, y)
    assert not (balanced.history_["best_fitness"] == plain.history_["best_fitness"]).all()
    assert not np.array_equal(balanced.predict_proba(X), plain.predict_proba(X))
    assert balanced.history_["best_accuracy"].max() <= 1
    # One class weighing far more than the others is what the fit gets right.
    heavy = LGPClassifier(**params, class_weight={0: 1, 1: 1, 2: 1000}).fit(X, y)
    assert (heavy.predict(X[y == 2]) == 2).all()


def test_other_threads_run_while_a_fit_evolves(iris):
    _, X, y = iris
    fitting = threading.Thread(target=LGPClassifier(population_size=3000, generations=1).fit, args=(X, y))
    fitting.start()
    steps = 0
    while fitting.is_alive():
        steps += 1
    fitting.join()
    assert steps > 10000


def test_fits_on_several_threads_take_turns_with_the_random_source(iris):
    _, X, y = iris
    seeds = [5, 6, 7, 8]
    alone = [LGPClassifier(population_size=300, generations=3, random_state=s).fit(X, y).program_ for s in seeds]
    together = [LGPClassifier(population_size=300, generations=3, random_state=s) for s in seeds]
    threads = [threading.Thread(target=clf.fit, args=(X, y)) for clf in together]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [clf.program_ for clf in together] == alone


def test_pipeline_cross_validation_and_grid_search(iris):
    _, X, y = iris
    pipeline = make_pipeline(StandardScaler(), LGPClassifier(**SMALL, scale=False))
    assert pipeline.fit(X, y).score(X, y) > 0.5
    scores = cross_val_score(LGPClassifier(**SMALL), X, y, cv=3)
    assert scores.shape == (3,) and (scores > 0.3).all()
    search = GridSearchCV(LGPClassifier(**SMALL), {"population_size": [20, 60], "iflt_weight": [0, 0.5]}, cv=3)
    search.fit(X, y)
    assert search.best_params_["population_size"] in (20, 60)
    assert search.best_estimator_.classes_.tolist() == [0, 1, 2]
    # Sample weights reach every fit of the defaults as a fit parameter.
    weights = np.where(y == 0, 3.0, 0.5)
    scores = cross_val_score(LGPClassifier(**SMALL), X, y, cv=3, fit_params={"sample_weight": weights})
    assert scores.shape == (3,) and (scores > 0.3).all()
    search.fit(X, y, sample_weight=weights)
    assert search.best_estimator_.classes_.tolist() == [0, 1, 2]
