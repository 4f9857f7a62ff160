#pragma once
// Principal component analysis: the eigenvectors of the sample covariance
// (n - 1 divisor) that belong to its p largest eigenvalues.
//
// Component order follows the eigensolver's ascending eigenvalues: component
// 0 belongs to the p-th largest eigenvalue and component p - 1 to the largest.
// components holds p*m values, component-major: coefficient j of component c
// at c*m + j. Signs are the eigensolver's.

#include <cstdint>
#include <string>
#include <vector>

#include "core/estimator.hpp"
#include "core/matrix_view.hpp"

namespace kestrix {

struct PcaResult;  // decomposition/pca_solvers.hpp

class PCA : public UnsupervisedEstimatorBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // n_components is stored unchanged; fit checks it against the data.
    //
    // solver "standard" is the fit below; the others keep every n x m buffer
    // out of the fit and store the components' variances:
    //  - "covariance": the exact eigendecomposition of the smaller Gram matrix,
    //    the centred m x m cross-product when n >= m (one blocked pass over X,
    //    see pca_solvers.hpp), else the n x n one of the centred samples;
    //  - "randomized": a seeded randomized range finder with n_oversamples
    //    extra vectors and iterated_power power iterations (-1: 7 when
    //    n_components is below a tenth of min(n, m), else 4), then a small
    //    eigenproblem.
    // seed -1 draws the seed from the system's random device.
    explicit PCA(int32_t n_components, std::string solver = "standard",
                 int32_t n_oversamples = 10, int32_t iterated_power = -1,
                 int64_t seed = -1);

    using UnsupervisedEstimatorBase::fit;
    // Needs 1 <= p <= m and n >= 2; otherwise std::invalid_argument before any
    // state changes. An eigensolver failure throws std::runtime_error after
    // mean has been recomputed and the model marked initialized.
    void fit(const std::vector<double>& X, size_t n, size_t m) override;
    // Column-major n x p: the projection of sample i on component c at i + c*n.
    // Needs a fit with the same m.
    std::vector<double> transform(const std::vector<double>& X, size_t n, size_t m) override;
    std::vector<double> fit_transform(const std::vector<double>& X, size_t n, size_t m) override;
    // The transform.
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;

    // fit on n*m values read in place (column-major, as fit reads them).
    // sample_weight (nullptr: unweighted) needs the "covariance" solver and
    // weights with a sum above 1: the weighted mean and the weighted sum of
    // centred cross-products over (sum of weights - 1), frequency weights. A
    // fit with an opt-in solver changes nothing when it throws.
    void fit_weighted(const double* X, const double* sample_weight, size_t n, size_t m);
    // The same on X stored sample by sample (sample i, feature j at X[i*m + j]),
    // read in place by every solver but "standard", which copies it.
    void fit_rows(const double* X, const double* sample_weight, size_t n, size_t m);

    // The fit on X read in place through the view: either layout, float64 or
    // float32, no copy of X on any solver but "standard" (which centres its
    // own). float32 data is multiplied in float32 block by block, the
    // products added up in float64; the model is float64. The m x m
    // "covariance" route computes only the n_components largest eigenpairs
    // (the total variance is still the trace). Checks and failures as
    // fit_weighted's.
    void fit_in_place(const MatrixView& X, const double* sample_weight);
    // The projections of X (either layout, any number of rows) as n x p
    // values sample by sample (sample i, component c at out[i*p + c]), in
    // X's element type: one product with X in place less the projected mean.
    // Needs a fit with the same m.
    void transform_in_place(const MatrixView& X, double* out) const;
    void transform_in_place(const MatrixView& X, float* out) const;
    // p after a fit: the number of components stored (0 before).
    size_t output_components() const;

    // The "covariance" fit from moments merged elsewhere (chunk by chunk, say):
    // m means, the m x m centred cross-products (column-major; the lower
    // triangle is read) and the sample count or weight sum, above 1.
    void fit_moments(const double* mean, const double* cross_products, double n_samples,
                     size_t m);

    int32_t get_n_components() const { return n_components; }
    std::vector<double> get_mean() const { return mean; }
    std::vector<double> get_components() const { return components; }
    bool check_initialize() const { return initialized; }

    const std::string& get_solver() const { return solver; }
    int32_t get_n_oversamples() const { return n_oversamples; }
    int32_t get_iterated_power() const { return iterated_power; }
    int64_t get_seed() const { return seed; }
    // The variance along each component, in the components' order; empty
    // after a "standard" fit.
    std::vector<double> get_explained_variance() const { return explained_variance; }
    // The trace of the sample covariance (0 after a "standard" fit).
    double get_total_variance() const { return total_variance; }

private:
    void check_domain(size_t n, size_t m) const;
    void fit_standard(const double* X, size_t n, size_t m);
    // The engine of every fit. top_only: fit_in_place's partial eigensolve.
    void fit_view(const MatrixView& X, const double* sample_weight, bool top_only);
    size_t check_transform_input(const MatrixView& X) const;
    template <class T>
    void transform_typed(const MatrixView& X, T* out) const;
    // Takes an opt-in solver's result as the fitted model.
    void adopt(PcaResult&& result);

    int32_t n_components;
    std::vector<double> mean;
    std::vector<double> components;
    bool initialized = false;
    std::string solver;
    int32_t n_oversamples;
    int32_t iterated_power;
    int64_t seed;
    std::vector<double> explained_variance;
    double total_variance = 0.0;
};

}  // namespace kestrix
