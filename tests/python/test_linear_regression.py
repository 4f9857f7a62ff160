"""LinearRegression through Python: solvers, messages and parity."""
import numpy as np
import pytest

import c_kestrix_core as kc

MODES = [kc.LU, kc.QR, kc.SVD]
F = np.asfortranarray


@pytest.mark.parametrize("mode", MODES)
def test_exact_plane(mode):
    X = F([[0, 1], [1, 3], [2, 0], [4, 2]], dtype=float)
    y = 2 * X[:, 0] - 3 * X[:, 1] + 5
    lr = kc.LinearRegression(mode)
    lr.fit(X, y)
    np.testing.assert_allclose(lr.get_weights(), [2, -3], atol=1e-10)
    assert lr.get_bias() == pytest.approx(5, abs=1e-10)
    np.testing.assert_allclose(lr.predict(X), y, atol=1e-10)


def test_defaults_and_unfitted():
    lr = kc.LinearRegression()
    assert lr.get_weights() == [] and lr.get_bias() == 0.0
    with pytest.raises(ValueError, match="^特徴量の次元が学習済みモデルと一致しません$"):
        lr.predict(F(np.ones((2, 2))))
    # Default mode is LU: a zero column fails in the Cholesky factorisation.
    with pytest.raises(RuntimeError, match="LAPACKE_dpotrf"):
        lr.fit(F([[0.0], [0.0]]), np.ones(2))
    kc.LinearRegression(mode=kc.QR)


@pytest.mark.parametrize("mode,message", [
    (kc.LU, "Cholesky 分解に失敗しました (LAPACKE_dpotrf returned 1)"),
    (kc.QR, "上三角系の解法に失敗しました (LAPACKE_dtrtrs returned 1)"),
])
def test_zero_column(mode, message):
    X = F([[0, 1], [0, 2], [0, 3], [0, 5]], dtype=float)
    with pytest.raises(RuntimeError) as err:
        kc.LinearRegression(mode).fit(X, np.arange(4.0))
    assert str(err.value) == message


@pytest.mark.parametrize("seed", range(5))
def test_qr_reports_a_column_collinear_with_the_intercept(seed):
    # Rounding leaves R's entry for the constant column near 1e-16 instead of
    # 0; solving with it gave coefficients of 1e14.
    rng = np.random.default_rng(seed)
    X = F(np.column_stack([rng.normal(size=(30, 2)), np.full(30, 3.0)]))
    model = kc.LinearRegression(kc.QR)
    with pytest.raises(RuntimeError) as err:
        model.fit(X, rng.normal(size=30))
    assert str(err.value) == "上三角系の解法に失敗しました (LAPACKE_dtrtrs returned 4)"
    assert model.get_weights() == []


def test_qr_keeps_badly_scaled_full_rank_columns():
    rng = np.random.default_rng(0)
    X = F(rng.normal(size=(40, 3)) * [1e-9, 1.0, 1e9])
    y = X @ [2e9, -1.0, 3e-9] + 0.5
    model = kc.LinearRegression(kc.QR)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), [2e9, -1.0, 3e-9], rtol=1e-6)


def test_zero_column_svd_gets_zero_weight():
    X = F([[0, 1], [0, 2], [0, 3], [0, 5]], dtype=float)
    lr = kc.LinearRegression(kc.SVD)
    lr.fit(X, np.array([1.0, 3.0, 5.0, 9.0]))
    np.testing.assert_allclose(lr.get_weights(), [0.0, 2.0], atol=1e-12)
    assert lr.get_bias() == pytest.approx(-1.0)


@pytest.mark.parametrize("mode,message", [
    (kc.LU, "Cholesky 分解に失敗しました (LAPACKE_dpotrf returned 2)"),
    (kc.QR, "Q^T * Y の計算に失敗しました (LAPACKE_dormqr returned -6)"),
])
def test_single_sample_fails(mode, message, capfd):
    with pytest.raises(RuntimeError) as err:
        kc.LinearRegression(mode).fit(F([[3.0]]), [2.0])
    assert str(err.value) == message
    # LAPACK's error handler is never reached.
    assert capfd.readouterr() == ("", "")


def test_single_sample_svd_minimum_norm():
    lr = kc.LinearRegression(kc.SVD)
    lr.fit(F([[3.0]]), [2.0])
    assert lr.get_weights()[0] == pytest.approx(3 * 2 / 10)
    assert lr.get_bias() == pytest.approx(2 / 10)


def test_underdetermined_svd_interpolates():
    rng = np.random.default_rng(1)
    X = F(rng.normal(size=(5, 9)))
    y = rng.normal(size=5)
    lr = kc.LinearRegression(kc.SVD)
    lr.fit(X, y)
    np.testing.assert_allclose(lr.predict(X), y, atol=1e-10)
    A = np.hstack([X, np.ones((5, 1))])
    np.testing.assert_allclose(lr.get_weights() + [lr.get_bias()], np.linalg.pinv(A) @ y,
                               atol=1e-10)


def test_size_errors():
    lr = kc.LinearRegression()
    for X in (np.ones((0, 2)), np.ones((3, 0))):
        with pytest.raises(ValueError, match="^X の次元が不正です$"):
            lr.fit(X, np.ones(3))
    lr.fit(F([[1.0, 0], [0, 1], [1, 1]]), [1.0, 2, 3])
    with pytest.raises(ValueError, match="^特徴量の次元が学習済みモデルと一致しません$"):
        lr.predict(np.ones((2, 3)))
    with pytest.raises(ValueError, match="^X の次元が不正です$"):
        lr.predict(np.ones((0, 2)))


def test_unsupported_mode():
    lr = kc.LinearRegression(kc.LinearDecompositionMode(7))
    with pytest.raises(RuntimeError, match="^未対応の分解モード$"):
        lr.fit(np.ones((3, 1)), np.ones(3))


@pytest.mark.parametrize("mode", MODES)
def test_failed_fit_keeps_model(mode):
    rng = np.random.default_rng(2)
    X = F(rng.normal(size=(30, 3)))
    lr = kc.LinearRegression(mode)
    lr.fit(X, X @ [1.0, 2.0, 3.0] + 4)
    before = lr.predict(X)
    bad = X.copy(order="F")
    bad[:, 0] = 0.0
    if mode == kc.SVD:
        bad[0, 0] = np.nan  # LAPACKE rejects NaN input
    with pytest.raises(RuntimeError):
        lr.fit(bad, np.ones(30))
    np.testing.assert_array_equal(lr.predict(X), before)


@pytest.mark.parametrize("mode", MODES)
def test_parity_with_scikit_learn(mode):
    sklearn = pytest.importorskip("sklearn")
    from sklearn.datasets import load_diabetes
    from sklearn.linear_model import LinearRegression as Peer

    X, y = load_diabetes(return_X_y=True)
    peer = Peer().fit(X, y)
    lr = kc.LinearRegression(mode)
    lr.fit(F(X), y)
    np.testing.assert_allclose(lr.get_weights(), peer.coef_, rtol=1e-7, atol=1e-6)
    assert lr.get_bias() == pytest.approx(peer.intercept_, rel=1e-9)
    np.testing.assert_allclose(lr.predict(F(X)), peer.predict(X), rtol=1e-8, atol=1e-8)


def test_wide_data_uses_parallel_copy_path():
    # More than nine columns: the augmented matrix is built in parallel.
    rng = np.random.default_rng(3)
    X = F(rng.normal(size=(200, 25)))
    w = rng.normal(size=25)
    lr = kc.LinearRegression(kc.QR)
    lr.fit(X, X @ w - 1.5)
    np.testing.assert_allclose(lr.get_weights(), w, atol=1e-10)
    assert lr.get_bias() == pytest.approx(-1.5)


# The smallest inputs the fuzz driver found: dgesvd never returned on the first,
# and read the others as a zero model.
@pytest.mark.parametrize("rows", [
    [[np.inf, 1.0], [1.0, 2.0], [3.0, 1.0]],
    [[np.inf]],
    [[-np.inf, 0.0], [0.0, 1.0]],
])
def test_svd_refuses_infinite_values(rows):
    lr = kc.LinearRegression(kc.SVD)
    with pytest.raises(RuntimeError, match=r"^SVD に失敗しました \(LAPACKE_dgesvd returned -5\)$"):
        lr.fit(F(rows), np.zeros(len(rows)))
