"""Many Python threads, each with its own estimators, give the results of a serial run."""
import random
import sys
import threading

import numpy as np

import estimators

THREADS = 8
ROUNDS = 3


def run_all(order, seed):
    X, labels = estimators.data(seed)
    results = {}
    for name in order:
        model = estimators.fit(estimators.make(name), name, X, labels)
        results[name] = estimators.outputs(model, X)
    return results


def same(a, b):
    assert a.keys() == b.keys()
    for name in a:
        assert a[name].keys() == b[name].keys(), name
        for key in a[name]:
            np.testing.assert_array_equal(a[name][key], b[name][key], err_msg=f"{name}.{key}")


def test_threads_match_serial_runs():
    seeds = range(THREADS)
    serial = {seed: run_all(estimators.CLASSES, seed) for seed in seeds}
    found = {}
    errors = []
    barrier = threading.Barrier(THREADS)

    def worker(seed):
        try:
            order = list(estimators.CLASSES)
            random.Random(seed).shuffle(order)
            barrier.wait()
            found[seed] = [run_all(order, seed) for _ in range(ROUNDS)]
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in seeds]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads between as many calls as possible
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not errors, errors
    for seed in seeds:
        for result in found[seed]:
            same(result, serial[seed])
