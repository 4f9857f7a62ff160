"""kestrix.PCA against scikit-learn's PCA: solvers, n_components rules,
whitening, the probabilistic model, and reading X without copies."""
import pickle
import tracemalloc

import numpy as np
import pytest
from sklearn.decomposition import PCA as SkPCA
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import c_kestrix_core as kc
import kestrix
from peak_memory import extra_peak_bytes, peak_memory_supported


def low_rank(n, m, rank=6, noise=0.05, offset=0.0, seed=0):
    """Samples near a rank-`rank` subspace with well separated variances."""
    rng = np.random.default_rng(seed)
    scores = rng.standard_normal((n, rank)) * np.geomspace(10, 1, rank)
    X = scores @ rng.standard_normal((rank, m)) + noise * rng.standard_normal((n, m))
    return np.asfortranarray(X + offset)


def assert_same_model(ours, peer, X, kept=None):
    k = peer.n_components_ if kept is None else kept
    assert ours.n_components_ == peer.n_components_
    # Same directions and, by the svd_flip convention, the same signs.
    np.testing.assert_allclose(ours.components_[:k], peer.components_[:k], atol=1e-9)
    for name in ("explained_variance_", "explained_variance_ratio_", "singular_values_"):
        np.testing.assert_allclose(getattr(ours, name)[:k], getattr(peer, name)[:k], rtol=1e-9)
    np.testing.assert_allclose(ours.mean_, peer.mean_, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(ours.noise_variance_, peer.noise_variance_, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(ours.transform(X)[:, :k], peer.transform(X)[:, :k],
                               rtol=1e-8, atol=1e-8)
    assert ours.n_samples_ == peer.n_samples_


@pytest.mark.parametrize("shape, n_components, solver", [
    ((2000, 30), 5, "covariance_eigh"),
    ((2000, 30), 5, "full"),
    ((2000, 30), 5, "randomized"),
    ((2000, 30), 5, "auto"),
    ((2000, 30), None, "auto"),
    ((2000, 30), 0.9, "covariance_eigh"),
    ((2000, 30), "mle", "full"),
    ((60, 700), 5, "auto"),           # randomized by shape
    ((40, 300), 4, "full"),           # fewer samples than features
    ((40, 300), 0.95, "auto"),
    ((40, 300), None, "covariance_eigh"),
])
def test_matches_scikit_learn(shape, n_components, solver):
    X = low_rank(*shape)
    ours = kestrix.PCA(n_components=n_components, svd_solver=solver, random_state=0).fit(X)
    peer = SkPCA(n_components=n_components, svd_solver=solver, random_state=0).fit(X)
    assert ours._fit_svd_solver == peer._fit_svd_solver
    # Past the signal's rank the directions are noise, with no gaps to pin them.
    assert_same_model(ours, peer, X, kept=min(peer.n_components_, 6))
    # The generative model: covariance, precision and likelihoods.
    if peer.n_components_ <= 6:
        np.testing.assert_allclose(ours.get_covariance(), peer.get_covariance(), rtol=1e-8,
                                   atol=1e-10)
        np.testing.assert_allclose(ours.get_precision(), peer.get_precision(), rtol=1e-6,
                                   atol=1e-8)
        np.testing.assert_allclose(ours.score_samples(X[:50]), peer.score_samples(X[:50]),
                                   rtol=1e-8)
        assert ours.score(X) == pytest.approx(peer.score(X), rel=1e-8)


@pytest.mark.parametrize("solver", ["covariance_eigh", "randomized"])
def test_whiten_and_inverse_transform(solver):
    X = low_rank(500, 8, rank=8)
    ours = kestrix.PCA(n_components=8, whiten=True, svd_solver=solver, random_state=1)
    peer = SkPCA(n_components=8, whiten=True, svd_solver=solver, random_state=1)
    Z = ours.fit_transform(X)
    np.testing.assert_allclose(Z, peer.fit_transform(X), atol=1e-8)
    np.testing.assert_allclose(Z.var(axis=0, ddof=1), 1.0, rtol=1e-9)
    np.testing.assert_allclose(ours.inverse_transform(Z), X, atol=1e-9)


def test_randomized_is_seeded_by_random_state():
    X = low_rank(300, 40, noise=1.0)
    a, b = (kestrix.PCA(n_components=3, svd_solver="randomized", iterated_power=0,
                        n_oversamples=1, random_state=7).fit(X) for _ in range(2))
    c = kestrix.PCA(n_components=3, svd_solver="randomized", iterated_power=0,
                    n_oversamples=1, random_state=8).fit(X)
    np.testing.assert_array_equal(a.components_, b.components_)
    assert not np.array_equal(a.components_, c.components_)


# The centred products of data far from the origin: XᵀX − nμμᵀ would keep the
# spread only in its last digits.
def test_large_offset_costs_no_precision():
    X = low_rank(5000, 10)
    offset = X + 1e6
    near = kestrix.PCA(svd_solver="covariance_eigh").fit(X)
    far = kestrix.PCA(svd_solver="covariance_eigh").fit(offset)
    np.testing.assert_allclose(far.explained_variance_, near.explained_variance_, rtol=1e-8)
    np.testing.assert_allclose(far.components_[:6], near.components_[:6], atol=1e-8)
    mu = offset.mean(axis=0)
    naive = (offset.T @ offset - len(X) * np.outer(mu, mu)) / (len(X) - 1)
    error = np.abs(np.linalg.eigvalsh(naive)[::-1][:6] / near.explained_variance_[:6] - 1)
    assert error.max() > 1e-6


@pytest.mark.parametrize("n_components, solver, fragment", [
    (1.5, "full", "'n_components' parameter of PCA .* Got 1.5 instead"),
    (0, "auto", "n_components=0 is invalid"),
    (31, "covariance_eigh", "n_components=31 is invalid"),
    (0.5, "randomized", "n_components=0.5 is invalid with svd_solver='randomized'"),
    ("mle", "randomized", "n_components='mle' is invalid"),
    ("half", "full", "'n_components' parameter of PCA .* Got 'half' instead"),
    (True, "full", "n_components=True is invalid"),
])
def test_bad_n_components_names_the_value(n_components, solver, fragment):
    with pytest.raises(ValueError, match=fragment):
        kestrix.PCA(n_components=n_components, svd_solver=solver).fit(low_rank(100, 30))


def test_other_rejections():
    with pytest.raises(ValueError, match="'svd_solver' parameter of PCA must be a str among"):
        kestrix.PCA(svd_solver="arpack").fit(low_rank(100, 5))
    with pytest.raises(ValueError, match="only supported if n_samples >= n_features"):
        kestrix.PCA(n_components="mle").fit(low_rank(10, 30))
    with pytest.raises(ValueError, match="'iterated_power' parameter of PCA .* Got 2.5 instead"):
        kestrix.PCA(svd_solver="randomized", iterated_power=2.5).fit(low_rank(100, 5))


def peak_python_allocation(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("order", ["F", "C"])
def test_transform_reads_X_in_place(order):
    X = np.asarray(low_rank(20000, 50), order=order)
    pca = kestrix.PCA(n_components=3).fit(np.asfortranarray(X))
    expected = (X - pca.mean_) @ pca.components_.T
    assert peak_python_allocation(lambda: pca.transform(X)) < X.nbytes / 4
    np.testing.assert_allclose(pca.transform(X), expected, atol=1e-9)


@pytest.mark.parametrize("order", ["F", "C"])
def test_fit_reads_X_in_place(order):
    X = np.asarray(low_rank(20000, 50), order=order)
    assert peak_python_allocation(lambda: kestrix.PCA(n_components=3).fit(X)) < X.nbytes / 4


# Either memory order, every route (the cross-products read in place, the
# Gram matrix of the samples and the randomized solver on a copy): the same
# model as from the Fortran-ordered copy.
@pytest.mark.parametrize("shape, solver", [((3000, 40), "covariance_eigh"),
                                           ((3000, 5), "full"), ((40, 300), "full"),
                                           ((3000, 40), "randomized")])
def test_memory_order_gives_the_same_model(shape, solver):
    X = np.ascontiguousarray(low_rank(*shape, offset=3.0))
    kwargs = dict(n_components=4, svd_solver=solver, random_state=0)
    by_rows = kestrix.PCA(**kwargs).fit(X)
    by_columns = kestrix.PCA(**kwargs).fit(np.asfortranarray(X))
    np.testing.assert_allclose(by_rows.components_, by_columns.components_, atol=1e-12)
    np.testing.assert_allclose(by_rows.explained_variance_, by_columns.explained_variance_,
                               rtol=1e-12)
    np.testing.assert_allclose(by_rows.mean_, by_columns.mean_, rtol=1e-13, atol=1e-13)


# X is checked for non-finite and oversized values only when the fit fails;
# every route must fail on them, with scikit-learn's message or ours.
@pytest.mark.parametrize("shape, solver", [((300, 20), "covariance_eigh"), ((30, 60), "full"),
                                           ((300, 20), "randomized"), ((30, 60), "randomized")])
@pytest.mark.parametrize("value, message", [
    (np.nan, "Input X contains NaN"), (np.inf, "Input X contains infinity"),
    (-np.inf, "Input X contains infinity"), (1e300, "too large for double-precision")])
def test_bad_values_are_named(shape, solver, value, message):
    for order in "FC":
        X = np.asarray(low_rank(*shape), order=order)
        X[-1, -1] = value
        with pytest.raises(ValueError, match=message):
            kestrix.PCA(n_components=3, svd_solver=solver, random_state=0).fit(X)


def test_cross_validated_pipeline_scores_like_scikit_learn():
    X = low_rank(400, 12)
    ours = cross_val_score(make_pipeline(StandardScaler(), kestrix.PCA(n_components=3)), X)
    peer = cross_val_score(make_pipeline(StandardScaler(), SkPCA(n_components=3)), X)
    np.testing.assert_allclose(ours, peer, rtol=1e-8)


def test_pickled_model_transforms_alike():
    X = low_rank(300, 20)
    pca = kestrix.PCA(n_components=4, svd_solver="randomized", random_state=0).fit(X)
    again = pickle.loads(pickle.dumps(pca))
    np.testing.assert_array_equal(again.transform(X), pca.transform(X))
    assert again.native_.get_solver() == "randomized"
    np.testing.assert_array_equal(again.native_.get_explained_variance(),
                                  pca.native_.get_explained_variance())


# float32 X: the attributes and projections in float32 as scikit-learn gives
# them, equal to scikit-learn's on the same float32 data within float32's
# precision, and to the float64 fit of the same values.
@pytest.mark.parametrize("shape, solver", [((3000, 40), "covariance_eigh"),
                                           ((3000, 40), "randomized"), ((40, 300), "full"),
                                           ((60, 700), "auto")])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("whiten", [False, True])
def test_float32_matches_scikit_learn_in_float32(shape, solver, order, whiten):
    X = np.asarray(low_rank(*shape, offset=3.0), dtype=np.float32, order=order)
    kwargs = dict(n_components=4, svd_solver=solver, whiten=whiten, random_state=0)
    ours, peer = kestrix.PCA(**kwargs), SkPCA(**kwargs)
    Z, Zp = ours.fit_transform(X), peer.fit_transform(X)
    for name in ("components_", "mean_", "explained_variance_", "explained_variance_ratio_",
                 "singular_values_", "noise_variance_"):
        assert getattr(ours, name).dtype == getattr(peer, name).dtype == np.float32, name
    assert Z.dtype == ours.transform(X).dtype == np.float32
    np.testing.assert_allclose(ours.components_, peer.components_, atol=2e-4)
    np.testing.assert_allclose(ours.explained_variance_, peer.explained_variance_, rtol=1e-4)
    np.testing.assert_allclose(ours.mean_, peer.mean_, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(Z, Zp, rtol=1e-3, atol=1e-3 * np.abs(Zp).max())
    np.testing.assert_allclose(ours.transform(X), Z, rtol=1e-5, atol=1e-5 * np.abs(Z).max())
    wide = kestrix.PCA(**kwargs).fit(X.astype(np.float64))
    np.testing.assert_allclose(ours.components_, wide.components_, atol=1e-5)
    np.testing.assert_allclose(ours.explained_variance_, wide.explained_variance_, rtol=1e-5)


# Either side of the Gram kernel's widths (and far past them), on few rows,
# in either order and precision: the covariance fit is scikit-learn's.
@pytest.mark.parametrize("m", [511, 513, 1500])
@pytest.mark.parametrize("order, dtype", [("C", np.float64), ("F", np.float64),
                                          ("C", np.float32)])
def test_widths_around_the_kernels(m, order, dtype):
    X = np.asarray(low_rank(m + 100, m, offset=3.0), dtype=dtype, order=order)
    ours = kestrix.PCA(n_components=5, svd_solver="covariance_eigh").fit(X)
    peer = SkPCA(n_components=5, svd_solver="covariance_eigh").fit(X)
    single = dtype == np.float32
    np.testing.assert_allclose(ours.components_, peer.components_, atol=1e-4 if single else 1e-9)
    np.testing.assert_allclose(ours.explained_variance_, peer.explained_variance_,
                               rtol=1e-4 if single else 1e-9)
    np.testing.assert_allclose(ours.noise_variance_, peer.noise_variance_,
                               rtol=1e-2 if single else 1e-6)


# A fit, a transform and a fit_transform read a contiguous X where it lies,
# C- or F-ordered, float64 or float32: the extra peak stays far below X, and
# the model is the F-ordered float64 one.
@pytest.mark.skipif(not peak_memory_supported(), reason="needs a resettable resident peak")
@pytest.mark.parametrize("order, dtype", [("C", "float64"), ("F", "float64"),
                                          ("C", "float32")])
@pytest.mark.parametrize("solver", ["covariance_eigh", "randomized"])
def test_no_copy_of_a_contiguous_X(order, dtype, solver):
    setup = f"""
        import numpy as np, kestrix
        rng = np.random.default_rng(0)
        X = np.asarray(rng.standard_normal((150_000, 100)) + 2.0, dtype="{dtype}", order="{order}")
        pca = kestrix.PCA(n_components=5, svd_solver="{solver}", random_state=0).fit(X[:1000])
        nbytes = X.nbytes
    """
    for call in ("kestrix.PCA(n_components=5, svd_solver='%s', random_state=0).fit(X)" % solver,
                 "pca.transform(X)",
                 "kestrix.PCA(n_components=5, svd_solver='%s', random_state=0).fit_transform(X)"
                 % solver):
        extra = extra_peak_bytes(setup, call)
        # X is 120 MB (60 MB in float32); the projections are 6 MB (3 MB).
        limit = 0.3 * 150_000 * 100 * (4 if dtype == "float32" else 8)
        assert extra < limit, (call, extra)


@pytest.mark.parametrize("solver", ["covariance_eigh", "full", "randomized"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_c_and_f_order_give_the_same_model(solver, dtype):
    X = np.asarray(low_rank(3000, 40, offset=3.0), dtype=dtype)
    kwargs = dict(n_components=4, svd_solver=solver, random_state=0)
    by_rows = kestrix.PCA(**kwargs).fit(np.ascontiguousarray(X))
    by_columns = kestrix.PCA(**kwargs).fit(np.asfortranarray(X))
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(by_rows.components_, by_columns.components_, atol=tol)
    np.testing.assert_allclose(by_rows.explained_variance_, by_columns.explained_variance_,
                               rtol=tol)
    np.testing.assert_allclose(by_rows.transform(X), by_columns.transform(X), rtol=tol,
                               atol=tol * 100)
