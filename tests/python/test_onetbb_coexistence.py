"""Kestrix shares one oneTBB with the environment's other oneTBB users.

Two libraries named libtbb.so.12 cannot both be loaded: whichever comes first
serves every later user, and an older one breaks packages built on a newer
release. Both import orders must load a single libtbb, the environment's, and
leave both packages working.
"""
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("sklearnex", reason="needs a package built on the oneTBB wheels")

SCRIPT = textwrap.dedent("""
    import importlib, sys
    import numpy as np
    for name in sys.argv[1:]:
        importlib.import_module(name)
    import kestrix
    from sklearnex.cluster import KMeans as PeerKMeans

    X = np.random.default_rng(0).random((4000, 5))
    ours = kestrix.KMeans(4, random_state=0).fit(X).inertia_
    peer = PeerKMeans(4, random_state=0, n_init=1).fit(X).inertia_
    assert np.isfinite(ours) and np.isfinite(peer)
    with open("/proc/self/maps") as maps:
        print(*sorted({line.split()[-1] for line in maps if "libtbb.so" in line}))
""")


@pytest.mark.parametrize("order", [["c_kestrix_core", "sklearnex"],
                                   ["sklearnex", "c_kestrix_core"]],
                         ids=["kestrix-first", "peer-first"])
def test_one_libtbb_in_either_import_order(order):
    done = subprocess.run([sys.executable, "-c", SCRIPT, *order],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    loaded = done.stdout.split()
    assert len(loaded) == 1, loaded
    assert loaded[0].startswith(sys.prefix), loaded
