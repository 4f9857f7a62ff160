"""kestrix.dask on a LocalCluster of 1 and 2 worker processes.

Run with `make bench-dask` (full size: the data take about twice one worker's
memory limit) or `make bench-dask QUICK=1` (a few hundred thousand rows, a
smoke test). The data are generated on the workers. For every distributed
estimator in kestrix.dask (LinearRegression, Ridge, PCA, and LogisticRegression
and KMeans when present) and each cluster size, on a fresh cluster:

- wall time of fit, and the CPU time the workers spent in it;
- peak resident memory of each worker and the bytes it spilled to disk;
- passes: the tree reductions over all chunks that the fit made;
- the largest difference from the single-machine kestrix fit, both fitted on
  the same rows (a smaller data set the client can hold);

then a small-data table: the same fits on 10,000 rows already held by two
workers, against the kestrix fit in this process, where distribution does
not pay.

Output: a Markdown table on stdout and JSON at --out (bench/results_dask.json).
"""
import argparse
import contextlib
import json
import os
import platform
import resource
import sys
import time
from datetime import datetime, timezone

import dask
import dask.array as da
import numpy as np
import psutil
from distributed import Client, LocalCluster

import kestrix
import kestrix.dask as kd
from kestrix.dask import _execution

# Full size: 12.5 million rows of 20 features and y, 2.1 GB, about twice a
# worker's 1 GiB.
FULL = dict(rows=12_500_000, features=20, chunk_rows=250_000, memory_limit=2**30)
QUICK = dict(rows=400_000, features=20, chunk_rows=50_000, memory_limit=512 * 2**20)
SUBSET_ROWS = 100_000
SMALL_ROWS = 10_000
WORKER_COUNTS = (1, 2)


def workloads():
    """(name, kind, make the estimator of a module): kind "regression",
    "classification" or "unsupervised"; estimators kestrix.dask lacks are left
    out."""
    candidates = [
        ("LinearRegression", "regression", lambda m: m.LinearRegression()),
        ("Ridge", "regression", lambda m: m.Ridge(alpha=1.0)),
        ("PCA", "unsupervised", lambda m: m.PCA(n_components=5)),
        ("LogisticRegression", "classification", lambda m: m.LogisticRegression()),
        ("KMeans", "unsupervised", lambda m: m.KMeans(n_clusters=8, random_state=0)),
    ]
    return [w for w in candidates if hasattr(kd, w[0])]


def make_data(kind, rows, features, chunk_rows, seed=0):
    """Lazy (X, y) generated chunk by chunk on the workers."""
    rng = da.random.default_rng(seed)
    X = rng.standard_normal((rows, features), chunks=(chunk_rows, features)) + 1.0
    noise = rng.standard_normal(rows, chunks=chunk_rows)
    score = X @ np.linspace(-1.0, 1.0, features) + 0.5
    if kind == "regression":
        return X, score + 0.1 * noise
    if kind == "classification":
        return X, (score + noise > 1.0).astype(np.float64)
    return X, None


def fit(estimator, X, y):
    return estimator.fit(X) if y is None else estimator.fit(X, y)


def difference(ours, single):
    """Largest absolute difference of the fitted parameters."""
    if hasattr(single, "components_"):
        # Components are determined up to their sign.
        signs = np.sign(np.sum(ours.components_ * single.components_, axis=1))[:, None]
        return float(np.abs(ours.components_ * signs - single.components_).max())
    if hasattr(single, "cluster_centers_"):
        # Different seeding: compare the objective, relatively.
        return float(abs(ours.inertia_ / single.inertia_ - 1.0))
    return float(max(np.abs(np.asarray(ours.coef_) - single.coef_).max(),
                     np.abs(np.asarray(ours.intercept_) - single.intercept_).max()))


# Measured on each worker.
def _cpu_seconds():
    times = psutil.Process().cpu_times()
    return times.user + times.system


def _peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _spilled_bytes(dask_worker):
    return sum(value for key, value in dask_worker.digests_total.items()
               if isinstance(key, tuple) and key[-2:] == ("disk-write", "bytes"))


@contextlib.contextmanager
def counted_passes():
    """Counts the tree reductions over the chunks made by kestrix.dask."""
    count = [0]
    original = _execution.reduce_chunks

    def counting(*args, **kwargs):
        count[0] += 1
        return original(*args, **kwargs)
    modules = [m for name, m in sys.modules.items()
               if name.startswith("kestrix.dask.") and getattr(m, "reduce_chunks", None)
               is original]
    for module in modules:
        module.reduce_chunks = counting
    try:
        yield count
    finally:
        for module in modules:
            module.reduce_chunks = original


def cluster(n_workers, memory_limit):
    return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                        memory_limit=memory_limit, host="127.0.0.1", dashboard_address="127.0.0.1:0")


def run_large(size, name, kind, make, n_workers):
    with cluster(n_workers, size["memory_limit"]) as c, Client(c) as client:
        X, y = make_data(kind, size["rows"], size["features"], size["chunk_rows"])
        cpu_before = client.run(_cpu_seconds)
        with counted_passes() as passes:
            start = time.perf_counter()
            fit(make(kd), X, y)
            wall = time.perf_counter() - start
        cpu_after = client.run(_cpu_seconds)
        peaks = client.run(_peak_rss)
        spilled = client.run(_spilled_bytes)
        # The single-machine comparison on rows the client can hold (data of
        # their own, whose tasks do not share names with the large data's).
        rows = min(SUBSET_ROWS, size["rows"])
        Xs, ys = make_data(kind, rows, size["features"], rows // 8, seed=1)
        ours = fit(make(kd), Xs, ys)
        Xn, yn = dask.compute(Xs, ys)
        single = fit(make(kestrix), Xn, yn)
    workers = sorted(peaks)
    return dict(
        estimator=name, workers=n_workers, rows=size["rows"], features=size["features"],
        data_bytes=size["rows"] * (size["features"] + (y is not None)) * 8,
        memory_limit=size["memory_limit"], wall_seconds=wall,
        worker_cpu_seconds=sum(cpu_after[w] - cpu_before[w] for w in workers),
        peak_rss_bytes=[peaks[w] for w in workers], spilled_bytes=[spilled[w] for w in workers],
        passes=passes[0], max_difference=difference(ours, single), subset_rows=rows)


def best_of(repeats, work):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def run_small(name, kind, make, features):
    with cluster(2, "1GiB") as c, Client(c):
        X, y = make_data(kind, SMALL_ROWS, features, SMALL_ROWS // 8)
        X, y = dask.persist(X, y)
        Xn, yn = dask.compute(X, y)
        fit(make(kd), X, y)  # the workers' first native call, outside the timing
        distributed = best_of(3, lambda: fit(make(kd), X, y))
        local = best_of(3, lambda: fit(make(kestrix), Xn, yn))
    return dict(estimator=name, rows=SMALL_ROWS, features=features,
                dask_seconds=distributed, kestrix_seconds=local)


def mib(n):
    return f"{n / 2**20:.0f}"


def markdown(large, small, size):
    lines = [f"Data: {size['rows']:,} x {size['features']} float64 "
             f"({mib(large[0]['data_bytes'])} MiB with y) generated on the workers; memory "
             f"limit {mib(size['memory_limit'])} MiB per worker, 1 thread each.", "",
             "| fit | workers | wall s | worker CPU s | peak RSS MiB per worker | "
             "spilled MiB per worker | passes | max diff vs kestrix |",
             "|---|---|---|---|---|---|---|---|"]
    for r in large:
        lines.append(
            f"| {r['estimator']} | {r['workers']} | {r['wall_seconds']:.2f} | "
            f"{r['worker_cpu_seconds']:.2f} | {' / '.join(mib(p) for p in r['peak_rss_bytes'])}"
            f" | {' / '.join(mib(s) for s in r['spilled_bytes'])} | {r['passes'] or 'n/a'} | "
            f"{r['max_difference']:.1e} |")
    lines += ["", f"Small data ({SMALL_ROWS:,} x {size['features']}, persisted on 2 workers; "
              "best of 3):", "", "| fit | kestrix.dask s | kestrix s | ratio |",
              "|---|---|---|---|"]
    for r in small:
        lines.append(f"| {r['estimator']} | {r['dask_seconds']:.3f} | "
                     f"{r['kestrix_seconds']:.4f} | "
                     f"{r['dask_seconds'] / r['kestrix_seconds']:.0f}x slower |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a few hundred thousand rows: a smoke test")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__),
                                                      "results_dask.json"))
    parser.add_argument("--only", default=None,
                        help="comma-separated estimator names (default: every one present)")
    args = parser.parse_args()
    size = QUICK if args.quick else FULL
    chosen = workloads()
    if args.only:
        chosen = [w for w in chosen if w[0] in args.only.split(",")]
    large = [run_large(size, name, kind, make, n)
             for name, kind, make in chosen for n in WORKER_COUNTS]
    small = [run_small(name, kind, make, size["features"]) for name, kind, make in chosen]
    print(markdown(large, small, size))
    with open(args.out, "w") as out:
        json.dump(dict(date=datetime.now(timezone.utc).isoformat(timespec="seconds"),
                       quick=args.quick, machine=platform.machine(),
                       cpus=os.cpu_count(), load_average=os.getloadavg(),
                       versions={"kestrix": getattr(kestrix, "__version__", None),
                                 "dask": dask.__version__, "numpy": np.__version__},
                       large=large, small=small), out, indent=1)


if __name__ == "__main__":
    main()
