"""The bound on Kestrix's threads: native set/get, threadpoolctl's view of the
oneTBB pool, and results that do not depend on the bound."""
import os
import sys
import threading

import numpy as np
import pytest
import threadpoolctl

import c_kestrix_core as kc
import kestrix
from kestrix._threads import n_threads


def onetbb_info():
    return [d for d in threadpoolctl.threadpool_info() if d["user_api"] == "onetbb"]


def test_native_bound_is_set_and_lifted():
    cores = kc.get_num_threads()
    assert cores == len(os.sched_getaffinity(0)) or cores == os.cpu_count()
    try:
        kc.set_num_threads(1)
        assert kc.get_num_threads() == 1
        kc.set_num_threads(1, blas=False)
        assert kc.get_num_threads() == 1
    finally:
        kc.set_num_threads(0)
    assert kc.get_num_threads() == cores
    kc.set_num_threads(-1)
    assert kc.get_num_threads() == cores


def test_threadpoolctl_sees_and_limits_the_onetbb_pool():
    (info,) = onetbb_info()
    cores = info["num_threads"]
    assert info["filepath"] == kc.__file__
    with kestrix.threadpool_limits(1):
        assert kc.get_num_threads() == 1 and onetbb_info()[0]["num_threads"] == 1
    assert kc.get_num_threads() == cores
    with threadpoolctl.threadpool_limits(limits=1, user_api="onetbb"):
        assert kc.get_num_threads() == 1
    assert kc.get_num_threads() == cores


def test_results_do_not_depend_on_the_bound():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((5000, 8))
    y = (X @ rng.standard_normal(8) + rng.standard_normal(5000) > 0).astype(int)
    free = kestrix.LogisticRegression().fit(X, y)
    with kestrix.threadpool_limits(1):
        bounded = kestrix.LogisticRegression().fit(X, y)
    np.testing.assert_array_equal(free.coef_, bounded.coef_)


def test_run_with_threads_bounds_one_call():
    cores = kc.get_num_threads()
    assert kc.run_with_threads(1, kc.get_num_threads) == 1
    assert kc.run_with_threads(0, kc.get_num_threads) == cores
    assert kc.get_num_threads() == cores

    def fails():
        raise KeyError("from inside")
    with pytest.raises(KeyError, match="from inside"):
        kc.run_with_threads(1, fails)
    assert kc.get_num_threads() == cores


@pytest.mark.parametrize("n_jobs", [None, 1, -1, -2])
def test_n_jobs_bounds_the_native_threads_not_the_result(n_jobs, monkeypatch):
    rng = np.random.default_rng(1)
    X = rng.standard_normal((2000, 6))
    y = (X[:, 0] + 0.3 * rng.standard_normal(2000) > 0).astype(int)
    seen = []
    real = kc.run_with_threads
    monkeypatch.setattr(kc, "run_with_threads",
                        lambda n, work: seen.append(n) or real(n, work))
    forest = kestrix.RandomForestClassifier(20, n_jobs=n_jobs, random_state=0).fit(X, y)
    reference = kestrix.RandomForestClassifier(20, random_state=0).fit(X, y)
    np.testing.assert_array_equal(forest.predict_proba(X), reference.predict_proba(X))
    assert all(n == n_threads(n_jobs) for n in seen)
    assert bool(seen) == (n_threads(n_jobs) > 0)


def test_progress_lines_reach_the_listener_on_its_thread_only():
    rng = np.random.default_rng(2)
    X = np.asfortranarray(rng.standard_normal((500, 4)))
    y = (X[:, 0] > 0).astype(float)
    lines = []
    kc.set_progress_listener(lines.append)
    try:
        kc.LogisticRegression(kc.LBFGS, 1.0).fit(X, y)
        iterations = [line for line in lines if line.startswith("Iteration ")]
        assert iterations and "objective" in iterations[0] and "gradient" in iterations[0]
        lines.clear()
        kc.RandomForestClassification(8, 4, 1, 2, 0.0, 1 << 30, 32, kc.Gini, kc.Histogram,
                                      2, random_seed=0).fit(X, y)
        assert lines[-1] == "Built 8 of 8 trees"
        lines.clear()
        other = threading.Thread(target=lambda: kc.LogisticRegression(kc.LBFGS, 1.0).fit(X, y))
        other.start()
        other.join()
        assert lines == []
    finally:
        kc.set_progress_listener(None)
    kc.LogisticRegression(kc.LBFGS, 1.0).fit(X, y)
    assert lines == []


def test_a_failing_progress_listener_does_not_stop_the_fit(monkeypatch):
    X = np.asfortranarray(np.random.default_rng(3).standard_normal((300, 3)))
    y = (X[:, 1] > 0).astype(float)
    reference = kc.LogisticRegression(kc.LBFGS, 1.0)
    reference.fit(X, y)

    def broken(line):
        raise RuntimeError("listener failed")
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    kc.set_progress_listener(broken)
    try:
        model = kc.LogisticRegression(kc.LBFGS, 1.0)
        model.fit(X, y)
    finally:
        kc.set_progress_listener(None)
    assert model.get_weights() == reference.get_weights()
    assert unraisable and isinstance(unraisable[0].exc_value, RuntimeError)
    with pytest.raises(TypeError, match="callable"):
        kc.set_progress_listener(3)


def test_verbose_fits_print_their_progress(capsys):
    rng = np.random.default_rng(4)
    X = rng.standard_normal((600, 5))
    y = (X[:, 0] - X[:, 1] > 0).astype(int)
    model = kestrix.LogisticRegression(verbose=1).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == model.n_iter_[0]
    assert lines[-1].startswith(f"[LogisticRegression] Iteration {model.n_iter_[0]}: objective")
    kestrix.RandomForestClassifier(6, verbose=1, random_state=0).fit(X, y)
    assert capsys.readouterr().out.splitlines()[-1] == "[RandomForestClassifier] Built 6 of 6 trees"
    kmeans = kestrix.KMeans(3, random_state=0, verbose=1).fit(X)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("[KMeans] Iteration 1: centroid shift")
    assert lines[-1].startswith("[KMeans] Initialization 1 of 1: inertia")
    svc = kestrix.SVC(verbose=1).fit(X, X[:, 2] > 0)
    assert capsys.readouterr().out.startswith("[SVC] model 1 of 1: ")
    for quiet in (kestrix.LogisticRegression(), kestrix.RandomForestClassifier(6, random_state=0),
                  kestrix.SVC()):
        quiet.fit(X, y)
    kestrix.KMeans(3, random_state=0).fit(X)
    assert capsys.readouterr().out == ""
    assert kmeans.n_iter_ >= 1 and svc.n_iter_[0] >= 1
