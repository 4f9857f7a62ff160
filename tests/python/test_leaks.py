"""Repeated fit/predict cycles keep the resident memory flat."""
import gc
import os

import pytest

import estimators

CYCLES = 300
# Every cycle copies X (1000 x 8 doubles, 64 KB) in and results out: a leak of any
# of those buffers per cycle would add well over this.
ALLOWED_GROWTH = 3 * 1024 * 1024


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(bool(os.environ.get("KESTRIX_SANITIZED")),
                    reason="the sanitizers' quarantine holds freed memory on purpose")
@pytest.mark.parametrize("name", estimators.CLASSES)
def test_resident_memory_stays_flat(name):
    X, labels = estimators.data(1, n=1000, m=8)
    if name == "SVMClassification":  # keeps its n x n kernel matrix; a smaller set suffices
        X, labels = estimators.data(1, n=200, m=8)

    def cycle():
        model = estimators.fit(estimators.make(name), name, X, labels)
        estimators.outputs(model, X)

    for _ in range(20):  # allocator pools and caches settle
        cycle()
    gc.collect()
    start = resident_bytes()
    for _ in range(CYCLES):
        cycle()
    gc.collect()
    assert resident_bytes() - start < ALLOWED_GROWTH
