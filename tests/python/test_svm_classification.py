"""SVMClassification through Python: surface, SMO edge cases, calibration, parity."""

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import c_kestrix_core as kc

F = np.asfortranarray
KERNELS = ["linear", "poly", "rbf"]


def clouds(n=60, m=3, seed=0):
    """Two overlapping Gaussian clouds with labels -1 and +1, Fortran-ordered."""
    rng = np.random.default_rng(seed)
    y = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)
    X = rng.normal(size=(n, m)) + 0.8 * y[:, None]
    return F(X), y


def test_signatures_and_defaults():
    doc = kc.SVMClassification.__init__.__doc__
    assert doc.startswith(
        "__init__(self: c_kestrix_core.SVMClassification, C: float, tol: float, "
        "max_passes: int, kernel: str, gamma_scale: bool = True, gamma: float = 0.1, "
        "coef0: float = 0.0, degree: int = 3, approx_kernel: bool = False) -> None")
    assert kc.SVMClassification.predict_score.__doc__.startswith(
        "predict_score(self: c_kestrix_core.SVMClassification, "
        "arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]")
    svm = kc.SVMClassification(2.0, 1e-3, 7, "poly")
    assert isinstance(svm, kc.ClassificationBase)
    assert (svm.getC(), svm.getTol(), svm.getMaxPasses(), svm.getKernel()) == (2.0, 1e-3, 7, "poly")
    assert (svm.getGamma(), svm.getCoef0(), svm.getDegree()) == (0.0, 0.0, 3)
    assert svm.getApproxKernel() is False and svm.check_initialize() is False
    fixed = kc.SVMClassification(C=1.0, tol=0.1, max_passes=1, kernel="rbf", gamma_scale=False,
                                 gamma=0.25, coef0=1.5, degree=2, approx_kernel=True)
    assert (fixed.getGamma(), fixed.getCoef0(), fixed.getDegree()) == (0.25, 1.5, 2)
    assert fixed.getApproxKernel() is True


def test_max_passes_below_100_uses_the_limit_100():
    X, y = clouds()
    few, hundred = (kc.SVMClassification(1.0, 1e-3, p, "rbf") for p in (5, 100))
    few.fit(X, y)
    hundred.fit(X, y)
    assert few.getMaxPasses() == 5
    np.testing.assert_array_equal(few.predict_score(X), hundred.predict_score(X))


def test_labels_zero_one_move_nothing():
    X, y = clouds()
    svm = kc.SVMClassification(1.0, 1e-3, 5, "rbf")
    svm.fit(X, (y > 0).astype(float))
    np.testing.assert_array_equal(svm.predict_score(X), np.zeros(len(y)))
    np.testing.assert_array_equal(svm.predict(X), np.ones(len(y)))


def test_gamma_before_and_after_fit():
    X, y = clouds(m=4)
    svm = kc.SVMClassification(1.0, 1e-3, 5, "rbf")
    assert svm.getGamma() == 0.0
    svm.fit(X, y)
    assert svm.getGamma() == pytest.approx(1.0 / (4 * X.var()), rel=1e-12)
    fixed = kc.SVMClassification(1.0, 1e-3, 5, "rbf", gamma_scale=False, gamma=0.3)
    fixed.fit(X, y)
    assert fixed.getGamma() == 0.3


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("approx", [False, True])
def test_identical_refits(kernel, approx):
    X, y = clouds(seed=3)
    a = kc.SVMClassification(1.0, 1e-3, 5, kernel, approx_kernel=approx)
    b = kc.SVMClassification(1.0, 1e-3, 5, kernel, approx_kernel=approx)
    a.fit(X, y)
    b.fit(X, y)
    first = a.predict_proba(X)
    np.testing.assert_array_equal(first, b.predict_proba(X))
    a.fit(X, y)
    np.testing.assert_array_equal(first, a.predict_proba(X))


def test_feature_map_mode():
    X, y = clouds(n=80, m=4, seed=5)
    svm = kc.SVMClassification(1.0, 1e-3, 5, "rbf", approx_kernel=True)
    svm.fit(X, y)
    assert svm.check_initialize()
    assert (svm.predict(X) == y).mean() > 0.7
    with pytest.raises(ValueError, match="features"):
        svm.predict(X[:, :3])


@pytest.mark.parametrize("kernel", ["sigmoid", "RBF", "Linear", ""])
def test_unknown_kernel(kernel):
    X, y = clouds(n=10)
    svm = kc.SVMClassification(1.0, 1e-3, 5, kernel)
    with pytest.raises(ValueError, match="^Unsupported kernel type$"):
        svm.fit(X, y)
    assert svm.check_initialize()
    assert svm.getKernel() == kernel


@pytest.mark.parametrize("kernel", KERNELS)
def test_probabilities(kernel):
    X, y = clouds(seed=7)
    svm = kc.SVMClassification(1.0, 1e-3, 5, kernel)
    svm.fit(X, y)
    p = svm.predict_proba(X)
    assert p.shape == (len(y), 2)
    np.testing.assert_allclose(p.sum(axis=1), 1.0, atol=1e-15)
    # Calibrated on the scores: P(+1) rises with the score.
    order = np.argsort(svm.predict_score(X))
    assert np.all(np.diff(p[order, 1]) >= -1e-15)
    np.testing.assert_array_equal(svm.predict(X), np.where(svm.predict_score(X) < 0, -1.0, 1.0))


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("approx", [False, True])
def test_before_fit_every_score_is_zero(kernel, approx):
    svm = kc.SVMClassification(1.0, 1e-3, 5, kernel, approx_kernel=approx)
    X = F(np.arange(6.0).reshape(3, 2))
    np.testing.assert_array_equal(svm.predict_score(X), np.zeros(3))
    np.testing.assert_array_equal(svm.predict(X), np.ones(3))
    np.testing.assert_array_equal(svm.predict_proba(X), np.full((3, 2), 0.5))


@pytest.mark.parametrize("case", ["single_class", "constant_matrix", "no_samples",
                                  "all_inactive"])
@pytest.mark.parametrize("kernel", KERNELS)
def test_degenerate_fits_terminate(case, kernel):
    X, y = clouds(n=20)
    if case == "single_class":
        y = np.ones(20)
    elif case == "constant_matrix":
        X = F(np.full((20, 3), 1.5))
    elif case == "no_samples":
        X, y = F(np.empty((0, 3))), np.empty(0)
    else:  # both samples land on the margin after one step
        X, y = F([[2.0], [0.0]]), np.array([1.0, -1.0])
    svm = kc.SVMClassification(1.0, 1e-3, 5, kernel)
    svm.fit(X, y)
    assert svm.check_initialize()
    p = svm.predict_proba(X)
    assert p.shape == (len(y), 2) if len(y) else p.size == 0
    if case == "constant_matrix":
        assert svm.getGamma() == pytest.approx(1 / 3)
    if case == "all_inactive" and kernel == "linear":
        np.testing.assert_array_equal(svm.predict_score(X), [1.0, -1.0])


def test_predict_score_wrapper():
    X, y = clouds()
    svm = kc.SVMClassification(1.0, 1e-3, 5, "linear")
    svm.fit(X, y)
    for bad in (np.ones(3), np.ones((2, 3, 1))):
        with pytest.raises(RuntimeError, match="^X must be 2-dimensional$"):
            svm.predict_score(bad)
    with pytest.raises(RuntimeError, match="^predict: X must be a 2-dimensional array$"):
        svm.predict(np.ones(3))
    s = svm.predict_score(F(X[:5]))
    assert s.shape == (5,) and s.dtype == np.float64
    np.testing.assert_allclose(s, svm.predict_score(X)[:5], rtol=1e-12)
    # Same copy-in as the other wrappers: a list becomes a C-ordered array,
    # read in its memory order.
    rows = X[:5].tolist()
    np.testing.assert_array_equal(svm.predict_score(rows),
                                  svm.predict_score(np.ascontiguousarray(rows)))
    with pytest.raises(ValueError, match="features"):
        svm.predict_score(F(np.ones((2, 4))))
    assert svm.predict_score(F(np.empty((0, 3)))).shape == (0,)


@pytest.mark.parametrize("method", ["predict", "predict_proba", "predict_score"])
def test_row_count_beyond_blas_is_rejected(method):
    # No bytes, but 2^40 rows: rejected before anything is allocated per row.
    huge = np.empty((2**40, 0))
    with pytest.raises(ValueError, match="2\\^31"):
        getattr(kc.SVMClassification(1.0, 1e-3, 5, "rbf"), method)(huge)


def breast_cancer():
    X, y = load_breast_cancer(return_X_y=True)
    y = np.where(y == 1, 1.0, -1.0)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0,
                                                        stratify=y)
    scaler = StandardScaler().fit(X_train)
    return scaler.transform(X_train), scaler.transform(X_test), y_train, y_test


@pytest.mark.parametrize("kernel", ["linear", "rbf"])
def test_accuracy_close_to_scikit_learn(kernel):
    X_train, X_test, y_train, y_test = breast_cancer()
    svm = kc.SVMClassification(1.0, 1e-3, 5, kernel)
    svm.fit(F(X_train), y_train)
    ours = (svm.predict(F(X_test)) == y_test).mean()
    peer = SVC(C=1.0, kernel=kernel).fit(X_train, y_train)
    theirs = (peer.predict(X_test) == y_test).mean()
    assert ours > 0.9
    assert ours >= theirs - 0.03
