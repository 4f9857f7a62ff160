"""A fit that fails keeps the previous model of every estimator that promises it."""
import numpy as np
import pytest

import c_kestrix_core as kc

rng = np.random.default_rng(11)
X = np.asfortranarray(rng.normal(size=(30, 3)))
y_real = X @ [1.0, -2.0, 0.5] + 3.0
y_binary = (X[:, 0] > 0).astype(float)


def with_value(value, row=4, column=1):
    bad = X.copy(order="F")
    bad[row, column] = value
    return bad


collinear = X.copy(order="F")
collinear[:, 2] = collinear[:, 0]

# (model, y of the first fit)
MODELS = {
    "linear-LU": (lambda: kc.LinearRegression(kc.LU), y_real),
    "linear-QR": (lambda: kc.LinearRegression(kc.QR), y_real),
    "linear-SVD": (lambda: kc.LinearRegression(kc.SVD), y_real),
    "ridge": (lambda: kc.RidgeRegression(0.3), y_real),
    "lasso-FISTA": (lambda: kc.LassoRegression(0.2, 500, 1e-9, kc.LassoSolverMode.FISTA), y_real),
    "lasso-ADMM": (lambda: kc.LassoRegression(0.2, 500, 1e-9, kc.LassoSolverMode.ADMM), y_real),
    "elasticnet-FISTA": (lambda: kc.ElasticnetRegression(0.2, 0.1, 500, 1e-9, kc.FISTA), y_real),
    "elasticnet-ADMM": (lambda: kc.ElasticnetRegression(0.2, 0.1, 500, 1e-9, kc.ADMM), y_real),
    "logistic-LBFGS": (lambda: kc.LogisticRegression(kc.LBFGS), y_binary),
    "logistic-NEWTON": (lambda: kc.LogisticRegression(kc.NEWTON), y_binary),
    "logistic-CD": (lambda: kc.LogisticRegression(kc.CD), y_binary),
}

# (failing fit arguments, exception, models it applies to)
EVERY = tuple(MODELS)
FAILURES = [
    ("1-D X", (np.ones(30), y_real), RuntimeError, EVERY),
    ("3-D X", (np.ones((30, 3, 1)), y_real), RuntimeError, EVERY),
    ("short y", (X, y_real[:10]), ValueError, EVERY),
    ("unconvertible X", ("not an array", y_real), TypeError, EVERY),
    ("no rows", (np.ones((0, 3)), np.ones(0)), ValueError,
     ("linear-LU", "linear-QR", "linear-SVD", "ridge", "lasso-FISTA", "lasso-ADMM",
      "elasticnet-FISTA", "elasticnet-ADMM")),
    ("no columns", (np.ones((30, 0)), y_real), ValueError,
     ("linear-LU", "linear-QR", "linear-SVD", "ridge", "lasso-FISTA", "lasso-ADMM",
      "elasticnet-FISTA", "elasticnet-ADMM")),
    ("NaN in X", (with_value(np.nan), y_real), RuntimeError,
     ("linear-SVD", "ridge", "lasso-FISTA", "lasso-ADMM", "elasticnet-FISTA",
      "elasticnet-ADMM")),
    ("infinity in X", (with_value(np.inf), y_real), RuntimeError, ("linear-SVD", "ridge")),
    ("collinear X", (collinear, y_real), RuntimeError, ("linear-LU",)),
    ("fewer rows than coefficients", (X[:2].copy(order="F"), y_real[:2]), RuntimeError,
     ("linear-LU", "linear-QR")),
    # Sums of squares overflow: an error, never a model of NaN or infinity.
    ("values too large to square", (np.asfortranarray(X * 1e300), y_real),
     (ValueError, RuntimeError),
     ("linear-LU", "ridge", "lasso-FISTA", "lasso-ADMM", "elasticnet-FISTA", "elasticnet-ADMM",
      "logistic-LBFGS", "logistic-NEWTON", "logistic-CD")),
]
CASES = [pytest.param(model, args, error, id=f"{model}-{what}")
         for what, args, error, models in FAILURES for model in models]


def state(model):
    return model.get_weights(), model.get_bias(), model.predict(X)


@pytest.mark.parametrize("model,args,error", CASES)
def test_failed_fit_keeps_the_previous_model(model, args, error):
    make, y = MODELS[model]
    estimator = make()
    estimator.fit(X, y)
    weights, bias, predictions = state(estimator)
    with pytest.raises(error):
        estimator.fit(*args)
    after = state(estimator)
    assert after[0] == weights and after[1] == bias
    np.testing.assert_array_equal(after[2], predictions)


def test_every_estimator_with_coefficients_is_covered():
    with_coefficients = {name for name, v in vars(kc).items()
                         if isinstance(v, type) and hasattr(v, "get_weights")
                         and hasattr(v, "get_bias")}
    covered = {type(make()).__name__ for make, _ in MODELS.values()}
    assert covered == with_coefficients


@pytest.mark.parametrize("algorithm", [kc.STANDARD, kc.ELKAN, kc.HAMERLY])
def test_kmeans_refuses_centroids_that_overflow(algorithm):
    # Finite values whose sums overflow leave infinite centroids: the fit
    # raises and the previous centroids stay.
    model = kc.KMeans(2, 20, 1e-6, algorithm)
    model.fit(X)
    before = model.get_centroids()
    huge = np.asfortranarray(np.minimum(np.abs(X), 1.5) * 1e308)
    with pytest.raises(ValueError, match="not finite"):
        model.fit(huge)
    assert model.get_centroids() == before


def test_svm_refuses_scores_that_overflow():
    # Distances of 1e308-sized samples overflow: the scores would be NaN while
    # predict still named a class. The fit raises and leaves no model.
    huge = np.asfortranarray(np.minimum(np.abs(X), 1.5) * 1e308 * np.sign(X))
    model = kc.SVMClassification(1.0, 1e-3, 5, "rbf")
    with pytest.raises(ValueError, match="not finite"):
        model.fit(huge, 2 * y_binary - 1)
    np.testing.assert_array_equal(model.predict_score(X), np.zeros(len(X)))
