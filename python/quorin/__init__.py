"""Quorin: linear genetic programming classifiers for scikit-learn.

``LGPClassifier`` evolves a register-machine program that classifies the
rows of a feature matrix, as ``quorin evolve`` does for a data file.
"""

from ._classifier import LGPClassifier

__all__ = ["LGPClassifier"]
__version__ = "0.1.0"
