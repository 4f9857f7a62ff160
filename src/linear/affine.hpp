#pragma once
// What the linear regressors share around their solvers: the size checks of
// fit and predict (each model with its own messages) and the prediction
// A * (weights, bias) on the bias-augmented matrix.

#include <cstddef>
#include <vector>

namespace kestrix {

struct SizeMessages {
    const char* bad_dimensions;    // n = 0 or m = 0
    const char* size_mismatch;     // X or y holds another number of values
    const char* feature_mismatch;  // predict with another m than the fitted one
};

// n, m > 0 and n*(m+1), (m+1)^2 fit BLAS's int: the checks of a fit whose X
// and y are read through pointers.
void check_fit_counts(size_t n, size_t m, const SizeMessages& messages);

// n, m > 0; X holds n*m values and y n; n*(m+1) and (m+1)^2 fit BLAS's int.
void check_fit_sizes(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                     size_t m, const SizeMessages& messages);

// n, m > 0; m equals the fitted feature count; X holds at least n*m values
// (natively it may be shorter, and is then never read past its end); the
// augmented sizes fit BLAS's int.
void check_predict_sizes(const std::vector<double>& X, size_t n, size_t m, size_t fitted_m,
                         const SizeMessages& messages);

// n predictions from the column-major n x (m+1) augmented matrix A, m =
// weights.size().
std::vector<double> predict_augmented(const std::vector<double>& A, size_t n,
                                      const std::vector<double>& weights, double bias);

}  // namespace kestrix
