#pragma once
// Kernel functions of the support vector classifier, the data-driven RBF width
// and the random Fourier feature map that approximates the RBF kernel.
//
// A kernel value is computed in one of three forms that differ only in
// rounding, and each caller keeps its own form so that results do not move:
//   - kernel_from_dot: the on-demand form (strided BLAS dot product; RBF from
//     precomputed squared norms as exp((2 x.z - |x|^2 - |z|^2) * gamma));
//   - cached_kernel_from_dot: the Gram-matrix form (RBF as one fused
//     multiply-add 2 x.z - |x|^2, then minus |z|^2);
//   - scoring_kernel: the prediction form (RBF on the summed squared
//     differences, the polynomial dot product by fused multiply-adds).

#include <cstddef>
#include <string>
#include <vector>

#include "core/matrix_view.hpp"

namespace kestrix {

enum class KernelKind { Linear, Poly, Rbf, Unsupported };

// Exact, case-sensitive: "linear", "poly", "rbf"; anything else is Unsupported.
KernelKind kernel_kind(const std::string& name);

struct KernelParams {
    KernelKind kind = KernelKind::Linear;
    double gamma = 0.0;
    double coef0 = 0.0;
    int degree = 3;
};

// Sample i of a column-major matrix with `stride` rows, dotted with sample j.
double strided_dot(const double* xi, const double* xj, size_t m, size_t stride);

// Throws std::invalid_argument "Unsupported kernel type" for an unknown kernel.
double kernel_from_dot(const KernelParams& k, double dot, double sq_i, double sq_j);
double cached_kernel_from_dot(const KernelParams& k, double dot, double sq_i, double sq_j);

// K(x, z) for a contiguous x and a z read with the given stride. An unknown
// kernel contributes 0.
double scoring_kernel(const KernelParams& k, const double* x, const double* z, size_t m,
                      size_t z_stride);

// True when scoring_kernel(k, x, z, ...) is finite for a finite x with
// |x|^2 = sq_x and every finite z with |z|^2 <= max_sq_z: a term with a zero
// coefficient then adds exactly nothing to a score.
bool scoring_kernel_finite(const KernelParams& k, double sq_x, double max_sq_z);

// 1 / (m * var) with var the population variance of all n*m entries pooled;
// var is 1 when there are no entries or when it is not positive.
double gamma_scale(const std::vector<double>& X, size_t n, size_t m);
// The same for n*m values read in place.
double gamma_scale(const double* X, size_t n, size_t m);
// The same for X in either layout and type, summed in column-major order (so
// every layout gives the same value).
double gamma_scale(const MatrixView& X);

// Draws the map for m input features: `weights` is a row-major D x m matrix of
// sqrt(2 gamma)-scaled standard normals, `offsets` D phases uniform in
// [0, 2 pi). A fresh MT19937 seeded with 42 is used each time, so the same m
// and gamma always give the same map.
void draw_feature_map(size_t D, size_t m, double gamma, std::vector<double>& weights,
                      std::vector<double>& offsets);

// Z (column-major n x D) with Z[i + j n] = sqrt(2/D) cos(w_j . x_i + b_j), in
// parallel over samples. The map must have been drawn for at least m features.
void map_features(const std::vector<double>& X, size_t n, size_t m,
                  const std::vector<double>& weights, const std::vector<double>& offsets,
                  std::vector<double>& Z);
// The same for n*m values read in place.
void map_features(const double* X, size_t n, size_t m, const std::vector<double>& weights,
                  const std::vector<double>& offsets, std::vector<double>& Z);

}  // namespace kestrix
