#pragma once
// k-means clustering: k-means++ seeding, then Lloyd iterations run either by
// the plain loop (optionally assigning through a k-d tree) or by the
// bound-accelerated Elkan and Hamerly runs.
//
// Centroids are stored feature-major: feature f of centroid c at c + f*k.
// predict gives each sample the index of its nearest centroid (as a double);
// transform gives n*k Euclidean distances, sample-major (i*k + c).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/estimator.hpp"
#include "core/matrix_view.hpp"

namespace kestrix {

enum class KMeansAlgorithm : int32_t { STANDARD = 0, ELKAN = 1, HAMERLY = 2 };

class KMeans : public UnsupervisedEstimatorBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // Options after use_kdtree (all off by default, which is the plain
    // behaviour above):
    // - seed: -1 draws from the system's random device; otherwise one
    //   generator seeded with it serves every draw of a fit (seeding and
    //   empty-cluster reseeding), so equal seeds give equal clusterings.
    // - n_local_trials: 0 is single-candidate k-means++; t >= 1 draws t
    //   candidates per step and keeps the one that lowers the potential most.
    // - threaded: the plain loop (and its k-d tree assignment) runs on all
    //   cores when the data is large enough to share out (worth_threads in
    //   chunks.hpp), over fixed sample chunks reduced in order, so the result
    //   does not depend on the thread count.
    // - tol_on_squared_shift: stop once the sum of the centroids' squared
    //   shifts is <= tol (every algorithm), instead of the plain loop's test
    //   on the sum of the shifts.
    // - init: "k-means++", or "random" (k distinct samples drawn uniformly).
    // - gemm_distances: the Lloyd loop ("lloyd" without the k-d tree), the
    //   labels and inertia after a fit, predict and score find each sample's
    //   nearest centroid through matrix products (gemm_distances.hpp), with
    //   the exact distances recomputed wherever the products could misorder
    //   two centroids: the same labels and inertia, far fewer operations.
    KMeans(int n_clusters, int max_iter, double tol,
           KMeansAlgorithm algorithm = KMeansAlgorithm::STANDARD, bool use_kdtree = false,
           int64_t seed = -1, int n_local_trials = 0, bool threaded = false,
           bool tol_on_squared_shift = false, const std::string& init = "k-means++",
           bool gemm_distances = false);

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

    // Fits on X (n*m values, column-major, read in place) with optional
    // per-sample weights (nullptr: every sample weighs 1): the weighted
    // objective sum_i w_i * ||x_i - c(i)||^2. Ends with the labels and the
    // inertia of the training samples against the final centroids. With no
    // weights and every option at its default this is fit's algorithm.
    void fit_weighted(const double* X, const double* sample_weight, size_t n, size_t m);
    // As fit_weighted, but iterating from the given k centroids (k*m values,
    // one row of m per centroid) instead of seeding.
    void fit_from_centroids(const double* X, const double* sample_weight, size_t n, size_t m,
                            const double* start);
    // sum_i w_i * (squared distance from sample i to its nearest centroid).
    double score_weighted(const double* X, const double* sample_weight, size_t n, size_t m) const;

    // fit_weighted, fit_from_centroids, predict, transform and score_weighted
    // on a view of X (either layout, float64 or float32), read in place: the
    // fit keeps X, the model, O(n) vectors and block-sized scratch. The same
    // values in any layout or type give the same model. predict writes n
    // labels, transform n*k distances sample-major (i*k + c).
    void fit_in_place(const MatrixView& X, const double* sample_weight);
    void fit_from_centroids_in_place(const MatrixView& X, const double* sample_weight,
                                     const double* start);
    void predict_in_place(const MatrixView& X, int32_t* out) const;
    void transform_in_place(const MatrixView& X, double* out) const;
    void transform_in_place(const MatrixView& X, float* out) const;
    double score_in_place(const MatrixView& X, const double* sample_weight) const;

    int get_n_clusters() const { return n_clusters; }
    std::vector<double> get_centroids() const { return centroids; }
    bool check_initialize() const { return initialized; }
    // Centroid updates made by the last fit (or run).
    int n_iter() const { return iterations; }
    // Lloyd iterations run by the last fit: the updates, and the pass that
    // found the assignment repeated (scikit-learn counts it too), within
    // max_iter.
    int get_n_iter() const {
        return std::min(iterations + (stopped_on_repeat ? 1 : 0), std::max(max_iter, 0));
    }
    // The last fit stopped on its tolerance or a repeated assignment.
    bool get_converged() const { return converged; }
    // Inertia and labels of the training samples, left by fit_weighted and
    // fit_from_centroids (NaN and empty after a plain fit).
    double get_inertia() const {
        return inertia.value_or(std::numeric_limits<double>::quiet_NaN());
    }
    const std::vector<int32_t>& get_labels() const { return labels; }

private:
    // What a fit's iterations read besides X and the options.
    struct FitContext {
        const double* weights = nullptr;    // nullptr: every sample weighs 1
        std::mt19937* generator = nullptr;  // nullptr: a fresh device-seeded one per draw
        bool stop_on_tol = false;           // the bounded runs also take the shift test
        bool parallel = true;               // the sample loops run on the worker threads
        bool fixed_sums = false;            // Elkan's sums over fixed chunks, in order
        size_t draw_index(size_t n) const;
    };
    static const FitContext kPlainFit;

    bool plain_options() const;
    size_t checked_shape(size_t n, size_t m, const char* method) const;
    size_t checked_view_fit(const MatrixView& X, const char* method) const;
    size_t checked_view_model(const MatrixView& X, const char* method) const;
    void fit_view(const MatrixView& X, const double* sample_weight, const char* method);
    void fit_from_centroids_view(const MatrixView& X, const double* sample_weight,
                                 const double* start, const char* method);
    template <class T>
    void transform_view(const MatrixView& X, T* out) const;
    // The optional fits: seeding (unless start is given), iterations, then the
    // training samples' labels and inertia.
    // Runs one of the fits; when its centroids come out non-finite (sums that
    // overflowed), restores the model from before and throws.
    template <class Fit>
    void keep_finite(Fit&& fit);
    void fit_optional(const MatrixView& X, const double* weights, const double* start);
    // Iterations from the current centroids; blocked picks the chunked loop
    // for the plain algorithm and the bounded run for Hamerly. Returns
    // whether labels and inertia are already those of the final centroids.
    bool iterate(const MatrixView& X, const FitContext& ctx, bool blocked);
    // Labels (into out, when given) against the current centroids; returns
    // the weighted inertia.
    // With cost false only the labels are wanted (the result is then 0).
    double label_pass(const MatrixView& X, const double* weights, int32_t* out,
                      bool cost = true) const;
    // Whether the blocked loop and label_pass take the products of
    // gemm_distances.hpp (the k-d tree, when asked for, assigns instead).
    bool use_gemm(const MatrixView& X) const;
    bool shift_stops(double sum_shift, double sum_sq_shift) const;
    // Counts the centroid update just made and reports it to a progress
    // listener; true (and converged) when stop_on_tol and the shift stops.
    bool counted_update_stops(double sum_shift, double sum_sq_shift, bool stop_on_tol);
    // Replaces the centroids by next (swapped, so next holds the old ones),
    // counts the iteration and applies the stop on the shifts (feature-major,
    // m features): true when the fit stops there.
    bool move_centroids(std::vector<double>& next, size_t m);
    void seed_plain(const MatrixView& X);
    void run_elkan_on(const MatrixView& X, const FitContext& ctx);
    void run_hamerly_on(const MatrixView& X, const FitContext& ctx);
    // Hamerly's run with its lower bounds, over fixed chunks: the optional path.
    void run_hamerly_bounded(const MatrixView& X, const FitContext& ctx);
    bool run_blocked(const MatrixView& X, const FitContext& ctx);
    size_t checked_clusters(const std::vector<double>& X, size_t n, size_t m,
                            const char* method) const;
    size_t checked_run(const std::vector<double>& X, size_t n, size_t m, const char* method,
                       bool blas_sizes) const;
    size_t checked_model(size_t m, const char* method) const;
    size_t checked_fitted(const std::vector<double>& X, size_t n, size_t m,
                          const char* method) const;
    void run_standard(const MatrixView& X, const FitContext& ctx);
    // Nearest centroid of every sample, through the k-d tree when use_kdtree
    // is set, else by a scan where the lowest index wins ties.
    void assign(const MatrixView& X, int* out) const;

    int32_t n_clusters;
    int32_t max_iter;
    double tol;
    KMeansAlgorithm algorithm;
    bool use_kdtree;
    bool initialized = false;
    std::vector<double> centroids;
    int iterations = 0;
    int64_t seed;
    int32_t n_local_trials;
    bool threaded;
    bool tol_on_squared_shift;
    std::string init;
    bool gemm_distances = false;
    bool converged = false;
    bool stopped_on_repeat = false;  // the last fit ended on a repeated assignment
    std::optional<double> inertia;
    std::vector<int32_t> labels;
};

}  // namespace kestrix
