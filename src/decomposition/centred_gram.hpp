#pragma once
// The centred cross-products of a tall matrix, sum_i w_i (x_i - mean)(x_i - mean)',
// read in place in either layout, float64 or float32, by one of two routes:
//  - a kernel of our own (float64, 8 to 512 features): rows are taken in
//    panels that fit the second-level cache, each panel is shifted by a point
//    near the data while it is packed (so a mean far from the origin costs no
//    precision), and the packed panel is multiplied by itself with a
//    register-blocked fused multiply-add micro-kernel (512-bit or 256-bit
//    vectors, chosen at run time), lower triangle only;
//  - BLAS (every other width, and float32): dsyrk or ssyrk over blocks of
//    rows straight from X (transpose flags flipped for samples stored row by
//    row) when the rows need neither weights nor a shift, else over each
//    block shifted and scaled into a block-sized buffer; each block's product
//    is added to float64 sums, so float32 data costs float32 products over a
//    block and no more.
// Rows are grouped into chunks whose count depends only on the sizes; the
// chunks run in parallel and are added in chunk order, so the result does
// not depend on the number of threads.

#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"

namespace kestrix {

struct CentredGram {
    std::vector<double> gram;  // m x m, column-major; the lower triangle is set
    std::vector<double> mean;  // m weighted column means
    double weight_sum = 0.0;   // sum of the weights (n when unweighted)
};

// The multiplication: automatic picks the widest micro-kernel the processor
// runs for float64 data of 8 to 512 features (where it pays) and BLAS
// elsewhere. The others force one, for tests.
enum class GramKernel { automatic, avx512, avx2, blas };

// Whether this processor runs the kernel.
bool gram_kernel_runs(GramKernel kernel);

// X: n samples of m features in either layout. weights: nullptr for all
// ones, else n non-negative values. n >= 1, m >= 1; the kernel must run here.
CentredGram centred_gram(const MatrixView& X, const double* weights,
                         GramKernel kernel = GramKernel::automatic);

// The sum of count values in float64: eight running sums (so that the loop
// vectorises) added in a fixed order.
template <class T>
double lane_sum(const T* v, size_t count) {
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    size_t k = 0;
    for (; k + 8 <= count; k += 8)
        for (size_t q = 0; q < 8; ++q) s[q] += static_cast<double>(v[k + q]);
    double t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    for (; k < count; ++k) t += static_cast<double>(v[k]);
    return t;
}

// The same on X column-major (sample i, feature j at X[i + j*n]) or, with
// row_major, sample by sample (X[i*m + j]).
CentredGram centred_gram(const double* X, const double* weights, size_t n, size_t m,
                         bool row_major = false, GramKernel kernel = GramKernel::automatic);

}  // namespace kestrix
