#include "linear/normal_equations.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_for.h>

#include "core/matrix_view.hpp"
#include "core/serial_blas.hpp"


namespace kestrix {

namespace {

// Rows per block of the shifted (packed) path: a block (about 256 KiB) is
// still in cache when the dsyrk over its shifted copy reads it. The mean of
// as many first rows is the shift of weighted data.
size_t block_rows(size_t m) {
    const size_t target = (size_t{256} << 10) / (sizeof(double) * (m + 2));
    return std::clamp<size_t>(target, 64, 4096);
}

// Rows per block read in place: every block call reads and writes the
// m x m triangle, so blocks hold several times m rows for that traffic to
// stay small next to the product, and narrow blocks a megabyte or two, so
// that the calls' own overhead stays small too; float32 block products are
// added into the float64 sums, which also bounds the rows summed in float32.
size_t in_place_rows(size_t m, bool float32) {
    const size_t target = std::max<size_t>((size_t{2} << 20) / (sizeof(double) * (m + 2)), 4 * m);
    return std::clamp<size_t>(target, 64, float32 ? 2048 : 4096);
}

// Row ranges are summed separately and then added in a fixed order, so the
// result does not depend on how the scheduler placed them. The count depends
// only on the sizes, and the (m + 2)^2 partial sums stay small next to X.
size_t chunk_count(size_t n, size_t m, size_t rows_per_block) {
    constexpr size_t kMaxChunks = 16;
    const size_t blocks = (n + rows_per_block - 1) / rows_per_block;
    const size_t by_memory = std::max<size_t>(1, n / (4 * (m + 2)));
    return std::max<size_t>(1, std::min({kMaxChunks, blocks, by_memory}));
}

// Sums over rows of z z' with z = sqrt(w) (x - c, 1, y - c_y): the shifted
// Gram matrix, the column sums, the weight sum and the cross products with
// y. Lower triangle of a (m + 2) x (m + 2) matrix; entry (m+1, m+1) is unused.
using Sums = std::vector<double>;

// The point the rows are shifted by before they are multiplied. No x (empty)
// reads X's rows in place, unshifted.
struct Shift {
    std::vector<double> x;
    double y = 0.0;
};

// Unshifted products lose about (mean / spread)^2 of relative precision to
// the centring; up to this factor the loss stays in the last digits. float32
// products have some 9 digits fewer to spare, so any offset beyond the spread
// is shifted away.
constexpr double kOffsetRatio = 1e2;
constexpr double kOffsetRatioFloat32 = 1.0;

double offset_ratio(const MatrixView& X) {
    return X.is_float32() ? kOffsetRatioFloat32 : kOffsetRatio;
}

// The mean of the first rows: close enough to the data that shifted products
// lose no precision, and read from cache-sized data only.
Shift first_rows_mean(const MatrixView& X, const double* y, size_t rows) {
    rows = std::min(rows, X.rows());
    const size_t m = X.cols();
    Shift s;
    s.x.assign(m, 0.0);
    X.visit([&](const auto* data) {
        const size_t rs = X.row_stride(), cs = X.col_stride();
        if (X.column_major()) {
            for (size_t j = 0; j < m; ++j) {
                double total = 0.0;
                for (size_t i = 0; i < rows; ++i) total += static_cast<double>(data[i + j * cs]);
                s.x[j] = total;
            }
        } else {
            for (size_t i = 0; i < rows; ++i)
                for (size_t j = 0; j < m; ++j) s.x[j] += static_cast<double>(data[i * rs + j]);
        }
    });
    for (double& v : s.x) v /= static_cast<double>(rows);
    s.y = std::accumulate(y, y + rows, 0.0) / static_cast<double>(rows);
    return s;
}

// True when some column of the first rows lies further from zero than
// the offset ratio allows, judged about their mean (shift.x).
bool offset_in_first_rows(const MatrixView& X, const Shift& shift, size_t rows) {
    rows = std::min(rows, X.rows());
    const size_t m = shift.x.size();
    std::vector<double> spread(m, 0.0);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < m; ++j) {
            const double d = X(i, j) - shift.x[j];
            spread[j] += d * d;
        }
    for (size_t j = 0; j < m; ++j) {
        const double c = shift.x[j];
        if (!(c * c * static_cast<double>(rows) <= offset_ratio(X) * spread[j])) return true;
    }
    return false;
}

// C (lower triangle, n x n, ld ldc) += A'A (trans) or A A' of a block, by
// dsyrk or ssyrk; a float32 product goes through scratch and is added into C.
void add_syrk(bool trans, int n, int k, const double* A, int lda, double* C, int ldc,
              std::vector<float>&) {
    cblas_dsyrk(CblasColMajor, CblasLower, trans ? CblasTrans : CblasNoTrans, n, k, 1.0, A, lda,
                1.0, C, ldc);
}
void add_syrk(bool trans, int n, int k, const float* A, int lda, double* C, int ldc,
              std::vector<float>& scratch) {
    const size_t ns = static_cast<size_t>(n);
    scratch.resize(ns * ns);
    cblas_ssyrk(CblasColMajor, CblasLower, trans ? CblasTrans : CblasNoTrans, n, k, 1.0f, A, lda,
                0.0f, scratch.data(), n);
    for (size_t j = 0; j < ns; ++j)
        for (size_t i = j; i < ns; ++i)
            C[i + j * static_cast<size_t>(ldc)] += static_cast<double>(scratch[i + j * ns]);
}

// C (2 x m, ld ldc) += R' B with R the b x 2 columns (sqrt(w), target) and B
// the block's b x m rows, stored transposed (m x b) when row-major.
void add_sums(bool row_major, int m, int b, const double* R, const double* B, int ldb,
              double* C, int ldc, std::vector<float>&, std::vector<float>&) {
    cblas_dgemm(CblasColMajor, CblasTrans, row_major ? CblasTrans : CblasNoTrans, 2, m, b, 1.0,
                R, b, B, ldb, 1.0, C, ldc);
}
void add_sums(bool row_major, int m, int b, const double* R, const float* B, int ldb, double* C,
              int ldc, std::vector<float>& r32, std::vector<float>& scratch) {
    const size_t bs = static_cast<size_t>(b), ms = static_cast<size_t>(m);
    r32.assign(R, R + 2 * bs);
    scratch.resize(2 * ms);
    cblas_sgemm(CblasColMajor, CblasTrans, row_major ? CblasTrans : CblasNoTrans, 2, m, b, 1.0f,
                r32.data(), b, B, ldb, 0.0f, scratch.data(), 2);
    for (size_t j = 0; j < ms; ++j)
        for (size_t i = 0; i < 2; ++i)
            C[i + j * static_cast<size_t>(ldc)] += static_cast<double>(scratch[i + 2 * j]);
}

// Adds rows begin..end to out, block by block. In place (unweighted, no x
// shift): the syrk reads the block straight from X (a row-major block is a
// column-major m x b matrix, so its flags flip) and a two-column gemm over
// the same block adds the column sums and X'y. Otherwise the block is
// shifted and scaled into a buffer beside sqrt(w) and y, laid out as X is (a
// sample per column of the buffer when row-major), and one syrk over it adds
// everything.
template <class T>
void accumulate(const T* X, const MatrixView& view, const double* y, const double* w,
                const Shift& shift, size_t begin, size_t end, size_t rows_per_block, Sums& out) {
    const size_t m = view.cols();
    const size_t d = m + 2;
    const int di = static_cast<int>(d);
    const int mi = static_cast<int>(m);
    const bool in_place = shift.x.empty();
    const bool row_major = view.row_major();
    const size_t ld = view.ld();
    std::vector<double> columns(rows_per_block * 2);
    std::vector<T> block(in_place ? 0 : rows_per_block * d);
    std::vector<float> scratch, r32, sums32;
    for (size_t i0 = begin; i0 < end; i0 += rows_per_block) {
        const size_t b = std::min(rows_per_block, end - i0);
        const int bi = static_cast<int>(b);
        double* root = columns.data();
        double* target = root + b;
        for (size_t i = 0; i < b; ++i) root[i] = w ? std::sqrt(w[i0 + i]) : 1.0;
        for (size_t i = 0; i < b; ++i) target[i] = root[i] * (y[i0 + i] - shift.y);
        if (in_place) {
            const T* first = row_major ? X + i0 * ld : X + i0;
            add_syrk(!row_major, mi, bi, first, static_cast<int>(ld), out.data(), di, scratch);
            add_sums(row_major, mi, bi, root, first, static_cast<int>(ld), out.data() + m, di,
                     r32, sums32);
            out[m * (d + 1)] += static_cast<double>(b);
            out[m + 1 + m * d] += std::accumulate(target, target + b, 0.0);
            continue;
        }
        if (row_major) {
            // Sample i of the block is column i of a d x b buffer.
            for (size_t i = 0; i < b; ++i) {
                const T* row = X + (i0 + i) * ld;
                T* dst = block.data() + i * d;
                const double r = root[i];
                for (size_t j = 0; j < m; ++j)
                    dst[j] = static_cast<T>(r * (static_cast<double>(row[j]) - shift.x[j]));
                dst[m] = static_cast<T>(r);
                dst[m + 1] = static_cast<T>(target[i]);
            }
            add_syrk(false, di, bi, block.data(), di, out.data(), di, scratch);
            continue;
        }
        for (size_t j = 0; j < m; ++j) {
            const T* col = X + j * ld + i0;
            T* dst = block.data() + j * b;
            const double c = shift.x[j];
            for (size_t i = 0; i < b; ++i)
                dst[i] = static_cast<T>(root[i] * (static_cast<double>(col[i]) - c));
        }
        for (size_t i = 0; i < b; ++i) block[m * b + i] = static_cast<T>(root[i]);
        for (size_t i = 0; i < b; ++i) block[(m + 1) * b + i] = static_cast<T>(target[i]);
        add_syrk(true, di, bi, block.data(), bi, out.data(), di, scratch);
    }
}

// Sums over all rows, each chunk of rows in parallel, added in chunk order.
Sums sum_rows(const MatrixView& X, const double* y, const double* w, const Shift& shift) {
    const size_t n = X.rows(), m = X.cols();
    const size_t rows = shift.x.empty() ? in_place_rows(m, X.is_float32()) : block_rows(m);
    const size_t chunks = chunk_count(n, m, rows);
    const size_t blocks = (n + rows - 1) / rows;
    const size_t d = m + 2;
    std::vector<Sums> parts(chunks);
    auto run = [&](size_t k) {
        parts[k].assign(d * d, 0.0);
        const size_t begin = std::min(n, (k * blocks / chunks) * rows);
        const size_t end = std::min(n, ((k + 1) * blocks / chunks) * rows);
        X.visit([&](const auto* data) {
            accumulate(data, X, y, w, shift, begin, end, rows, parts[k]);
        });
    };
    if (chunks == 1) {
        run(0);
    } else {
        SerialBlas serial;
        tbb::parallel_for(size_t{0}, chunks, run);
    }
    for (size_t k = 1; k < chunks; ++k)
        for (size_t i = 0; i < parts[0].size(); ++i) parts[0][i] += parts[k][i];
    return std::move(parts[0]);
}

// The column means of unshifted sums when some column's offset is beyond
// the offset ratio (or it has no spread at all); empty otherwise.
std::vector<double> offsets_to_remove(const Sums& sums, size_t m, double ratio) {
    const size_t d = m + 2;
    const double W = sums[m * (d + 1)];
    std::vector<double> mean(m);
    bool too_large = false;
    for (size_t j = 0; j < m; ++j) {
        const double s = sums[m + j * d];
        const double squares_of_mean = s * s / W;
        too_large |= !(squares_of_mean <= ratio * (sums[j * (d + 1)] - squares_of_mean));
        mean[j] = s / W;
    }
    return too_large ? mean : std::vector<double>{};
}

}  // namespace

NormalEquations normal_equations(const double* X, const double* y, const double* weights,
                                 size_t n, size_t m, bool center) {
    return normal_equations(MatrixView::column_major(X, n, m), y, weights, center);
}

NormalEquations normal_equations(const MatrixView& X, const double* y, const double* weights,
                                 bool center) {
    const size_t m = X.cols();
    const size_t rows = block_rows(m);
    // Unweighted rows are read in place, unshifted, unless that would cost
    // precision; weighted ones are scaled into a buffer anyway and shifted there.
    Shift shift;
    if (weights) {
        shift = center ? first_rows_mean(X, y, rows) : Shift{std::vector<double>(m, 0.0), 0.0};
    } else if (center) {
        // A column whose first rows already show an offset is shifted at once.
        Shift first = first_rows_mean(X, y, rows);
        if (offset_in_first_rows(X, first, rows))
            shift = std::move(first);
        else
            shift.y = first.y;
    }
    Sums total = sum_rows(X, y, weights, shift);
    // The first rows need not be typical: the whole data decides.
    if (!weights && center && shift.x.empty()) {
        std::vector<double> means = offsets_to_remove(total, m, offset_ratio(X));
        if (!means.empty()) {
            shift.x = std::move(means);
            total = sum_rows(X, y, weights, shift);
        }
    }
    const size_t d = m + 2;
    // Entry (i, j) of the lower triangle.
    const auto at = [&](size_t i, size_t j) { return total[i + j * d]; };

    NormalEquations ne;
    ne.m = m;
    ne.weight_sum = at(m, m);
    ne.gram.resize(m * m);
    ne.rhs.resize(m);
    ne.scale.resize(m);
    for (size_t k = 0; k < m; ++k) {
        std::copy_n(total.begin() + static_cast<long>(k * d), m,
                    ne.gram.begin() + static_cast<long>(k * m));
        ne.rhs[k] = at(m + 1, k);
        ne.scale[k] = at(k, k);
    }
    ne.x_mean.assign(m, 0.0);
    if (!center) return ne;

    // Shifted sums to centred ones: the correction s s'/W is small because
    // the shift lies near the mean.
    const double W = ne.weight_sum;
    const double t = at(m + 1, m);
    for (size_t k = 0; k < m; ++k) {
        const double sk = at(m, k);
        for (size_t j = k; j < m; ++j) ne.gram[j + k * m] -= at(m, j) * sk / W;
        ne.rhs[k] -= sk * t / W;
        ne.x_mean[k] = (shift.x.empty() ? 0.0 : shift.x[k]) + sk / W;
    }
    ne.y_mean = shift.y + t / W;
    return ne;
}

NormalEquations normal_equations_from_moments(const Moments& moments, bool center) {
    const size_t p = moments.mean.size();
    if (p < 2 || moments.cross.size() != p * p || !(moments.count > 0.0))
        throw std::invalid_argument(
            "fit_moments: the moments need at least one feature column besides the target, "
            "and at least one row");
    const size_t m = p - 1;
    const double W = moments.count;
    // Without centring, the raw products: the centred ones plus W mean mean'.
    const auto raw = [&](size_t i, size_t j) {
        const double c = moments.cross[i + j * p];
        return center ? c : c + W * moments.mean[i] * moments.mean[j];
    };
    NormalEquations ne;
    ne.m = m;
    ne.weight_sum = W;
    ne.gram.resize(m * m);
    ne.rhs.resize(m);
    ne.scale.resize(m);
    for (size_t k = 0; k < m; ++k) {
        for (size_t j = 0; j < m; ++j) ne.gram[j + k * m] = raw(j, k);
        ne.rhs[k] = raw(m, k);
        ne.scale[k] = ne.gram[k * (m + 1)];
    }
    ne.x_mean.assign(m, 0.0);
    if (center) {
        std::copy_n(moments.mean.begin(), m, ne.x_mean.begin());
        ne.y_mean = moments.mean[m];
    }
    return ne;
}

bool finite_system(const NormalEquations& ne) {
    const auto finite = [](double v) { return std::isfinite(v); };
    for (size_t k = 0; k < ne.m; ++k)
        if (!std::all_of(ne.gram.begin() + k * (ne.m + 1), ne.gram.begin() + (k + 1) * ne.m,
                         finite))
            return false;
    return std::all_of(ne.rhs.begin(), ne.rhs.end(), finite) && std::isfinite(ne.y_mean) &&
           std::all_of(ne.x_mean.begin(), ne.x_mean.end(), finite);
}

int factor(NormalEquations& ne) {
    const int mi = static_cast<int>(ne.m);
    return LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', mi, ne.gram.data(), mi);
}

int solve_factored(NormalEquations& ne) {
    const int mi = static_cast<int>(ne.m);
    return LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', mi, 1, ne.gram.data(), mi, ne.rhs.data(), mi);
}

bool has_vanishing_pivot(const NormalEquations& ne, double relative_tol) {
    for (size_t j = 0; j < ne.m; ++j) {
        const double pivot = ne.gram[j * (ne.m + 1)];
        if (!(pivot * pivot > relative_tol * ne.scale[j])) return true;
    }
    return false;
}

double centred_intercept(const NormalEquations& ne, const std::vector<double>& coef) {
    return ne.y_mean - std::inner_product(ne.x_mean.begin(), ne.x_mean.end(), coef.begin(), 0.0);
}

}  // namespace kestrix
