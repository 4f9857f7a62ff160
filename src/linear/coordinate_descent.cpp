#include "linear/coordinate_descent.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/matrix_view.hpp"
#include "linear/normal_equations.hpp"

namespace kestrix {

namespace {

double soft_threshold(double v, double t) {
    if (v > t) return v - t;
    if (v < -t) return v + t;
    return 0.0;
}

double weight_of(const double* w, size_t i) { return w ? w[i] : 1.0; }

// Weighted means of X's columns and of y (zero without an intercept), the
// centred y, and the totals the stopping rule needs.
struct Centring {
    std::vector<double> mean;
    double y_mean = 0.0;
    std::vector<double> yc;
    double total_weight = 0.0;
    double y_norm2 = 0.0;  // sum_i w_i yc_i^2
};

// sum_i x[i * stride] * v[i] (times w[i] when given), and v -= delta x: the
// column operations of the residual form on any layout and type. Four
// running sums let the compiler keep several multiply-adds in flight.
template <class T>
double strided_dot(const T* x, size_t stride, const double* v, const double* w, size_t n) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (size_t k = 0; k < 4; ++k)
            s[k] += static_cast<double>(x[(i + k) * stride]) * v[i + k] * (w ? w[i + k] : 1.0);
    for (; i < n; ++i) s[0] += static_cast<double>(x[i * stride]) * v[i] * (w ? w[i] : 1.0);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

template <class T>
void strided_axpy(const T* x, size_t stride, double delta, double* v, size_t n) {
    for (size_t i = 0; i < n; ++i) v[i] -= delta * static_cast<double>(x[i * stride]);
}

// out = alpha X' v (m values) for n values v. Column-major float64 X goes to
// dgemv; otherwise row blocks (row-major) or columns (column-major float32)
// are summed in parallel in float64, float32 values widened as they are
// read, and the blocks' sums added in block order.
void transposed_product(const MatrixView& X, const double* v, double alpha, double* out) {
    const size_t n = X.rows(), m = X.cols();
    if (!X.is_float32() && X.column_major()) {
        cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n), static_cast<int>(m), alpha,
                    X.data<double>(), static_cast<int>(X.ld()), v, 1, 0.0, out, 1);
        return;
    }
    X.visit([&](const auto* data) {
        const size_t ld = X.ld();
        if (X.column_major()) {
            tbb::parallel_for(size_t{0}, m, [&](size_t j) {
                out[j] = alpha * strided_dot(data + j * ld, 1, v, nullptr, n);
            });
            return;
        }
        constexpr size_t kRows = 2048;
        const size_t blocks = (n + kRows - 1) / kRows;
        std::vector<double> parts(blocks * m, 0.0);
        tbb::parallel_for(size_t{0}, blocks, [&](size_t k) {
            double* part = parts.data() + k * m;
            const size_t end = std::min(n, (k + 1) * kRows);
            for (size_t i = k * kRows; i < end; ++i) {
                const auto* row = data + i * ld;
                const double vi = v[i];
                for (size_t j = 0; j < m; ++j) part[j] += vi * static_cast<double>(row[j]);
            }
        });
        for (size_t j = 0; j < m; ++j) {
            double total = 0.0;
            for (size_t k = 0; k < blocks; ++k) total += parts[k * m + j];
            out[j] = alpha * total;
        }
    });
}

Centring centre(const CoordinateDescentProblem& p, const MatrixView& X) {
    Centring c;
    c.mean.assign(p.m, 0.0);
    c.yc.assign(p.y, p.y + p.n);
    for (size_t i = 0; i < p.n; ++i) c.total_weight += weight_of(p.sample_weight, i);
    if (p.fit_intercept) {
        // X^T w (or X^T 1) in one pass over X.
        const std::vector<double> ones(p.sample_weight ? 0 : p.n, 1.0);
        const double* w = p.sample_weight ? p.sample_weight : ones.data();
        transposed_product(X, w, 1.0 / c.total_weight, c.mean.data());
        c.y_mean = cblas_ddot(static_cast<int>(p.n), w, 1, p.y, 1) / c.total_weight;
        for (double& v : c.yc) v -= c.y_mean;
    }
    for (size_t i = 0; i < p.n; ++i)
        c.y_norm2 += weight_of(p.sample_weight, i) * c.yc[i] * c.yc[i];
    return c;
}

// The duality gap of the elastic net at beta, given r = centred residual:
// r_norm2 = sum w r^2, r_y = sum w r yc, and xta = X_c^T W r on entry (turned
// into X_c^T W r - lambda2 beta when lambda1 > 0). Without an L1 term the dual
// is the unconstrained one (ridge), and without any penalty the gap is the
// squared gradient norm.
double duality_gap(std::vector<double>& xta, const std::vector<double>& beta, double r_norm2,
                   double r_y, double lambda1, double lambda2, double& dual_norm) {
    double beta2 = 0.0;
    if (lambda2 > 0) for (double b : beta) beta2 += b * b;
    if (lambda1 == 0) {
        dual_norm = 0.0;
        for (double v : xta) dual_norm += v * v;
        if (lambda2 == 0) return dual_norm;
        return r_norm2 + 0.5 * lambda2 * beta2 - r_y + dual_norm / (2.0 * lambda2);
    }
    dual_norm = 0.0;
    double l1 = 0.0;
    for (size_t j = 0; j < beta.size(); ++j) {
        xta[j] -= lambda2 * beta[j];
        dual_norm = std::max(dual_norm, std::fabs(xta[j]));
        l1 += std::fabs(beta[j]);
    }
    const double scale = dual_norm > lambda1 ? lambda1 / dual_norm : 1.0;
    const double primal = 0.5 * (r_norm2 + lambda2 * beta2) + lambda1 * l1;
    const double dual = -0.5 * scale * scale * (r_norm2 + lambda2 * beta2) + scale * r_y;
    return primal - dual;
}

// Residual form: r = yc - X beta with X uncentred, plus the scalar offset
// mean^T beta, so that the centred residual is r + offset without ever
// centring X. A column update is one dot product and one axpy over n.
//
// Row-major X has its columns strided by a row: the columns of the working
// set are gathered, once each, into a column-major cache of an eighth of
// X's columns (or up to half of them while that stays within 16 MiB), and the
// updates read them there; columns beyond the cache are read strided, unless
// the fit may go on in the Gram form, which it then does.
template <class T>
class ResidualForm {
public:
    ResidualForm(const CoordinateDescentProblem& p, const MatrixView& X, const Centring& c)
        : p(p), c(c), data(X.data<T>()), rs(X.row_stride()), cs(X.col_stride()), r(c.yc),
          scratch(p.n), norms(p.m), X(X) {
        if (X.row_major()) {
            slot.assign(p.m, kNoSlot);
            constexpr size_t kSmallCache = size_t{16} << 20;
            const size_t small = kSmallCache / (p.n * sizeof(T));
            capacity = std::max<size_t>({1, p.m / 8, std::min(small, p.m / 2)});
            row_norms();
            return;
        }
        // sum_i w_i (x_ij - mean_j)^2, column by column.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, p.m), [&](const tbb::blocked_range<size_t>& js) {
            for (size_t j = js.begin(); j < js.end(); ++j) {
                const T* x = column(j);
                const double mu = c.mean[j];
                double s = 0.0;
                for (size_t i = 0; i < p.n; ++i) {
                    const double d = static_cast<double>(x[i]) - mu;
                    s += weight_of(p.sample_weight, i) * d * d;
                }
                norms[j] = s;
            }
        });
    }

    const std::vector<double>& diagonal() const { return norms; }

    // Multiply-adds of one coordinate update (a dot product and an axpy).
    double update_cost() const { return 2.0 * static_cast<double>(p.n); }

    // The vector that, with beta, determines the residual: r itself (the
    // offset folded in). It is affine in beta, so extrapolated iterates can
    // combine it like beta.
    std::vector<double>& state() {
        fold();
        return r;
    }

    // sum_i w_i r_i^2 for the residual given by state.
    double residual_norm2(const std::vector<double>&, const std::vector<double>& s) const {
        double total = 0.0;
        for (size_t i = 0; i < p.n; ++i) total += weight_of(p.sample_weight, i) * s[i] * s[i];
        return total;
    }

    // sum_i w_i (x_ij - mean_j) (r_i + offset); the mean_j * sum_i w_i r_i term
    // vanishes because the centred residual keeps a zero weighted sum.
    double correlation(size_t j) const {
        double d;
        if (const T* cached = cached_column(j)) {
            if constexpr (std::is_same_v<T, double>)
                d = column_dot(cached);
            else
                d = strided_dot(cached, 1, r.data(), p.sample_weight, p.n);
        } else if constexpr (std::is_same_v<T, double>) {
            d = rs == 1 ? column_dot(column(j))
                        : strided_dot(column(j), rs, r.data(), p.sample_weight, p.n);
        } else {
            d = strided_dot(column(j), rs, r.data(), p.sample_weight, p.n);
        }
        return d + offset * c.total_weight * c.mean[j];
    }

    // beta_j grew by delta.
    void move(size_t j, double delta) {
        if (const T* cached = cached_column(j)) {
            if constexpr (std::is_same_v<T, double>)
                cblas_daxpy(static_cast<int>(p.n), -delta, cached, 1, r.data(), 1);
            else
                strided_axpy(cached, 1, delta, r.data(), p.n);
        } else if constexpr (std::is_same_v<T, double>) {
            if (rs == 1)
                cblas_daxpy(static_cast<int>(p.n), -delta, column(j), 1, r.data(), 1);
            else
                strided_axpy(column(j), rs, delta, r.data(), p.n);
        } else {
            strided_axpy(column(j), rs, delta, r.data(), p.n);
        }
        offset += delta * c.mean[j];
    }

    // True when this many coordinates would not all fit in the cache: their
    // other columns would be read strided, and the Gram form (where it may be
    // used) is the cheaper one.
    bool outgrows(size_t coordinates) const { return !slot.empty() && coordinates > capacity; }

    // The sweeps are about to run over working: gathers its columns that are
    // not cached yet while the cache has room.
    void track(const std::vector<size_t>& working) {
        if (slot.empty()) return;
        std::vector<size_t> fresh;
        for (size_t j : working)
            if (slot[j] == kNoSlot && slot_columns.size() + fresh.size() < capacity)
                fresh.push_back(j);
        if (fresh.empty()) return;
        const size_t first = slot_columns.size();
        cache.resize((first + fresh.size()) * p.n);
        for (size_t k = 0; k < fresh.size(); ++k) {
            slot[fresh[k]] = first + k;
            slot_columns.push_back(fresh[k]);
        }
        // One pass over the rows picks every new column.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, p.n, 1024),
                          [&](const tbb::blocked_range<size_t>& is) {
            for (size_t i = is.begin(); i < is.end(); ++i) {
                const T* row = data + i * rs;
                for (size_t k = 0; k < fresh.size(); ++k)
                    cache[(first + k) * p.n + i] = row[fresh[k]];
            }
        });
    }

    double gap(const std::vector<double>& beta, std::vector<double>& xta, double& dual_norm) {
        fold();
        double r_norm2 = 0.0, r_y = 0.0, total = 0.0;
        for (size_t i = 0; i < p.n; ++i) {
            const double wr = weight_of(p.sample_weight, i) * r[i];
            scratch[i] = wr;
            total += wr;
            r_norm2 += wr * r[i];
            r_y += wr * c.yc[i];
        }
        transposed_product(X, scratch.data(), 1.0, xta.data());
        for (size_t j = 0; j < p.m; ++j) xta[j] -= c.mean[j] * total;
        return duality_gap(xta, beta, r_norm2, r_y, p.lambda1, p.lambda2, dual_norm);
    }

private:
    static constexpr size_t kNoSlot = static_cast<size_t>(-1);

    const T* column(size_t j) const { return data + j * cs; }
    // A contiguous float64 column against r, weighted or not.
    double column_dot(const double* x) const {
        if (!p.sample_weight) return cblas_ddot(static_cast<int>(p.n), x, 1, r.data(), 1);
        double d = 0.0;
        for (size_t i = 0; i < p.n; ++i) d += p.sample_weight[i] * x[i] * r[i];
        return d;
    }
    const T* cached_column(size_t j) const {
        if (slot.empty() || slot[j] == kNoSlot) return nullptr;
        return cache.data() + slot[j] * p.n;
    }

    // The column norms of row-major X: row blocks in parallel, their sums
    // added in block order.
    void row_norms() {
        constexpr size_t kBlock = 4096;
        const size_t blocks = (p.n + kBlock - 1) / kBlock;
        std::vector<std::vector<double>> parts(blocks);
        tbb::parallel_for(size_t{0}, blocks, [&](size_t k) {
            std::vector<double>& part = parts[k];
            part.assign(p.m, 0.0);
            const size_t end = std::min(p.n, (k + 1) * kBlock);
            for (size_t i = k * kBlock; i < end; ++i) {
                const T* row = data + i * rs;
                const double w = weight_of(p.sample_weight, i);
                for (size_t j = 0; j < p.m; ++j) {
                    const double d = static_cast<double>(row[j]) - c.mean[j];
                    part[j] += w * d * d;
                }
            }
        });
        for (const std::vector<double>& part : parts)
            for (size_t j = 0; j < p.m; ++j) norms[j] += part[j];
    }

    // Folds the offset back in so that r is the residual itself.
    void fold() {
        if (offset == 0.0) return;
        for (double& v : r) v += offset;
        offset = 0.0;
    }

    const CoordinateDescentProblem& p;
    const Centring& c;
    const T* data;
    size_t rs, cs;
    std::vector<double> r;
    double offset = 0.0;
    std::vector<double> scratch;
    std::vector<double> norms;
    const MatrixView& X;
    // Row-major only: the cached columns' slots (kNoSlot: not cached).
    std::vector<size_t> slot, slot_columns;
    std::vector<T> cache;
    size_t capacity = 0;
};

// Gram form: G = X_c^T W X_c and b = X_c^T W yc, built once without copying
// X whole, then q = b - G beta is kept current with one axpy over m per
// column update.
class GramForm {
public:
    // ne: the weighted normal equations of the dense fit, centred with an
    // intercept: G = X_c^T W X_c and b = X_c^T W y_c.
    GramForm(const CoordinateDescentProblem& p, const Centring& c, NormalEquations ne)
        : p(p), c(c), diag(p.m), h(p.m) {
        G = std::move(ne.gram);
        b = std::move(ne.rhs);
        // Only the lower triangle is set; the column updates read whole columns.
        const size_t m = p.m;
        for (size_t j = 0; j < m; ++j) {
            diag[j] = G[j + j * m];
            for (size_t i = 0; i < j; ++i) G[i + j * m] = G[j + i * m];
        }
        q = b;
    }

    const std::vector<double>& diagonal() const { return diag; }

    double update_cost() const { return cost; }
    // Counts each update as costing what it would in another form, so that a
    // run in this form switches where that form's run would.
    void count_cost(double per_update) { cost = per_update; }

    // q for a start at beta rather than at 0.
    void start_from(const std::vector<double>& beta) {
        const int mi = static_cast<int>(p.m);
        q = b;
        cblas_dsymv(CblasColMajor, CblasUpper, mi, -1.0, G.data(), mi, beta.data(), 1, 1.0,
                    q.data(), 1);
    }

    // q = b - G beta, affine in beta like the residual.
    std::vector<double>& state() { return q; }

    // sum w r^2 = yc^T W yc - 2 beta^T b + beta^T G beta = y_norm2 - beta^T (b + q).
    double residual_norm2(const std::vector<double>& beta, const std::vector<double>& s) const {
        double total = c.y_norm2;
        for (size_t j = 0; j < p.m; ++j) total -= beta[j] * (b[j] + s[j]);
        return total;
    }

    double correlation(size_t j) const { return q[j]; }

    void track(const std::vector<size_t>&) {}
    bool outgrows(size_t) const { return false; }

    void move(size_t j, double delta) {
        cblas_daxpy(static_cast<int>(p.m), -delta, G.data() + j * p.m, 1, q.data(), 1);
    }

    double gap(const std::vector<double>& beta, std::vector<double>& xta, double& dual_norm) {
        const int mi = static_cast<int>(p.m);
        cblas_dsymv(CblasColMajor, CblasUpper, mi, 1.0, G.data(), mi, beta.data(), 1, 0.0,
                    h.data(), 1);
        double beta_b = 0.0, beta_h = 0.0;
        for (size_t j = 0; j < p.m; ++j) {
            // Recomputed rather than trusted, so rounding in q cannot build up.
            q[j] = b[j] - h[j];
            xta[j] = q[j];
            beta_b += beta[j] * b[j];
            beta_h += beta[j] * h[j];
        }
        const double r_norm2 = c.y_norm2 - 2.0 * beta_b + beta_h;
        const double r_y = c.y_norm2 - beta_b;
        return duality_gap(xta, beta, r_norm2, r_y, p.lambda1, p.lambda2, dual_norm);
    }

private:
    const CoordinateDescentProblem& p;
    const Centring& c;
    std::vector<double> G, b, q, diag, h;
    double cost = static_cast<double>(p.m);
};

// Anderson extrapolation of the working-set sweeps: every kDepth sweeps the
// affine combination of the last iterates that best cancels their successive
// differences is tried, and kept when it lowers the objective. Sweeps over a
// fixed set are a fixed-point map, so on ill-conditioned problems (many
// correlated nonzero coefficients) this saves most of the sweeps.
template <class Form>
class Extrapolation {
public:
    static constexpr size_t kDepth = 5;

    Extrapolation(Form& form, const CoordinateDescentProblem& p) : form(form), p(p) {}

    void restart(const std::vector<double>& beta) {
        count = 0;
        remember(beta);
    }

    void step(std::vector<double>& beta) {
        remember(beta);
        if (count == kDepth + 1) {
            try_combination(beta);
            count = 0;
            remember(beta);
        }
    }

private:
    void remember(const std::vector<double>& beta) {
        if (betas.size() <= count) {
            betas.emplace_back();
            states.emplace_back();
        }
        betas[count] = beta;
        states[count] = form.state();
        ++count;
    }

    double objective(const std::vector<double>& beta, const std::vector<double>& state) const {
        double l1 = 0.0, l2 = 0.0;
        for (double b : beta) {
            l1 += std::fabs(b);
            l2 += b * b;
        }
        return 0.5 * form.residual_norm2(beta, state) + p.lambda1 * l1 + 0.5 * p.lambda2 * l2;
    }

    void try_combination(std::vector<double>& beta) {
        const size_t K = kDepth, m = beta.size();
        // C = U^T U with U's columns the differences of successive iterates.
        double C[kDepth * kDepth];
        for (size_t a = 0; a < K; ++a) {
            for (size_t b = 0; b <= a; ++b) {
                double s = 0.0;
                for (size_t j = 0; j < m; ++j)
                    s += (betas[a + 1][j] - betas[a][j]) * (betas[b + 1][j] - betas[b][j]);
                C[a + b * K] = C[b + a * K] = s;
            }
        }
        double z[kDepth];
        std::fill(z, z + K, 1.0);
        if (LAPACKE_dposv(LAPACK_COL_MAJOR, 'L', static_cast<int>(K), 1, C, static_cast<int>(K),
                          z, static_cast<int>(K)) != 0)
            return;
        double total = 0.0;
        for (double v : z) total += v;
        if (!std::isfinite(total) || total == 0.0) return;
        combined_beta.assign(m, 0.0);
        combined_state.assign(states[0].size(), 0.0);
        for (size_t k = 0; k < K; ++k) {
            const double weight = z[k] / total;
            for (size_t j = 0; j < m; ++j) combined_beta[j] += weight * betas[k + 1][j];
            for (size_t i = 0; i < combined_state.size(); ++i)
                combined_state[i] += weight * states[k + 1][i];
        }
        if (objective(combined_beta, combined_state) < objective(beta, states[K])) {
            beta.swap(combined_beta);
            form.state().swap(combined_state);
        }
    }

    Form& form;
    const CoordinateDescentProblem& p;
    std::vector<std::vector<double>> betas, states;
    std::vector<double> combined_beta, combined_state;
    size_t count = 0;
};

// How a run of descend ended: done (converged, max_iter, or a NaN gap); the
// sweeps' cost (in multiply-adds) passed the budget, with out.beta and
// out.n_iter current, so that the caller can go on in the Gram form; or,
// before any sweep, the form could not hold the first working set and the
// coordinates waiting to join it, so that the caller can run the whole fit
// in the Gram form instead (where the budget allows one).
enum class Descent { Done, BudgetSpent, Crowded };

// Sweeps, gap checks and gap safe screening, on either form.
// Starts from out.beta (zeros when empty) with out.n_iter iterations already
// run.
template <class Form>
Descent descend(Form& form, const CoordinateDescentProblem& p, const Centring& c,
                CoordinateDescentResult& out, double budget) {
    const size_t m = p.m;
    const std::vector<double>& norms = form.diagonal();
    std::vector<double>& beta = out.beta;
    if (beta.size() != m) beta.assign(m, 0.0);
    double work = 0.0;
    std::vector<double> xta(m);
    std::vector<size_t> active;
    std::vector<char> excluded(m, 0);
    const double gap_tol = p.tol * c.y_norm2;
    const bool screening = p.lambda1 > 0;
    double dual_norm = 0.0;

    // Coordinates whose optimum is provably 0 leave the sweeps for good.
    const auto screen = [&](double gap) {
        active.clear();
        const double radius = std::sqrt(2.0 * gap) / p.lambda1;
        const double dual_scale = std::max(p.lambda1, dual_norm);
        for (size_t j = 0; j < m; ++j) {
            if (excluded[j]) continue;
            bool keep = norms[j] != 0.0;
            if (keep && screening) {
                const double d = (1.0 - std::fabs(xta[j] / dual_scale)) /
                                 std::sqrt(norms[j] + p.lambda2);
                keep = d <= radius;
            }
            if (keep) {
                active.push_back(j);
                continue;
            }
            excluded[j] = 1;
            if (beta[j] != 0.0) {
                form.move(j, -beta[j]);
                beta[j] = 0.0;
            }
        }
    };

    double gap = form.gap(beta, xta, dual_norm);
    out.dual_gap = gap;
    if (gap <= gap_tol) {
        out.converged = true;
        return Descent::Done;
    }
    screen(gap);

    // One cyclic pass over the working set; true when its largest change is
    // at most settle_tol times the largest coefficient (or all are 0).
    const auto sweep = [&](const std::vector<size_t>& coordinates, double settle_tol) {
        double w_max = 0.0, d_w_max = 0.0;
        for (size_t j : coordinates) {
            const double old = beta[j];
            const double value =
                soft_threshold(form.correlation(j) + old * norms[j], p.lambda1) /
                (norms[j] + p.lambda2);
            if (value != old) {
                form.move(j, value - old);
                beta[j] = value;
            }
            d_w_max = std::max(d_w_max, std::fabs(value - old));
            w_max = std::max(w_max, std::fabs(value));
        }
        return w_max == 0.0 || d_w_max / w_max <= settle_tol;
    };

    // The working set: the screened coordinates that are nonzero or violate
    // their optimality condition |x_j^T W r - lambda2 beta_j| <= lambda1, read
    // off the gradient the gap test has just computed. Coordinates at 0 that
    // satisfy it would stay at 0 in a sweep, so the sweeps skip them until a
    // later test finds them violated. At most as many violators join as the
    // set already holds (and at least kFirstWorking), the worst first, so a
    // sparse solution is found without sweeping every early violator.
    constexpr size_t kFirstWorking = 10;
    std::vector<char> in_working(m, 0);
    std::vector<size_t> working;
    std::vector<std::pair<double, size_t>> violators;
    size_t waiting = 0;
    const auto grow = [&]() {
        violators.clear();
        size_t added = 0;
        for (size_t j : active) {
            if (in_working[j]) continue;
            if (beta[j] != 0.0) {
                // Nonzero outside the set only after a warm start: always in.
                in_working[j] = 1;
                working.push_back(j);
                ++added;
            } else if (std::fabs(xta[j]) > p.lambda1) {
                violators.emplace_back(std::fabs(xta[j]) / std::sqrt(norms[j] + p.lambda2), j);
            }
        }
        const size_t room = std::min(violators.size(), std::max(kFirstWorking, working.size()));
        waiting = violators.size() - room;
        std::partial_sort(violators.begin(), violators.begin() + static_cast<std::ptrdiff_t>(room),
                          violators.end(), std::greater<>());
        for (size_t k = 0; k < room; ++k) {
            in_working[violators[k].second] = 1;
            working.push_back(violators[k].second);
        }
        added += room;
        if (working.empty()) {
            for (size_t j : active) in_working[j] = 1;
            working = active;
            added = active.size();
        }
        std::sort(working.begin(), working.end());
        return added;
    };
    const auto prune = [&]() {
        working.erase(std::remove_if(working.begin(), working.end(),
                                     [&](size_t j) {
                                         if (!excluded[j]) return false;
                                         in_working[j] = 0;
                                         return true;
                                     }),
                      working.end());
    };

    // An iteration sweeps the working set cyclically until a sweep settles,
    // then tests the gap. When no coordinate joins, the gap can only fall by
    // settling the working set further, so the settling tolerance tightens.
    Extrapolation<Form> extrapolation(form, p);
    grow();
    if (budget < HUGE_VAL && form.outgrows(working.size() + waiting)) return Descent::Crowded;
    form.track(working);
    double settle_tol = p.tol;
    const int first = out.n_iter;
    out.n_iter = p.max_iter;
    for (int iter = first; iter < p.max_iter; ++iter) {
        extrapolation.restart(beta);
        for (int inner = 0; inner < p.max_iter; ++inner) {
            const bool settled = sweep(working, settle_tol);
            work += form.update_cost() * static_cast<double>(working.size());
            if (work > budget) {
                out.n_iter = iter + 1;
                return Descent::BudgetSpent;
            }
            if (settled) break;
            extrapolation.step(beta);
        }
        gap = form.gap(beta, xta, dual_norm);
        work += form.update_cost() * static_cast<double>(m);
        out.dual_gap = gap;
        if (gap <= gap_tol) {
            out.n_iter = iter + 1;
            out.converged = true;
            return Descent::Done;
        }
        // A NaN gap cannot improve; stop rather than sweep to max_iter.
        if (std::isnan(gap) || iter == p.max_iter - 1) {
            out.n_iter = iter + 1;
            return Descent::Done;
        }
        if (screening) {
            screen(gap);
            prune();
        }
        // Floored, so that rounding noise in the sweeps cannot keep every
        // round sweeping to max_iter.
        if (grow() == 0) settle_tol = std::max(settle_tol * 0.1, p.tol * 1e-6);
        form.track(working);
    }
    return Descent::Done;
}

}  // namespace

bool coordinate_descent_may_use_gram(size_t n, size_t m) { return n >= 2 * m; }

namespace {

void check_penalties(const CoordinateDescentProblem& p) {
    if (!(p.lambda1 >= 0) || !(p.lambda2 >= 0))
        throw std::invalid_argument("coordinate descent needs non-negative L1 and L2 penalties");
}

// The residual form's work (in multiply-adds) after which the fit goes on in
// the Gram form: the Gram product costs about n m^2 / 2 multiply-adds, at
// several times the speed of the residual form's vector operations.
double residual_budget(const CoordinateDescentProblem& p) {
    const double n = static_cast<double>(p.n), m = static_cast<double>(p.m);
    return coordinate_descent_may_use_gram(p.n, p.m) ? n * m * m / 8.0 : HUGE_VAL;
}

// The whole fit in the Gram form with the steps of the residual form's run:
// as long as that would stay in the residual form, the same updates (equal up
// to rounding) and the same restart where it switches.
CoordinateDescentResult gram_descent(const CoordinateDescentProblem& p, const Centring& c,
                                     NormalEquations ne) {
    CoordinateDescentResult out;
    GramForm form(p, c, std::move(ne));
    form.count_cost(2.0 * static_cast<double>(p.n));
    if (descend(form, p, c, out, residual_budget(p)) == Descent::BudgetSpent) {
        form.count_cost(static_cast<double>(p.m));
        form.start_from(out.beta);
        descend(form, p, c, out, HUGE_VAL);
    }
    return out;
}

// b = mean(y) - mean(X)^T beta, with an intercept.
void set_intercept(const CoordinateDescentProblem& p, const Centring& c,
                   CoordinateDescentResult& out) {
    if (!p.fit_intercept) return;
    out.intercept = c.y_mean;
    for (size_t j = 0; j < p.m; ++j) out.intercept -= c.mean[j] * out.beta[j];
}

}  // namespace

CoordinateDescentResult fitCoordinateDescent(const CoordinateDescentProblem& p) {
    return fitCoordinateDescent(p, MatrixView::column_major(p.X, p.n, p.m));
}

CoordinateDescentResult fitCoordinateDescent(const CoordinateDescentProblem& p,
                                             const MatrixView& X) {
    check_penalties(p);
    const Centring c = centre(p, X);
    CoordinateDescentResult out;
    Descent ended;
    if (X.is_float32()) {
        ResidualForm<float> form(p, X, c);
        ended = descend(form, p, c, out, residual_budget(p));
    } else {
        ResidualForm<double> form(p, X, c);
        ended = descend(form, p, c, out, residual_budget(p));
    }
    // Centred precisely, for features far from the origin.
    if (ended == Descent::Crowded) {
        out = gram_descent(p, c, normal_equations(X, p.y, p.sample_weight, p.fit_intercept));
    } else if (ended == Descent::BudgetSpent) {
        GramForm form(p, c, normal_equations(X, p.y, p.sample_weight, p.fit_intercept));
        form.start_from(out.beta);
        descend(form, p, c, out, HUGE_VAL);
    }
    set_intercept(p, c, out);
    return out;
}

CoordinateDescentResult fitCoordinateDescentGram(const CoordinateDescentProblem& p,
                                                 NormalEquations ne, double y_norm2) {
    check_penalties(p);
    if (ne.m != p.m || ne.gram.size() != p.m * p.m || ne.rhs.size() != p.m)
        throw std::invalid_argument("coordinate descent: the normal equations have " +
                                    std::to_string(ne.m) + " columns, expected " +
                                    std::to_string(p.m));
    Centring c;
    c.mean = ne.x_mean;
    c.y_mean = ne.y_mean;
    c.total_weight = ne.weight_sum;
    c.y_norm2 = y_norm2;
    CoordinateDescentResult out = gram_descent(p, c, std::move(ne));
    set_intercept(p, c, out);
    return out;
}

}  // namespace kestrix
