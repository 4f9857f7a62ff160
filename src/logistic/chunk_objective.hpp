#pragma once
// The data term of the logistic objectives of the opt-in fits (binary and
// softmax; sum_i loss_i without the penalty) on one chunk of samples, for fits
// whose samples are spread over several processes: each chunk's loss,
// gradient or Hessian-vector product is computed where the chunk lives, the
// results are added, and LogisticRegression::fit_objective adds the penalty
// once. Coefficients are laid out as in those fits (K*m weights class by
// class, then the intercepts).

#include <cstddef>
#include <vector>

namespace kestrix {

struct LogisticChunk {
    const double* X = nullptr;  // n*m values, column-major, read in place
    const double* y = nullptr;  // n targets: 0/1 for two classes, else class indices below K
    size_t n = 0;
    size_t m = 0;
    size_t n_classes = 2;
    bool multinomial = false;  // the softmax model over n_classes; else the binary model (2)
    bool fit_intercept = true;
};

// Size of the coefficient vector of chunk's model.
size_t logistic_coefficient_count(const LogisticChunk& chunk);

// Returns the chunk's loss; grad receives its gradient.
double logistic_chunk_loss(const LogisticChunk& chunk, const std::vector<double>& theta,
                           std::vector<double>& grad);

// out receives the chunk's Hessian (of the loss at theta) times v.
void logistic_chunk_hessian_vector(const LogisticChunk& chunk, const std::vector<double>& theta,
                                   const std::vector<double>& v, std::vector<double>& out);

}  // namespace kestrix
