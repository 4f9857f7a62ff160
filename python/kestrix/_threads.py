"""Thread control: Kestrix's oneTBB loops under threadpoolctl.

threadpoolctl finds the OpenBLAS that the native module links on its own; the
controller below adds the module's oneTBB pool, so that
``threadpoolctl.threadpool_limits`` and ``threadpool_info`` cover every thread
Kestrix starts. ``kestrix.threadpool_limits`` is threadpoolctl's context
manager itself.
"""
import threadpoolctl
from threadpoolctl import threadpool_limits

import c_kestrix_core as kc

__all__ = ["threadpool_limits"]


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
