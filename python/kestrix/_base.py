"""Shared plumbing of the scikit-learn-style estimators: input validation into
the layout the native estimators read, label encoding, seeds, warnings."""
import numbers
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, check_random_state, validate_data

__all__ = ["fit_data", "predict_data", "encode_labels", "native_seed", "int_or_none",
           "check_is_fitted", "INT_MAX", "warn_not_converged", "IN_PLACE_DTYPES"]

INT_MAX = 2**31 - 1


# What the native in-place methods (*_in_place) read without a copy.
IN_PLACE_DTYPES = [np.float64, np.float32]


def _layout(in_place):
    """validate_data's dtype and order: the in-place methods read float64 or
    float32 X in either order as it is (a DataFrame of one dtype included);
    the others read float64 column-major, so X goes to Fortran order."""
    return (IN_PLACE_DTYPES, None) if in_place else (np.float64, "F")


def fit_data(estimator, X, y="no_validation", *, y_numeric=False, min_samples=1,
             check_magnitude=True, in_place=False, ensure_all_finite=True):
    """Validated X, and y when the estimator is supervised (a contiguous
    float64 y when y_numeric). X is float64 in Fortran order (the native
    estimators read each matrix column-major, so this reaches them sample by
    sample); with in_place, float64 or float32 in the caller's order, for the
    native *_in_place methods.

    check_magnitude: refuse values whose squares would overflow the sums the
    estimator forms (models of NaN otherwise). ensure_all_finite: as
    validate_data's ("allow-nan" for estimators that take NaN)."""
    dtype, order = _layout(in_place)
    if isinstance(y, str) and y == "no_validation":
        X = validate_data(estimator, X, dtype=dtype, order=order,
                          ensure_min_samples=min_samples, ensure_all_finite=ensure_all_finite)
        if check_magnitude:
            _check_magnitude(estimator, X, "X")
        return X
    X, y = validate_data(estimator, X, y, dtype=dtype, order=order, y_numeric=y_numeric,
                         ensure_min_samples=min_samples, ensure_all_finite=ensure_all_finite)
    if y_numeric:
        y = np.ascontiguousarray(y, dtype=np.float64)
    if check_magnitude:
        _check_magnitude(estimator, X, "X")
        if y_numeric:
            _check_magnitude(estimator, y, "y")
    return X, y


_PRECISION = {4: "single", 8: "double"}


def _check_magnitude(estimator, values, name):
    """ValueError when a sum of squares over the largest dimension of values
    could overflow their dtype (with room for the estimators' own sums)."""
    if values.size == 0:
        return
    limit = np.sqrt(float(np.finfo(values.dtype).max) / (16.0 * max(values.shape)))
    if values.flags.c_contiguous or values.flags.f_contiguous:
        # One BLAS pass instead of two reductions: the sum of squares bounds
        # the largest square, with room for its rounding.
        flat = values.ravel(order="K")
        with np.errstate(over="ignore", invalid="ignore"):
            if float(np.dot(flat, flat)) <= 0.25 * limit * limit:
                return
    largest = max(abs(float(values.max())), abs(float(values.min())))
    if largest > limit:
        raise ValueError(
            f"{type(estimator).__name__}: {name} holds values up to {largest:.3g} in magnitude, "
            f"too large for {_PRECISION.get(values.dtype.itemsize, 'double')}-precision arithmetic here (sums of their squares overflow; "
            f"the limit for this shape is {limit:.3g}). Scale the data, e.g. with "
            "sklearn.preprocessing.StandardScaler.")


def predict_data(estimator, X, *, in_place=False, ensure_all_finite=True):
    """X for a fitted estimator: checked against the features seen in fit,
    laid out as fit_data lays it out."""
    check_is_fitted(estimator)
    dtype, order = _layout(in_place)
    return validate_data(estimator, X, dtype=dtype, order=order, reset=False,
                         ensure_all_finite=ensure_all_finite)


def encode_labels(estimator, y, *, at_least=1):
    """Sets classes_ and returns y as class indices 0..K-1 (float64)."""
    check_classification_targets(y)
    estimator.classes_, indices = np.unique(y, return_inverse=True)
    if len(estimator.classes_) < at_least:
        raise ValueError(
            f"This solver needs samples of at least {at_least} classes in the data, but the "
            f"data contains only one class: {estimator.classes_[0]!r}")
    return np.ascontiguousarray(indices, dtype=np.float64)


def native_seed(random_state):
    """The native seed: -1 (the system's random device) for None, else an int
    drawn from random_state as scikit-learn estimators derive their seeds."""
    if random_state is None:
        return -1
    return int(check_random_state(random_state).randint(INT_MAX))


def int_or_none(name, value, none_means):
    """An int limit, clipped to the native int; None stands for none_means."""
    if value is None:
        return none_means
    if not isinstance(value, numbers.Integral) or isinstance(value, bool):
        raise ValueError(f"{name} must be an int or None; got {value!r}")
    return int(min(value, INT_MAX))


def warn_not_converged(estimator, solver, n_iter):
    """ConvergenceWarning for a solver that stopped at max_iter without meeting tol."""
    warnings.warn(
        f"{type(estimator).__name__}: {solver} stopped after max_iter={n_iter} iterations "
        f"without reaching tol={estimator.tol!r}. Increase max_iter, loosen tol, or scale "
        f"the features (e.g. with sklearn.preprocessing.StandardScaler).",
        ConvergenceWarning, stacklevel=3)
