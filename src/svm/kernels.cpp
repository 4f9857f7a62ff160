/*
 * Turns dot products or raw feature vectors into kernel values, derives an RBF width from the
 * spread of the data, and builds a random cosine feature map. The kernel functions branch on the
 * kind held in KernelParams and keep no state between calls. The std::vector overloads check sizes
 * and then hand over to the pointer overloads, which read the values in place. For the feature
 * map, draw_feature_map must run first: map_features takes the number of output features from the
 * offsets it filled and reads the weights row by row.
 */
#include "svm/kernels.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/sizes.hpp"

namespace kestrix {

namespace {

const char* const kUnsupported = "Unsupported kernel type";

// BLAS takes its dimensions as int, so a larger size_t would be cut off by the cast.
bool fits_int(size_t v) { return v <= static_cast<size_t>(INT_MAX); }

}  // namespace

KernelKind kernel_kind(const std::string& name) {
    if (name == "linear") return KernelKind::Linear;
    if (name == "poly") return KernelKind::Poly;
    if (name == "rbf") return KernelKind::Rbf;
    return KernelKind::Unsupported;
}

// Steps both pointers by stride, so with 3 rows the features of sample i sit at xi[0], xi[3],
// xi[6]. Both m and stride must fit an int.
double strided_dot(const double* xi, const double* xj, size_t m, size_t stride) {
    return cblas_ddot(static_cast<int>(m), xi, static_cast<int>(stride), xj,
                      static_cast<int>(stride));
}

double kernel_from_dot(const KernelParams& k, double dot, double sq_i, double sq_j) {
    switch (k.kind) {
        case KernelKind::Linear: return dot;
        case KernelKind::Poly: return std::pow(dot + k.coef0, static_cast<double>(k.degree));
        // The exponent is -gamma times |xi - xj|^2 written out. For xi = (1, 0), xj = (2, 0) and
        // gamma 0.5: (2*2 - 1 - 4) * 0.5 = -0.5. The squared norms matter to this case only.
        case KernelKind::Rbf: return std::exp((2.0 * dot - sq_i - sq_j) * k.gamma);
        default: throw std::invalid_argument(kUnsupported);
    }
}

double cached_kernel_from_dot(const KernelParams& k, double dot, double sq_i, double sq_j) {
    // The fused step rounds once where kernel_from_dot rounds twice, so the last bits may differ;
    // the other kinds share that function, including its throw.
    if (k.kind == KernelKind::Rbf) return std::exp((std::fma(2.0, dot, -sq_i) - sq_j) * k.gamma);
    return kernel_from_dot(k, dot, sq_i, sq_j);
}

double scoring_kernel(const KernelParams& k, const double* x, const double* z, size_t m,
                      size_t z_stride) {
    switch (k.kind) {
        case KernelKind::Rbf: {
            double d = 0.0;
            for (size_t f = 0; f < m; ++f) {
                const double diff = x[f] - z[f * z_stride];
                // A sum of squares cannot go negative, so the result never exceeds 1, whereas
                // rounding in the dot-product form can push its exponent slightly above 0.
                d += diff * diff;
            }
            return std::exp(-k.gamma * d);
        }
        case KernelKind::Linear:
        case KernelKind::Poly: {
            double dot = 0.0;
            for (size_t f = 0; f < m; ++f) dot = std::fma(x[f], z[f * z_stride], dot);
            if (k.kind == KernelKind::Linear) return dot;
            return std::pow(dot + k.coef0, static_cast<double>(k.degree));
        }
        default: return 0.0;
    }
}

bool scoring_kernel_finite(const KernelParams& k, double sq_x, double max_sq_z) {
    switch (k.kind) {
        case KernelKind::Rbf:
            // exp(-gamma d) with d in [0, inf] stays in [0, 1]; gamma = 0 would
            // meet an overflowed d as 0 * inf.
            return std::isfinite(k.gamma) && k.gamma > 0.0;
        case KernelKind::Linear:
        case KernelKind::Poly: {
            // Every partial dot product is at most |x| |z| in magnitude (the 2
            // covers rounding), so the power is bounded by that of B.
            const bool linear = k.kind == KernelKind::Linear;
            const double coef0 = linear ? 0.0 : k.coef0;
            const double degree = linear ? 1.0 : static_cast<double>(k.degree);
            // Taking the roots separately avoids an overflow in the product: 1e200 and 1e200 give
            // 1e100 * 1e100, while their product would be infinite.
            const double B = 2.0 * std::sqrt(sq_x) * std::sqrt(max_sq_z) + std::fabs(coef0);
            // A negative degree is refused because the power then grows as its base nears 0, so B
            // bounds nothing. With sq_x = 4, max_sq_z = 9, coef0 = 1 and degree 3, B is 2*2*3 + 1
            // = 13 and the bound 2197.
            return degree >= 0.0 && std::isfinite(B) && std::pow(B, degree) <= 1e300;
        }
        default: return true;  // contributes 0
    }
}

double gamma_scale(const std::vector<double>& X, size_t n, size_t m) {
    size_t N = 0;
    // The pointer overload multiplies n by m unchecked, so overflow and a short X must be caught
    // here.
    if (!checked_mul(n, m, N) || X.size() < N)
        throw std::invalid_argument("gamma_scale: X holds fewer than n * m values");
    return gamma_scale(X.data(), n, m);
}

double gamma_scale(const double* X, size_t n, size_t m) {
    const size_t N = n * m;
    double var = 1.0;
    if (N > 0) {
        double sum = 0.0, sum_sq = 0.0;
        for (size_t k = 0; k < N; ++k) {
            sum += X[k];
            sum_sq += X[k] * X[k];
        }
        const double count = static_cast<double>(N);
        const double mean = sum / count;
        // Mean of the squares minus the squared mean: the values 1 and 3 give 10/2 - 2*2 = 1.
        var = std::fma(-mean, mean, sum_sq / count);
    }
    // Constant data gives a variance of 0, or slightly below it through rounding, which would make
    // the width infinite or negative.
    if (var <= 0.0) var = 1.0;
    return 1.0 / (static_cast<double>(m) * var);
}

double gamma_scale(const MatrixView& X) {
    const size_t n = X.rows(), m = X.cols();
    // With no gap between columns the values form one flat array. Otherwise the loops below visit
    // them column by column, the same order, so the sums round alike.
    if (X.column_major() && !X.is_float32() && (X.ld() == n || m <= 1))
        return gamma_scale(X.data<double>(), n, m);
    double var = 1.0;
    if (n * m > 0) {
        double sum = 0.0, sum_sq = 0.0;
        for (size_t j = 0; j < m; ++j)
            for (size_t i = 0; i < n; ++i) {
                const double v = X(i, j);
                sum += v;
                sum_sq += v * v;
            }
        const double count = static_cast<double>(n * m);
        const double mean = sum / count;
        var = std::fma(-mean, mean, sum_sq / count);
    }
    if (var <= 0.0) var = 1.0;
    return 1.0 / (static_cast<double>(m) * var);
}

void draw_feature_map(size_t D, size_t m, double gamma, std::vector<double>& weights,
                      std::vector<double>& offsets) {
    size_t Dm = 0;
    if (!checked_mul(D, m, Dm))
        throw std::invalid_argument("feature map: D * m does not fit in memory");
    std::mt19937 generator(42);
    weights.resize(Dm);
    offsets.resize(D);
    // The normal distribution object keeps its second polar-method variate
    // between draws, so it must live through all D*m draws.
    std::normal_distribution<double> normal(0.0, 1.0);
    const double scale = std::sqrt(2.0 * gamma);
    for (size_t l = 0; l < Dm; ++l) weights[l] = scale * normal(generator);
    // Drawn from the same generator after the weights; swapping the two loops would change the
    // whole map.
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double two_pi = 2.0 * M_PI;
    for (size_t j = 0; j < D; ++j) offsets[j] = two_pi * uniform(generator);
}

void map_features(const std::vector<double>& X, size_t n, size_t m,
                  const std::vector<double>& weights, const std::vector<double>& offsets,
                  std::vector<double>& Z) {
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() < nm)
        throw std::invalid_argument("feature map: X holds fewer than n * m values");
    map_features(X.data(), n, m, weights, offsets, Z);
}

void map_features(const double* X, size_t n, size_t m, const std::vector<double>& weights,
                  const std::vector<double>& offsets, std::vector<double>& Z) {
    const size_t D = offsets.size();
    size_t Dm = 0, nD = 0;
    if (!checked_mul(D, m, Dm) || weights.size() < Dm)
        throw std::invalid_argument("feature map: drawn for fewer features than X has");
    if (!fits_int(m)) throw std::invalid_argument("feature map: m must be below 2^31");
    if (!checked_mul(n, D, nD)) throw std::invalid_argument("feature map: n * D overflows");
    Z.resize(nD);
    // With D = 200 this is 0.1, so each mapped value lies in [-0.1, 0.1].
    const double s = std::sqrt(2.0 / static_cast<double>(D));
    const int mi = static_cast<int>(m);
    // Each task writes only the rows of Z in its own range, so the tasks need no locking.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        // A private contiguous copy of each row makes every dot product unit-stride.
        std::vector<double> x(m);
        for (size_t i = r.begin(); i != r.end(); ++i) {
            for (size_t f = 0; f < m; ++f) x[f] = X[i + f * n];
            for (size_t j = 0; j < D; ++j) {
                const double dot = cblas_ddot(mi, weights.data() + j * m, 1, x.data(), 1);
                Z[i + j * n] = s * std::cos(dot + offsets[j]);
            }
        }
    });
}

}  // namespace kestrix
