"""The bound on Kestrix's threads: native set/get, threadpoolctl's view of the
oneTBB pool, and results that do not depend on the bound."""
import os

import numpy as np
import threadpoolctl

import c_kestrix_core as kc
import kestrix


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
