"""Kestrix estimators whose fits run on a Dask cluster.

Each estimator here is the kestrix estimator of the same name with the same
parameters and fitted attributes. Given dask arrays (or dask DataFrames),
``fit`` reduces every chunk of rows where it lives to small statistics,
merges them in a tree and fits from the result, without gathering the data;
``predict`` returns a lazy dask array chunked like X's rows and ``score`` is
computed on the cluster. Given NumPy input they behave like the kestrix
estimators. Fitted estimators pickle, and predict on NumPy arrays.

Two kinds are not fitted from statistics: ``RandomForestClassifier`` grows
each worker's share of the trees on the rows that worker holds and merges
the forests (not the single-machine forest), and ``SVC`` and
``DecisionTreeClassifier`` gather the data to fit on one machine, below a
size limit, then predict on the cluster.

Needs the ``kestrix[dask]`` extra (dask and distributed). The workers'
native threads are bounded to each worker's thread count.
"""
from ._cluster import KMeans
from ._decomposition import PCA
from ._execution import NativeThreads
from ._forest import RandomForestClassifier
from ._linear import ElasticNet, Lasso, LinearRegression, Ridge
from ._logistic import LogisticRegression
from ._postfit import SVC, DecisionTreeClassifier

__all__ = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression", "KMeans",
           "PCA", "RandomForestClassifier", "SVC", "DecisionTreeClassifier", "NativeThreads"]
