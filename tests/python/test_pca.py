"""PCA through Python: components, layout, refitting predict and messages."""

import numpy as np
import pytest

import c_kestrix_core as kc

F = np.asfortranarray


def wine():
    sklearn = pytest.importorskip("sklearn")
    from sklearn.datasets import load_wine
    return load_wine(return_X_y=True)[0]


def projections(pca, X):
    """transform(X) as the (n, p) matrix of projections; Python receives the
    column-major values read row by row."""
    n, p = X.shape[0], pca.get_n_components()
    return pca.transform(F(X)).reshape(-1).reshape((n, p), order="F")


@pytest.mark.parametrize("p", [1, 3, 13])
def test_matches_numpy_eigendecomposition(p):
    X = wine()
    pca = kc.PCA(p)
    pca.fit(F(X))
    assert pca.check_initialize()
    np.testing.assert_allclose(pca.get_mean(), X.mean(axis=0), rtol=1e-12)
    values, vectors = np.linalg.eigh(np.cov(X, rowvar=False))
    components = np.array(pca.get_components()).reshape(p, X.shape[1])
    # Same order as eigh (ascending), kept from the top; signs are free.
    expected = vectors[:, -p:].T
    signs = np.sign(np.sum(components * expected, axis=1))
    np.testing.assert_allclose(components * signs[:, None], expected, atol=1e-9)
    np.testing.assert_allclose(np.linalg.norm(components, axis=1), 1.0, rtol=1e-12)
    # The projections' sample variances are the kept eigenvalues, ascending.
    P = projections(pca, X)
    variances = P.var(axis=0, ddof=1)
    np.testing.assert_allclose(variances, values[-p:], rtol=1e-9)
    assert np.all(np.diff(variances) > 0)


def test_transform_layout_is_column_major():
    X = wine()[:7]
    pca = kc.PCA(2)
    pca.fit(F(X))
    centred = X - np.array(pca.get_mean())
    P = centred @ np.array(pca.get_components()).reshape(2, -1).T
    t = pca.transform(F(X))
    assert t.shape == (7, 2)
    np.testing.assert_allclose(t.reshape(-1), P.reshape(-1, order="F"), atol=1e-9)
    np.testing.assert_allclose(pca.fit_transform(F(X)), t, atol=1e-12)
    assert pca.transform(np.ones((0, X.shape[1]))).shape == (0, X.shape[1])


def test_single_variance_direction():
    rng = np.random.default_rng(7)
    X = np.tile([1.0, -2.0, 3.0, 0.5], (40, 1))
    X[:, 2] += rng.normal(size=40)
    pca = kc.PCA(2)
    pca.fit(F(X))
    largest = np.array(pca.get_components()[4:])
    np.testing.assert_allclose(np.abs(largest), [0, 0, 1, 0], atol=1e-12)


def test_constant_feature():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(30, 3))
    X[:, 1] = 4.25
    pca = kc.PCA(3)
    pca.fit(F(X))
    assert pca.get_mean()[1] == 4.25
    components = np.array(pca.get_components()).reshape(3, 3)
    # Zero covariance column: the smallest (zero) eigenvalue owns that feature.
    np.testing.assert_allclose(np.abs(components[0]), [0, 1, 0], atol=1e-12)
    np.testing.assert_allclose(components[1:, 1], 0, atol=1e-12)


def test_predict_refits_and_returns_component_zero():
    rng = np.random.default_rng(9)
    A, B = rng.normal(size=(20, 4)), 3 * rng.normal(size=(15, 4)) + 1
    pca = kc.PCA(2)
    pca.fit(F(A))
    p = pca.predict(F(B))
    assert p.shape == (15,)
    np.testing.assert_allclose(pca.get_mean(), B.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(p, projections(pca, B)[:, 0], atol=1e-12)
    assert not hasattr(pca, "fit_predict")
    with pytest.raises(RuntimeError, match="^fit_predict: X must be a 2-dimensional array$"):
        pca.predict(np.ones(4))


def test_before_fit():
    pca = kc.PCA(3)
    assert pca.get_n_components() == 3
    assert pca.get_mean() == [] and pca.get_components() == []
    assert pca.check_initialize() is False
    with pytest.raises(ValueError, match="^PCA: transform before fit; call fit first$"):
        pca.transform(F(np.ones((4, 3))))


def test_constructor():
    assert kc.PCA.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.PCA, arg0: int, *, solver: str = 'standard', "
        "n_oversamples: int = 10, iterated_power: int = -1, seed: int = -1) -> None")
    assert isinstance(kc.PCA(1), kc.UnsupervisedEstimatorBase)
    assert kc.PCA(-2).get_n_components() == -2
    for args, kwargs in (((2.0,), {}), ((), {"n_components": 2}), ((2 ** 31,), {})):
        with pytest.raises(TypeError):
            kc.PCA(*args, **kwargs)


RANGE = "^PCA: n_components must be between 1 and the number of features "


@pytest.mark.parametrize("p,shape,message", [
    (0, (5, 3), RANGE + r"\(n_components = 0, features = 3\)$"),
    (-1, (5, 3), RANGE + r"\(n_components = -1, features = 3\)$"),
    (4, (5, 3), RANGE + r"\(n_components = 4, features = 3\)$"),
    (1, (1, 3), "^PCA: fit needs at least 2 samples to estimate a covariance$"),
    (1, (0, 3), "^PCA: fit needs at least 2 samples to estimate a covariance$"),
])
@pytest.mark.parametrize("method", ["fit", "fit_transform", "predict"])
def test_outside_domain_rejected_before_any_change(p, shape, message, method):
    pca = kc.PCA(p)
    with pytest.raises(ValueError, match=message):
        getattr(pca, method)(np.ones(shape))
    assert not pca.check_initialize() and pca.get_mean() == []


def test_transform_with_other_feature_count():
    pca = kc.PCA(1)
    pca.fit(F(np.arange(12.0).reshape(4, 3) ** 2))
    with pytest.raises(ValueError, match="^PCA: X has 2 features but the model was fitted with 3$"):
        pca.transform(np.ones((4, 2)))


# NaN, and covariances that overflow, which LAPACKE's NaN check lets through.
@pytest.mark.parametrize("value", [np.nan, np.inf, 1e200])
def test_eigen_failure(value, capfd):
    X = np.arange(12.0).reshape(4, 3) ** 2
    X[2, 0] = value
    pca = kc.PCA(2)
    with pytest.raises(RuntimeError, match="^Eigen decomposition failed$"):
        pca.fit(F(X))
    # Marked fitted before the numerical work, with the new means.
    assert pca.check_initialize()
    np.testing.assert_allclose(pca.get_mean(), X.mean(axis=0), rtol=1e-12)
    assert capfd.readouterr() == ("", "")


def test_opt_ins_pickle_and_old_states_take_defaults():
    X = F(wine())
    pca = kc.PCA(3, solver="randomized", n_oversamples=4, iterated_power=2, seed=11)
    pca.fit_weighted(X)
    state = pca.__getstate__()
    assert state[4:8] == ("randomized", 4, 2, 11) and len(state[8]) == 3
    again = kc.PCA.__new__(kc.PCA)
    again.__setstate__(state)
    assert again.__getstate__() == state
    # A state from before the opt-ins: the default fit, no variances.
    old = kc.PCA.__new__(kc.PCA)
    old.__setstate__(state[:4])
    assert old.__getstate__()[4:] == ("standard", 10, -1, -1, [], 0.0)
    np.testing.assert_array_equal(old.transform(X), pca.transform(X))
    for bad, message in ((state[:7], "expected a tuple of 10 items, got 7"),
                         (state[:4] + ("svd",) + state[5:], "solver must be"),
                         (state[:8] + ([1.0],) + state[9:], "explained_variance must be")):
        with pytest.raises(ValueError, match="^malformed PCA state: .*" + message):
            kc.PCA.__new__(kc.PCA).__setstate__(bad)


def test_fit_weighted_reads_the_default_fit():
    X = F(wine())
    a, b = kc.PCA(4), kc.PCA(4)
    a.fit(X)
    b.fit_weighted(X)
    assert a.get_components() == b.get_components() and a.get_mean() == b.get_mean()
    assert b.get_explained_variance() == [] and b.get_total_variance() == 0.0
    with pytest.raises(RuntimeError, match="^fit_weighted: X must be a 2-dimensional array$"):
        b.fit_weighted(np.ones(3))
    with pytest.raises(ValueError, match="^fit_weighted: sample_weight has 2 values but X has"):
        kc.PCA(1, solver="covariance").fit_weighted(X, np.ones(2))


# fit_samples reads X in its own memory order: a C-ordered X (and a strided
# view, copied) gives fit_weighted's model on the Fortran-ordered samples.
@pytest.mark.parametrize("solver", ["standard", "covariance", "randomized"])
def test_fit_samples_reads_either_order(solver):
    X = wine()
    weights = np.linspace(0.5, 2.0, len(X)) if solver == "covariance" else None
    expected = kc.PCA(4, solver=solver, seed=3)
    expected.fit_weighted(F(X), weights)
    for layout in (np.ascontiguousarray(X), F(X), np.ascontiguousarray(X[:, ::-1])[:, ::-1]):
        got = kc.PCA(4, solver=solver, seed=3)
        got.fit_samples(layout, weights)
        np.testing.assert_allclose(np.abs(np.sum(np.reshape(got.get_components(), (4, -1))
                                                 * np.reshape(expected.get_components(), (4, -1)),
                                                 axis=1)), 1.0, atol=1e-12)
        np.testing.assert_allclose(got.get_mean(), expected.get_mean(), rtol=1e-13)
    with pytest.raises(RuntimeError, match="^fit_samples: X must be a 2-dimensional array$"):
        kc.PCA(1).fit_samples(np.ones(3))
    with pytest.raises(ValueError, match="^fit_samples: sample_weight has 2 values but X has"):
        kc.PCA(1, solver="covariance").fit_samples(X, np.ones(2))


def test_fit_moments_matches_fit_on_the_data():
    X = wine()
    A = X - X.mean(axis=0)
    direct, merged = kc.PCA(4, solver="covariance"), kc.PCA(4, solver="covariance")
    direct.fit_weighted(F(X))
    # Moments of two halves merged as a distributed fit would merge them.
    halves = [X[:90], X[90:]]
    counts = [len(h) for h in halves]
    means = [h.mean(axis=0) for h in halves]
    mean = sum(c * mu for c, mu in zip(counts, means)) / len(X)
    cross = sum((h - mu).T @ (h - mu) + c * np.outer(mu - mean, mu - mean)
                for h, c, mu in zip(halves, counts, means))
    np.testing.assert_allclose(cross, A.T @ A, rtol=1e-10)
    merged.fit_moments(mean, F(cross), float(len(X)))
    np.testing.assert_allclose(merged.get_explained_variance(), direct.get_explained_variance(),
                               rtol=1e-10)
    np.testing.assert_allclose(np.abs(merged.get_components()), np.abs(direct.get_components()),
                               atol=1e-10)
    np.testing.assert_allclose(merged.get_mean(), direct.get_mean(), rtol=1e-12)
    for pca, args, message in (
            (kc.PCA(4), (mean, cross, 5.0), "fit_moments needs solver='covariance'"),
            (merged, (mean, cross, 1.0), "fit_moments needs n_samples above 1"),
            (merged, (mean, cross[:3], 5.0), "cross_products has 39 values but mean has 13")):
        with pytest.raises(ValueError, match=message):
            pca.fit_moments(*args)
