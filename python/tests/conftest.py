import os
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]

# Small settings: every test fits in well under a second.
SMALL = dict(population_size=60, generations=4)


def read_csv(path):
    """A bundled CSV split as (feature names, X, labels as text)."""
    lines = Path(path).read_text().split()
    header = lines[0].split(",")
    rows = [line.split(",") for line in lines[1:]]
    X = np.array([[float(v) for v in row[:-1]] for row in rows])
    y = np.array([row[-1] for row in rows])
    return header[:-1], X, y


@pytest.fixture(scope="session")
def iris():
    """The bundled Iris training split: (feature names, X, integer labels)."""
    names, X, y = read_csv(ROOT / "data" / "iris.train.csv")
    return names, X, y.astype(int)


@pytest.fixture(scope="session")
def quorin_tool():
    """The quorin program of the test build (or $QUORIN_TOOL)."""
    tool = Path(os.environ.get("QUORIN_TOOL", ROOT / "build-test" / "bin" / "quorin"))
    if not tool.exists():
        pytest.skip(f"no quorin program at {tool}: build the test preset or set QUORIN_TOOL")
    return tool
