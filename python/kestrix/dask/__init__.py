"""Kestrix estimators whose fits run on a Dask cluster.

Each estimator here is the kestrix estimator of the same name with the same
parameters and fitted attributes. Given dask arrays (or dask DataFrames),
``fit`` reduces every chunk of rows where it lives to small statistics,
merges them in a tree and fits from the result, without gathering the data;
``predict`` returns a lazy dask array chunked like X's rows and ``score`` is
computed on the cluster. Given NumPy input they behave like the kestrix
estimators. Fitted estimators pickle, and predict on NumPy arrays.

Needs the ``kestrix[dask]`` extra (dask and distributed). The workers'
native threads are bounded to each worker's thread count.
"""
from ._decomposition import PCA
from ._execution import NativeThreads
from ._linear import LinearRegression, Ridge
from ._forest import RandomForestClassifier
from ._logistic import LogisticRegression
from ._postfit import SVC, DecisionTreeClassifier

__all__ = ["LinearRegression", "Ridge", "PCA", "NativeThreads"]
__all__ += ["LogisticRegression"]
__all__ += ["RandomForestClassifier"]
__all__ += ["SVC", "DecisionTreeClassifier"]
