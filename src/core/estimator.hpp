#pragma once
// Abstract estimator interfaces shared by every model.
//
// Data crossing these interfaces:
//   X: n*m doubles, column-major: feature j of sample i is X[i + j*n].
//   y: n doubles, y[i] belongs to sample i.
// Results are returned by value; their layout for predict_proba/transform is
// the estimator's own and documented on each class.

#include <cstddef>
#include <vector>

namespace kestrix {

class EstimatorBase {
public:
    virtual ~EstimatorBase() {}
    virtual void fit(const std::vector<double>& X, const std::vector<double>& y,
                     size_t n, size_t m) = 0;
    virtual std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) = 0;
};

// Marks the regressors; adds nothing.
class RegressionBase : public EstimatorBase {};

class ClassificationBase : public EstimatorBase {
public:
    virtual std::vector<double> predict_proba(const std::vector<double>& X, size_t n,
                                              size_t m) = 0;
};

class UnsupervisedEstimatorBase : public EstimatorBase {
public:
    ~UnsupervisedEstimatorBase() override {}
    // Supervised entry point: y is ignored, so unsupervised models can sit
    // wherever an EstimatorBase is expected.
    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override = 0;
    virtual void fit(const std::vector<double>& X, size_t n, size_t m) = 0;
    virtual std::vector<double> transform(const std::vector<double>& X, size_t n, size_t m) = 0;
    virtual std::vector<double> fit_transform(const std::vector<double>& X, size_t n, size_t m);
    virtual std::vector<double> fit_predict(const std::vector<double>& X, size_t n, size_t m);
};

}  // namespace kestrix
