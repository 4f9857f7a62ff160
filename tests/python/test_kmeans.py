"""KMeans through Python: seeding, the three algorithms, the k-d tree, layouts and errors."""

import numpy as np
import pytest

import c_kestrix_core as kc

F = np.asfortranarray
ALGORITHMS = [kc.STANDARD, kc.ELKAN, kc.HAMERLY]
# (algorithm, use_kdtree): every way fit can iterate.
VARIANTS = [(a, False) for a in ALGORITHMS] + [(kc.STANDARD, True)]
VARIANT_IDS = ["STANDARD", "ELKAN", "HAMERLY", "kdtree"]


def centroid_rows(km, k):
    """get_centroids() is feature-major: all centroids' feature 0, then feature 1, ..."""
    return np.array(km.get_centroids()).reshape(-1, k).T


def blobs(n_per, centers, spread, seed):
    rng = np.random.default_rng(seed)
    centers = np.asarray(centers, dtype=float)
    X = np.vstack([c + spread * rng.normal(size=(n_per, centers.shape[1])) for c in centers])
    return F(X), np.repeat(np.arange(len(centers)), n_per)


def test_signature_defaults_and_unfitted_state():
    assert kc.KMeans.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.KMeans, n_clusters: int, max_iter: int, tol: float, "
        "algorithm: c_kestrix_core.KMeansAlgorithm = <KMeansAlgorithm.STANDARD: 0>, "
        "use_kdtree: bool = False, *, seed: int = -1, n_local_trials: int = 0, "
        "threaded: bool = False, tol_on_squared_shift: bool = False, "
        "init: str = 'k-means++', gemm_distances: bool = False) -> None")
    assert kc.KMeans.get_centroids.__doc__.startswith(
        "get_centroids(self: c_kestrix_core.KMeans) -> list[float]")
    km = kc.KMeans(n_clusters=3, max_iter=10, tol=1e-4)
    assert isinstance(km, kc.UnsupervisedEstimatorBase) and isinstance(km, kc.EstimatorBase)
    assert km.get_centroids() == [] and km.check_initialize() is False
    with pytest.raises(TypeError):
        kc.KMeans(3, 10)
    with pytest.raises(TypeError):
        kc.KMeans(3, 10, 1e-4, 1)


@pytest.mark.parametrize("algorithm,use_kdtree", VARIANTS, ids=VARIANT_IDS)
def test_max_iter_zero_keeps_seeds(algorithm, use_kdtree):
    X, _ = blobs(10, [[0, 0], [5, 5], [0, 9]], 1.0, 1)
    km = kc.KMeans(3, 0, 1e-4, algorithm, use_kdtree)
    km.fit(X)
    assert km.check_initialize()
    samples = {tuple(row) for row in X}
    assert all(tuple(c) in samples for c in centroid_rows(km, 3))


@pytest.mark.parametrize("algorithm,use_kdtree", VARIANTS, ids=VARIANT_IDS)
def test_one_cluster_is_the_mean(algorithm, use_kdtree):
    X, _ = blobs(50, [[0, 0, 1], [4, -2, 8]], 2.0, 2)
    km = kc.KMeans(1, 100, 1e-9, algorithm, use_kdtree)
    np.testing.assert_array_equal(km.fit_predict(X), np.zeros(len(X)))
    np.testing.assert_allclose(km.get_centroids(), X.mean(axis=0), rtol=1e-12)


def test_unknown_algorithm_value_runs_the_standard_loop():
    X, _ = blobs(30, [[0, 0], [3, 3]], 1.0, 5)
    km = kc.KMeans(1, 10, 1e-9, kc.KMeansAlgorithm(7))
    km.fit(X)
    np.testing.assert_allclose(km.get_centroids(), X.mean(axis=0), rtol=1e-12)


@pytest.mark.parametrize("algorithm,use_kdtree", VARIANTS, ids=VARIANT_IDS)
def test_two_identical_samples_two_clusters(algorithm, use_kdtree):
    X = F([[1.5, -2.0], [1.5, -2.0]])
    km = kc.KMeans(2, 10, 1e-4, algorithm, use_kdtree)
    km.fit(X)
    # The empty second cluster is re-seeded with one of the (equal) samples.
    assert km.get_centroids() == [1.5, 1.5, -2.0, -2.0]
    labels = list(km.predict(X))
    # The scan gives ties to the lowest index; the tree to the first point it reaches.
    assert labels == [0.0, 0.0] if not use_kdtree else labels[0] == labels[1]


def three_point_model():
    """k = n = 3 distinct samples: each becomes its own centroid, in random order."""
    X = F([[0.0, 0.0], [2.0, 0.0], [10.0, 0.0]])
    km = kc.KMeans(3, 10, 1e-6)
    km.fit(X)
    return km, X


def test_ties_go_to_the_lowest_index():
    km, X = three_point_model()
    position = {tuple(c): i for i, c in enumerate(centroid_rows(km, 3))}
    a, b = position[(0.0, 0.0)], position[(2.0, 0.0)]
    # (1, 0) is equally far from (0, 0) and (2, 0); (6, 3) from (2, 0) and (10, 0).
    c = position[(10.0, 0.0)]
    labels = km.predict(F([[1.0, 0.0], [6.0, 3.0]]))
    assert list(labels) == [min(a, b), min(b, c)]


def test_centroid_layout_and_labels():
    km, X = three_point_model()
    centroids = km.get_centroids()
    assert len(centroids) == 6
    labels = km.predict(X)
    assert labels.dtype == np.float64 and np.all(labels == np.round(labels))
    # Feature-major store: value c + f*k is feature f of centroid c.
    for i, label in enumerate(labels.astype(int)):
        assert [centroids[label], centroids[label + 3]] == list(X[i])
    assert sorted(labels) == [0.0, 1.0, 2.0]


def test_transform_distances():
    km, X = three_point_model()
    rows = centroid_rows(km, 3)
    D = km.transform(F(rows))
    assert D.shape == (3, 3)
    np.testing.assert_array_equal(np.diag(D), np.zeros(3))
    queries = F([[1.0, 1.0], [-3.0, 4.0]])
    expected = np.sqrt(((queries[:, None, :] - rows[None, :, :]) ** 2).sum(axis=2))
    np.testing.assert_allclose(km.transform(queries), expected, rtol=1e-15)


def test_transform_width_is_the_cluster_count():
    X, _ = blobs(20, [[0, 0, 0], [9, 9, 9]], 0.5, 3)
    km = kc.KMeans(5, 20, 1e-6)
    assert km.fit_transform(X).shape == (40, 5)
    assert km.transform(X[:1]).shape == (1, 5)


def test_algorithms_agree_on_separated_blobs():
    centers = [[0, 0, 0], [1000, 0, 0], [0, 1000, 0], [0, 0, 1000]]
    X, truth = blobs(60, centers, 0.1, 4)
    means = np.array([X[truth == c].mean(axis=0) for c in range(4)])
    for algorithm, use_kdtree in VARIANTS:
        km = kc.KMeans(4, 100, 1e-8, algorithm, use_kdtree)
        labels = km.fit_predict(X).astype(int)
        # Same partition as the blobs, whatever the cluster numbering.
        mapping = {t: l for t, l in zip(truth, labels)}
        assert len(set(mapping.values())) == 4
        np.testing.assert_array_equal(labels, [mapping[t] for t in truth])
        rows = centroid_rows(km, 4)
        np.testing.assert_allclose(rows[[mapping[t] for t in range(4)]], means, atol=1e-9)


def test_no_features():
    X = np.empty((5, 0))
    km = kc.KMeans(2, 10, 1e-4)
    km.fit(X)
    np.testing.assert_array_equal(km.predict(X), np.zeros(5))
    np.testing.assert_array_equal(km.transform(X), np.zeros((5, 2)))


def test_overflowing_distances_give_valid_labels():
    X = F([[1e200, -1e200], [-3e200, 2e200], [5.0, 1e201], [0.0, 0.0]])
    for algorithm, use_kdtree in VARIANTS:
        km = kc.KMeans(3, 10, 1e-4, algorithm, use_kdtree)
        labels = km.fit_predict(X)
        assert np.all((labels >= 0) & (labels < 3))


@pytest.mark.parametrize("n_clusters", [0, -1, -2**31])
def test_rejects_cluster_counts_below_one(n_clusters):
    km = kc.KMeans(n_clusters, 10, 1e-4)
    message = f"^KMeans.fit: n_clusters must be at least 1, got {n_clusters}$"
    with pytest.raises(ValueError, match=message):
        km.fit(F(np.ones((3, 2))))
    with pytest.raises(ValueError, match="n_clusters must be at least 1"):
        km.fit(np.empty((3, 0)))
    assert not km.check_initialize() and km.get_centroids() == []


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("method", ["fit", "fit_predict", "fit_transform", "predict", "transform"])
def test_rejects_non_finite_values(method, bad):
    X = F(np.arange(8.0).reshape(4, 2))
    km = kc.KMeans(2, 10, 1e-4)
    km.fit(X)
    before = km.get_centroids()
    X[2, 1] = bad
    prefix = "fit" if method.startswith("fit") else method
    with pytest.raises(ValueError, match=f"^KMeans.{prefix}: X contains NaN or infinite values$"):
        getattr(km, method)(X)
    assert km.get_centroids() == before


@pytest.mark.parametrize("method", ["predict", "transform"])
def test_predict_and_transform_need_a_matching_fit(method):
    km = kc.KMeans(2, 10, 1e-4)
    with pytest.raises(ValueError, match=f"^KMeans.{method}: called before fit$"):
        getattr(km, method)(F(np.ones((3, 2))))
    km.fit(F(np.arange(6.0).reshape(3, 2)))
    with pytest.raises(ValueError, match=f"^KMeans.{method}: X has 3 features but the model "
                                         "was fitted with 2$"):
        getattr(km, method)(F(np.ones((3, 3))))


def test_rejects_empty_fit_and_featureless_tree():
    with pytest.raises(ValueError, match="^KMeans.fit: X has no samples$"):
        kc.KMeans(2, 10, 1e-4).fit(np.empty((0, 3)))
    with pytest.raises(ValueError, match="use_kdtree needs at least one feature"):
        kc.KMeans(2, 10, 1e-4, use_kdtree=True).fit(np.empty((4, 0)))
    km = kc.KMeans(1, 10, 1e-4, use_kdtree=True)
    km.fit(np.empty((4, 0)))
    np.testing.assert_array_equal(km.predict(np.empty((2, 0))), [0.0, 0.0])


def test_zero_rows_after_fit():
    km, _ = three_point_model()
    assert km.predict(np.empty((0, 2))).shape == (0,)
