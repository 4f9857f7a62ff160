#pragma once
// One-vs-one multiclass classification on one shared training matrix: the
// K(K-1)/2 pair models are fitted side by side, each reading its two classes'
// rows of X in place, and their support vectors are gathered into one layout
// (grouped by class, with (K-1) x n_SV dual coefficients) from which the
// decision values of every pair come out of one kernel evaluation per test
// sample and support vector.

#include <cstddef>
#include <vector>

#include "svm/kernels.hpp"
#include "svm/svm_classification.hpp"

namespace kestrix {

struct OneVsOneLayout {
    // Indices into X's rows, grouped by class, ascending within a class.
    std::vector<size_t> support;
    // Support vectors of each class.
    std::vector<size_t> n_support;
    // Row-major (K-1) x n_SV: for the pair (i, j), class i's coefficients
    // y alpha sit in row j - 1 and class j's in row i.
    std::vector<double> dual_coef;
};

// models[p] is the model of the p-th pair (i, j), i < j, in lexicographic
// order, with class i as +1; each needs solver "smo" and no feature map.
// X: n*m values, column-major; classes: n class indices 0..K-1 with K from
// the number of models; sample_weight: n weights or nullptr. Pairs run in
// parallel; each pair's result is that of its model's fit_rows alone, so
// nothing depends on the thread count.
OneVsOneLayout fit_one_vs_one(const std::vector<SVMClassification*>& models, const double* X,
                              size_t n, size_t m, const double* classes,
                              const double* sample_weight);
// The same on X as the caller holds it (float64 or float32, either layout):
// each pair copies its own rows once, as float64 (fit_rows).
OneVsOneLayout fit_one_vs_one(const std::vector<SVMClassification*>& models, const MatrixView& X,
                              const double* classes, const double* sample_weight);

// Decision values, row-major n x K(K-1)/2, of the pairs in the layout:
// sv holds the n_SV support vectors (column-major n_SV x m), intercept the
// K(K-1)/2 biases. The linear kernel scores through each pair's primal
// weights, all pairs in one matrix product.
std::vector<double> one_vs_one_scores(const KernelParams& params, const double* X, size_t n,
                                      size_t m, const double* sv, size_t n_sv,
                                      const std::vector<size_t>& n_support,
                                      const std::vector<double>& dual_coef,
                                      const std::vector<double>& intercept);
// The same for X read in place (float64 or float32, either layout; scored in float64).
std::vector<double> one_vs_one_scores(const KernelParams& params, const MatrixView& X,
                                      const double* sv, size_t n_sv,
                                      const std::vector<size_t>& n_support,
                                      const std::vector<double>& dual_coef,
                                      const std::vector<double>& intercept);

// The (n x K, row-major) class decision from n x K(K-1)/2 pair values
// (positive towards the pair's first class): each class's votes plus its
// summed confidence c mapped to c / (3 (|c| + 1)), which stays below 1/3 in
// magnitude, so ties in votes go to the larger confidence. A value of exactly
// 0 votes for the first class.
std::vector<double> one_vs_one_votes(const std::vector<double>& scores, size_t n, size_t K);

// K with K(K-1)/2 = pairs; throws when there is none (K >= 2).
size_t classes_of_pairs(size_t pairs);

}  // namespace kestrix
