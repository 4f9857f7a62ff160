"""SVMClassification through Python: surface, SMO edge cases, calibration, parity; the
opt-in solver "smo" and kestrix.SVC on it."""

import pickle

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import KFold, StratifiedKFold, train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import c_kestrix_core as kc
import kestrix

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
        "coef0: float = 0.0, degree: int = 3, approx_kernel: bool = False, *, "
        "solver: str = 'simplified', cache_size: float = 200.0, shrinking: bool = True, "
        "max_iter: int = -1, calibrate: bool = True) -> None")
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


# The smallest input the fuzz driver found: with labels 21 and -5 the pair
# updates cycled and fit never returned.
@pytest.mark.parametrize("y", [[21.0, -5.0], [2.0, -1.0], [0.5, 1.0], [np.nan, 1.0]])
def test_labels_other_than_plus_minus_one_are_refused(y):
    svm = kc.SVMClassification(1.0, 1e-3, 10, "rbf")
    svm.fit(F([[0.0], [1.0]]), [1.0, -1.0])
    before = svm.predict_score(F([[0.5]]))
    message = r"^SVMClassification: labels must be -1 or \+1 \(or 0\), got "
    with pytest.raises(ValueError, match=message):
        svm.fit(F([[0.0], [1.0]]), y)
    np.testing.assert_array_equal(svm.predict_score(F([[0.5]])), before)


def test_passes_end_when_the_updates_never_settle():
    # Found by the fuzz driver: with C = 1e10 and tol = 0 the pair updates on
    # these three samples change something in every pass, so the pass counter
    # kept restarting and fit never returned.
    X = F([[492.6851083886733, 86.6181334446161],
           [1028.366471609147, -1762.3339212161343],
           [568.3824650606605, 859.4788205739471]])
    svm = kc.SVMClassification(1e10, 0.0, 1, "rbf", approx_kernel=True)
    svm.fit(X, [-1.0, 1.0, -1.0])
    assert svm.predict_proba(X).shape == (3, 2)


# ---------------------------------------------------------------- opt-in solver "smo"

def smo(kernel="rbf", C=1.0, tol=1e-3, **options):
    """A native model on the smo solver with a fixed width (gamma_scale off)."""
    return kc.SVMClassification(C, tol, 5, kernel, False, 0.2, 1.0, 2, solver="smo", **options)


def noisy(n=300, m=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    y = np.where(X[:, 0] + 0.5 * X[:, 1] ** 2 + 0.7 * rng.normal(size=n) > 0.5, 1.0, -1.0)
    return F(X), y


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("tol", [1e-3, 1e-7])
def test_smo_matches_scikit_learn(kernel, tol):
    # The native kernels: rbf exp(-0.2 |x - z|^2), poly (x.z + 1)^2, linear x.z.
    X, y = noisy()
    ours = smo(kernel, tol=tol)
    ours.fit_weighted(X, y)
    peer = SVC(kernel=kernel, gamma=0.2 if kernel == "rbf" else 1.0, coef0=1.0, degree=2,
               tol=tol).fit(X, y)
    assert ours.get_converged() and ours.get_n_iter() > 0
    # Both stop at a KKT violation of tol: the decision values agree to about
    # that (the linear and poly duals are flat in some directions).
    atol = 2e-2 if tol > 1e-6 else 1e-5
    np.testing.assert_allclose(ours.predict_score(X), peer.decision_function(X), atol=atol)
    assert abs(len(ours.get_support()) - len(peer.support_)) <= 0.02 * len(peer.support_)
    if kernel == "rbf":  # a positive definite kernel: one dual solution
        np.testing.assert_array_equal(ours.get_support(), np.sort(peer.support_))
        coef = np.array(ours.get_alphas()) * y[np.asarray(ours.get_support(), dtype=np.intp)]
        np.testing.assert_allclose(coef, peer.dual_coef_[0, np.argsort(peer.support_)],
                                   atol=100 * atol)


@pytest.mark.parametrize("kernel", KERNELS)
def test_smo_does_not_depend_on_row_order(kernel):
    X, y = noisy(seed=1)
    perm = np.random.default_rng(2).permutation(len(y))
    a, b = smo(kernel), smo(kernel)
    a.fit_weighted(X, y)
    b.fit_weighted(F(X[perm]), y[perm])
    scores = a.predict_score(X)
    np.testing.assert_allclose(b.predict_score(X), scores, atol=2e-3 * np.abs(scores).max())
    assert abs(len(a.get_support()) - len(b.get_support())) <= 0.02 * len(a.get_support())


@pytest.mark.parametrize("shrinking", [True, False])
def test_smo_cache_size_only_changes_speed(shrinking):
    # Two rows of cache, rows evicted and recomputed all the time: same model.
    X, y = noisy(seed=3)
    tiny, large = smo(cache_size=1e-6, shrinking=shrinking), smo(shrinking=shrinking)
    tiny.fit_weighted(X, y)
    large.fit_weighted(X, y)
    assert tiny.get_alphas() == large.get_alphas() and tiny.get_intercept() == large.get_intercept()
    assert tiny.get_n_iter() == large.get_n_iter()


def test_smo_weights_scale_c_per_sample():
    X, y = noisy(seed=4)
    w = np.random.default_rng(5).integers(0, 3, len(y)).astype(float)
    weighted, halved = smo(C=1.0), smo(C=0.5)
    weighted.fit_weighted(X, y, w)
    halved.fit_weighted(X, y, 2.0 * w)
    # C w_i is the same double either way, so the solver takes the same steps.
    np.testing.assert_array_equal(weighted.predict_score(X), halved.predict_score(X))
    # A weight of 0 is a sample left out.
    kept = w > 0
    dropped = smo(C=1.0)
    dropped.fit_weighted(F(X[kept]), y[kept], w[kept])
    np.testing.assert_array_equal(weighted.predict_score(X), dropped.predict_score(X))
    np.testing.assert_array_equal(weighted.get_support(),
                                  np.flatnonzero(kept)[np.asarray(dropped.get_support(), int)])
    np.testing.assert_array_equal(weighted.predict_proba(X), dropped.predict_proba(X))


def test_smo_fit_and_fit_weighted_agree_and_approx_kernel_works():
    X, y = noisy(seed=6)
    a, b = smo(), smo()
    a.fit(X, y)
    b.fit_weighted(X, y, None)
    np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    mapped = kc.SVMClassification(1.0, 1e-3, 5, "rbf", approx_kernel=True, solver="smo")
    mapped.fit_weighted(X, y)
    assert mapped.get_converged() and len(mapped.get_coef()) == 100
    assert np.mean(mapped.predict(X) == y) > 0.75


def test_smo_max_iter_and_reports():
    X, y = noisy(seed=7)
    short = smo(max_iter=4)
    short.fit_weighted(X, y)
    assert (short.get_n_iter(), short.get_converged()) == (4, False)
    assert smo().get_n_iter() == 0 and smo().get_converged() is False
    assert (short.get_solver(), short.get_cache_size(), short.get_shrinking(),
            short.get_max_iter()) == ("smo", 200.0, True, 4)
    # The simplified passes report theirs too.
    passes = kc.SVMClassification(1.0, 1e-3, 5, "rbf")
    passes.fit(*clouds())
    assert passes.get_n_iter() > 0 and passes.get_converged()


@pytest.mark.parametrize("build, message", [
    (lambda: kc.SVMClassification(1.0, 1e-3, 5, "rbf", solver="exact"),
     "solver must be 'simplified' or 'smo', got 'exact'"),
    (lambda: smo(cache_size=0.0), "cache_size must be a positive number of MB"),
    (lambda: smo(max_iter=-2), r"max_iter must be -1 \(no limit\) or >= 0"),
])
def test_smo_bad_settings(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_smo_labels_and_weights_are_checked():
    X, y = noisy(n=20)
    with pytest.raises(ValueError, match=r"labels must be -1 or \+1 for solver 'smo', got 0"):
        smo().fit_weighted(X, np.where(y > 0, 1.0, 0.0))
    with pytest.raises(ValueError, match="sample weights need solver 'smo'"):
        kc.SVMClassification(1.0, 1e-3, 5, "rbf").fit_weighted(X, y, np.ones(20))


def test_smo_state_round_trip_and_old_states():
    import pickle
    X, y = noisy(seed=8)
    model = smo("poly", cache_size=50.0, shrinking=False)
    model.fit_weighted(X, y)
    back = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(back.predict_proba(X), model.predict_proba(X))
    assert back.get_support() == model.get_support()
    assert (back.get_solver(), back.get_cache_size(), back.get_shrinking(), back.get_n_iter(),
            back.get_converged()) == ("smo", 50.0, False, model.get_n_iter(), True)
    # A state from before the opt-ins: the simplified solver, an unreported fit.
    old = kc.SVMClassification(1.0, 1e-3, 5, "rbf")
    old.fit(X, y)
    state = old.__getstate__()
    restored = kc.SVMClassification.__new__(kc.SVMClassification)
    restored.__setstate__(state[:27])
    np.testing.assert_array_equal(restored.predict_score(X), old.predict_score(X))
    assert (restored.get_solver(), restored.get_n_iter(), restored.get_converged()) == (
        "simplified", 0, False)
    fresh = kc.SVMClassification.__new__(kc.SVMClassification)
    with pytest.raises(ValueError, match="malformed SVMClassification state"):
        fresh.__setstate__(state[:30])


@pytest.mark.parametrize("solver", ["smo", "simplified"])
def test_calibrate_off_fits_the_same_model_without_a_calibrator(solver):
    X, y = noisy(n=120, seed=4)
    on = kc.SVMClassification(1.0, 1e-3, 5, "rbf", solver=solver)
    off = kc.SVMClassification(1.0, 1e-3, 5, "rbf", solver=solver, calibrate=False)
    on.fit_weighted(X, y)
    off.fit_weighted(X, y)
    scores = off.predict_score(X)
    np.testing.assert_array_equal(scores, on.predict_score(X))
    assert (on.get_calibrate(), on.is_calibrated()) == (True, True)
    assert (off.get_calibrate(), off.is_calibrated()) == (False, False)
    # Uncalibrated probabilities are the logistic of the score.
    np.testing.assert_allclose(off.predict_proba(X)[:, 1], 1 / (1 + np.exp(-scores)), rtol=1e-12)
    assert not np.allclose(on.predict_proba(X), off.predict_proba(X))
    back = pickle.loads(pickle.dumps(off))
    assert (back.get_calibrate(), back.is_calibrated()) == (False, False)
    np.testing.assert_array_equal(back.predict_proba(X), off.predict_proba(X))
    # A state from before the opt-in (34 items) calibrates; other lengths are refused.
    state = on.__getstate__()
    assert len(state) == 35
    older = kc.SVMClassification.__new__(kc.SVMClassification)
    older.__setstate__(state[:34])
    assert older.get_calibrate() is True
    np.testing.assert_array_equal(older.predict_proba(X), on.predict_proba(X))
    fresh = kc.SVMClassification.__new__(kc.SVMClassification)
    with pytest.raises(ValueError, match="malformed SVMClassification state"):
        fresh.__setstate__(state + (True,))


# ---------------------------------------------------------------- kestrix.SVC

# A case a fold: each takes seconds under the sanitizers, and parallel runs
# balance them better one by one.
@pytest.mark.parametrize("fold", range(5))
@pytest.mark.parametrize("splitter, seed", [(KFold, 0), (StratifiedKFold, 1)])
def test_breast_cancer_shuffled_folds(splitter, seed, fold):
    # Unscaled features, shuffled folds: the simplified passes trained one of
    # these folds to 0.60. The linear kernel trains every fold above 0.95;
    # rbf at its defaults trains where scikit-learn's does (about 0.92 on
    # these unscaled features).
    X, y = load_breast_cancer(return_X_y=True)
    train, _ = list(splitter(5, shuffle=True, random_state=seed).split(X, y))[fold]
    Xt, yt = X[train], y[train]
    assert kestrix.SVC(kernel="linear").fit(Xt, yt).score(Xt, yt) > 0.95
    ours = kestrix.SVC().fit(Xt, yt).score(Xt, yt)
    assert ours >= SVC().fit(Xt, yt).score(Xt, yt) - 0.01


def test_svc_binary_sign_and_older_pickles():
    # Two classes: the native +1 is classes_[0], the public sign points to
    # classes_[1]; a model pickled before that convention (native +1 =
    # classes_[1], no marker) still decides and predicts the same.
    X, y = load_breast_cancer(return_X_y=True)
    X = np.asfortranarray(StandardScaler().fit_transform(X))
    labels = np.where(y == 1, "benign", "malignant")
    for kernel in KERNELS:
        ours = kestrix.SVC(kernel=kernel, probability=True).fit(X, labels)
        peer = SVC(kernel=kernel).fit(X, labels)
        np.testing.assert_allclose(ours.decision_function(X), peer.decision_function(X),
                                   atol=0.02)
        np.testing.assert_allclose(ours.intercept_, peer.intercept_, atol=0.02)
        older = pickle.loads(pickle.dumps(ours))
        del older._first_positive
        native = older._native(kernel, "smo")
        native.fit_weighted(older._kernel_input(X), np.where(labels == ours.classes_[1], 1.0,
                                                             -1.0), None)
        older.natives_ = [native]
        # Another start of the solver: the same model up to tol.
        np.testing.assert_allclose(older.decision_function(X), ours.decision_function(X),
                                   atol=0.05)
        assert np.mean(older.predict(X) == ours.predict(X)) > 0.99
        np.testing.assert_allclose(older.predict_proba(X), ours.predict_proba(X), atol=0.02)
        # P(classes_[1]) grows with the decision value.
        order = np.argsort(ours.decision_function(X))
        assert np.all(np.diff(ours.predict_proba(X)[order, 1]) >= -1e-12)
        if kernel == "linear":
            np.testing.assert_allclose(older.coef_, ours.coef_, atol=0.05)


def test_unscaled_iris_trains_above_095():
    X, y = load_iris(return_X_y=True)
    assert kestrix.SVC().fit(X, y).score(X, y) >= 0.95


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("data", ["iris", "breast_cancer"])
def test_svc_matches_scikit_learn(kernel, data):
    X, y = (load_iris if data == "iris" else load_breast_cancer)(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    ours, peer = kestrix.SVC(kernel=kernel).fit(X, y), SVC(kernel=kernel).fit(X, y)
    np.testing.assert_array_equal(ours.support_, peer.support_)
    np.testing.assert_array_equal(ours.n_support_, peer.n_support_)
    np.testing.assert_allclose(ours.support_vectors_, peer.support_vectors_)
    assert ours.dual_coef_.shape == peer.dual_coef_.shape
    np.testing.assert_allclose(ours.dual_coef_, peer.dual_coef_, atol=0.05)
    np.testing.assert_allclose(ours.intercept_, peer.intercept_, atol=0.02)
    np.testing.assert_allclose(ours.decision_function(X), peer.decision_function(X), atol=0.02)
    assert np.mean(ours.predict(X) == peer.predict(X)) > 0.99
    assert ours.n_iter_.shape == peer.n_iter_.shape and ours.fit_status_ == 0
    # The same working-set choices as scikit-learn's solver (classes_[0] the
    # positive side): the step counts agree but for kernel rounding.
    np.testing.assert_allclose(ours.n_iter_, peer.n_iter_, rtol=0.05)
    if kernel == "linear":
        np.testing.assert_allclose(ours.coef_, peer.coef_, atol=0.05)
    else:
        with pytest.raises(AttributeError, match="linear kernel"):
            ours.coef_


def test_svc_weights_match_scikit_learn():
    X, y = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    w = np.random.default_rng(0).uniform(0.2, 3.0, len(y))
    for options in ({"class_weight": "balanced"}, {"class_weight": {0: 3.0, 1: 0.5, 2: 1.0}}):
        ours = kestrix.SVC(**options).fit(X, y, sample_weight=w)
        peer = SVC(**options).fit(X, y, sample_weight=w)
        np.testing.assert_array_equal(ours.support_, peer.support_)
        np.testing.assert_allclose(ours.class_weight_, peer.class_weight_)
        np.testing.assert_allclose(ours.decision_function(X), peer.decision_function(X),
                                   atol=0.02)


def test_svc_one_vs_one_and_one_vs_rest():
    X, y = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    ovo = kestrix.SVC(decision_function_shape="ovo", probability=True).fit(X, y)
    peer = SVC(decision_function_shape="ovo").fit(X, y)
    pairs = ovo.decision_function(X)
    assert pairs.shape == (150, 3) and len(ovo.natives_) == 3
    np.testing.assert_allclose(pairs, peer.decision_function(X), atol=0.02)
    ovo.set_params(decision_function_shape="ovr")
    np.testing.assert_array_equal(ovo.predict(X), np.argmax(ovo.decision_function(X), axis=1))
    proba = ovo.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.mean(np.argmax(proba, axis=1) == ovo.predict(X)) > 0.97
    ovr = kestrix.SVC(multiclass="ovr").fit(X, y)
    assert ovr.decision_function(X).shape == (150, 3) and ovr.dual_coef_.shape[0] == 3
    assert ovr.score(X, y) > 0.9


@pytest.mark.parametrize("classes", [2, 3])
def test_svc_probability_switches_the_calibration(classes):
    X, y = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    keep = y < classes
    X, y = X[keep], y[keep]
    plain = kestrix.SVC().fit(X, y)
    calibrated = kestrix.SVC(probability=True).fit(X, y)
    # Without probability there is nothing to predict probabilities with, as
    # in scikit-learn, before and after the fit; the decisions are the same.
    for est in (kestrix.SVC(), plain):
        assert not hasattr(est, "predict_proba") and not hasattr(est, "predict_log_proba")
    assert not any(n.is_calibrated() for n in plain.natives_)
    np.testing.assert_array_equal(plain.decision_function(X), calibrated.decision_function(X))
    np.testing.assert_array_equal(plain.predict(X), calibrated.predict(X))
    proba = calibrated.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(calibrated.predict_log_proba(X), np.log(proba))
    # The switch takes effect at the next fit.
    plain.set_params(probability=True)
    with pytest.raises(AttributeError) as refused:
        plain.predict_proba(X)
    assert "fitted with probability=False" in str(refused.value.__cause__)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(calibrated)).predict_proba(X), proba)


def test_svc_max_iter_warns():
    X, y = load_iris(return_X_y=True)
    with pytest.warns(ConvergenceWarning, match="max_iter=3 "):
        est = kestrix.SVC(max_iter=3).fit(X, y)
    np.testing.assert_array_equal(est.n_iter_, [3, 3, 3])
    assert est.fit_status_ == 1


def test_svc_poly_gamma_and_simplified_solver():
    X, y = load_breast_cancer(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    ours = kestrix.SVC(kernel="poly", gamma=0.05, coef0=1.0).fit(X, y)
    peer = SVC(kernel="poly", gamma=0.05, coef0=1.0).fit(X, y)
    np.testing.assert_allclose(ours.decision_function(X), peer.decision_function(X), rtol=2e-3,
                               atol=0.02)
    old = kestrix.SVC(solver="simplified").fit(X, y)
    assert old.natives_[0].get_solver() == "simplified" and old.score(X, y) > 0.9
    assert len(old.support_) == old.n_support_.sum() > 0


@pytest.mark.parametrize("kernel", KERNELS)
def test_svc_shared_one_vs_one_equals_pairs_on_their_own_rows(kernel, monkeypatch):
    # Four classes, weights with zeros and a class weight: the native
    # one-vs-one fit and scoring give what the pair models fitted on copies of
    # their rows give.
    X, y = load_iris(return_X_y=True)
    X = np.vstack([X, X[:40] + 1.5])
    y = np.concatenate([y, np.full(40, 7)])
    w = np.random.default_rng(3).uniform(0.0, 2.0, len(y))
    w[::9] = 0.0
    options = dict(kernel=kernel, class_weight={7: 2.0}, probability=True)
    shared = kestrix.SVC(**options).fit(X, y, sample_weight=w)
    monkeypatch.setattr(kestrix.SVC, "_shared_ovo", lambda self: False)
    separate = kestrix.SVC(**options).fit(X, y, sample_weight=w)
    monkeypatch.undo()
    for name in ("support_", "n_support_", "support_vectors_", "dual_coef_", "intercept_",
                 "n_iter_"):
        np.testing.assert_array_equal(getattr(shared, name), getattr(separate, name), name)
    assert shared.support_.dtype == separate.support_.dtype == np.int32
    for shape in ("ovo", "ovr"):
        shared.set_params(decision_function_shape=shape)
        separate.set_params(decision_function_shape=shape)
        np.testing.assert_allclose(shared.decision_function(X), separate.decision_function(X),
                                   rtol=1e-10, atol=1e-10)
    np.testing.assert_array_equal(shared.predict(X), separate.predict(X))
    np.testing.assert_allclose(shared.predict_proba(X), separate.predict_proba(X), atol=1e-12)
    again = pickle.loads(pickle.dumps(shared))
    np.testing.assert_array_equal(again.decision_function(X), shared.decision_function(X))


def test_one_vs_one_votes_match_scikit_learn():
    from sklearn.utils.multiclass import _ovr_decision_function
    rng = np.random.default_rng(0)
    for K in (3, 5):
        scores = rng.normal(size=(200, K * (K - 1) // 2))
        scores[::4] = np.round(scores[::4])  # zeros and tied votes
        np.testing.assert_array_equal(kc.SVMClassification.one_vs_one_votes(scores),
                                      _ovr_decision_function(scores < 0, -scores, K))
        np.testing.assert_array_equal(kc.SVMClassification.one_vs_one_votes(F(scores)),
                                      _ovr_decision_function(scores < 0, -scores, K))
    with pytest.raises(ValueError, match="K\\(K-1\\)/2"):
        kc.SVMClassification.one_vs_one_votes(np.zeros((3, 4)))


def test_copies_are_independent_models_of_the_same_parameters():
    X, y = clouds()
    build = lambda: kc.SVMClassification(2.0, 1e-3, 100, "rbf", False, 0.5, 0.0, 3, False,  # noqa: E731
                                         solver="smo", shrinking=False)
    template = build()
    copies = template.copies(3)
    assert len({id(c) for c in copies}) == 3 and template.copies(0) == []
    assert all(c.get_shrinking() is False and c.getGamma() == 0.5 for c in copies)
    copies[0].fit(X, y)
    fresh = build()
    fresh.fit(X, y)
    assert copies[0].get_alphas() == fresh.get_alphas() != []
    assert copies[1].get_alphas() == template.get_alphas() == []
    with pytest.raises(ValueError, match=r"at most 2\^24"):
        template.copies(2 ** 40)
