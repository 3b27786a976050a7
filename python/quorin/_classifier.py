"""The scikit-learn estimator over the extension module."""

import hashlib
import inspect
import json
import numbers
import os
import sys
import threading
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils import check_random_state
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from . import _quorin

# The parameters are the rows of the tool's option table that name one, in
# its order: parameter -> (option of quorin evolve, its key in model.json's
# options, property of the module's settings).
_ROWS = _quorin.options
_OPTIONS = {row["python"]: (row["option"], row["json"], row["python"]) for row in _ROWS}

_UINT_MAX = 2**32 - 1

# The tool's defaults, from its settings.
_DEFAULTS = _quorin.Settings()

# The random source is the C library's, shared by the whole process: fits
# take turns. The extension holds its own lock as well; this one keeps
# Python threads from queueing inside C++.
_FIT_LOCK = threading.Lock()


def _unsigned(name, value, minimum=0):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {value!r}")
    if not minimum <= value <= _UINT_MAX:
        raise ValueError(f"{name} must be an integer from {minimum} to {_UINT_MAX}, not {value!r}")
    return int(value)


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {value!r}")
    value = float(value)
    if not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number, not {value!r}")
    return value


def _text(name, value, minimum=0):
    # The value itself is checked with the tool's other settings.
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, not {value!r}")
    return value


def _switch(name, value, minimum=0):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {value!r}")
    return bool(value)


_CHECKS = {
    "count": _unsigned,
    "number": lambda name, value, minimum=0: _real(name, value),
    "text": _text,
    "switch": _switch,
}


def _labels_from_text(labels):
    """Class labels read from a model.json: integers when every label is
    one, as the tool sorts them, else the texts."""
    try:
        numbers_ = [int(label) for label in labels]
    except ValueError:
        return np.array(labels, dtype=object)
    if [str(n) for n in numbers_] != list(labels):
        return np.array(labels, dtype=object)
    return np.array(numbers_)


class _Progress:
    """The tool's progress lines on ``sys.stdout``: at level 1 one line
    rewritten in place on a terminal, elsewhere a line about every tenth of
    the generations and the last; at level 2 every generation."""

    def __init__(self, level, generations):
        self.stream = sys.stdout
        self.in_place = level == 1 and self.stream.isatty()
        self.every = 1 if level >= 2 else max(1, generations // 10)
        self.started = False
        self.waiting = None  # the latest line not shown yet

    def __call__(self, record):
        if not self.started:
            print(_quorin.progress_header(), file=self.stream, flush=True)
            self.started = True
        line = record.progress_line()
        if self.in_place:
            self.stream.write("\r" + line)
            self.stream.flush()
        elif record.generation % self.every == 0:
            print(line, file=self.stream, flush=True)
            self.waiting = None
        else:
            self.waiting = line

    def close(self):
        if self.in_place and self.started:
            self.stream.write("\n")
        elif self.waiting is not None:
            print(self.waiting, file=self.stream)
        self.stream.flush()


class LGPClassifier(ClassifierMixin, BaseEstimator):
    """A classifier evolved by linear genetic programming.

    A population of register-machine programs is bred for ``generations``
    generations; the fittest program (fewest training errors) classifies a
    case by the register holding the largest value, one register per class.
    Fitting is exactly ``quorin evolve`` on the same cases: the same
    parameters and ``random_state`` give the same program as the tool's
    options and ``--seed``.

    Parameters
    ----------
    Those of ``quorin evolve``'s options, with its defaults; the tool's
    option table declares them.

    {parameters}

    The random source is process-wide: one fit runs at a time in a process
    (others wait); use processes, not threads, to fit in parallel. The GIL
    is released while a fit evolves. Ctrl-C stops it after the current
    generation: the best program so far is fitted, a warning says so, and
    KeyboardInterrupt is raised. ``n_generations_`` tells where it stopped,
    and a ``warm_start`` fit goes on from there.

    Attributes
    ----------
    classes_ : ndarray, the class labels, sorted
    n_features_in_ : int
    feature_names_in_ : ndarray of str, when fitted on a DataFrame
    program_ : str, the best program as the tool's summary prints it: its
        effective instructions, simplified, with the features by name
    feature_importances_ : ndarray of shape (n_features_in_,), how often the
        simplified best program reads each feature, normalised to sum to 1
        (all zeros when it reads none): usage counts, not permutation
        importance
    history_ : dict of ndarray, the statistics of each generation as the
        columns of the tool's statistics.csv (generation, best_fitness,
        mean_fitness, best_accuracy, diversity, population, mean_length,
        mean_effective_length, seconds)
    n_generations_ : int, generations bred after the initial one
    seed_ : int, this fit's seed value (drawn when ``random_state`` is None
        or a RandomState); ``random_state=seed_`` fits the same program again
    """

    def __init__(self, **params):
        # The parameters and their defaults are the option table's; the
        # signature below is what scikit-learn reads.
        bound = _SIGNATURE.bind(self, **params)
        bound.apply_defaults()
        for name, value in list(bound.arguments.items())[1:]:
            setattr(self, name, value)

    # -- settings ---------------------------------------------------------

    def _seed(self):
        if self.random_state is None:
            # A fresh seed, from numpy's global generator as scikit-learn's
            # estimators draw theirs.
            return int(np.random.randint(0, _UINT_MAX, dtype=np.int64))
        if isinstance(self.random_state, numbers.Integral) and not isinstance(self.random_state, bool):
            return _unsigned("random_state", self.random_state)
        return int(check_random_state(self.random_state).randint(0, _UINT_MAX, dtype=np.int64))

    def _threads(self):
        if self.n_jobs is None:
            return 1
        if isinstance(self.n_jobs, bool) or not isinstance(self.n_jobs, numbers.Integral) or self.n_jobs == 0:
            raise ValueError(f"n_jobs must be None or a nonzero integer, not {self.n_jobs!r}")
        if self.n_jobs < 0:  # as joblib counts: -1 every core, -2 all but one
            return max(1, _quorin.available_cores() + 1 + int(self.n_jobs))
        return _unsigned("n_jobs", self.n_jobs)

    def _settings(self, seed=None):
        s = _quorin.Settings()
        for row in _ROWS:
            name = row["python"]
            value = getattr(self, name)
            if name == "random_state":
                value = self._seed() if seed is None else seed
            elif name == "n_jobs":
                value = self._threads()
            elif row["default"] is None and value is None:
                value = 0  # chosen by the fit, as the tool's 0
            else:
                value = _CHECKS[row["kind"]](name, value, 1 if row["default"] is None else 0)
            setattr(s, name, value)
        return s

    @staticmethod
    def _parameter_message(message):
        """The tool's message about its options, in terms of parameters."""
        # Longest first, so that no option is replaced inside a longer one.
        for name, (option, _, _) in sorted(_OPTIONS.items(), key=lambda item: -len(item[1][0])):
            message = message.replace(option, name)
        return message

    # -- fitting ----------------------------------------------------------

    def fit(self, X, y, sample_weight=None):
        """Evolves a program on the rows of X (array-like of numbers) with
        the labels y (any label type). A row of ``sample_weight`` w (times
        its class's ``class_weight``) counts as w copies of it in its place:
        with whole weights (up to 100) the fit is exactly the fit of the rows
        repeated so; rows of weight 0 are left out. With ``warm_start`` and a model
        fitted before, goes on from that fit's last generation to
        ``generations``, as ``quorin resume`` goes on from a checkpoint."""
        X, y = self._validate_data(X, y, dtype=np.float64, y_numeric=False)
        check_classification_targets(y)
        X, y, weights = self._weighed(X, y, sample_weight)
        classes, class_numbers = np.unique(y, return_inverse=True)
        if len(classes) < 2:
            raise ValueError(f"Classifier can't train when only one class is present: {classes[0]!r}")
        X = np.ascontiguousarray(X)
        class_numbers = np.ascontiguousarray(class_numbers, dtype=np.uint32)
        feature_names = (
            [str(name) for name in self.feature_names_in_]
            if hasattr(self, "feature_names_in_")
            else [f"x{i}" for i in range(X.shape[1])]
        )
        data = hashlib.sha256()
        parts = (X, class_numbers, np.array(feature_names + [str(c) for c in classes], dtype=object))
        for part in parts + (() if weights is None else (weights,)):
            data.update(repr(part.shape).encode() + (part.tobytes() if part.dtype != object else repr(part).encode()))
        resume = self._resumable(data.hexdigest())
        settings = self._settings(None if resume is None else self.seed_)
        if resume is not None and settings.generations == resume.generations_run:
            warnings.warn(
                f"warm_start with generations={self.generations}, where the last fit stands: nothing to evolve",
                UserWarning,
            )
            return self
        progress = _Progress(self.verbose, self.generations) if self.verbose and self.verbose > 0 else None
        with _FIT_LOCK:
            try:
                model, interruption = _quorin.fit(
                    X, class_numbers, feature_names, [str(c) for c in classes], settings, progress, resume, weights
                )
            except ValueError as error:
                raise ValueError(self._parameter_message(str(error))) from None
            except MemoryError as error:
                raise MemoryError(self._parameter_message(str(error))) from None
            finally:
                if progress is not None:
                    progress.close()
        history = model.history
        if resume is not None:
            history = {key: np.concatenate([self.history_[key], values]) for key, values in history.items()}
        self.classes_ = classes
        self._set_model(model, history)
        self._data_digest = data.hexdigest()
        self._fitted_params = self._continued_params()
        if interruption is not None:
            warnings.warn(
                f"fit stopped by {type(interruption).__name__} after generation {model.generations_run}: "
                "the best program so far is fitted",
                UserWarning,
            )
            raise interruption
        return self

    def _weighed(self, X, y, sample_weight):
        """X and y without their rows of weight 0, and the weight of each
        row left (None when all are 1)."""
        if sample_weight is None and self.class_weight is None:
            return X, y, None
        weights = _check_sample_weight(sample_weight, X, dtype=np.float64, copy=True)
        if not np.isfinite(weights).all() or (weights < 0).any():
            raise ValueError("sample_weight must hold finite numbers of at least 0")
        keep = weights > 0
        if not keep.any():
            raise ValueError("every sample weight is 0: nothing to fit")
        X, y, weights = X[keep], y[keep], weights[keep]
        if self.class_weight is not None:
            weights = weights * compute_sample_weight(self.class_weight, y)
        return X, y, None if (weights == 1).all() else np.ascontiguousarray(weights)

    def _continued_params(self):
        """The parameters a warm start must find as they were."""
        ignored = ("generations", "n_jobs", "verbose", "warm_start")
        return {name: value for name, value in self.get_params().items() if name not in ignored}

    def _resumable(self, digest):
        """The fitted model a warm start continues, or None for a fresh fit.
        Raises ValueError when the data or a parameter other than
        generations, n_jobs or verbose changed since it was fitted."""
        if not self.warm_start or getattr(self, "_model", None) is None or self._model.state is None:
            return None
        if digest != getattr(self, "_data_digest", None):
            raise ValueError("warm_start continues a fit on the same data, but X or y changed")
        was = self._fitted_params
        now = self._continued_params()
        if was.get("random_state") is None or now.get("random_state") is None:
            # A drawn seed: the fit goes on with seed_.
            was, now = dict(was, random_state=None), dict(now, random_state=None)
        changed = [name for name in now if now[name] is not was.get(name) and now[name] != was.get(name)]
        if changed:
            raise ValueError(
                f"warm_start continues a fit with the same parameters but generations, and {', '.join(changed)} changed"
            )
        if self.generations < self._model.generations_run:
            raise ValueError(
                f"warm_start: generations={self.generations} is below generation {self._model.generations_run}, "
                "where the last fit stands"
            )
        return self._model

    def _set_model(self, model, history=None):
        self._model = model
        self.n_features_in_ = model.num_features
        self.program_ = model.program_text
        usage = np.asarray(model.feature_usage, dtype=np.float64)
        self.feature_importances_ = usage / usage.sum() if usage.sum() > 0 else usage
        self.history_ = model.history if history is None else history
        self.seed_ = int(json.loads(model.options)["seed"])
        self.n_generations_ = model.generations_run
        cases = model.training_cases
        self._accuracy_text = (
            f"Training accuracy {model.training_correct / cases:.4f} ({model.training_correct} of {cases})"
            if cases
            else None
        )

    # -- prediction -------------------------------------------------------

    def _registers(self, X):
        check_is_fitted(self, "_model")
        X = self._validate_data(X, dtype=np.float64, reset=False)
        return self._model.predict(np.ascontiguousarray(X))

    def output_registers(self, X):
        """Every output register the program leaves for each row of X: an
        array of shape (n_samples, number of registers)."""
        return self._registers(X)[1]

    def _decide(self, X):
        """The readout's decision scores and class probabilities, shape
        (n_samples, n_classes) each, and the predicted class numbers."""
        check_is_fitted(self, "_model")
        X = self._validate_data(X, dtype=np.float64, reset=False)
        return self._model.decide(np.ascontiguousarray(X))

    def decision_function(self, X):
        """The readout's decision scores of each row: shape (n_samples,
        n_classes), the largest naming the class (the class registers; with
        the centroid fitness, minus the squared distance to each class
        centroid; with mahalanobis, minus the squared Mahalanobis distance to
        each class mean; with lda, qda and logistic, the linear, quadratic or
        logistic scores). With two classes, as scikit-learn expects, the difference
        of the second and the first, positive for the second class."""
        scores = self._decide(X)[0]
        if len(self.classes_) == 2:
            return scores[:, 1] - scores[:, 0]
        return scores

    def predict_proba(self, X):
        """The probability of each class for each row: shape (n_samples,
        n_classes), rows summing to 1, the largest at the class ``predict``
        names. A softmax of the decision scores divided by a temperature
        fitted to the training data by maximum likelihood (``temperature_``).
        Raises ValueError where ``predict`` does."""
        _, proba, numbers_ = self._decide(X)
        self._check_classified(numbers_)
        return proba

    def predict_log_proba(self, X):
        """The logarithm of ``predict_proba``."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    @property
    def temperature_(self):
        """The temperature of ``predict_proba``'s softmax."""
        check_is_fitted(self, "_model")
        return self._model.temperature

    def _check_classified(self, numbers_):
        unclassified = np.flatnonzero(numbers_ >= len(self.classes_))
        if unclassified.size and self._model.readout != "largest":
            raise ValueError(f"row {unclassified[0]}: the readout names no class")

    def predict(self, X):
        """The class label of each row of X, as the tool predicts it: the
        label of the first class register holding the largest value, or
        with the centroid fitness of the nearest class centroid (mahalanobis:
        the nearest class mean by Mahalanobis distance; lda, qda, logistic:
        the largest linear, quadratic or logistic score). Raises ValueError for a row the readout gives
        no class (with the centroid fitness, no centroid at a finite
        distance; the tool predicts "other")."""
        numbers_, registers = self._registers(X)
        self._check_classified(numbers_)
        if self._model.readout == "largest" and registers.shape[1] > len(self.classes_):
            numbers_ = np.argmax(registers[:, : len(self.classes_)], axis=1)
        return self.classes_[numbers_]

    # -- export, saving and pickling --------------------------------------

    def export_header(self, path, namespace="QuorinModel"):
        """Writes the C++ header quorin evolve writes as model.h: Predict and
        Registers of raw features, the scaling included."""
        check_is_fitted(self, "_model")
        params = ", ".join(
            f"{name}={getattr(self, name)!r}" for name in _OPTIONS if name not in ("random_state", "n_jobs")
        )
        seed = json.loads(self._model.options)["seed"]
        comments = [
            "Generated by quorin's LGPClassifier (Python): the best program of a fit, as a classifier.",
            f"LGPClassifier({params}, random_state={seed})",
            self._accuracy_text or "Loaded from a saved model",
            "Predict takes the raw features in the order of the training columns and applies the",
            "fit's feature scaling itself.",
        ]
        with open(path, "w", encoding="utf-8") as out:
            out.write(self._model.header(comments, namespace))

    def save(self, path):
        """Writes the fitted model as the tool's model.json, which
        ``quorin predict`` and ``LGPClassifier.load`` read."""
        check_is_fitted(self, "_model")
        with open(path, "w", encoding="utf-8") as out:
            out.write(self._model.to_json())

    @classmethod
    def load(cls, path):
        """A fitted classifier from a model.json written by ``save`` or by
        ``quorin evolve``. Class labels that are all integers come back as
        integers, others as text; ``history_`` is empty."""
        # A FIFO or a device would never end: data comes from regular files.
        if os.path.exists(path) and not os.path.isfile(path):
            raise ValueError(f"{path}: not a regular file")
        with open(path, encoding="utf-8") as source:
            model = _quorin.Model.from_json(source.read(), str(path))
        options = json.loads(model.options)
        params = {name: options[key] for name, (_, key, _) in _OPTIONS.items() if key and key in options}
        if params.get("registers") == 0:
            params["registers"] = None
        estimator = cls(**params)
        estimator.classes_ = _labels_from_text(model.class_labels)
        estimator._set_model(model)
        if model.feature_names != [f"x{i}" for i in range(model.num_features)]:
            estimator.feature_names_in_ = np.array(model.feature_names, dtype=object)
        return estimator

    def __getstate__(self):
        state = self.__dict__.copy()
        if "_model" in state:
            # With the population, so that a copy can warm start too.
            state["_model"] = (state["_model"].to_json(), state["_model"].state)
        return state

    def __setstate__(self, state):
        if "_model" in state:
            # A pickle from before warm_start holds the model's text alone.
            text, population = state["_model"] if isinstance(state["_model"], tuple) else (state["_model"], None)
            state["_model"] = _quorin.Model.from_json(text, "a pickled LGPClassifier")
            state["_model"].state = population
        self.__dict__.update(state)

    def _more_tags(self):
        tags = {"requires_y": True}
        largest = self.fitness in ("misses", "margin") and self.final_readout in ("auto", "fitness", "largest")
        if not largest:
            # The check weighs one class 10^7 times the others on blobs that
            # overlap almost wholly, and wants that class named on 87% of
            # new cases. A readout fitted on the registers, weighted as it
            # is, follows what the program tells apart on the training
            # cases, the light classes too, and names them more often.
            tags["_xfail_checks"] = {
                "check_class_weight_classifiers": "a readout fitted on the registers names the light classes where "
                "the program separates them on the training cases"
            }
        return tags


def _signature():
    # Keyword-only: the table's order is no promise to positional callers.
    parameters = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    rows = [(row["python"], _PYTHON_DEFAULTS.get(row["python"], row["default"])) for row in _ROWS]
    for name, default in rows + [("class_weight", None), ("warm_start", False), ("verbose", 0)]:
        parameters.append(inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default))
    return inspect.Signature(parameters)


def _parameters_doc():
    lines = []
    for row in _ROWS:
        name = row["python"]
        note = _PYTHON_NOTES.get(name)
        kind = {"count": "int", "number": "float", "text": "str", "switch": "bool"}[row["kind"]]
        if row["default"] is None:
            kind += " or None"
        default = _PYTHON_DEFAULTS.get(name, row["default"])
        if default is None and row["default"] is not None:
            kind += " or None"
        lines.append(f"    {name} : {kind}, default={default!r}  (``{row['option']}``)")
        if row["kind"] != "switch" or not note:  # a switch's option may say the opposite
            lines.append(f"        {row['help']}.")
        if note:
            lines.extend("        " + line for line in note.splitlines())
    lines.append('    class_weight : None, "balanced" or dict of label to weight, default=None')
    lines.extend("        " + line for line in _PYTHON_NOTES["class_weight"].splitlines())
    lines.append("    warm_start : bool, default=False")
    lines.extend("        " + line for line in _PYTHON_NOTES["warm_start"].splitlines())
    lines.append("    verbose : int, default=0")
    lines.extend("        " + line for line in _PYTHON_NOTES["verbose"].splitlines())
    return "\n".join(lines)


# What a parameter means in Python beyond its option.
_PYTHON_NOTES = {
    "scale": "True maps each feature onto [-1, 1] by the training minimum and\n"
    "maximum; False keeps the raw features.",
    "registers": "None is one per class, as the tool's default.",
    "random_state": "An int seeds the fit as ``--seed`` does; None (scikit-learn's\n"
    "default, not the tool's) draws a fresh seed from numpy's global generator,\n"
    "a RandomState from that generator. Its value is kept as ``seed_``.",
    "n_jobs": "None is one thread, as in scikit-learn, so that fits run side by\n"
    "side (a cross-validation's own ``n_jobs``) do not contend for the cores;\n"
    "-1 every core the process may use, -2 all but one. The result is the\n"
    "same for any number.",
    "class_weight": "Each row's weight times its class's: None weighs every class 1,\n"
    "``\"balanced\"`` n_samples / (n_classes * the class's rows), as scikit-learn's\n"
    "classifiers do (``--class-weight balanced``); a dict names the weights.",
    "warm_start": "True: a fit after a fit on the same data and parameters goes on from\n"
    "its last generation to ``generations`` (larger), with the same result as one\n"
    "fit to that many; False: every fit starts anew.",
    "verbose": "1: the tool's progress line on ``sys.stdout``, rewritten in place on a\n"
    "terminal (a few lines elsewhere); 2: a line per generation; 0: silent.",
}

# Where the estimator's default differs from the tool's: scikit-learn's
# convention of a fresh seed.
_PYTHON_DEFAULTS = {"random_state": None}

_SIGNATURE = _signature()
LGPClassifier.__init__.__signature__ = _SIGNATURE
LGPClassifier.__doc__ = LGPClassifier.__doc__.replace("    {parameters}", _parameters_doc())
