"""kestrix.KMeans: seeds, initialisations, weights, tolerance and scikit-learn's surface."""
import warnings

import numpy as np
import pytest
from sklearn.cluster import KMeans as SkKMeans
from sklearn.exceptions import ConvergenceWarning

import kestrix

ALGORITHMS = [dict(algorithm=a) for a in ("lloyd", "elkan", "hamerly", "auto")] + [
    dict(algorithm="lloyd", use_kdtree=True)]


def blobs(n=900, m=4, k=5, spread=3.0, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-10, 10, (k, m))
    return centers[rng.integers(0, k, n)] + spread * rng.standard_normal((n, m))


@pytest.fixture(scope="module")
def X():
    return blobs()


def test_equal_seeds_equal_models_and_every_algorithm_agrees(X):
    fits = [kestrix.KMeans(n_clusters=6, random_state=3, **opts).fit(X) for opts in ALGORITHMS]
    again = kestrix.KMeans(n_clusters=6, random_state=3).fit(X)
    np.testing.assert_array_equal(again.cluster_centers_, fits[0].cluster_centers_)
    assert fits[0].n_iter_ > 2
    for fit in fits:
        np.testing.assert_array_equal(fit.labels_, fits[0].labels_)
        np.testing.assert_allclose(fit.cluster_centers_, fits[0].cluster_centers_, rtol=1e-10)
        assert fit.n_iter_ == fits[0].n_iter_
    seeds = {kestrix.KMeans(n_clusters=6, random_state=s).fit(X).inertia_ for s in range(6)}
    assert len(seeds) > 1


def test_labels_inertia_score_and_predict_agree(X):
    w = np.random.default_rng(1).uniform(0.0, 3.0, len(X))
    est = kestrix.KMeans(n_clusters=4, random_state=0).fit(X, sample_weight=w)
    d = ((X[:, None, :] - est.cluster_centers_[None]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(est.labels_, d.argmin(axis=1))
    np.testing.assert_array_equal(est.predict(X), est.labels_)
    assert est.labels_.dtype == np.int32
    np.testing.assert_allclose(est.inertia_, (w * d.min(axis=1)).sum(), rtol=1e-12)
    np.testing.assert_allclose(est.score(X, sample_weight=w), -est.inertia_, rtol=1e-12)
    np.testing.assert_allclose(est.score(X), -d.min(axis=1).sum(), rtol=1e-12)
    refit = kestrix.KMeans(n_clusters=4, random_state=0)
    np.testing.assert_array_equal(refit.fit_predict(X, sample_weight=w), est.labels_)
    np.testing.assert_allclose(refit.fit_transform(X, sample_weight=w), np.sqrt(d), rtol=1e-12)


def test_more_initialisations_never_end_worse(X):
    one = kestrix.KMeans(n_clusters=7, n_init=1, init="random", random_state=5).fit(X)
    many = kestrix.KMeans(n_clusters=7, n_init=6, init="random", random_state=5).fit(X)
    auto = kestrix.KMeans(n_clusters=7, init="random", random_state=5).fit(X)
    assert many.inertia_ <= one.inertia_
    assert auto.inertia_ <= many.inertia_


@pytest.mark.parametrize("callable_init", [False, True])
def test_given_centroids_are_the_start(X, callable_init):
    start = X[[0, 50, 100]]
    init = (lambda data, k, random_state: data[[0, 50, 100]]) if callable_init else start
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        est = kestrix.KMeans(n_clusters=3, init=init, max_iter=1).fit(X)
    # One update from the given start: the means of its nearest-centroid groups.
    labels = ((X[:, None, :] - start[None]) ** 2).sum(axis=2).argmin(axis=1)
    means = np.array([X[labels == c].mean(axis=0) for c in range(3)])
    np.testing.assert_allclose(est.cluster_centers_, means, rtol=1e-12)


@pytest.mark.parametrize("init, message", [
    (np.zeros((2, 4)), r"The shape of the initial centers \(2, 4\) does not match the number "
                       "of clusters 3"),
    (np.zeros((3, 5)), r"does not match the number of features of the data 4"),
    (np.full((3, 4), np.nan), "The initial centers contain NaN or infinite values"),
    ("kmeans||", "'init' parameter of KMeans must be a str among"),
])
def test_rejects_bad_initial_centers(X, init, message):
    with pytest.raises(ValueError, match=message):
        kestrix.KMeans(n_clusters=3, init=init).fit(X)


def test_given_centroids_run_once(X):
    with pytest.warns(RuntimeWarning, match="performing only one init"):
        kestrix.KMeans(n_clusters=3, init=X[:3], n_init=4).fit(X)


@pytest.mark.parametrize("opts", ALGORITHMS)
def test_integer_weights_act_as_repeated_samples(X, opts):
    # tol 0: the tolerance scales with the variance of X, which ignores the weights.
    w = np.arange(len(X)) % 3
    start = X[[1, 2, 4, 5, 7]]
    weighted = kestrix.KMeans(n_clusters=5, init=start, tol=0.0, **opts).fit(X, sample_weight=w)
    repeated = kestrix.KMeans(n_clusters=5, init=start, tol=0.0, **opts).fit(
        np.repeat(X, w, axis=0))
    np.testing.assert_allclose(weighted.cluster_centers_, repeated.cluster_centers_, rtol=1e-10)
    np.testing.assert_allclose(weighted.inertia_, repeated.inertia_, rtol=1e-10)
    # The sums round differently, so a centroid may stop moving exactly
    # (a zero shift meets tol 0) one update earlier in one of the two fits.
    assert abs(weighted.n_iter_ - repeated.n_iter_) <= 1


def test_tolerance_is_relative_to_the_data_variance(X):
    # A power of two scales every value exactly: the same iterations stop.
    a = kestrix.KMeans(n_clusters=6, tol=1e-2, random_state=2).fit(X)
    b = kestrix.KMeans(n_clusters=6, tol=1e-2, random_state=2).fit(X * 1024.0)
    full = kestrix.KMeans(n_clusters=6, tol=0.0, random_state=2).fit(X)
    assert a.n_iter_ == b.n_iter_ < full.n_iter_
    np.testing.assert_array_equal(a.labels_, b.labels_)


def test_warns_when_max_iter_stops_the_fit(X):
    with pytest.warns(ConvergenceWarning, match="stopped after max_iter=1 iterations"):
        est = kestrix.KMeans(n_clusters=6, max_iter=1, tol=0.0, random_state=0).fit(X)
    assert est.n_iter_ == 1


def test_feature_names_out_and_output_container(X):
    est = kestrix.KMeans(n_clusters=3, random_state=0).fit(X)
    np.testing.assert_array_equal(est.get_feature_names_out(), ["kmeans0", "kmeans1", "kmeans2"])
    pd = pytest.importorskip("pandas")
    frame = est.set_output(transform="pandas").transform(pd.DataFrame(X))
    assert list(frame.columns) == ["kmeans0", "kmeans1", "kmeans2"]


def test_reaches_scikit_learns_clustering_on_separated_blobs():
    X = blobs(n=3000, m=6, k=8, spread=0.5, seed=4)
    ours = kestrix.KMeans(n_clusters=8, random_state=0).fit(X)
    peer = SkKMeans(n_clusters=8, random_state=0).fit(X)
    np.testing.assert_allclose(ours.inertia_, peer.inertia_, rtol=1e-9)
    assert ours.n_iter_ == peer.n_iter_
