"""Thread control: Kestrix's oneTBB loops under threadpoolctl.

threadpoolctl finds the OpenBLAS that the native module links on its own; the
controller below adds the module's oneTBB pool, so that
``threadpoolctl.threadpool_limits`` and ``threadpool_info`` cover every thread
Kestrix starts. ``kestrix.threadpool_limits`` is threadpoolctl's context
manager itself.
"""
import contextlib
import functools
import os

import threadpoolctl
from threadpoolctl import threadpool_limits

import c_kestrix_core as kc

__all__ = ["threadpool_limits", "n_threads", "uses_n_jobs", "progress"]


class _KestrixTBBController(threadpoolctl.LibController):
    """The oneTBB pool of c_kestrix_core (its OpenBLAS has a controller of its own)."""

    user_api = "onetbb"
    internal_api = "onetbb"
    filename_prefixes = ("c_kestrix_core",)

    def get_num_threads(self):
        return kc.get_num_threads()

    def set_num_threads(self, num_threads):
        kc.set_num_threads(num_threads, blas=False)

    def get_version(self):
        return None


threadpoolctl.register(_KestrixTBBController)


def n_threads(n_jobs):
    """The native thread bound for an estimator's ``n_jobs``: 0 (every core)
    for None and -1, n for a positive n, and for -2, -3, ... every core but 1,
    2, ..., as in joblib."""
    if n_jobs is None or n_jobs == -1:
        return 0
    if n_jobs > 0:
        return int(n_jobs)
    return max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))


def uses_n_jobs(method):
    """Runs the method with the native threads bounded by the estimator's
    ``n_jobs`` (oneTBB and OpenBLAS, for this call only)."""
    @functools.wraps(method)
    def bounded(self, *args, **kwargs):
        n = n_threads(getattr(self, "n_jobs", None))
        if n == 0:
            return method(self, *args, **kwargs)
        return kc.run_with_threads(n, lambda: method(self, *args, **kwargs))
    return bounded


@contextlib.contextmanager
def progress(estimator):
    """Native progress lines of the fit, printed on this thread when the
    estimator's ``verbose`` is set."""
    if not getattr(estimator, "verbose", 0):
        yield
        return
    name = type(estimator).__name__
    kc.set_progress_listener(lambda line: print(f"[{name}] {line}", flush=True))
    try:
        yield
    finally:
        kc.set_progress_listener(None)
