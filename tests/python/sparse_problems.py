"""Small regression problems shared by the lasso and elastic-net tests."""
import numpy as np


def random_problem(seed=0, n=40, m=3):
    """A Fortran-ordered X of shape (n, m) and y = X w + 2 + noise."""
    rng = np.random.default_rng(seed)
    X = np.asfortranarray(rng.normal(size=(n, m)))
    return X, X @ rng.normal(size=m) + 2.0 + 0.1 * rng.normal(size=n)
