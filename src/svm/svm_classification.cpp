#include "svm/svm_classification.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/finite.hpp"
#include "core/sizes.hpp"
#include "svm/kernel_cache.hpp"
#include "svm/smo_solver.hpp"

namespace kestrix {

namespace {

std::string format_label(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Every BLAS call here takes n or m as an int (and n as a stride).
bool fits_blas_int(size_t v) { return v < (size_t{1} << 31); }

LogisticRegression make_calibrator() {
    return LogisticRegression(LogisticRegressionSolverType::LBFGS, 1.0, 1e-6, 100, 1.0, 0.5, 1e-4,
                              10, 1);
}

// The same calibration objective and optimizer, stopped when the largest
// gradient entry meets tol or the objective stalls at rounding level: on a
// sum over thousands of samples the gradient's norm may never get below the
// absolute tol, and the plain settings would then run all 100 iterations.
LogisticRegression make_stopping_calibrator() {
    return LogisticRegression(LogisticRegressionSolverType::LBFGS, 1.0, 1e-6, 100, 1.0, 0.5, 1e-4,
                              10, 1, true, true, false,
                              64 * std::numeric_limits<double>::epsilon(), false, true);
}

}  // namespace

SVMClassification::SVMClassification(double C, double tol, int max_passes, std::string kernel,
                                     bool gamma_scale, double gamma, double coef0, int degree,
                                     bool approx_kernel, std::string solver, double cache_size,
                                     bool shrinking, int max_iter, bool calibrate)
    : C(C),
      tol(tol),
      max_passes(max_passes),
      kernel(std::move(kernel)),
      gamma_scale(gamma_scale),
      gamma(gamma_scale ? 0.0 : gamma),
      coef0(coef0),
      degree(degree),
      approx_kernel(approx_kernel),
      calibrator(make_calibrator()),
      solver(std::move(solver)),
      cache_size(cache_size),
      shrinking(shrinking),
      max_iter(max_iter),
      calibrate(calibrate),
      kind(kernel_kind(this->kernel)) {
    if (this->solver != "simplified" && this->solver != "smo")
        throw std::invalid_argument("SVMClassification: solver must be 'simplified' or 'smo', got '" +
                                    this->solver + "'");
    if (!(cache_size > 0.0) || !std::isfinite(cache_size))
        throw std::invalid_argument("SVMClassification: cache_size must be a positive number of MB");
    if (max_iter < -1)
        throw std::invalid_argument("SVMClassification: max_iter must be -1 (no limit) or >= 0");
}

double SVMClassification::kernel_at(size_t i, size_t j) const {
    if (i >= n_train || j >= n_train)
        throw std::out_of_range("kernel_at: sample index beyond the training set");
    const double* xi = X_train.data() + i;
    const double* xj = X_train.data() + j;
    const double dot = strided_dot(xi, xj, m_train, n_train);
    if (kind != KernelKind::Rbf) return kernel_from_dot(kernel_params(), dot, 0.0, 0.0);
    // The norms are cached by the fit; a fit that stopped before that leaves none.
    const bool norms = sq_norms.size() == n_train;
    const double si = norms ? sq_norms[i] : strided_dot(xi, xi, m_train, n_train);
    const double sj = norms ? sq_norms[j] : strided_dot(xj, xj, m_train, n_train);
    return kernel_from_dot(kernel_params(), dot, si, sj);
}

void SVMClassification::compute_approx_features(const std::vector<double>& X,
                                                std::vector<double>& Z, size_t n,
                                                size_t m) const {
    map_features(X, n, m, rff_weights, rff_offsets, Z);
}

// The SMO passes over the stored training set.
//
// The passes are reorganised only in ways that keep the sequence of alpha, b
// and activity flags exactly as the plain algorithm gives it:
//   - when every kernel value and label is finite, a term with alpha_l = 0
//     adds exactly zero, so the sums run over the nonzero alphas only, in
//     ascending order;
//   - the bookkeeping rescoring depends only on alpha, b and the flags; when
//     none of them changed since the last rescoring it would find nothing new
//     to withdraw, so it is skipped;
//   - the rescored samples are independent of each other: they are scored in
//     a parallel loop, several side by side so that their sequential sums
//     overlap in time, and the flags are updated afterwards in sample order;
//   - "linear" kernel values are the same doubles whether kernel_at computes
//     them on demand or once into a matrix for the duration of the passes;
//   - each term's coefficient alpha_l y_l is kept in `ay`, the same double
//     the product gives when it is formed on the fly.
// Weights, training scores and calibration depend only on the final alpha and
// b, so they are computed once after the last pass (finish_fit).
struct SVMClassification::Smo {
    SVMClassification& s;
    const size_t n;
    const double* y;
    // "linear" values of kernel_at, when the matrix is small enough.
    std::vector<double> linear_cache;
    const double* kmat;  // n x n kernel values, or null when computed on demand
    bool sparse = true;
    bool stale = true;
    std::vector<size_t> support;  // samples with alpha != 0, ascending
    std::vector<double> ay;       // alpha_l * y_l
    std::vector<size_t> rescored;
    std::vector<double> scores;

    static constexpr size_t kLinearCacheEntries = size_t{1} << 25;  // 256 MiB
    static constexpr int64_t kFullPassesPerLimit = 100;

    explicit Smo(SVMClassification& model)
        : s(model), n(model.n_train), y(model.y_train.data()), kmat(nullptr), ay(n, 0.0) {
        for (size_t l = 0; l < n; ++l) ay[l] = s.alphas[l] * y[l];
        for (size_t l = 0; l < n; ++l) sparse = sparse && std::isfinite(y[l]);
        if (!s.gram.empty()) {
            kmat = s.gram.data();
        } else if (s.kind == KernelKind::Linear &&
                   n <= kLinearCacheEntries / std::max<size_t>(n, 1)) {
            linear_cache.resize(n * n);
            tbb::parallel_for(size_t{0}, n, [&](size_t l) {
                for (size_t k = 0; k < n; ++k) linear_cache[k + l * n] = s.kernel_at(k, l);
            });
            kmat = linear_cache.data();
        }
        if (kmat) {
            for (size_t k = 0; k < n * n; ++k) sparse = sparse && std::isfinite(kmat[k]);
        } else if (s.kind == KernelKind::Linear) {
            // |x_k . x_l| <= |x_k| |x_l| bounds every partial sum of a dot product,
            // so finite dot products are guaranteed below this norm.
            for (size_t l = 0; l < n; ++l) {
                const double sq = strided_dot(s.X_train.data() + l, s.X_train.data() + l,
                                              s.m_train, n);
                sparse = sparse && sq <= 1e300;
            }
        } else {
            sparse = false;
        }
    }

    double K(size_t k, size_t l) const { return kmat ? kmat[k + l * n] : s.kernel_at(k, l); }

    // b + sum_l fma(alpha_l y_l, K(l, i), .), the score of the optimality test.
    double score_fma(size_t i) const {
        double f = s.bias;
        if (sparse) {
            for (size_t l : support) f = std::fma(ay[l], K(l, i), f);
        } else {
            for (size_t l = 0; l < n; ++l) f = std::fma(ay[l], K(l, i), f);
        }
        return f;
    }

    // sum_l alpha_l y_l K(l, i) + b, the score of the error refresh and bookkeeping.
    double score_sum(size_t i) const {
        double sum = 0.0;
        if (sparse) {
            for (size_t l : support) sum += ay[l] * K(l, i);
        } else {
            for (size_t l = 0; l < n; ++l) sum += ay[l] * K(l, i);
        }
        return sum + s.bias;
    }

    // score_sum of the samples idx[0..kWidth) into out[0..kWidth), from the
    // kernel matrix: independent sums side by side, each in support order, so
    // that they overlap in time instead of waiting on each other.
    static constexpr size_t kWidth = 8;
    void score_sum_block(const size_t* idx, double* out) const {
        const double* column[kWidth];
        double sum[kWidth];
        for (size_t c = 0; c < kWidth; ++c) {
            column[c] = kmat + idx[c] * n;
            sum[c] = 0.0;
        }
        for (size_t l : support) {
            const double a = ay[l];
            for (size_t c = 0; c < kWidth; ++c) sum[c] += a * column[c][l];
        }
        for (size_t c = 0; c < kWidth; ++c) out[c] = sum[c] + s.bias;
    }

    void set_alpha(size_t l, double value) {
        const bool was = s.alphas[l] != 0.0;
        const bool is = value != 0.0;
        s.alphas[l] = value;
        ay[l] = value * y[l];
        stale = true;
        if (was == is) return;
        auto at = std::lower_bound(support.begin(), support.end(), l);
        if (is)
            support.insert(at, l);
        else
            support.erase(at);
    }

    // Steps after a violation of the optimality test; false when the pair is
    // skipped without bookkeeping.
    bool update_pair(size_t i, double Ei) {
        const double C = s.C;
        std::vector<double>& alpha = s.alphas;
        // Second sample: the largest cached error difference among the active ones.
        size_t j = (i + 1) % n;
        double best = 0.0;
        for (size_t l = 0; l < n; ++l) {
            if (s.active[l] == 0.0 || l == i) continue;
            const double d = std::fabs(Ei - s.errors[l]);
            if (d > best) {
                best = d;
                j = l;
            }
        }
        const double Ej = score_fma(j) - y[j];
        const double ai_old = alpha[i];
        const double aj_old = alpha[j];
        double L, H;
        if (y[i] != y[j]) {
            L = std::max(0.0, aj_old - ai_old);
            H = std::min(C, C + aj_old - ai_old);
        } else {
            L = std::max(0.0, ai_old + aj_old - C);
            H = std::min(C, ai_old + aj_old);
        }
        if (std::fabs(L - H) < 1e-5) return false;
        const double Kij = K(i, j), Kii = K(i, i), Kjj = K(j, j);
        const double eta = std::fma(2.0, Kij, -Kii) - Kjj;
        if (eta >= 0.0) return false;
        double aj = aj_old + y[j] * (Ej - Ei) / eta;
        if (aj > H)
            aj = H;
        else if (aj < L)
            aj = L;
        set_alpha(j, aj);
        if (std::fabs(aj - aj_old) < 1e-5) return false;
        const double ai = ai_old + y[i] * y[j] * (aj_old - aj);
        set_alpha(i, ai);
        const double di = ai - ai_old;
        const double dj = aj - aj_old;
        const double b = s.bias;
        const double b1 = b - Ei - y[i] * di * Kii - y[j] * dj * Kij;
        const double b2 = b - Ej - y[i] * di * Kij - y[j] * dj * Kjj;
        if (0.0 < ai && ai < C)
            s.bias = b1;
        else if (0.0 < aj && aj < C)
            s.bias = b2;
        else
            s.bias = (b1 + b2) * 0.5;
        s.errors[i] = score_sum(i) - y[i];
        s.errors[j] = score_sum(j) - y[j];
        return true;
    }

    // Counter step of a sample without change: every tenth one reactivates all.
    void count_quiet(int64_t& passes) {
        ++passes;
        if (passes % 10 == 0) {
            std::fill(s.active.begin(), s.active.end(), 1.0);
            stale = true;
        }
    }

    void bookkeeping(int64_t& passes, int changed) {
        if (stale) {
            rescored.clear();
            for (size_t l = 0; l < n; ++l)
                if (s.active[l] != 0.0) rescored.push_back(l);
            scores.resize(rescored.size());
            const bool blocks = kmat && sparse;
            tbb::parallel_for(tbb::blocked_range<size_t>(0, rescored.size(), 2 * kWidth),
                              [&](const tbb::blocked_range<size_t>& r) {
                                  size_t k = r.begin();
                                  if (blocks) {
                                      for (; k + kWidth <= r.end(); k += kWidth)
                                          score_sum_block(&rescored[k], &scores[k]);
                                  }
                                  for (; k != r.end(); ++k) scores[k] = score_sum(rescored[k]);
                              });
            // Samples stay active only while |y f| < 1 - tol.
            for (size_t k = 0; k < rescored.size(); ++k) {
                const size_t l = rescored[k];
                const double margin = y[l] * scores[k];
                if (margin >= 1.0 - s.tol || margin <= s.tol - 1.0) s.active[l] = 0.0;
            }
            stale = false;
        }
        if (changed > 0)
            passes = 0;
        else
            count_quiet(passes);
    }

    // Full passes run; false when the safety limit below ended them.
    int64_t full_passes = 0;
    bool settled = false;

    void run() {
        const int64_t limit = std::max(s.max_passes, 100);
        // The counter restarts after every change, so the passes end only
        // when the pair updates settle. With a huge C and a tolerance near 0
        // (or labels far from -1 and +1) they never do; this many full passes
        // ends them, far beyond what a settling run takes.
        const int64_t full_pass_limit = kFullPassesPerLimit * limit;
        int64_t passes = 0;
        do {
            int changed = 0;
            bool bookkept = false;
            for (size_t i = 0; i < n; ++i) {
                if (s.active[i] == 0.0) continue;
                const double Ei = score_fma(i) - y[i];
                const double r = y[i] * Ei;
                const bool violates =
                    (r < -s.tol && s.alphas[i] < s.C) || (r > s.tol && s.alphas[i] > 0.0);
                if (violates) {
                    if (!update_pair(i, Ei)) continue;
                    ++changed;
                }
                bookkeeping(passes, changed);
                bookkept = true;
            }
            // The counter moves only in the bookkeeping; a pass that ran none
            // (no active sample, or every one skipped) counts once as a quiet
            // sample so that the loop ends.
            if (!bookkept) count_quiet(passes);
        } while (passes < limit && ++full_passes < full_pass_limit);
        if (passes >= limit) ++full_passes;  // the last pass ended the loop, uncounted
        settled = passes >= limit;
    }
};

void SVMClassification::fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                            size_t m) {
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() != nm)
        throw std::invalid_argument("SVMClassification: X size does not match n * m");
    if (y.size() != n) throw std::invalid_argument("SVMClassification: y size does not match n");
    if (!fits_blas_int(n) || !fits_blas_int(m))
        throw std::invalid_argument("SVMClassification: n and m must be below 2^31 for BLAS");
    if (smo()) {
        fit_smo(MatrixView::column_major(X.data(), n, m), y.data(), nullptr);
        return;
    }
    // The pair update keeps sum(alpha_l y_l) only for labels of magnitude 1
    // (0 just never moves); other labels can make the passes cycle for ever.
    for (size_t i = 0; i < n; ++i)
        if (!(y[i] == 1.0 || y[i] == -1.0 || y[i] == 0.0))
            throw std::invalid_argument("SVMClassification: labels must be -1 or +1 (or 0), got " +
                                        format_label(y[i]));

    clear_fit();
    n_train = n;
    m_train = m;
    m_fit = m;
    X_train = X;
    y_train = y;
    initialized = true;

    if (gamma_scale) gamma = ::kestrix::gamma_scale(X, n, m);
    if (approx_kernel) {
        draw_feature_map(n_random_features, m, gamma, rff_weights, rff_offsets);
        std::vector<double> Z;
        compute_approx_features(X, Z, n, m);
        X_train = std::move(Z);
        m_train = n_random_features;
    }
    build_kernel_cache();

    alphas.assign(n, 0.0);
    errors.resize(n);
    for (size_t l = 0; l < n; ++l) errors[l] = -y[l];
    active.assign(n, 1.0);
    // The first optimality test evaluates K(0, 0).
    if (kind == KernelKind::Unsupported && n > 0)
        throw std::invalid_argument("Unsupported kernel type");

    Smo passes(*this);
    passes.run();
    n_iter = static_cast<int>(std::min<int64_t>(passes.full_passes, INT32_MAX));
    converged = passes.settled;
    refuse_non_finite();
    finish_fit();
}

// Kernel values that overflowed leave NaN or infinite coefficients, whose
// scores are NaN while predict still names a class: such a fit is refused
// (the model is left empty, as after any failed fit).
void SVMClassification::refuse_non_finite() {
    if (all_finite(alphas) && std::isfinite(bias)) return;
    clear_fit();
    throw std::domain_error(
        "SVMClassification.fit: the dual coefficients are not finite (NaN or infinity): the "
        "data's values are too large for double-precision arithmetic; scale the features down");
}

// Nothing of an earlier fit survives, so a failed fit never mixes models.
void SVMClassification::clear_fit() {
    alphas.clear();
    bias = 0.0;
    weights.clear();
    errors.clear();
    sq_norms.clear();
    gram.clear();
    active.clear();
    calibrator = make_calibrator();
    calibrated = false;
    n_iter = 0;
    converged = false;
    support.clear();
}

void SVMClassification::fit_weighted(const double* X, const double* y,
                                     const double* sample_weight, size_t n, size_t m) {
    size_t nm = 0;
    if (!checked_mul(n, m, nm)) throw std::invalid_argument("SVMClassification: n * m overflows");
    fit_in_place(MatrixView::column_major(X, n, m), y, sample_weight);
}

void SVMClassification::fit_in_place(const MatrixView& X, const double* y,
                                     const double* sample_weight) {
    const size_t n = X.rows(), m = X.cols();
    size_t nm = 0;
    if (!checked_mul(n, m, nm)) throw std::invalid_argument("SVMClassification: n * m overflows");
    if (!fits_blas_int(n) || !fits_blas_int(m) || !fits_blas_int(X.ld()))
        throw std::invalid_argument("SVMClassification: n and m must be below 2^31 for BLAS");
    if (smo()) {
        fit_smo(X, y, sample_weight);
        return;
    }
    if (sample_weight)
        throw std::invalid_argument(
            "SVMClassification: sample weights need solver 'smo'; the simplified passes have one "
            "C for every sample");
    fit(column_major_copy(X), std::vector<double>(y, y + n), n, m);
}

// The dual solved on the samples of positive weight; only the support
// vectors are kept.
void SVMClassification::fit_smo(const MatrixView& X, const double* y,
                                const double* sample_weight) {
    const size_t n = X.rows();
    for (size_t i = 0; i < n; ++i)
        if (!(y[i] == 1.0 || y[i] == -1.0))
            throw std::invalid_argument("SVMClassification: labels must be -1 or +1 for solver "
                                        "'smo', got " + format_label(y[i]));
    // Samples of weight 0 cannot carry a dual coefficient: they are left out.
    std::vector<size_t> rows;
    std::vector<double> labels, row_weights;
    for (size_t i = 0; i < n; ++i) {
        const double w = sample_weight ? sample_weight[i] : 1.0;
        if (!(w > 0.0)) continue;
        rows.push_back(i);
        labels.push_back(y[i]);
        if (sample_weight) row_weights.push_back(w);
    }
    fit_rows(X, rows, labels, row_weights);
}

namespace {

// X's values as a column-major float64 n x m array: X's own when it is one,
// else a copy into `copy`.
const double* column_major_values(const MatrixView& X, std::vector<double>& copy) {
    if (X.column_major() && !X.is_float32() && (X.ld() == X.rows() || X.cols() <= 1))
        return X.data<double>();
    copy = column_major_copy(X);
    return copy.data();
}

}  // namespace

void SVMClassification::fit_rows(const double* X, size_t n, size_t m,
                                 const std::vector<size_t>& rows,
                                 const std::vector<double>& labels,
                                 const std::vector<double>& row_weights) {
    fit_rows(MatrixView::column_major(X, n, m), rows, labels, row_weights);
}

// Training scores for the calibrator come from the solver's gradient:
// sum_l a_l y_l K(x_l, x_k) = y_k (G_k + 1).
void SVMClassification::fit_rows(const MatrixView& X, const std::vector<size_t>& rows,
                                 const std::vector<double>& labels,
                                 const std::vector<double>& row_weights) {
    const size_t n = X.rows(), m = X.cols();
    const size_t l = rows.size();
    if (!smo())
        throw std::invalid_argument("SVMClassification: a fit on a subset of rows needs solver "
                                    "'smo'");
    if (labels.size() != l || (!row_weights.empty() && row_weights.size() != l))
        throw std::invalid_argument("SVMClassification: rows, labels and weights differ in length");
    for (size_t k = 0; k < l; ++k) {
        if (rows[k] >= n)
            throw std::invalid_argument("SVMClassification: a row index is beyond the n samples");
        if (!(labels[k] == 1.0 || labels[k] == -1.0))
            throw std::invalid_argument("SVMClassification: labels must be -1 or +1 for solver "
                                        "'smo', got " + format_label(labels[k]));
        if (!row_weights.empty() && !(row_weights[k] > 0.0))
            throw std::invalid_argument("SVMClassification: row weights must be positive");
    }
    if (kind == KernelKind::Unsupported) throw std::invalid_argument("Unsupported kernel type");
    clear_fit();
    calibrator = make_stopping_calibrator();
    X_train.clear();
    y_train.clear();
    n_train = 0;
    m_fit = m;
    m_train = m;
    initialized = true;

    if (gamma_scale) gamma = ::kestrix::gamma_scale(X);
    MatrixView work = X;
    std::vector<double> Z;
    if (approx_kernel) {
        draw_feature_map(n_random_features, m, gamma, rff_weights, rff_offsets);
        std::vector<double> copy;
        map_features(column_major_values(X, copy), n, m, rff_weights, rff_offsets, Z);
        work = MatrixView::column_major(Z.data(), n, n_random_features);
        m_train = n_random_features;
    }

    std::vector<double> upper(l);
    for (size_t k = 0; k < l; ++k) upper[k] = C * (row_weights.empty() ? 1.0 : row_weights[k]);
    SmoSolution solution;
    {
        KernelMatrix Q(work, rows, labels, kernel_params(), cache_size * 1048576.0);
        SmoSettings settings;
        settings.tol = tol;
        settings.shrinking = shrinking;
        settings.max_iter = max_iter;
        solution = solve_smo(Q, labels, upper, settings);
    }

    for (size_t k = 0; k < l; ++k)
        if (solution.alpha[k] > 0.0) support.push_back(k);
    const size_t n_sv = support.size();
    X_train.resize(n_sv * m_train);
    y_train.resize(n_sv);
    alphas.resize(n_sv);
    for (size_t s = 0; s < n_sv; ++s) {
        const size_t k = support[s];
        alphas[s] = solution.alpha[k];
        y_train[s] = labels[k];
        for (size_t f = 0; f < m_train; ++f) X_train[s + f * n_sv] = work(rows[k], f);
        support[s] = rows[k];
    }
    n_train = n_sv;
    bias = -solution.rho;
    n_iter = static_cast<int>(std::min<long long>(solution.n_iter, INT32_MAX));
    converged = solution.converged;
    refuse_non_finite();
    if (primal()) {
        weights.assign(m_train, 0.0);
        std::vector<double> coef(n_sv);
        for (size_t s = 0; s < n_sv; ++s) coef[s] = alphas[s] * y_train[s];
        if (n_sv > 0)
            cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n_sv),
                        static_cast<int>(m_train), 1.0, X_train.data(), static_cast<int>(n_sv),
                        coef.data(), 1, 0.0, weights.data(), 1);
    }

    if (l == 0 || !calibrate) return;
    std::vector<double> scores(l), targets(l);
    for (size_t k = 0; k < l; ++k) {
        scores[k] = labels[k] * (solution.gradient[k] + 1.0) + bias;
        targets[k] = labels[k] > 0.0 ? 1.0 : 0.0;
    }
    calibrator.fit_weighted(scores.data(), targets.data(),
                            row_weights.empty() ? nullptr : row_weights.data(), l, 1);
    calibrated = true;
}

void SVMClassification::build_kernel_cache() {
    if (kind != KernelKind::Poly && kind != KernelKind::Rbf) return;
    const size_t n = n_train;
    if (kind == KernelKind::Rbf) {
        sq_norms.resize(n);
        for (size_t l = 0; l < n; ++l)
            sq_norms[l] = strided_dot(X_train.data() + l, X_train.data() + l, m_train, n);
    }
    size_t nn = 0;
    if (!checked_mul(n, n, nn))
        throw std::invalid_argument("SVMClassification: the n * n kernel matrix overflows");
    gram.resize(nn);
    const KernelParams params = kernel_params();
    // Each value depends on its pair alone, so rows may be filled in any order;
    // the task of row k writes the pairs (k, l >= k) and their mirrors only.
    tbb::parallel_for(size_t{0}, n, [&](size_t k) {
        for (size_t l = k; l < n; ++l) {
            const double dot = strided_dot(X_train.data() + k, X_train.data() + l, m_train, n);
            const double v = kind == KernelKind::Rbf
                                 ? cached_kernel_from_dot(params, dot, sq_norms[k], sq_norms[l])
                                 : cached_kernel_from_dot(params, dot, 0.0, 0.0);
            gram[k + l * n] = v;
            gram[l + k * n] = v;
        }
    });
}

// Weights, training scores and calibration.
void SVMClassification::finish_fit() {
    const size_t n = n_train;
    if (primal()) {
        weights.assign(m_train, 0.0);
        if (n > 0) {
            std::vector<double> coef(n);
            for (size_t l = 0; l < n; ++l) coef[l] = alphas[l] * y_train[l];
            cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n), static_cast<int>(m_train),
                        1.0, X_train.data(), static_cast<int>(n), coef.data(), 1, 0.0,
                        weights.data(), 1);
        }
    }
    // Without samples there is nothing to calibrate on: the model stays empty.
    if (n == 0) return;
    const std::vector<double> s =
        primal() ? primal_scores(X_train.data(), n) : expansion_scores(X_train.data(), n);
    if (!all_finite(s)) {
        clear_fit();
        throw std::domain_error(
            "SVMClassification.fit: the training scores are not finite (NaN or infinity): the "
            "data's values are too large for double-precision arithmetic; scale the features "
            "down");
    }
    if (!calibrate) return;
    std::vector<double> t(n);
    for (size_t l = 0; l < n; ++l) t[l] = y_train[l] > 0.0 ? 1.0 : 0.0;
    calibrator.fit(s, t, n, 1);
    calibrated = true;
}

std::vector<double> SVMClassification::primal_scores(const MatrixView& X) const {
    const size_t n = X.rows();
    std::vector<double> s(n, 0.0);
    if (n == 0) return s;
    // float64 X in one product, float32 in converted blocks.
    for_each_float64_block(X, X.is_float32() ? 4096 : n,
                           [&](size_t r0, size_t len, const double* B, size_t ld, bool row_major) {
        if (m_train == 0) return;
        const int li = static_cast<int>(len), mi = static_cast<int>(m_train);
        if (row_major)
            cblas_dgemv(CblasColMajor, CblasTrans, mi, li, 1.0, B, static_cast<int>(ld),
                        weights.data(), 1, 0.0, s.data() + r0, 1);
        else
            cblas_dgemv(CblasColMajor, CblasNoTrans, li, mi, 1.0, B, static_cast<int>(ld),
                        weights.data(), 1, 0.0, s.data() + r0, 1);
    });
    for (double& v : s) v += bias;
    return s;
}

std::vector<double> SVMClassification::primal_scores(const double* X, size_t n) const {
    std::vector<double> s(n, 0.0);
    if (n == 0) return s;
    cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(m_train), 1.0,
                X, static_cast<int>(n), weights.data(), 1, 0.0, s.data(), 1);
    for (double& v : s) v += bias;
    return s;
}

// A term with alpha_l = 0 (and a finite label) adds exactly nothing when its
// kernel value is finite, so for a sample whose kernel values are sure to be
// finite only the other terms are summed, still in the order of l.
std::vector<double> SVMClassification::expansion_scores(const double* X, size_t n) const {
    std::vector<double> s(n, bias);
    // Only a complete training set takes part; a fit that failed early left none.
    const size_t count = alphas.size() == n_train && y_train.size() == n_train ? n_train : 0;
    if (count == 0 || n == 0) return s;
    const size_t m = m_train;
    const KernelParams params = kernel_params();

    std::vector<size_t> terms;
    bool train_finite = true;
    double max_sq = 0.0;
    for (size_t l = 0; l < count; ++l) {
        if (alphas[l] != 0.0 || !std::isfinite(y_train[l])) terms.push_back(l);
        double sq = 0.0;
        for (size_t f = 0; f < m; ++f) {
            const double v = X_train[l + f * n_train];
            train_finite = train_finite && std::isfinite(v);
            sq += v * v;
        }
        max_sq = std::max(max_sq, sq);
    }

    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        std::vector<double> x(m);
        for (size_t i = r.begin(); i != r.end(); ++i) {
            bool finite = train_finite;
            double sq_x = 0.0;
            for (size_t f = 0; f < m; ++f) {
                x[f] = X[i + f * n];
                finite = finite && std::isfinite(x[f]);
                sq_x += x[f] * x[f];
            }
            auto term = [&](size_t l, double acc) {
                return std::fma(alphas[l] * y_train[l],
                                scoring_kernel(params, x.data(), X_train.data() + l, m, n_train),
                                acc);
            };
            double acc = bias;
            if (finite && scoring_kernel_finite(params, sq_x, max_sq)) {
                for (size_t l : terms) acc = term(l, acc);
            } else {
                for (size_t l = 0; l < count; ++l) acc = term(l, acc);
            }
            s[i] = acc;
        }
    });
    return s;
}

std::vector<double> SVMClassification::predict_score(const std::vector<double>& X, size_t n,
                                                     size_t m) const {
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() < nm)
        throw std::invalid_argument("SVMClassification: X holds fewer than n * m values");
    return predict_score(X.data(), n, m);
}

std::vector<double> SVMClassification::predict_score(const double* X, size_t n, size_t m) const {
    return predict_score(MatrixView::column_major(X, n, m));
}

std::vector<double> SVMClassification::predict_score(const MatrixView& X) const {
    const size_t n = X.rows(), m = X.cols();
    if (!fits_blas_int(n) || !fits_blas_int(X.ld()))
        throw std::invalid_argument("SVMClassification: n must be below 2^31 for BLAS");
    if (!initialized) return std::vector<double>(n, bias);
    if (m != m_fit)
        throw std::invalid_argument("SVMClassification: X has " + std::to_string(m) +
                                    " features but the model was fitted with " +
                                    std::to_string(m_fit));
    if (!primal() && smo()) {
        std::vector<double> coef(n_train);
        for (size_t l = 0; l < n_train; ++l) coef[l] = alphas[l] * y_train[l];
        return kernel_expansion(kernel_params(), X, X_train, n_train, coef, bias);
    }
    std::vector<double> copy;
    if (!primal()) return expansion_scores(column_major_values(X, copy), n);
    // No weights yet (the fit stopped before its end): every score is b.
    if (weights.size() != m_train) return std::vector<double>(n, bias);
    if (!approx_kernel) return primal_scores(X);
    std::vector<double> Z;
    map_features(column_major_values(X, copy), n, m, rff_weights, rff_offsets, Z);
    return primal_scores(Z.data(), n);
}

std::vector<double> SVMClassification::predict(const std::vector<double>& X, size_t n, size_t m) {
    std::vector<double> s = predict_score(X, n, m);
    for (double& v : s) v = v < 0.0 ? -1.0 : 1.0;
    return s;
}

std::vector<double> SVMClassification::predict_proba(const std::vector<double>& X, size_t n,
                                                     size_t m) {
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() < nm)
        throw std::invalid_argument("SVMClassification: X holds fewer than n * m values");
    return predict_proba(MatrixView::column_major(X.data(), n, m));
}

std::vector<double> SVMClassification::predict_proba(const MatrixView& X) {
    const size_t n = X.rows();
    const std::vector<double> s = predict_score(X);
    std::vector<double> out(2 * n);
    std::vector<double> p;
    if (calibrated && n > 0) {
        p = calibrator.predict_proba(s, n, 1);
        if (p.size() < 2 * n)
            throw std::runtime_error("SVMClassification: the calibrator returned too few values");
    }
    for (size_t i = 0; i < n; ++i) {
        // The calibrator's result is class-major: P(target 1) of sample i is at n + i.
        const double q = p.empty() ? 1.0 / (1.0 + std::exp(-s[i])) : p[n + i];
        out[2 * i] = 1.0 - q;
        out[2 * i + 1] = q;
    }
    return out;
}

}  // namespace kestrix
