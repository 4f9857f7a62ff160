"""kestrix.KMeans on X as the caller lays it out: no copy, either order, float32 kept;
the native gemm_distances option against the exact kernel."""
import numpy as np
import pytest
from sklearn.cluster import KMeans as SkKMeans

import c_kestrix_core as kc
import kestrix
from peak_memory import extra_peak_bytes, peak_memory_supported

LAYOUTS = [("C", np.float64), ("F", np.float64), ("C", np.float32), ("F", np.float32)]
OPTIONS = [dict(algorithm="lloyd"), dict(algorithm="elkan"), dict(algorithm="hamerly"),
           dict(algorithm="lloyd", use_kdtree=True)]


def blobs(n=1200, m=6, k=5, spread=2.0, seed=0, offset=0.0):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-10, 10, (k, m))
    return offset + centers[rng.integers(0, k, n)] + spread * rng.standard_normal((n, m))


def laid_out(X, order, dtype):
    return np.asarray(X, dtype=dtype, order=order)


@pytest.mark.skipif(not peak_memory_supported(), reason="no resettable peak-memory counter")
@pytest.mark.parametrize("order, dtype", LAYOUTS[:3])
def test_fit_predict_transform_score_read_x_without_a_copy(order, dtype):
    setup = f"""
        import numpy as np, kestrix
        X = np.asarray(np.random.default_rng(0).standard_normal((150_000, 100)),
                       dtype=np.{np.dtype(dtype).name}, order="{order}")
        X[:50_000] += 6.0
        model = kestrix.KMeans(8, n_init=1, max_iter=5, random_state=0)
    """
    call = """
        model.fit(X)
        model.predict(X)
        model.score(X)
        model.transform(X)
    """
    nbytes = 150_000 * 100 * np.dtype(dtype).itemsize
    assert extra_peak_bytes(setup, call) < 0.3 * nbytes


@pytest.mark.parametrize("opts", OPTIONS)
@pytest.mark.parametrize("weighted", [False, True])
def test_every_layout_gives_the_fortran_float64_model(opts, weighted):
    X = blobs()
    w = np.random.default_rng(2).uniform(0.5, 2.0, len(X)) if weighted else None
    fits = {}
    for order, dtype in LAYOUTS:
        data = laid_out(X, order, dtype)
        fits[order, dtype] = (kestrix.KMeans(5, random_state=1, **opts)
                              .fit(data, sample_weight=w), data)
    for dtype in (np.float64, np.float32):
        ref, data = fits["F", dtype]
        same, _ = fits["C", dtype]
        np.testing.assert_array_equal(same.labels_, ref.labels_)
        np.testing.assert_array_equal(same.cluster_centers_, ref.cluster_centers_)
        assert same.inertia_ == ref.inertia_ and same.n_iter_ == ref.n_iter_
        np.testing.assert_array_equal(same.predict(data), ref.labels_)
        np.testing.assert_array_equal(same.transform(data), ref.transform(data))
        assert same.score(data, sample_weight=w) == ref.score(data, sample_weight=w) == \
            -ref.inertia_


def test_float32_matches_scikit_learns_float32_model():
    X = blobs(n=3000, m=8, k=6).astype(np.float32)
    start = X[np.random.default_rng(5).choice(len(X), 6, replace=False)]
    ours = kestrix.KMeans(6, init=start, n_init=1, random_state=0).fit(X)
    theirs = SkKMeans(6, init=start, n_init=1, random_state=0).fit(X)
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    np.testing.assert_allclose(ours.cluster_centers_, theirs.cluster_centers_, rtol=1e-5,
                               atol=1e-5)
    np.testing.assert_allclose(ours.inertia_, theirs.inertia_, rtol=1e-5)
    np.testing.assert_allclose(ours.transform(X), theirs.transform(X), rtol=1e-5, atol=1e-4)
    for name, value in [("cluster_centers_", ours.cluster_centers_),
                        ("transform", ours.transform(X)), ("fit_transform",
                         kestrix.KMeans(6, init=start, n_init=1).fit_transform(X)),
                        ("labels_", ours.labels_), ("predict", ours.predict(X))]:
        expected = {"cluster_centers_": theirs.cluster_centers_, "transform": theirs.transform(X),
                    "fit_transform": theirs.transform(X), "labels_": theirs.labels_,
                    "predict": theirs.predict(X)}[name]
        assert value.dtype == expected.dtype, name
    assert type(ours.inertia_) is float and type(ours.score(X)) is float


@pytest.mark.parametrize("fit_dtype, X_dtype", [(np.float64, np.float32),
                                                 (np.float32, np.float64)])
def test_mixed_precisions_answer_in_float64_as_scikit_learn(fit_dtype, X_dtype):
    X = blobs(n=400)
    ours = kestrix.KMeans(4, random_state=0).fit(X.astype(fit_dtype))
    theirs = SkKMeans(4, random_state=0).fit(X.astype(fit_dtype))
    assert ours.transform(X.astype(X_dtype)).dtype == theirs.transform(X.astype(X_dtype)).dtype
    np.testing.assert_array_equal(ours.predict(X.astype(X_dtype)),
                                  ours.predict(X.astype(fit_dtype)))


def ties():
    # Samples halfway between two starting centroids, and exact duplicates.
    X = np.array([[0, 0], [2, 0], [1, 0], [1, 0], [0, 2], [2, 2], [1, 2], [1, 1]], float)
    return X, X[[0, 1, 4, 5]]


def grid():
    # Integer points: many samples equidistant from several centroids.
    X = np.array([[i, j] for i in range(7) for j in range(7)], float)
    return X, X[[0, 6, 42, 48, 24]]


def far():
    # Far from the origin: the products' rounding error dwarfs the gaps.
    X = blobs(n=300, m=3, k=3, spread=0.5, offset=1e6)
    return X, X[:3]


def wide():
    X = blobs(n=500, m=40, k=7, seed=3)
    return X, X[:7]


def single():
    X = blobs(n=50, m=1, k=2, seed=4)
    return X, X[:2]


CASES = {"ties": ties, "grid": grid, "far": far, "wide": wide, "single": single}


def native(k, gemm, max_iter=50):
    return kc.KMeans(k, max_iter, 0.0, seed=3, threaded=True, tol_on_squared_shift=True,
                     gemm_distances=gemm)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("order, dtype", LAYOUTS)
@pytest.mark.parametrize("weighted", [False, True])
def test_gemm_distances_give_the_exact_kernels_fit(case, order, dtype, weighted):
    X, start = CASES[case]()
    X = laid_out(X, order, dtype)
    w = np.linspace(0.5, 2.0, len(X)) if weighted else None
    for fit in ("seeded", "from_centroids"):
        models = []
        for gemm in (False, True):
            model = native(len(start), gemm)
            if fit == "seeded":
                model.fit_in_place(X, w)
            else:
                model.fit_from_centroids_in_place(X, start, w)
            models.append(model)
        exact, products = models
        np.testing.assert_array_equal(products.get_labels(), exact.get_labels())
        assert products.get_centroids() == exact.get_centroids()
        assert products.get_inertia() == exact.get_inertia()
        assert products.get_n_iter() == exact.get_n_iter()
        np.testing.assert_array_equal(products.predict_in_place(X), exact.predict_in_place(X))
        assert products.score_in_place(X, w) == exact.score_in_place(X, w)
        np.testing.assert_array_equal(products.transform_in_place(X),
                                      exact.transform_in_place(X))


@pytest.mark.parametrize("order, dtype", LAYOUTS)
def test_in_place_methods_equal_the_column_major_ones(order, dtype):
    X = blobs(n=600)
    X64 = np.asfortranarray(X.astype(dtype).astype(np.float64))
    ref = native(5, False)
    ref.fit_weighted(X64)
    model = native(5, False)
    model.fit_in_place(laid_out(X, order, dtype))
    assert model.get_centroids() == ref.get_centroids()
    assert model.get_inertia() == ref.get_inertia()
    data = laid_out(X, order, dtype)
    np.testing.assert_array_equal(model.predict_in_place(data), ref.predict(X64))
    np.testing.assert_allclose(model.transform_in_place(data), ref.transform(X64),
                               rtol=1e-6 if dtype == np.float32 else 0)
    assert model.score_in_place(data) == ref.score_weighted(X64)


@pytest.mark.parametrize("method, args, message", [
    ("predict_in_place", (), "called before fit"),
    ("fit_in_place", (np.zeros(3),), "2-dimensional"),
    ("fit_from_centroids_in_place", (np.zeros((9, 2)), np.zeros((2, 2))),
     r"centroids must have shape \(n_clusters, n_features\) = \(3, 2\), got \(2, 2\)"),
    ("fit_in_place", (np.array([[0.0, np.nan]] * 4),), "X contains NaN or infinite values"),
])
def test_in_place_methods_reject_bad_input(method, args, message):
    model = native(3, True)
    with pytest.raises(ValueError, match=message):
        getattr(model, method)(*(args or (np.zeros((4, 2)),)))


@pytest.mark.parametrize("order, dtype", LAYOUTS)
@pytest.mark.parametrize("algorithm", [kc.STANDARD, kc.ELKAN, kc.HAMERLY])
@pytest.mark.parametrize("m", [1, 3])
def test_plain_in_place_fit_of_one_cluster_is_the_mean(order, dtype, algorithm, m):
    # The plain options (no seed): one cluster ends at the mean whatever the
    # draw; a single feature is stored the same in both orders.
    X = laid_out(blobs(n=40, m=m, k=2), order, dtype)
    model = kc.KMeans(1, 10, 0.0, algorithm)
    model.fit_in_place(X)
    np.testing.assert_allclose(model.get_centroids(), X.astype(np.float64).mean(axis=0),
                               rtol=1e-12, atol=1e-12)


def unaligned(X):
    raw = np.zeros(X.size * 8 + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64).reshape(X.shape)
    out[...] = X
    return out


@pytest.mark.parametrize("make", [unaligned, lambda X: X[:, ::2], lambda X: X.astype(np.int64)],
                         ids=["unaligned", "strided", "int64"])
def test_other_arrays_are_copied_once_and_give_the_same_model(make):
    X = np.round(blobs(n=300, m=8))
    ref = native(4, True)
    ref.fit_in_place(np.asarray(make(X), dtype=np.float64, order="C"))
    model = native(4, True)
    model.fit_in_place(make(X))
    assert model.get_centroids() == ref.get_centroids()
    np.testing.assert_array_equal(model.predict_in_place(make(X)), ref.get_labels())
