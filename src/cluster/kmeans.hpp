#pragma once
// k-means clustering: k-means++ seeding, then Lloyd iterations run either by
// the plain loop (optionally assigning through a k-d tree) or by the
// bound-accelerated Elkan and Hamerly runs.
//
// Centroids are stored feature-major: feature f of centroid c at c + f*k.
// predict gives each sample the index of its nearest centroid (as a double);
// transform gives n*k Euclidean distances, sample-major (i*k + c).

#include <cstdint>
#include <vector>

#include "core/estimator.hpp"

namespace kestrix {

enum class KMeansAlgorithm : int32_t { STANDARD = 0, ELKAN = 1, HAMERLY = 2 };

class KMeans : public UnsupervisedEstimatorBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    KMeans(int n_clusters, int max_iter, double tol,
           KMeansAlgorithm algorithm = KMeansAlgorithm::STANDARD, bool use_kdtree = false);

    using UnsupervisedEstimatorBase::fit;
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;
    void fit(const std::vector<double>& X, size_t n, size_t m) override;
    std::vector<double> transform(const std::vector<double>& X, size_t n, size_t m) override;
    std::vector<double> fit_transform(const std::vector<double>& X, size_t n, size_t m) override;

    // k-means++: fills the centroids with k samples of X drawn from a
    // generator seeded by the system's random device.
    void initialize_centroids(const std::vector<double>& X, size_t n, size_t m);
    // Refine the current centroids (k*m values, as the seeding leaves them)
    // until a reassignment pass changes no label or max_iter updates are done.
    void run_elkan(const std::vector<double>& X, size_t n, size_t m);
    void run_hamerly(const std::vector<double>& X, size_t n, size_t m);

    std::vector<double> get_centroids() const { return centroids; }
    bool check_initialize() const { return initialized; }
    // Centroid updates made by the last fit (or run); for native diagnostics.
    int n_iter() const { return iterations; }

private:
    size_t checked_clusters(const std::vector<double>& X, size_t n, size_t m,
                            const char* method) const;
    size_t checked_run(const std::vector<double>& X, size_t n, size_t m, const char* method,
                       bool blas_sizes) const;
    size_t checked_fitted(const std::vector<double>& X, size_t n, size_t m,
                          const char* method) const;
    void run_standard(const std::vector<double>& X, size_t n, size_t m);
    // Nearest centroid of every sample, through the k-d tree when use_kdtree
    // is set, else by a scan where the lowest index wins ties.
    void assign(const double* X, size_t n, size_t m, int* labels) const;

    int32_t n_clusters;
    int32_t max_iter;
    double tol;
    KMeansAlgorithm algorithm;
    bool use_kdtree;
    bool initialized = false;
    std::vector<double> centroids;
    int iterations = 0;
};

}  // namespace kestrix
