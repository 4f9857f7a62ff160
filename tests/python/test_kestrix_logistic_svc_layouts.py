"""kestrix.LogisticRegression and kestrix.SVC read X as the caller holds it:
C or Fortran order, float64 or float32, without copying it; every layout
gives the same model, and float32 keeps scikit-learn's dtypes and quality."""
import numpy as np
import pytest
from sklearn import linear_model as sk_linear
from sklearn import svm as sk_svm
from sklearn.datasets import make_classification

import c_kestrix_core as kc
import kestrix
from peak_memory import extra_peak_bytes, peak_memory_supported

LAYOUTS = {
    "C f64": lambda X: np.ascontiguousarray(X),
    "F f64": lambda X: np.asfortranarray(X),
    "C f32": lambda X: np.ascontiguousarray(X, dtype=np.float32),
    "F f32": lambda X: np.asfortranarray(X, dtype=np.float32),
}

# (estimator, classes, sample weights); the F f64 fit is the reference.
MODELS = {
    "logistic binary": (lambda: kestrix.LogisticRegression(tol=1e-8, max_iter=500), 2, False),
    "logistic multinomial weighted": (
        lambda: kestrix.LogisticRegression(tol=1e-8, max_iter=500), 3, True),
    "logistic ovr": (lambda: kestrix.LogisticRegression(multi_class="ovr", tol=1e-8), 3, False),
    "logistic no intercept": (
        lambda: kestrix.LogisticRegression(fit_intercept=False, tol=1e-8), 2, False),
    "svc rbf binary proba": (lambda: kestrix.SVC(probability=True, tol=1e-5), 2, False),
    "svc rbf ovo weighted": (lambda: kestrix.SVC(tol=1e-5), 3, True),
    "svc linear ovo": (lambda: kestrix.SVC(kernel="linear", tol=1e-5), 3, False),
    "svc poly ovr": (lambda: kestrix.SVC(kernel="poly", multiclass="ovr", tol=1e-5), 3, False),
    "svc simplified": (lambda: kestrix.SVC(solver="simplified"), 2, False),
}


def data(classes, n=300, m=6, seed=0):
    X, y = make_classification(n, m, n_informative=4, n_classes=classes, random_state=seed)
    w = np.random.default_rng(seed).uniform(0.5, 2.0, n)
    return X, y, w


def outputs(model, X):
    out = {"decision": model.decision_function(X), "predict": model.predict(X)}
    if hasattr(model, "coef_") and isinstance(model, kestrix.LogisticRegression):
        out["coef"], out["intercept"] = model.coef_, model.intercept_
    if getattr(model, "probability", True):
        out["proba"] = model.predict_proba(X)
    return out


@pytest.mark.parametrize("layout", ["C f64", "C f32", "F f32"])
@pytest.mark.parametrize("name", MODELS)
def test_every_layout_fits_the_model_of_fortran_float64(name, layout):
    make, classes, weighted = MODELS[name]
    X, y, w = data(classes)
    sw = w if weighted else None
    reference = outputs(make().fit(np.asfortranarray(X), y, sample_weight=sw),
                        np.asfortranarray(X))
    Xl = LAYOUTS[layout](X)
    got = outputs(make().fit(Xl, y, sample_weight=sw), Xl)
    # float32 data are other values (X rounded): the model moves by about
    # their rounding; float64 in C order is the same model up to the solvers'
    # rounding.
    tol = 2e-3 if Xl.dtype == np.float32 else 1e-7
    for key, want in reference.items():
        if key == "predict":
            assert np.mean(got[key] == want) >= (0.98 if Xl.dtype == np.float32 else 1.0)
        else:
            np.testing.assert_allclose(got[key], want, rtol=tol, atol=tol, err_msg=key)


def test_float32_keeps_scikit_learns_dtypes():
    X, y, _ = data(3)
    X32 = X.astype(np.float32)
    for model, peer in ((kestrix.LogisticRegression(), sk_linear.LogisticRegression()),
                        (kestrix.SVC(probability=True), sk_svm.SVC(probability=True))):
        with pytest.warns(FutureWarning) if isinstance(peer, sk_svm.SVC) else _nothing():
            peer.fit(X32, y)
        model.fit(X32, y)
        for attribute in ("coef_", "intercept_", "support_vectors_", "dual_coef_"):
            if hasattr(peer, attribute) and not (isinstance(model, kestrix.SVC)
                                                 and attribute == "coef_"):
                assert getattr(model, attribute).dtype == getattr(peer, attribute).dtype, \
                    attribute
        for method in ("decision_function", "predict_proba"):
            assert getattr(model, method)(X32).dtype == getattr(peer, method)(X32).dtype, method


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("classes", [2, 4])
def test_float32_logistic_matches_scikit_learn_on_float32(classes):
    # Against the float64 fit of the same (rounded) values: as close as
    # scikit-learn's float32 fit, or within its own float32 tolerance of 2e-4
    # of the coefficients' scale.
    X, y, _ = data(classes, n=1000, m=8)
    X32 = X.astype(np.float32)
    exact = sk_linear.LogisticRegression(tol=1e-10, max_iter=1000).fit(X32.astype(np.float64), y)
    ours = kestrix.LogisticRegression(tol=1e-8, max_iter=1000).fit(X32, y)
    theirs = sk_linear.LogisticRegression(tol=1e-8, max_iter=1000).fit(X32, y)
    scale = np.abs(exact.coef_).max()
    for attribute in ("coef_", "intercept_"):
        error = np.abs(getattr(ours, attribute) - getattr(exact, attribute)).max()
        peer = np.abs(getattr(theirs, attribute) - getattr(exact, attribute)).max()
        assert error <= max(2 * peer, 2e-4 * scale), (attribute, error, peer)
    np.testing.assert_allclose(ours.predict_proba(X32), theirs.predict_proba(X32), atol=1e-3)


def test_float32_svc_matches_scikit_learn_on_float32():
    X, y, _ = data(3, n=600)
    X32 = X.astype(np.float32)
    ours = kestrix.SVC(tol=1e-5).fit(X32, y)
    theirs = sk_svm.SVC(tol=1e-5).fit(X32, y)
    np.testing.assert_allclose(ours.decision_function(X32), theirs.decision_function(X32),
                               atol=1e-3)
    assert np.mean(ours.predict(X32) == theirs.predict(X32)) >= 0.995


def test_native_in_place_fit_reads_c_order_by_shape():
    # fit_weighted reads any array's memory as column-major; fit_in_place reads
    # it by its shape, so a C-ordered X fits what its Fortran copy fits there.
    X, y, _ = data(2)
    a, b = (kc.LogisticRegression(penalize_intercept=False) for _ in range(2))
    a.fit_in_place(np.ascontiguousarray(X), y.astype(np.float64))
    b.fit_weighted(np.asfortranarray(X), y.astype(np.float64))
    np.testing.assert_allclose(a.get_weights(), b.get_weights(), rtol=1e-7, atol=1e-9)
    s, t = (kc.SVMClassification(1.0, 1e-5, 5, "rbf", False, 0.2, solver="smo")
            for _ in range(2))
    labels = np.where(y > 0, 1.0, -1.0)
    s.fit_in_place(np.ascontiguousarray(X), labels)
    t.fit_weighted(np.asfortranarray(X), labels)
    np.testing.assert_allclose(s.predict_proba_in_place(X), t.predict_proba(np.asfortranarray(X)),
                               atol=1e-7)


LARGE = {
    # (setup of X and y, the fit and predictions); X is about 160 MB in float64.
    "logistic": ("""
        from sklearn.datasets import make_classification
        X, y = make_classification(200_000, 100, n_informative=10, n_classes=3, random_state=0)
        """, """
        model = kestrix.LogisticRegression(max_iter=15).fit(X, y)
        model.predict_proba(X)
        model.predict(X)
        """),
    # Few solver steps: the test is about memory, not the solution.
    "svc": ("""
        rng = np.random.default_rng(0)
        X = rng.standard_normal((20_000, 1000))
        y = (X[:, 0] > 0).astype(int)
        """, """
        model = kestrix.SVC(max_iter=20, probability=True).fit(X, y)
        model.decision_function(X)
        model.predict_proba(X)
        """),
}


@pytest.mark.skipif(not peak_memory_supported(), reason="no resettable peak memory here")
@pytest.mark.parametrize("layout", ["C f64", "F f64", "C f32"])
@pytest.mark.parametrize("name", LARGE)
def test_fit_and_predict_do_not_copy_a_contiguous_x(name, layout):
    setup, call = LARGE[name]
    convert = {"C f64": "np.ascontiguousarray(X)", "F f64": "np.asfortranarray(X)",
               "C f32": "np.ascontiguousarray(X, dtype=np.float32)"}[layout]
    setup = ("import warnings\nimport numpy as np\nimport kestrix\n"
             "warnings.simplefilter('ignore')\n" + _dedent(setup) + f"X = {convert}\n"
             "nbytes = X.nbytes\n")
    extra = extra_peak_bytes(setup, _dedent(call) + "print(nbytes)\n")
    nbytes = 8 * (200_000 * 100 if name == "logistic" else 20_000 * 1000)
    if layout == "C f32":
        nbytes //= 2
    assert extra < 0.3 * nbytes, (extra, nbytes)


def _dedent(source):
    import textwrap
    return textwrap.dedent(source).strip() + "\n"
