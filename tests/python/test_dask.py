"""kestrix.dask on a local cluster of two worker processes: distributed fits
equal the single-machine fits on the same data, outputs stay lazy, the data
stay on the workers, and nothing listens beyond the loopback interface or
outlives the cluster."""
import operator
import os
import pickle
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning


da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")

import c_kestrix_core as kc  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
import kestrix  # noqa: E402
import kestrix.dask as kd  # noqa: E402
from kestrix.dask._execution import WorkerChunks, reduce_chunks  # noqa: E402

# Uneven row chunks, spread over both workers (chunk k on worker k % 2).
ROWS = (37, 120, 5, 300, 64, 211, 90, 173, 1, 260)
N_FEATURES = 5
COEF = np.array([1.5, -2.0, 0.25, 3.0, -0.5])


def make_block(seed, rows, offset):
    """Rows of [X y]: normal features around offset, y linear plus noise."""
    rng = np.random.default_rng(seed)
    X = offset + rng.standard_normal((rows, N_FEATURES))
    y = X @ COEF + 4.0 + 0.1 * rng.standard_normal(rows)
    return np.column_stack([X, y])


def native_threads():
    return kc.get_num_threads()


def inet_addresses(pid):
    """Local and remote IP addresses of the process's internet sockets."""
    addresses = set()
    for conn in psutil.Process(pid).net_connections(kind="inet"):
        addresses.add(conn.laddr.ip)
        if conn.raddr:
            addresses.add(conn.raddr.ip)
    return addresses


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       host="127.0.0.1", dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster)
    pids = list(client.run(os.getpid).values())
    try:
        yield client
    finally:
        client.close()
        cluster.close()
    alive = [pid for pid in pids if psutil.pid_exists(pid)
             and psutil.Process(pid).status() != psutil.STATUS_ZOMBIE]
    assert not alive, f"worker processes left behind: {alive}"


def distributed_data(client, offset, place=lambda seed: seed % 2):
    """(X, y) generated on the workers (chunk k on worker place(k)), and
    their NumPy copies."""
    workers = sorted(client.scheduler_info()["workers"])
    futures = [client.submit(make_block, seed, rows, offset, workers=[workers[place(seed)]],
                             pure=False)
               for seed, rows in enumerate(ROWS)]
    Z = da.concatenate([da.from_delayed(f, shape=(rows, N_FEATURES + 1), dtype=np.float64)
                        for f, rows in zip(futures, ROWS)]).persist()
    local = Z.compute()
    return Z[:, :N_FEATURES], Z[:, N_FEATURES], local[:, :N_FEATURES], local[:, N_FEATURES], futures


@pytest.fixture(scope="module")
def data(client):
    return distributed_data(client, offset=3.0)


def test_data_is_chunked_unevenly_over_both_workers(client, data):
    X, _, _, _, futures = data
    assert X.chunks[0] == ROWS and len(ROWS) >= 8
    holders = {w for f in futures for w in client.who_has([f])[f.key]}
    assert len(holders) == 2


def column_sums(X, y):
    return X.sum(axis=0) + y.sum()


def visit(X, y):
    """The chunk's row count, and the worker and task that reduced it."""
    worker = distributed.get_worker()
    return [(X.shape[0], worker.address, worker.get_current_task())]


def count_passes(index, kept, X, y):
    """Each chunk counts the passes over it in the value it keeps."""
    seen = 1 if kept is None else kept + 1
    return [(index, seen, distributed.get_worker().address)], seen


@pytest.mark.parametrize("place", [
    lambda seed: seed % 2,        # alternating: every merge across workers
    lambda seed: int(seed >= 8),  # chunks 0-7 together: a whole subtree on one worker
], ids=["alternating", "blocks"])
def test_passes_run_one_task_per_worker_and_merge_in_a_fixed_tree(client, place):
    X, y, _, _, _ = distributed_data(client, 1e3, place)
    chunks = WorkerChunks(X, y)
    held = sorted(i for _, indices in chunks.groups for i in indices)
    assert held == list(range(len(ROWS)))
    # Summed in a different order, offset rows would round differently.
    np.testing.assert_array_equal(chunks.reduce(column_sums, np.add),
                                  reduce_chunks(column_sums, np.add, X, y))
    visits = chunks.reduce(visit, operator.add)
    assert tuple(rows for rows, _, _ in visits) == ROWS
    worker_of = {i: worker for worker, indices in chunks.groups for i in indices}
    tasks = {}
    for index, (_, worker, task) in enumerate(visits):
        assert worker == worker_of[index]
        tasks.setdefault(worker, set()).add(task)
    assert all(len(keys) == 1 for keys in tasks.values())
    kept = None
    for _ in range(3):
        counts, kept = chunks.reduce_keeping(count_passes, operator.add, kept)
    assert counts == [(i, 3, worker_of[i]) for i in range(len(ROWS))]


def assert_same_linear_model(ours, single, tol):
    scale = 1.0 + np.abs(single.coef_).max()
    np.testing.assert_allclose(ours.coef_, single.coef_, rtol=0, atol=tol * scale)
    np.testing.assert_allclose(ours.intercept_, single.intercept_, rtol=0,
                               atol=tol * (1.0 + abs(single.intercept_)))


@pytest.mark.parametrize("name, params", [
    ("LinearRegression", {"mode": "lu"}),
    ("LinearRegression", {"mode": "qr"}),
    ("LinearRegression", {"mode": "svd"}),
    ("LinearRegression", {"mode": "lu", "fit_intercept": False}),
    ("LinearRegression", {"mode": "qr", "fit_intercept": False}),
    ("LinearRegression", {"mode": "svd", "fit_intercept": False}),
    ("Ridge", {"alpha": 5.0}),
    ("Ridge", {"alpha": 5.0, "penalize_bias": True}),
    ("Ridge", {"alpha": 0.5, "fit_intercept": False}),
])
def test_linear_fit_equals_the_single_machine_fit(data, name, params):
    X, y, Xn, yn, _ = data
    ours = getattr(kd, name)(**params).fit(X, y)
    single = getattr(kestrix, name)(**params).fit(Xn, yn)
    assert_same_linear_model(ours, single, 1e-10)
    assert getattr(ours, "solver_", None) == getattr(single, "solver_", None)
    assert ours.n_features_in_ == N_FEATURES


def test_singular_normal_equations_fall_back_to_svd(data):
    X, y, Xn, yn, _ = data
    X2 = da.concatenate([X, 2.0 * X[:, :1]], axis=1)
    Xn2 = np.column_stack([Xn, 2.0 * Xn[:, 0]])
    ours = kd.LinearRegression().fit(X2, y)
    single = kestrix.LinearRegression().fit(Xn2, yn)
    assert ours.solver_ == single.solver_ == "svd"
    assert_same_linear_model(ours, single, 1e-10)
    with pytest.raises(RuntimeError, match="singular"):
        kd.LinearRegression(mode="qr").fit(X2, y)


def test_unknown_chunk_sizes_are_computed(data):
    X, y, Xn, yn, _ = data
    keep = X[:, 0] > 2.5
    single = kestrix.Ridge().fit(Xn[Xn[:, 0] > 2.5], yn[Xn[:, 0] > 2.5])
    ours = kd.Ridge().fit(X[keep], y[keep])
    assert_same_linear_model(ours, single, 1e-10)


def test_predictions_are_lazy_and_score_is_distributed(data):
    X, y, Xn, yn, _ = data
    ours = kd.LinearRegression(mode="qr").fit(X, y)
    single = kestrix.LinearRegression(mode="qr").fit(Xn, yn)
    predicted = ours.predict(X)
    assert isinstance(predicted, da.Array)
    assert predicted.chunks == (ROWS,)
    assert isinstance(predicted._meta, np.ndarray) and predicted.dtype == np.float64
    np.testing.assert_allclose(predicted.compute(), single.predict(Xn), rtol=1e-12, atol=1e-9)
    score = ours.score(X, y)
    assert type(score) is float
    assert score == pytest.approx(single.score(Xn, yn), abs=1e-12)
    weights = 1.0 + (da.arange(len(Xn), chunks=(ROWS,)) % 3)
    assert ours.score(X, y, weights) == pytest.approx(
        single.score(Xn, yn, weights.compute()), abs=1e-12)
    # A NumPy y beside a dask X is split like X's rows.
    assert ours.score(X, yn) == pytest.approx(score, abs=1e-12)


def test_fitted_estimators_pickle_and_take_numpy(data):
    X, y, Xn, yn, _ = data
    ours = pickle.loads(pickle.dumps(kd.Ridge(alpha=2.0).fit(X, y)))
    single = kestrix.Ridge(alpha=2.0).fit(Xn, yn)
    np.testing.assert_allclose(ours.predict(Xn), single.predict(Xn), rtol=1e-12, atol=1e-9)
    assert ours.score(Xn, yn) == pytest.approx(single.score(Xn, yn), abs=1e-12)
    # NumPy input is fitted in this process by the kestrix estimator.
    local = kd.LinearRegression(mode="svd").fit(Xn, yn)
    np.testing.assert_array_equal(local.coef_,
                                  kestrix.LinearRegression(mode="svd").fit(Xn, yn).coef_)


@pytest.fixture(scope="module")
def dd():
    return pytest.importorskip("dask.dataframe")


def frame_of(dd, X):
    return dd.from_dask_array(X, columns=[f"x{j}" for j in range(N_FEATURES)])


def test_dataframe_input(dd, data):
    X, y, Xn, yn, _ = data
    frame = frame_of(dd, X)
    ours = kd.LinearRegression().fit(frame, dd.from_dask_array(y))
    assert_same_linear_model(ours, kestrix.LinearRegression().fit(Xn, yn), 1e-10)
    # The frame's partitions become X's chunks: the same reduction, bit for bit.
    array_fit = kd.LinearRegression().fit(X, y)
    np.testing.assert_array_equal(ours.coef_, array_fit.coef_)
    assert ours.intercept_ == array_fit.intercept_
    predicted = ours.predict(frame)
    assert isinstance(predicted, da.Array) and predicted.chunks == (ROWS,)


def test_workers_run_native_code_on_their_own_threads(client, data):
    X, y, _, _, _ = data
    kd.LinearRegression().fit(X, y)
    assert set(client.run(native_threads).values()) == {1}


def test_a_large_lazy_array_is_never_gathered(client):
    # 2.4 million rows of 8 features (about 150 MB of X) made by the workers.
    rows, features, chunk = 2_400_000, 8, 200_000
    rng = da.random.default_rng(5)
    X = rng.standard_normal((rows, features), chunks=(chunk, features))
    y = X @ np.arange(1.0, features + 1) + 1.0 + 0.01 * rng.standard_normal(rows, chunks=chunk)
    client_process = psutil.Process()
    before = client_process.memory_info().rss
    model = kd.LinearRegression().fit(X, y)
    growth = client_process.memory_info().rss - before
    assert growth < 40 * 2**20, f"the client grew by {growth / 2**20:.0f} MiB"
    np.testing.assert_allclose(model.coef_, np.arange(1.0, features + 1), atol=1e-3)


def test_no_socket_beyond_loopback(client, data):
    X, y, _, _, _ = data
    kd.Ridge().fit(X, y)
    assert client.scheduler.address.startswith("tcp://127.0.0.1:")
    pids = [os.getpid(), *client.run(os.getpid).values()]
    for pid in pids:
        assert inet_addresses(pid) <= {"127.0.0.1"}, pid


@pytest.mark.parametrize("n_components", [None, 3, 0.7])
def test_pca_equals_the_single_machine_fit(data, n_components):
    X, _, Xn, _, _ = data
    ours = kd.PCA(n_components=n_components).fit(X)
    single = kestrix.PCA(n_components=n_components, svd_solver="covariance_eigh").fit(Xn)
    assert ours.n_components_ == single.n_components_ and ours.n_samples_ == len(Xn)
    for name in ("components_", "explained_variance_", "explained_variance_ratio_",
                 "singular_values_", "mean_", "noise_variance_"):
        expected = getattr(single, name)
        np.testing.assert_allclose(getattr(ours, name), expected, rtol=0,
                                   atol=1e-10 * (1.0 + np.abs(expected).max()), err_msg=name)
    projected = ours.transform(X)
    assert isinstance(projected, da.Array)
    assert projected.chunks == (ROWS, (single.n_components_,))
    np.testing.assert_allclose(projected.compute(), single.transform(Xn), rtol=0, atol=1e-9)
    np.testing.assert_allclose(pickle.loads(pickle.dumps(ours)).transform(Xn),
                               single.transform(Xn), rtol=0, atol=1e-9)


# ---------------------------------------------------------------- KMeans

N_BLOBS = 6


def make_blob_block(seed, rows):
    """Rows around N_BLOBS centres (the same centres in every block)."""
    centres = np.random.default_rng(100).uniform(-8.0, 8.0, (N_BLOBS, N_FEATURES))
    rng = np.random.default_rng(seed)
    return centres[rng.integers(N_BLOBS, size=rows)] + rng.standard_normal((rows, N_FEATURES))


@pytest.fixture(scope="module")
def blobs(client):
    """Blobs generated on the workers in ROWS's chunks, and their NumPy copy."""
    workers = sorted(client.scheduler_info()["workers"])
    futures = [client.submit(make_blob_block, seed, rows, workers=[workers[seed % 2]],
                             pure=False)
               for seed, rows in enumerate(ROWS)]
    X = da.concatenate([da.from_delayed(f, shape=(rows, N_FEATURES), dtype=np.float64)
                        for f, rows in zip(futures, ROWS)]).persist()
    return X, X.compute()


@pytest.mark.parametrize("dataset, k, max_iter", [
    ("blobs", N_BLOBS, 300),
    ("data", 4, 300),   # no cluster structure: many iterations, labels near the boundaries
    ("data", 4, 3),     # stopped by max_iter
])
def test_kmeans_from_given_centroids_equals_the_single_machine_fit(request, dataset, k,
                                                                   max_iter):
    fixture = request.getfixturevalue(dataset)
    X, Xn = (fixture[0], fixture[2]) if dataset == "data" else fixture
    start = Xn[::97][:k]
    single = kestrix.KMeans(k, init=start, n_init=1, max_iter=max_iter)
    ours = kd.KMeans(k, init=start, n_init=1, max_iter=max_iter)
    for model, data in ((single, Xn), (ours, X)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            model.fit(data)
        assert any(issubclass(w.category, ConvergenceWarning) for w in caught) == (max_iter == 3)
    assert isinstance(ours.labels_, da.Array) and ours.labels_.chunks == (ROWS,)
    np.testing.assert_array_equal(ours.labels_.compute(), single.labels_)
    assert ours.n_iter_ == single.n_iter_
    np.testing.assert_allclose(ours.cluster_centers_, single.cluster_centers_, rtol=0,
                               atol=1e-12 * (1.0 + np.abs(Xn).max()))
    assert ours.inertia_ == pytest.approx(single.inertia_, rel=1e-12)


@pytest.mark.parametrize("random_state", [0, 1])
def test_kmeans_parallel_seeding_is_as_good_as_kmeans_plus_plus(blobs, random_state):
    X, Xn = blobs
    ours = kd.KMeans(N_BLOBS, random_state=random_state).fit(X)
    single = kestrix.KMeans(N_BLOBS, random_state=random_state).fit(Xn)
    assert ours.inertia_ <= 1.01 * single.inertia_
    # The inertia is the sum of squared distances to the nearest centroid.
    nearest = ((Xn[:, None, :] - ours.cluster_centers_[None]) ** 2).sum(axis=2).min(axis=1)
    assert ours.inertia_ == pytest.approx(nearest.sum(), rel=1e-12)


def test_kmeans_does_not_depend_on_where_the_chunks_live(blobs):
    X, Xn = blobs
    elsewhere = da.from_array(Xn, chunks=(ROWS, N_FEATURES)).persist()
    a = kd.KMeans(N_BLOBS, random_state=3).fit(X)
    b = kd.KMeans(N_BLOBS, random_state=3).fit(elsewhere)
    np.testing.assert_array_equal(a.cluster_centers_, b.cluster_centers_)
    assert a.inertia_ == b.inertia_ and a.n_iter_ == b.n_iter_


def test_kmeans_outputs_are_lazy_score_is_distributed_and_models_pickle(blobs):
    X, Xn = blobs
    ours = kd.KMeans(N_BLOBS, init="random", random_state=0).fit(X)
    labels = ours.predict(X)
    distances = ours.transform(X)
    assert labels.chunks == (ROWS,) and labels.dtype == np.int32
    assert distances.chunks == (ROWS, (N_BLOBS,)) and isinstance(distances._meta, np.ndarray)
    np.testing.assert_array_equal(labels.compute(), ours.predict(Xn))
    np.testing.assert_allclose(distances.compute(), ours.transform(Xn), rtol=1e-12)
    score = ours.score(X)
    assert type(score) is float and score == pytest.approx(-ours.inertia_, rel=1e-12)
    restored = pickle.loads(pickle.dumps(ours))
    np.testing.assert_array_equal(restored.predict(Xn), ours.predict(Xn))
    np.testing.assert_array_equal(restored.cluster_centers_, ours.cluster_centers_)
    # NumPy input is clustered in this process by the kestrix estimator.
    local = kd.KMeans(N_BLOBS, random_state=0).fit(Xn)
    np.testing.assert_array_equal(local.cluster_centers_,
                                  kestrix.KMeans(N_BLOBS, random_state=0).fit(Xn).cluster_centers_)


def note_partition(part, path):
    """The partition unchanged; its evaluation noted in the file at path."""
    with open(path, "a") as log:
        log.write(f"{len(part)}\n")
    return part


def test_kmeans_on_a_dataframe_equals_the_array_fit_and_reads_it_twice(dd, blobs, tmp_path):
    X, Xn = blobs
    log = tmp_path / "partitions"
    frame = frame_of(dd, X)
    frame = frame.map_partitions(note_partition, str(log), meta=frame._meta)
    start = Xn[::97][:N_BLOBS]
    ours = kd.KMeans(N_BLOBS, init=start, n_init=1).fit(frame)
    # Every partition is made once for its size (unknown to dask) and once
    # into the workers' memory, however many passes the fit makes.
    assert sorted(map(int, log.read_text().split())) == sorted(ROWS + ROWS)
    array_fit = kd.KMeans(N_BLOBS, init=start, n_init=1).fit(X)
    assert ours.n_iter_ == array_fit.n_iter_ > 1
    np.testing.assert_array_equal(ours.cluster_centers_, array_fit.cluster_centers_)
    assert ours.inertia_ == array_fit.inertia_
    np.testing.assert_array_equal(ours.labels_.compute(), array_fit.labels_.compute())


# ---------------------------------------------------------------- Lasso, ElasticNet

SPARSE_CASES = [
    ("Lasso", {"alpha": 0.05}),
    ("Lasso", {"alpha": 0.05, "fit_intercept": False, "tol": 1e-12}),
    ("Lasso", {"alpha": 0.05, "mode": "fista"}),
    ("Lasso", {"alpha": 0.05, "mode": "fista", "fit_intercept": False}),
    ("Lasso", {"alpha": 0.05, "mode": "admm", "penalize_bias": True}),
    ("Lasso", {"alpha": 0.05, "mode": "admm", "fit_intercept": False}),
    ("ElasticNet", {"alpha": 0.1, "l1_ratio": 0.7}),
    ("ElasticNet", {"alpha": 0.1, "fit_intercept": False, "tol": 1e-12}),
    ("ElasticNet", {"alpha": 0.1, "mode": "fista", "penalize_bias": True}),
    ("ElasticNet", {"alpha": 0.1, "mode": "fista", "fit_intercept": False}),
    ("ElasticNet", {"alpha": 0.1, "mode": "admm"}),
    ("ElasticNet", {"alpha": 0.1, "mode": "admm", "fit_intercept": False}),
]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("name, params", SPARSE_CASES)
def test_sparse_fit_equals_the_single_machine_fit(data, name, params):
    X, y, Xn, yn, _ = data
    ours = getattr(kd, name)(**params).fit(X, y)
    single = getattr(kestrix, name)(**params).fit(Xn, yn)
    assert_same_linear_model(ours, single, 1e-8)
    # Without an intercept, coordinate descent stops where rounding lets it.
    if "tol" not in params:
        assert ours.n_iter_ == single.n_iter_
        assert ours.dual_gap_ == pytest.approx(single.dual_gap_, rel=1e-6, nan_ok=True)
    assert isinstance(ours.predict(X), da.Array)
    assert ours.score(X, y) == pytest.approx(single.score(Xn, yn), abs=1e-10)


# --- LogisticRegression, RandomForestClassifier, SVC and DecisionTreeClassifier ---

def make_labelled_block(seed, rows, n_classes):
    """Rows of [X label]: overlapping classes from a noisy linear score."""
    rng = np.random.default_rng(100 + seed)
    X = rng.standard_normal((rows, N_FEATURES))
    score = X @ COEF + rng.standard_normal(rows)
    label = np.clip(np.floor(score / 2.0 + n_classes / 2.0), 0, n_classes - 1)
    return np.column_stack([X, label])


@pytest.fixture(scope="module")
def labelled(client):
    """labelled(n_classes): (X, string labels, NumPy X, NumPy labels) made on
    the workers, chunked as ROWS (made once per class count)."""
    workers = sorted(client.scheduler_info()["workers"])
    made = {}

    def make(n_classes):
        if n_classes not in made:
            futures = [client.submit(make_labelled_block, seed, rows, n_classes,
                                     workers=[workers[seed % 2]], pure=False)
                       for seed, rows in enumerate(ROWS)]
            Z = da.concatenate([da.from_delayed(f, shape=(rows, N_FEATURES + 1),
                                                dtype=np.float64)
                                for f, rows in zip(futures, ROWS)]).persist()
            local = Z.compute()
            names = np.array(["a", "b", "c"])
            y = Z[:, N_FEATURES].map_blocks(lambda c: names[c.astype(int)], dtype=names.dtype)
            made[n_classes] = (Z[:, :N_FEATURES], y, local[:, :N_FEATURES],
                               names[local[:, N_FEATURES].astype(int)])
        return made[n_classes]
    return make


@pytest.mark.parametrize("n_classes, params", [
    (2, {"solver": "lbfgs"}),
    (2, {"solver": "newton"}),
    (2, {"solver": "lbfgs", "fit_intercept": False, "C": 0.1}),
    (3, {"solver": "lbfgs"}),
    (3, {"solver": "newton"}),
    (3, {"solver": "lbfgs", "multi_class": "ovr", "fit_intercept": False}),
])
def test_logistic_fit_equals_the_single_machine_fit(labelled, n_classes, params):
    X, y, Xn, yn = labelled(n_classes)
    params = {"tol": 1e-8, **params}
    ours = kd.LogisticRegression(**params).fit(X, y)
    single = kestrix.LogisticRegression(**params).fit(Xn, yn)
    np.testing.assert_array_equal(ours.classes_, single.classes_)
    np.testing.assert_allclose(ours.coef_, single.coef_, rtol=0, atol=1e-6)
    # Unpenalised softmax intercepts are determined up to a common shift.
    shift = (ours.intercept_ - single.intercept_).mean() if ours.coef_.shape[0] > 2 else 0.0
    np.testing.assert_allclose(ours.intercept_ - shift, single.intercept_, rtol=0, atol=1e-6)
    assert ours.n_iter_.shape == single.n_iter_.shape
    assert np.abs(ours.n_iter_ - single.n_iter_).max() <= 2
    for method in ("predict", "predict_proba", "decision_function"):
        lazy = getattr(ours, method)(X)
        assert isinstance(lazy, da.Array) and lazy.chunks[0] == ROWS, method
        expected = getattr(single, method)(Xn)
        assert lazy.shape == expected.shape and lazy.dtype == expected.dtype, method
        if method == "predict":
            assert (lazy.compute() != expected).mean() < 0.01
        else:
            np.testing.assert_allclose(lazy.compute(), expected, rtol=0, atol=1e-5)
    score = ours.score(X, y)
    assert type(score) is float and score == pytest.approx(single.score(Xn, yn), abs=0.01)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(ours)).predict(Xn),
                                  ours.predict(Xn))


def test_logistic_stops_at_max_iter_with_a_warning(labelled):
    X, y, _, _ = labelled(3)
    with pytest.warns(ConvergenceWarning):
        ours = kd.LogisticRegression(max_iter=2, tol=1e-12).fit(X, y)
    assert ours.n_iter_.max() == 2


def held_out(n_classes):
    block = make_labelled_block(999, 600, n_classes)
    return block[:, :N_FEATURES], np.array(["a", "b", "c"])[block[:, N_FEATURES].astype(int)]


def test_forest_grows_a_share_per_worker_and_merges_them(client, labelled):
    X, y, Xn, yn = labelled(3)
    ours = kd.RandomForestClassifier(n_estimators=7, max_depth=6, random_state=0).fit(X, y)
    # One share per worker holding chunks (usually chunk k on worker k % 2,
    # but the scheduler may place the persisted chunks otherwise), the trees
    # split as evenly as possible.
    held = sorted(c for chunks, _, _ in ours.shares_ for c in chunks)
    assert held == list(range(len(ROWS))) and len(ours.shares_) in (1, 2)
    assert [n_trees for _, n_trees, _ in ours.shares_] == ([4, 3] if len(ours.shares_) == 2
                                                           else [7])
    assert ours.native_.get_n_trees() == 7
    # Each share's trees are those of a forest grown on its rows alone.
    offsets = np.cumsum((0,) + ROWS)
    first = 0
    for chunks, n_trees, seed in ours.shares_:
        rows = np.concatenate([np.arange(offsets[c], offsets[c + 1]) for c in chunks])
        part = ours._native(n_trees, seed, len(Xn), N_FEATURES)
        part.fit_weighted(np.asfortranarray(Xn[rows]), np.searchsorted(ours.classes_, yn[rows])
                          .astype(np.float64))
        # Pickled, as the worker's forest comes back to the client.
        part = pickle.loads(pickle.dumps(part))
        for t in range(n_trees):
            assert (pickle.dumps(ours.native_.get_tree(first + t))
                    == pickle.dumps(part.get_tree(t))), (chunks, t)
        first += n_trees
    # The same rows on the same workers give the same forest.
    again = kd.RandomForestClassifier(n_estimators=7, max_depth=6, random_state=0).fit(X, y)
    if again.shares_ == ours.shares_:
        np.testing.assert_array_equal(again.predict_proba(Xn), ours.predict_proba(Xn))


def test_forest_accuracy_is_close_to_the_single_machine_forest(labelled):
    X, y, Xn, yn = labelled(3)
    Xt, yt = held_out(3)
    ours = kd.RandomForestClassifier(n_estimators=30, random_state=1).fit(X, y)
    single = kestrix.RandomForestClassifier(n_estimators=30, random_state=1).fit(Xn, yn)
    assert ours.score(Xt, yt) == pytest.approx(single.score(Xt, yt), abs=0.05)
    proba = ours.predict_proba(X)
    assert isinstance(proba, da.Array) and proba.chunks == (ROWS, (3,))
    np.testing.assert_array_equal(proba.compute(), ours.predict_proba(Xn))
    predicted = ours.predict(X)
    assert predicted.chunks == (ROWS,) and predicted.dtype == ours.classes_.dtype
    np.testing.assert_array_equal(predicted.compute(), ours.predict(Xn))
    score = ours.score(X, y)
    assert type(score) is float and score == pytest.approx(ours.score(Xn, yn), abs=1e-12)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(ours)).predict(Xt), ours.predict(Xt))


@pytest.mark.parametrize("name, params, methods", [
    ("SVC", {"probability": True},
     ("predict", "decision_function", "predict_proba")),
    ("SVC", {"decision_function_shape": "ovo"}, ("predict", "decision_function")),
    ("DecisionTreeClassifier", {"max_depth": 5, "random_state": 0},
     ("predict", "predict_proba", "predict_log_proba")),
])
@pytest.mark.filterwarnings("ignore:divide by zero encountered in log:RuntimeWarning")
def test_fit_on_one_machine_then_predict_on_the_cluster(labelled, name, params, methods):
    X, y, Xn, yn = labelled(3)
    ours = getattr(kd, name)(**params).fit(X, y)
    single = getattr(kestrix, name)(**params).fit(Xn, yn)
    for method in methods:
        lazy = getattr(ours, method)(X)
        expected = getattr(single, method)(Xn)
        assert isinstance(lazy, da.Array) and lazy.chunks[0] == ROWS, method
        assert lazy.shape == expected.shape and lazy.dtype == expected.dtype, method
        if expected.dtype.kind == "f":
            np.testing.assert_allclose(lazy.compute(), expected, rtol=0, atol=1e-12)
        else:
            np.testing.assert_array_equal(lazy.compute(), expected)
    score = ours.score(X, y)
    assert type(score) is float and score == pytest.approx(single.score(Xn, yn), abs=1e-12)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(ours)).predict(Xn),
                                  single.predict(Xn))


@pytest.mark.parametrize("name", ["SVC", "DecisionTreeClassifier"])
def test_fit_on_one_machine_refuses_to_gather_more_than_the_limit(labelled, name):
    X, y, _, _ = labelled(2)
    size = X.nbytes + y.nbytes
    with pytest.raises(ValueError, match=f"gather {size} bytes.*max_gather_bytes={size - 1}"):
        getattr(kd, name)(max_gather_bytes=size - 1).fit(X, y)
    assert getattr(kd, name)(max_gather_bytes=size).fit(X, y).n_features_in_ == N_FEATURES


def test_fit_objective_passes_callback_errors_on():
    native = kc.LogisticRegression(kc.LogisticRegressionSolverType.LBFGS)

    def failing(coef):
        raise ZeroDivisionError("from the callback")
    with pytest.raises(ZeroDivisionError, match="from the callback"):
        native.fit_objective(3, 2, failing)
    with pytest.raises(ValueError, match="gradient has 2 values"):
        native.fit_objective(3, 2, lambda coef: (0.0, np.zeros(2)))
    with pytest.raises(ValueError, match="Newton-CG needs"):
        kc.LogisticRegression(kc.LogisticRegressionSolverType.NEWTON).fit_objective(
            3, 2, lambda coef: (0.0, np.zeros(4)))
    assert native.get_n_iter() == 0
