"""How kestrix.dask runs on a cluster: input as row-chunked dask arrays with
one column block, one task per chunk reducing it to small statistics where it
lives, those merged in a tree, and lazy outputs with known chunks."""
import numbers

import dask
import dask.array as da
import numpy as np
from distributed import WorkerPlugin, default_client

import c_kestrix_core as kc

__all__ = ["is_dask", "local", "row_chunks", "target_chunks", "reduce_chunks", "map_rows",
           "use_native_threads"]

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


def reduce_chunks(reduce_chunk, merge, *arrays):
    """reduce_chunk over the row chunks of arrays (one task per chunk, run
    where the chunk is), the results merged SPLIT_EVERY at a time in a tree;
    computed, the single merged result is returned."""
    blocks = [a.to_delayed().ravel() for a in arrays]
    reduce_task = dask.delayed(reduce_chunk, pure=True)
    return merge_tree(merge, [reduce_task(*chunk) for chunk in zip(*blocks)])


def merge_tree(merge, parts):
    """The delayed parts merged SPLIT_EVERY at a time in a tree, computed."""
    merge_task = dask.delayed(_merge_all, pure=True)
    while len(parts) > 1:
        parts = [merge_task(merge, *parts[i:i + SPLIT_EVERY])
                 for i in range(0, len(parts), SPLIT_EVERY)]
    (result,) = dask.compute(parts[0])
    return result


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
