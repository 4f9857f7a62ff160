#pragma once
// Argument checks shared by the tree and the forest. They throw
// std::invalid_argument (Python ValueError) naming the method and the problem.

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sizes.hpp"

namespace kestrix::tree_checks {

// X must hold the n*m values the caller claims (computed without wrapping).
inline void check_matrix_size(const std::vector<double>& X, size_t n, size_t m,
                              const char* method) {
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() < nm)
        throw std::invalid_argument(std::string(method) + ": X holds " +
                                    std::to_string(X.size()) + " values, fewer than n * m = " +
                                    std::to_string(n) + " * " + std::to_string(m));
}

// At least one sample, and sample and feature indices that fit in int.
inline void check_training_shape(size_t n, size_t m) {
    if (n == 0) throw std::invalid_argument("fit: X has no rows; a tree needs at least one sample");
    if (n > INT_MAX || m > INT_MAX)
        throw std::invalid_argument("fit: at most 2147483647 samples and 2147483647 features");
}

// Training data: the shape checks, and an X and a y that hold the values
// the caller claims.
inline void check_training_data(const std::vector<double>& X, const std::vector<double>& y,
                                size_t n, size_t m) {
    check_training_shape(n, m);
    check_matrix_size(X, n, m, "fit");
    if (y.size() < n)
        throw std::invalid_argument("fit: y holds " + std::to_string(y.size()) +
                                    " values, fewer than the " + std::to_string(n) + " samples");
}

// Prediction needs a fit and every feature the fit saw; extra columns are
// never read.
inline void check_prediction_shape(bool fitted, const char* model, size_t n_features, size_t m,
                                   const char* method) {
    if (!fitted)
        throw std::invalid_argument(std::string(method) + ": the " + model +
                                    " is not fitted; call fit first");
    if (m < n_features)
        throw std::invalid_argument(std::string(method) + ": X has " + std::to_string(m) +
                                    " features but the " + model + " was fitted on " +
                                    std::to_string(n_features));
}

// The shape checks, and an X that holds the n*m values the caller claims.
inline void check_prediction_input(bool fitted, const char* model, size_t n_features,
                                   const std::vector<double>& X, size_t n, size_t m,
                                   const char* method) {
    check_prediction_shape(fitted, model, n_features, m, method);
    check_matrix_size(X, n, m, method);
}

}  // namespace kestrix::tree_checks
