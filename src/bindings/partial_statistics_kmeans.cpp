// Module-level k-means functions over chunks of rows (see partial_statistics.hpp).

#include <pybind11/stl.h>

#include "bindings/partial_statistics.hpp"
#include "cluster/partial_sums.hpp"

namespace kestrix::bindings {

namespace {

// Centroids as k rows of m values (C order), checked against the chunk's m.
std::vector<double> centroid_rows(const py::array_t<double>& centroids, size_t m,
                                  const char* method) {
    // The dimension test comes first because shape(1) does not exist for a 1-dimensional array;
    // the || then skips the second test.
    if (centroids.ndim() != 2 || static_cast<size_t>(centroids.shape(1)) != m)
        throw std::invalid_argument(std::string(method) +
                                    ": the centroids must be a 2-dimensional array with one "
                                    "column per feature of X");
    // The native code walks the centroids one after another, so any other layout is rearranged
    // first. A Fortran-ordered [[1, 2, 3], [4, 5, 6]] lies in memory as 1, 4, 2, 5, 3, 6 and is
    // read from here as 1, 2, 3, 4, 5, 6.
    py::array_t<double, py::array::c_style | py::array::forcecast> rows(centroids);
    std::vector<double> out(static_cast<size_t>(rows.size()));
    copy_bytes(rows, out);
    return out;
}

using SumsTuple = std::tuple<py::array_t<double>, py::array_t<double>, double,
                             py::array_t<int32_t>>;

// Returns sums and weights rather than finished means because sums can be added over chunks. If a
// cluster has sum 6 and weight 2 in one chunk and sum 9 and weight 3 in another, its new centroid
// is 15 / 5 = 3; averaging the chunk means would be wrong for unequal weights in general.
SumsTuple chunk_cluster_sums_array(const py::array_t<double>& X,
                                   const py::array_t<double>& centroids,
                                   const std::optional<py::array_t<double>>& sample_weight) {
    const ChunkView chunk = view_chunk(X, "chunk_cluster_sums");
    const MatrixView& x = chunk.view;
    const std::vector<double> rows = centroid_rows(centroids, x.m, "chunk_cluster_sums");
    const std::vector<double> w = sample_weights(sample_weight, x.n, "chunk_cluster_sums");
    // The flat vector rows no longer tells how many centroids it holds, so k is taken from the
    // array, whose second dimension centroid_rows has already checked.
    const size_t k = static_cast<size_t>(centroids.shape(0));
    cluster::ClusterSums s;
    {
        py::gil_scoped_release release;
        // An empty weight vector is passed as a null pointer, the callee's sign that there are no
        // weights.
        s = cluster::chunk_cluster_sums(x.data, chunk.row_major, w.empty() ? nullptr : w.data(),
                                        x.n, x.m, rows.data(), k);
    }
    py::array_t<int32_t> labels(static_cast<py::ssize_t>(x.n));
    // The copy runs over s.labels, not over the new array, and so relies on the callee returning
    // exactly one label for each of the x.n rows.
    std::copy(s.labels.begin(), s.labels.end(), labels.mutable_data());
    return {to_array(s.sums, k, x.m), to_array(s.weights, k), s.inertia, labels};
}

// Results for different sets of centres can be combined without a new pass over the old ones: the
// distance to the nearest of both sets is the elementwise minimum of the two arrays.
py::array_t<double> chunk_min_sq_distances_array(const py::array_t<double>& X,
                                                 const py::array_t<double>& centres) {
    const ChunkView chunk = view_chunk(X, "chunk_min_sq_distances");
    const MatrixView& x = chunk.view;
    const std::vector<double> rows = centroid_rows(centres, x.m, "chunk_min_sq_distances");
    const size_t c = static_cast<size_t>(centres.shape(0));
    std::vector<double> d;
    {
        // The centroids are already copied and k or c is already read, so no Python object is
        // touched until the lock is back.
        py::gil_scoped_release release;
        d = cluster::chunk_min_sq_distances(x.data, chunk.row_major, x.n, x.m, rows.data(), c);
    }
    return to_array(d, x.n);
}

}  // namespace

void bind_partial_statistics_kmeans(py::module_& m) {
    m.def("chunk_cluster_sums", &chunk_cluster_sums_array, py::arg("X"), py::arg("centroids"),
          py::arg("sample_weight") = py::none(),
          "(sums, weights, inertia, labels) of the rows X against centroids of shape "
          "(n_clusters, n_features): each cluster's weighted sum of its samples (n_clusters, "
          "n_features) and summed weight, the weighted sum of squared distances to the nearest "
          "centroid, and each row's nearest centroid (the lowest index among equals), as one "
          "Lloyd step of KMeans computes them.");
    m.def("chunk_min_sq_distances", &chunk_min_sq_distances_array, py::arg("X"),
          py::arg("centres"),
          "The squared distance of each row of X to the nearest of the centres (shape "
          "(n_centres, n_features)).");
}

}  // namespace kestrix::bindings
