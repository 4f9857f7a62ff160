"""How kestrix.dask runs on a cluster: input as row-chunked dask arrays with
one column block; one-pass fits reduce each chunk to small statistics where
it lives (one task per chunk, streaming over lazy chunks); iterative fits
persist the data once and run one task per worker per pass over that
worker's chunks (WorkerChunks). Both merge the partial results in the same
fixed tree over the chunk indices, so a result does not depend on where the
chunks live. Outputs are lazy with known chunks."""
import functools
import numbers

import dask
import dask.array as da
import numpy as np
from dask.core import flatten
from distributed import WorkerPlugin, default_client, futures_of, wait

import c_kestrix_core as kc

__all__ = ["SupervisedFit", "is_dask", "local", "row_chunks", "target_chunks", "reduce_chunks",
           "merge_tree", "WorkerChunks", "map_rows", "use_native_threads"]

# Partial results merged per task of the reduction tree: few enough that a
# merge stays small, enough that the tree stays shallow.
SPLIT_EVERY = 8


def is_dask(data):
    return dask.is_dask_collection(data)


def local(data):
    """data in this process: computed when it is a dask collection."""
    return data.compute() if is_dask(data) else data


def _as_array(data):
    """A dask array from a dask array, DataFrame or Series, with every chunk
    size known (unknown ones are computed once, here)."""
    if not isinstance(data, da.Array):
        if not hasattr(data, "to_dask_array"):
            raise TypeError(f"kestrix.dask expects a dask array or DataFrame, got "
                            f"{type(data).__name__}")
        return data.to_dask_array(lengths=True)
    if any(np.isnan(size) for sizes in data.chunks for size in sizes):
        data = data.compute_chunk_sizes()
    return data


def row_chunks(estimator, X, *, reset):
    """X as float64 rows chunked along the samples only (one column block).
    reset: record n_features_in_ (fit); else check X against it."""
    X = _as_array(X)
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-dimensional array for X, got {X.ndim} dimension(s)")
    if X.dtype != np.float64:
        X = X.astype(np.float64)
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    n_features = X.shape[1]
    if reset:
        if X.shape[0] < 1 or n_features < 1:
            raise ValueError(f"Found array with shape {X.shape}; at least one sample and one "
                             "feature are required")
        estimator.n_features_in_ = n_features
    elif n_features != estimator.n_features_in_:
        raise ValueError(f"X has {n_features} features, but {type(estimator).__name__} is "
                         f"expecting {estimator.n_features_in_} features as input")
    return X


def target_chunks(X, y, *, dtype=np.float64):
    """y as a vector chunked like X's rows (a NumPy y is split so), of dtype
    (None: y's own)."""
    y = _as_array(y) if is_dask(y) else da.from_array(np.asarray(y), chunks=(X.chunks[0],))
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError(f"y must be 1-dimensional, got shape {y.shape}")
    if y.shape[0] != X.shape[0]:
        raise ValueError(f"X has {X.shape[0]} samples but y has {y.shape[0]}")
    if dtype is not None and y.dtype != dtype:
        y = y.astype(dtype)
    if y.chunks[0] != X.chunks[0]:
        y = y.rechunk((X.chunks[0],))
    return y


def _merge_all(merge, *parts):
    result = parts[0]
    for part in parts[1:]:
        result = merge(result, part)
    return result


def _climb(merge_group, n_leaves, nodes):
    """Merges, level by level, every group of SPLIT_EVERY consecutive nodes
    that nodes ({(level, index): value}, the n_leaves leaves at level 0)
    holds whole, by merge_group(*group); returns the nodes left, a single
    root when all leaves were there. The tree's shape depends on n_leaves
    alone, so a value is the same whichever process merged its subtrees."""
    nodes = dict(nodes)
    width, level = n_leaves, 0
    while width > 1:
        for group, first in enumerate(range(0, width, SPLIT_EVERY)):
            members = [(level, i) for i in range(first, min(first + SPLIT_EVERY, width))]
            if all(member in nodes for member in members):
                nodes[level + 1, group] = merge_group(*[nodes.pop(m) for m in members])
        width, level = -(-width // SPLIT_EVERY), level + 1
    return nodes


def _root(nodes):
    (value,) = nodes.values()
    return value


def reduce_chunks(reduce_chunk, merge, *arrays):
    """reduce_chunk over the row chunks of arrays (one task per chunk, run
    where the chunk is), the results merged in the tree of merge_tree;
    computed, the single merged result is returned. For one-pass fits: lazy
    chunks are made, reduced and dropped without being held together."""
    blocks = [a.to_delayed().ravel() for a in arrays]
    reduce_task = dask.delayed(reduce_chunk, pure=True)
    return merge_tree(merge, [reduce_task(*chunk) for chunk in zip(*blocks)])


def merge_tree(merge, parts):
    """The delayed parts merged SPLIT_EVERY at a time (in order, within a
    group) in a tree of tasks, computed."""
    merge_task = functools.partial(dask.delayed(_merge_all, pure=True), merge)
    nodes = _climb(merge_task, len(parts), {(0, i): part for i, part in enumerate(parts)})
    (result,) = dask.compute(_root(nodes))
    return result


def _worker_pass(function, merge, n_chunks, indices, keep, previous, *blocks):
    """One worker's share of a pass: function over its chunks in chunk order
    (blocks: each array's chunks of indices in turn), the partial results
    merged here wherever a subtree of the fixed tree is whole. Returns
    ({(level, index): partial}, the values kept per chunk or None)."""
    count = len(indices)
    kept_before = [None] * count if previous is None else previous[1]
    leaves, kept = {}, []
    for i, index in enumerate(indices):
        chunk = blocks[i::count]
        if keep:
            partial, value = function(index, kept_before[i], *chunk)
            kept.append(value)
        else:
            partial = function(*chunk)
        leaves[0, index] = partial
    return _climb(functools.partial(_merge_all, merge), n_chunks, leaves), kept if keep else None


def _partials(result):
    return result[0]


class WorkerChunks:
    """Arrays chunked alike along the rows, persisted on the workers once,
    their chunks grouped by the worker holding each chunk of the first
    array; passes over them run one task per worker (pinned there, but
    allowed elsewhere so that a lost worker does not hang the fit).

    Each task runs over its worker's chunks in chunk order and merges the
    partial results of every subtree of merge_tree's fixed tree that it
    holds whole; the client merges the rest in the same tree. So a pass
    gives reduce_chunks' result bit for bit, wherever the chunks live. The
    client does the last merges itself: iterative fits need the merged
    result there, their partials are small (centroid sums, gradients), and a
    tree of tasks would add a scheduler round trip per level to every pass.
    A worker's chunks run one after the other; native code inside uses the
    worker's threads (NativeThreads).

    Attributes: client; arrays (the persisted arrays); blocks (per array, a
    future per chunk); groups (a list of (worker address or None, chunk
    indices), ordered by each group's first chunk).
    """

    def __init__(self, *arrays):
        self.client = default_client()
        self.arrays = dask.persist(*arrays)
        # Who holds a chunk is known once it is computed.
        wait(futures_of(self.arrays))
        by_key = {future.key: future for future in futures_of(self.arrays)}
        self.blocks = [[by_key[key] for key in flatten(a.__dask_keys__())] for a in self.arrays]
        holders = self.client.who_has(self.blocks[0])
        groups = {}
        for index, future in enumerate(self.blocks[0]):
            held = sorted(holders.get(future.key, ()))
            groups.setdefault(held[0] if held else None, []).append(index)
        self.groups = sorted(groups.items(), key=lambda item: item[1][0])

    def submit(self, function, worker, indices, *args):
        """function(*args, then each array's chunks of indices in turn) as a
        task on worker (a future)."""
        blocks = [block[i] for block in self.blocks for i in indices]
        return self._on(worker, function, *args, *blocks)

    def _on(self, worker, function, *args):
        return self.client.submit(function, *args, pure=False,
                                  workers=None if worker is None else [worker],
                                  allow_other_workers=True)

    def reduce(self, function, merge):
        """function(*chunk's blocks) over every chunk, merged by merge."""
        return self._pass(function, merge, None, keep=False)[0]

    def reduce_keeping(self, function, merge, kept=None):
        """function(chunk index, value kept, *chunk's blocks) -> (partial,
        value to keep) over every chunk, the partials merged by merge; the
        kept values stay on the workers. kept: what the previous such pass
        returned (None: every value kept is None). Returns (merged, kept)."""
        return self._pass(function, merge, kept, keep=True)

    def _pass(self, function, merge, kept, keep):
        tasks = [self.submit(_worker_pass, worker, indices, function, merge, len(self.blocks[0]),
                             indices, keep, None if kept is None else kept[g])
                 for g, (worker, indices) in enumerate(self.groups)]
        partials = tasks
        if keep:
            # Only the partials come to the client; the kept values stay.
            partials = [self._on(worker, _partials, task)
                        for task, (worker, _) in zip(tasks, self.groups)]
        nodes = {}
        for result in self.client.gather(partials):
            nodes.update(result if keep else result[0])
        merged = _root(_climb(functools.partial(_merge_all, merge), len(self.blocks[0]), nodes))
        return merged, tasks if keep else None


def map_rows(function, X, *, n_outputs=None, dtype=np.float64):
    """Lazy function(chunk) over X's row chunks: a vector (n_outputs None) or
    n_outputs columns per row, with known chunks and explicit meta."""
    if n_outputs is None:
        return X.map_blocks(function, dtype=dtype, drop_axis=1, chunks=(X.chunks[0],),
                            meta=np.empty((0,), dtype=dtype))
    return X.map_blocks(function, dtype=dtype, chunks=(X.chunks[0], (n_outputs,)),
                        meta=np.empty((0, 0), dtype=dtype))


class NativeThreads(WorkerPlugin):
    """Bounds the native oneTBB and OpenBLAS threads of each worker process to
    the worker's thread count, so that tasks running side by side do not
    oversubscribe the cores."""

    name = "kestrix-native-threads"

    def setup(self, worker):
        nthreads = worker.state.nthreads
        if isinstance(nthreads, numbers.Integral) and nthreads >= 1:
            kc.set_num_threads(int(nthreads))


def use_native_threads():
    """Registers NativeThreads on the current distributed client's workers
    (registering it again replaces it); without a distributed client there
    is nothing to do."""
    try:
        client = default_client()
    except ValueError:
        return
    client.register_plugin(NativeThreads(), name=NativeThreads.name)


class SupervisedFit:
    """``fit`` of the supervised kestrix.dask estimators: dask input is fitted
    on the cluster by the class's ``_fit_dask(X, y)``; anything else in this
    process by the kestrix estimator the class derives from."""

    def fit(self, X, y, sample_weight=None):
        """Fit on X of shape (n_samples, n_features) and y of shape (n_samples,).
        Dask arrays or DataFrames are fitted on the cluster; anything else in
        this process by the kestrix estimator. Returns self."""
        if not is_dask(X):
            return super().fit(X, local(y), local(sample_weight))
        if sample_weight is not None:
            raise NotImplementedError("kestrix.dask fits do not take sample_weight yet")
        return self._fit_dask(X, y)
