#pragma once
// Principal component analysis: the eigenvectors of the sample covariance
// (n - 1 divisor) that belong to its p largest eigenvalues.
//
// Component order follows the eigensolver's ascending eigenvalues: component
// 0 belongs to the p-th largest eigenvalue and component p - 1 to the largest.
// components holds p*m values, component-major: coefficient j of component c
// at c*m + j. Signs are the eigensolver's.

#include <cstdint>
#include <vector>

#include "core/estimator.hpp"

namespace kestrix {

class PCA : public UnsupervisedEstimatorBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // Stored unchanged; fit checks it against the data.
    explicit PCA(int32_t n_components);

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

    int32_t get_n_components() const { return n_components; }
    std::vector<double> get_mean() const { return mean; }
    std::vector<double> get_components() const { return components; }
    bool check_initialize() const { return initialized; }

private:
    int32_t n_components;
    std::vector<double> mean;
    std::vector<double> components;
    bool initialized = false;
};

}  // namespace kestrix
