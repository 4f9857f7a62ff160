/*
 * Adapts the supervised interface to unsupervised models: the target is dropped, and the combined
 * calls run the derived class's fit first, then its transform or predict on the same X.
 */
#include "core/estimator.hpp"

namespace kestrix {

void UnsupervisedEstimatorBase::fit(const std::vector<double>& X, const std::vector<double>&,
                                    size_t n, size_t m) {
    fit(X, n, m);
}

std::vector<double> UnsupervisedEstimatorBase::fit_transform(const std::vector<double>& X,
                                                             size_t n, size_t m) {
    fit(X, n, m);
    return transform(X, n, m);
}

std::vector<double> UnsupervisedEstimatorBase::fit_predict(const std::vector<double>& X,
                                                           size_t n, size_t m) {
    fit(X, n, m);
    return predict(X, n, m);
}

}  // namespace kestrix
