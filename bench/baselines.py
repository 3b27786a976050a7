#!/usr/bin/python3
"""Logistic regression and random forest on the bundled splits.

A yardstick for `quorin evolve`; prints a Markdown table.

    /usr/bin/python3 bench/baselines.py [-j N] [SET ...]

SET is a stem in data/ with SET.train.pat and SET.test.pat (default: the
collection of quorin_accuracy.py). Settings are chosen by 5-fold stratified cross-validation
on the training split alone; the test split is scored once, after the choice.
The forest depends on its seed, so its whole procedure (folds, choice, fit)
runs for seeds 1-10 and the table gives the mean, min and max; the logistic
regression is deterministic and runs once (folds of seed 1).
"""
import argparse
import collections
import os

import numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV, StratifiedKFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorin_accuracy import COLLECTION, DATA_DIR, read_cases

SEEDS = range(1, 11)
FOLDS = 5
LR_GRID = {"logisticregression__C": [0.01, 0.1, 1, 10, 100]}
RF_TREES = 300
RF_GRID = {"max_features": ["sqrt", 0.3], "min_samples_leaf": [1, 2, 4]}


def read_patterns(path):
    """Features and class numbers of a pattern-line file."""
    _, _, classes, features = read_cases(path)
    return np.array(features), np.array([int(c) for c in classes])


def choose_and_score(estimator, grid, seed, jobs, train, test):
    folds = StratifiedKFold(n_splits=FOLDS, shuffle=True, random_state=seed)
    search = GridSearchCV(estimator, grid, cv=folds, n_jobs=jobs).fit(*train)
    return search.best_params_, search.score(*train), search.score(*test)


def describe(params):
    return ",".join(str(v) for _, v in sorted(params.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sets", nargs="*", default=COLLECTION)
    parser.add_argument("-j", "--jobs", type=int, default=1, help="parallel fits (default 1)")
    parser.add_argument("--data", default=DATA_DIR, help="folder of the splits (default: the bundled data)")
    args = parser.parse_args()

    print("| data set | train / test | LR C | LR train | LR test | RF max_features,min_samples_leaf (seeds) "
          "| RF train | RF test mean | min | max |")
    print("|---|---:|---|---:|---:|---|---:|---:|---:|---:|")
    for name in args.sets:
        train = read_patterns(os.path.join(args.data, f"{name}.train.pat"))
        test = read_patterns(os.path.join(args.data, f"{name}.test.pat"))
        lr = make_pipeline(StandardScaler(), LogisticRegression(max_iter=10000))
        lr_params, lr_train, lr_test = choose_and_score(lr, LR_GRID, 1, args.jobs, train, test)
        rf_runs = [
            choose_and_score(RandomForestClassifier(n_estimators=RF_TREES, random_state=seed), RF_GRID, seed,
                             args.jobs, train, test) for seed in SEEDS
        ]
        choices = collections.Counter(describe(params) for params, _, _ in rf_runs)
        rf_train = np.mean([r[1] for r in rf_runs])
        rf_test = [r[2] for r in rf_runs]
        print(f"| {name} | {len(train[1])} / {len(test[1])} | {describe(lr_params)} | {lr_train:.3f} | {lr_test:.3f} "
              f"| {'; '.join(f'{c} ({n})' for c, n in choices.most_common())} | {rf_train:.3f} "
              f"| {np.mean(rf_test):.3f} | {min(rf_test):.3f} | {max(rf_test):.3f} |",
              flush=True)


if __name__ == "__main__":
    main()
