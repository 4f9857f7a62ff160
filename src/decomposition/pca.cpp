/*
 * Fits a principal component model with one of three solvers and projects data onto it. The fits
 * that take samples funnel into fit_view, which checks sizes, then runs the standard fit or calls
 * a solver whose result adopt installs. The standard route writes the model as it goes, whereas
 * adopt changes it after its checks pass. Both projection routes read the stored mean and
 * components: transform centres a copy of X and returns column-major scores, while
 * transform_in_place multiplies X directly and subtracts the projected mean. A fit must come
 * first, and its feature count binds later projections.
 */
#include "decomposition/pca.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/buffers.hpp"
#include "core/finite.hpp"
#include "core/matrix_view.hpp"
#include "core/sizes.hpp"
#include "decomposition/pca_solvers.hpp"
#include "core/serial_blas.hpp"

namespace kestrix {

namespace {

// dsyevd's workspace is 1 + 6m + 2m^2 doubles, counted in an int.
bool eigensolver_fits_int(size_t m) {
    // The 64-bit arithmetic, with the INT_MAX test short-circuiting first, keeps the polynomial
    // from wrapping. The largest m accepted is 32766, which needs 2147418109 doubles; 32767 would
    // need 2147549181, above INT_MAX = 2147483647.
    const uint64_t mm = m;
    return m <= INT_MAX && 1 + 6 * mm + 2 * mm * mm <= uint64_t{INT_MAX};
}

void check_values(const std::vector<double>& X, size_t n, size_t m) {
    size_t nm = 0;
    // The size comparison runs after the product has been formed, because nm is meaningless if the
    // multiplication overflowed. A longer X passes and its surplus values stay unread.
    if (!checked_mul(n, m, nm) || X.size() < nm)
        throw std::invalid_argument("PCA: X holds fewer than n*m values");
    if (n > INT_MAX)
        throw std::invalid_argument("PCA: X has too many samples for 32-bit BLAS sizes");
}

// body(k) for every k in [0, count), on oneTBB with a grain of one index: each
// call owns its column (or component), so the calls share no writes.
template <class Body>
void parallel_over(size_t count, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t k = r.begin(); k != r.end(); ++k) body(k);
                      });
}

// Xc = X with mean[j] subtracted from every value of column j.
std::vector<double> centred(const double* X, size_t n, size_t m, const std::vector<double>& mean) {
    std::vector<double> Xc;
    reserve_untouched(Xc, n * m);
    Xc.resize(n * m);
    parallel_over(m, [&](size_t j) {
        const double* col = X + j * n;
        double* out = Xc.data() + j * n;
        for (size_t i = 0; i < n; ++i) out[i] = col[i] - mean[j];
    });
    return Xc;
}

}  // namespace

PCA::PCA(int32_t n_components, std::string solver, int32_t n_oversamples,
         int32_t iterated_power, int64_t seed)
    : n_components(n_components),
      solver(std::move(solver)),
      n_oversamples(n_oversamples),
      iterated_power(iterated_power),
      seed(seed) {
    // The parameter of the same name has been moved from, so the test and the message must read
    // the member through this->.
    if (this->solver != "standard" && this->solver != "covariance" &&
        this->solver != "randomized")
        throw std::invalid_argument(
            "PCA: solver must be 'standard', 'covariance' or 'randomized' (got '" + this->solver +
            "')");
    if (n_oversamples < 0)
        throw std::invalid_argument("PCA: n_oversamples must be at least 0 (got " +
                                    std::to_string(n_oversamples) + ")");
    if (iterated_power < -1)
        throw std::invalid_argument(
            "PCA: iterated_power must be at least 0, or -1 for automatic (got " +
            std::to_string(iterated_power) + ")");
    // The upper bound lets fit_view narrow a non-negative seed to uint32_t without losing bits.
    if (seed < -1 || seed > int64_t{UINT32_MAX})
        throw std::invalid_argument("PCA: seed must be between 0 and 2**32 - 1, or -1 for a "
                                    "random seed (got " + std::to_string(seed) + ")");
}

void PCA::check_domain(size_t n, size_t m) const {
    const int64_t p = n_components;
    // Testing p < 1 first means the unsigned cast sees a positive value. Since p is at least 1, m
    // = 0 is refused here too, which later divisions by the feature count rely on.
    if (p < 1 || static_cast<uint64_t>(p) > m)
        throw std::invalid_argument("PCA: n_components must be between 1 and the number of "
                                    "features (n_components = " +
                                    std::to_string(p) + ", features = " + std::to_string(m) +
                                    ")");
    // One sample would make the n - 1 divisor zero.
    if (n < 2)
        throw std::invalid_argument("PCA: fit needs at least 2 samples to estimate a covariance");
}

// The vector's length is known here but not behind the raw pointer, so check_values has to run
// before fit_weighted. fit_view repeats the domain check for callers that enter below this method.
void PCA::fit(const std::vector<double>& X, size_t n, size_t m) {
    check_domain(n, m);
    check_values(X, n, m);
    fit_weighted(X.data(), nullptr, n, m);
}

// No length can be checked on raw pointers: the caller must supply n*m values and, when
// sample_weight is not null, one weight per sample.
void PCA::fit_weighted(const double* X, const double* sample_weight, size_t n, size_t m) {
    fit_view(MatrixView::column_major(X, n, m), sample_weight, false);
}

void PCA::fit_rows(const double* X, const double* sample_weight, size_t n, size_t m) {
    fit_view(MatrixView::row_major(X, n, m), sample_weight, false);
}

// The true flag permits the partial eigensolve. It matters to the covariance solver alone; the
// other branches of fit_view ignore it.
void PCA::fit_in_place(const MatrixView& X, const double* sample_weight) {
    fit_view(X, sample_weight, true);
}

void PCA::fit_view(const MatrixView& X, const double* sample_weight, bool top_only) {
    const size_t n = X.rows(), m = X.cols();
    check_domain(n, m);
    if (n > INT_MAX)
        throw std::invalid_argument("PCA: X has too many samples for 32-bit BLAS sizes");
    if (!eigensolver_fits_int(m))
        throw std::invalid_argument("PCA: too many features for 32-bit LAPACK sizes");
    if (sample_weight != nullptr && solver != "covariance")
        throw std::invalid_argument("PCA: sample_weight needs solver='covariance' (solver is '" +
                                    solver + "')");
    const size_t p = static_cast<size_t>(n_components);
    // The randomized solver works in a subspace of at most min(n, m) dimensions and picks the last
    // p of them. With p = 5, n = 3 and m = 10 that subspace has 3 dimensions, and the unsigned
    // offset 3 - 5 would wrap.
    if (solver == "randomized" && p > n)
        throw std::invalid_argument(
            "PCA: the randomized solver needs n_components <= the number of samples "
            "(n_components = " + std::to_string(p) + ", samples = " + std::to_string(n) + ")");
    if (solver == "standard") {
        // The standard fit centres its own copy anyway; it reads float64
        // columns of leading dimension n.
        if (!X.is_float32() && X.column_major() && X.ld() == n) {
            fit_standard(X.data<double>(), n, m);
        } else {
            const std::vector<double> columns = column_major_copy(X);
            fit_standard(columns.data(), n, m);
        }
        return;
    }
    PcaResult r;
    if (solver == "covariance") {
        r = covariance_pca(X, sample_weight, p, top_only);
    } else {
        // The drawn seed is not written back, so with seed -1 a repeated fit draws a new one and
        // may give slightly different components.
        const uint32_t s = seed >= 0 ? static_cast<uint32_t>(seed)
                                     : static_cast<uint32_t>(std::random_device("default")());
        r = randomized_pca(X, p, static_cast<size_t>(n_oversamples), iterated_power, s);
    }
    // Reached only if the solver returned, so an exception from it leaves the previous model
    // untouched.
    adopt(std::move(r));
}

void PCA::fit_moments(const double* mean_values, const double* cross_products, double n_samples,
                      size_t m) {
    if (solver != "covariance")
        throw std::invalid_argument("PCA: fit_moments needs solver='covariance' (solver is '" +
                                    solver + "')");
    // Written as a negated comparison so that NaN is refused along with values of 1 or less.
    if (!(n_samples > 1.0))
        throw std::invalid_argument("PCA: fit_moments needs n_samples above 1 (got " +
                                    std::to_string(n_samples) + ")");
    // There is no row count here. Passing 2 satisfies the sample test and leaves the n_components
    // check against m to do the work.
    check_domain(2, m);
    if (!eigensolver_fits_int(m))
        throw std::invalid_argument("PCA: too many features for 32-bit LAPACK sizes");
    adopt(moments_pca(mean_values, cross_products, n_samples, m,
                      static_cast<size_t>(n_components)));
}

void PCA::adopt(PcaResult&& r) {
    // Checked before anything is stored, so a refused fit keeps the model.
    require_finite_result(r.mean, "means");
    require_finite_result(r.components, "components");
    require_finite_result(r.variance, "variances");
    // Vector moves and scalar assignments do not throw, so once the checks above pass the model is
    // replaced as a whole.
    mean = std::move(r.mean);
    components = std::move(r.components);
    explained_variance = std::move(r.variance);
    total_variance = r.total_variance;
    initialized = true;
}

void PCA::fit_standard(const double* X, size_t n, size_t m) {
    const size_t ps = static_cast<size_t>(n_components);
    mean.resize(m);
    components.resize(m * ps);
    explained_variance.clear();
    total_variance = 0.0;
    initialized = true;

    // Means by the reciprocal of n, as a multiplication.
    const double r = 1.0 / static_cast<double>(n);
    // One call sums a whole column in row order, so the means do not depend on how the columns are
    // shared among threads.
    parallel_over(m, [&](size_t j) {
        const double* col = X + j * n;
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += col[i];
        mean[j] = sum * r;
    });
    const std::vector<double> Xc = centred(X, n, m, mean);

    // Sample covariance, n - 1 divisor. dsyevd overwrites it with the
    // eigenvectors, so it needs no separate work copy.
    const int ni = static_cast<int>(n);
    const int mi = static_cast<int>(m);
    std::vector<double> C(m * m, 0.0);
    // C = Xc'Xc / (n - 1), with the divisor applied as the product's scale factor. A single column
    // 1, 2, 3 centres to -1, 0, 1; its squares sum to 2, and the factor 1/2 gives a variance of 1.
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, mi, mi, ni,
                1.0 / static_cast<double>(uint64_t{n} - 1), Xc.data(), ni, Xc.data(), ni, 0.0,
                C.data(), mi);
    // dsyevd needs room for all m eigenvalues, although this route discards them.
    std::vector<double> w(m, 0.0);
    // A NaN or overflowed covariance has no meaningful eigenvectors: the
    // solver would return NaN, or scale an infinite matrix to zero and report
    // the identity. Refused before the call.
    if (!all_finite(C) || LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', mi, C.data(), mi, w.data()) != 0)
        throw std::runtime_error("Eigen decomposition failed");

    // Eigenvalues ascend, so the p largest are the last p columns.
    parallel_over(ps, [&](size_t c) {
        // With m = 5 and ps = 2, component 0 is copied from column 3 and component 1 from column
        // 4, the largest.
        std::copy_n(C.data() + (m - ps + c) * m, m, components.data() + c * m);
    });
}

std::vector<double> PCA::transform(const std::vector<double>& X, size_t n, size_t m) {
    if (!initialized)
        throw std::invalid_argument("PCA: transform before fit; call fit first");
    if (m != mean.size())
        throw std::invalid_argument("PCA: X has " + std::to_string(m) +
                                    " features but the model was fitted with " +
                                    std::to_string(mean.size()));
    check_values(X, n, m);
    // p comes from the stored components rather than n_components, so it describes the fitted
    // model: 6 stored values with m = 3 give p = 2.
    const size_t p = components.size() / m;
    std::vector<double> result(n * p, 0.0);
    // BLAS rejects a leading dimension of 0.
    if (n == 0) return result;

    const std::vector<double> Xc = centred(X.data(), n, m, mean);
    const int ni = static_cast<int>(n);
    const int mi = static_cast<int>(m);
    // Component-major storage is the same memory as an m x p column-major matrix with leading
    // dimension m, so components serves as the right factor without a transpose or copy.
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ni, static_cast<int>(p), mi, 1.0,
                Xc.data(), ni, components.data(), mi, 0.0, result.data(), ni);
    return result;
}

namespace {

void project(const MatrixView& X, const double* V, size_t p, double* out) {
    // A column-major X is, read as row-major, the transpose of X, so flipping the flag lets one
    // row-major call handle both layouts. V is p x m by rows and is transposed to m x p. With beta
    // = 0 the old contents of out do not matter.
    cblas_dgemm(CblasRowMajor, X.row_major() ? CblasNoTrans : CblasTrans, CblasTrans,
                static_cast<int>(X.rows()), static_cast<int>(p), static_cast<int>(X.cols()), 1.0,
                X.data<double>(), static_cast<int>(X.ld()), V, static_cast<int>(X.cols()), 0.0,
                out, static_cast<int>(p));
}

void project(const MatrixView& X, const float* V, size_t p, float* out) {
    cblas_sgemm(CblasRowMajor, X.row_major() ? CblasNoTrans : CblasTrans, CblasTrans,
                static_cast<int>(X.rows()), static_cast<int>(p), static_cast<int>(X.cols()), 1.0f,
                X.data<float>(), static_cast<int>(X.ld()), V, static_cast<int>(X.cols()), 0.0f,
                out, static_cast<int>(p));
}

}  // namespace

size_t PCA::check_transform_input(const MatrixView& X) const {
    if (!initialized)
        throw std::invalid_argument("PCA: transform before fit; call fit first");
    if (X.cols() != mean.size())
        throw std::invalid_argument("PCA: X has " + std::to_string(X.cols()) +
                                    " features but the model was fitted with " +
                                    std::to_string(mean.size()));
    if (X.rows() > INT_MAX)
        throw std::invalid_argument("PCA: X has too many samples for 32-bit BLAS sizes");
    return components.size() / mean.size();
}

template <class T>
void PCA::transform_typed(const MatrixView& X, T* out) const {
    const size_t n = X.rows(), m = X.cols();
    // Centring is avoided through (x - mu)·v = x·v - mu·v. For x = (3, 5), mu = (1, 1) and v =
    // (0.6, 0.8) that is 5.8 - 1.4 = 4.4, the same as (2, 4)·v.
    const size_t p = check_transform_input(X);
    if (n == 0) return;
    // X V' in place, less the projected mean V mu.
    std::vector<double> shift(p, 0.0);
    for (size_t c = 0; c < p; ++c)
        for (size_t j = 0; j < m; ++j) shift[c] += components[c * m + j] * mean[j];
    // The components and the shift are converted to T once, after the shift has been summed in
    // float64; the blocks then share them read-only.
    const std::vector<T> V(components.begin(), components.end());
    const std::vector<T> rounded(shift.begin(), shift.end());
    // Blocks of rows, each one serial product: OpenBLAS's threaded product
    // on the whole of a tall X buffers a share of X as large as X itself.
    constexpr size_t kRows = 2048;
    // Declared ahead of the loop so that it stays alive for every block's product.
    SerialBlas serial;
    // The count rounds up: n = 5000 gives 3 blocks starting at rows 0, 2048 and 4096, the last
    // with 904 rows. Blocks write separate ranges of out.
    parallel_over((n + kRows - 1) / kRows, [&](size_t block) {
        const size_t begin = block * kRows, end = std::min(n, begin + kRows);
        T* rows = out + begin * p;
        project(X.row_block(begin, end - begin), V.data(), p, rows);
        // i is an offset into rows that advances by p, one sample at a time, not a sample index.
        for (size_t i = 0; i < (end - begin) * p; i += p)
            for (size_t c = 0; c < p; ++c) rows[i + c] -= rounded[c];
    });
}

void PCA::transform_in_place(const MatrixView& X, double* out) const {
    transform_typed(X, out);
}

void PCA::transform_in_place(const MatrixView& X, float* out) const {
    transform_typed(X, out);
}

size_t PCA::output_components() const {
    // Before a fit mean is empty, and the test avoids dividing by zero.
    return mean.empty() ? 0 : components.size() / mean.size();
}

std::vector<double> PCA::fit_transform(const std::vector<double>& X, size_t n, size_t m) {
    // A fit that throws ends the call before any projection. transform then builds its own centred
    // copy of X, whichever solver was used.
    fit(X, n, m);
    return transform(X, n, m);
}

std::vector<double> PCA::predict(const std::vector<double>& X, size_t n, size_t m) {
    return transform(X, n, m);
}

}  // namespace kestrix
