/*
 * Fits and applies a logistic model, binary or softmax. A fit takes one of two routes: the default
 * settings copy X into a matrix with an added column of ones, while sample weights or certain
 * opt-ins read X in place through the blocked objectives. A third entry takes the data term as
 * callbacks and adds only the penalty. All three go through minimize, starting from zero
 * coefficients, and then through a store method that changes the model only once the coefficients
 * have passed the finite check. Prediction reads that stored state, so it needs a completed fit
 * with the same number of features.
 */
#include "logistic/logistic_regression.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <cblas.h>

#include "core/finite.hpp"
#include "core/sizes.hpp"
#include "linear/augment.hpp"
#include "logistic/logistic_objective.hpp"
#include "logistic/logistic_objective_fast.hpp"
#include "logistic/softmax_objective.hpp"
#include "optim/lbfgs.hpp"
#include "optim/newton_cg.hpp"

namespace kestrix {

namespace {

const char* const kFeatureMismatch = "Feature dimension does not match the trained model";
const char* const kTooLarge = "X is too large: n and m + 1 must stay below 2^31 for BLAS";
const char* const kSizeMismatch = "X_config size does not match n * m";

// The class count K of multinomial targets: each must be a whole number in
// [0, n), so K never exceeds the number of samples.
size_t class_count(const double* y, size_t n) {
    // Without this test the loop would be skipped and the result would be 1, a class with no
    // samples.
    if (n == 0) throw std::invalid_argument("multinomial fit needs at least one sample");
    double largest = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double label = y[i];
        // The range test is negated so that NaN, for which every comparison is false, is rejected
        // too. With n = 5, the label 4.0 passes while 5.0, -1.0 and 2.5 throw.
        if (!(label >= 0.0 && label < static_cast<double>(n) && label == std::floor(label)))
            throw std::invalid_argument(
                "multinomial targets must be class indices: whole numbers from 0 to n - 1");
        largest = std::max(largest, label);
    }
    // Classes are counted up to the largest label, not by distinct values: targets {0, 2, 2} give
    // K = 3, and class 1 still gets its own coefficients.
    return static_cast<size_t>(largest) + 1;
}

}  // namespace

LogisticRegression::LogisticRegression(LogisticRegressionSolverType solver, double lambda,
                                       double tol, int maxIter, double ls_alpha_init,
                                       double ls_rho, double ls_c, int history_size, int lbfgs_k,
                                       bool fit_intercept, bool penalize_intercept,
                                       bool multinomial, std::optional<double> stall_tol,
                                       bool threaded, bool tol_on_max_abs)
    : solver(solver),
      lambda(lambda),
      tol(tol),
      maxIter(maxIter),
      ls_alpha_init(ls_alpha_init),
      ls_rho(ls_rho),
      ls_c(ls_c),
      history_size(history_size),
      lbfgs_k(lbfgs_k),
      fit_intercept(fit_intercept),
      penalize_intercept(penalize_intercept),
      multinomial(multinomial),
      stall_tol(stall_tol),
      threaded(threaded),
      tol_on_max_abs(tol_on_max_abs) {
    // Negated so that NaN throws as well as negative values; 0.0 and an unset stall_tol pass. The
    // other arguments are stored unchecked.
    if (stall_tol && !(*stall_tol >= 0.0))
        throw std::invalid_argument("stall_tol must be a non-negative number");
}

// stall_tol and tol_on_max_abs are not tested here: optimizer_options hands them to the optimizer
// on either route, so they alone do not change the objective. Sample weights are not a member, so
// fit_in_place tests for them itself.
bool LogisticRegression::uses_blocked_objective() const {
    return threaded || multinomial || !fit_intercept || !penalize_intercept;
}

// Each fit calls this first. It matters because minimize runs L-BFGS for anything other than
// NEWTON, so an out-of-range enum value would otherwise be fitted silently.
void LogisticRegression::check_solver() const {
    switch (solver) {
        case LogisticRegressionSolverType::LBFGS:
        case LogisticRegressionSolverType::CD:
        case LogisticRegressionSolverType::NEWTON: return;
        default: throw std::runtime_error("Unknown solver type.");
    }
}

void LogisticRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                             size_t n, size_t m) {
    check_solver();
    size_t nm = 0;
    // An overflowing n * m is refused before the comparison; a wrapped product could otherwise
    // equal X.size() by chance.
    if (!checked_mul(n, m, nm) || X.size() != nm) throw std::runtime_error(kSizeMismatch);
    const MatrixView view = MatrixView::column_major(X.data(), n, m);
    if (!uses_blocked_objective()) {
        fit_augmented(view, y);
        return;
    }
    // The blocked route receives y as a bare pointer and can no longer check its length, so it is
    // checked here. The augmented route passes the vector itself on.
    if (y.size() != n) throw std::runtime_error("y size does not match n");
    fit_blocked(view, y.data(), nullptr);
}

void LogisticRegression::fit_weighted(const double* X, const double* y,
                                      const double* sample_weight, size_t n, size_t m) {
    fit_in_place(MatrixView::column_major(X, n, m), y, sample_weight);
}

void LogisticRegression::fit_in_place(const MatrixView& X, const double* y,
                                      const double* sample_weight) {
    check_solver();
    // Weights force the blocked route even with default settings, since fit_augmented has no
    // parameter for them.
    if (sample_weight || uses_blocked_objective()) {
        fit_blocked(X, y, sample_weight);
        return;
    }
    // The copy reads X.rows() values from y, so the caller must supply at least that many.
    fit_augmented(X, std::vector<double>(y, y + X.rows()));
}

// theta is the starting point on entry and the solution on return. Both solver branches are
// compiled for each Objective, so the type must offer hessian_vector even when L-BFGS is the
// solver chosen.
template <class Objective>
OptimizerReport LogisticRegression::minimize(Objective& objective,
                                             std::vector<double>& theta) const {
    const ObjectiveFn f = [&objective](const std::vector<double>& t, std::vector<double>& g) {
        return objective.value_and_gradient(t, g);
    };
    OptimizerReport report;
    double value = 0.0;
    if (solver == LogisticRegressionSolverType::NEWTON) {
        NewtonCgOptions options = optimizer_options<NewtonCgOptions>();
        // The inner conjugate-gradient settings are fixed here and cannot be set through the
        // constructor, except that cg_tol_min follows the model's tol.
        options.cg_max_iter = 50;
        options.cg_tol_min = tol;
        options.cg_forcing = 0.1;
        options.use_preconditioner = false;
        value = NewtonCgOptimizer(options).minimize(
            theta, f,
            [&objective](const std::vector<double>& t, const std::vector<double>& v,
                         std::vector<double>& out) { objective.hessian_vector(t, v, out); },
            &report);
    } else {
        // CD arrives here too, and this is the one place where history_size is used.
        LbfgsOptions options = optimizer_options<LbfgsOptions>();
        options.history_size = history_size;
        value = LbfgsOptimizer(options).minimize(theta, f, &report);
    }
    // Finite coefficients can still give an overflowed objective (the BLAS
    // kernels of some processors scale their norms and never overflow on the
    // way): such a point is no minimum, so the fit fails as on NaN.
    require_finite_objective(value);
    return report;
}

// Both option types must have these seven fields. Fields not set here keep their defaults unless
// minimize sets them afterwards.
template <class Options>
Options LogisticRegression::optimizer_options() const {
    Options options;
    options.max_iter = maxIter;
    options.tol = tol;
    options.ls_alpha_init = ls_alpha_init;
    options.ls_rho = ls_rho;
    options.ls_c = ls_c;
    options.stall_tol = stall_tol;
    options.tol_on_max_abs = tol_on_max_abs;
    return options;
}

void LogisticRegression::fit_augmented(const MatrixView& X, const std::vector<double>& y) {
    const size_t n = X.rows(), m = X.cols();
    // m is tested with >= because m + 1 must fit as well: m = 2147483646 is the largest accepted.
    // That test also comes before the product, so m + 1 cannot wrap.
    size_t np = 0;
    // BLAS takes n (also as the leading dimension) and m + 1 as int.
    if (n > static_cast<size_t>(INT_MAX) || m >= static_cast<size_t>(INT_MAX) ||
        !checked_mul(n, m + 1, np))
        throw std::invalid_argument(kTooLarge);
    const size_t p = m + 1;
    std::vector<double> Xa(np);
    // The direct fill needs float64 columns lying back to back. Any other layout, including one
    // with a gap between columns (ld > n), is packed first and the ones are written after it: with
    // n = 3 and m = 2 they occupy positions 6 to 8.
    if (X.column_major() && !X.is_float32() && X.ld() == n) {
        fill_augmented(X.data<double>(), n, m, Xa.data(), /*parallel=*/false);
    } else {
        pack_rows(X, 0, n, Xa.data(), n);
        std::fill_n(Xa.data() + m * n, n, 1.0);
    }
    LogisticObjective objective(Xa, y, n, p, lambda);

    std::vector<double> theta(p, 0.0);
    const OptimizerReport report = minimize(objective, theta);
    store_binary(theta, m, report);
}

void LogisticRegression::fit_blocked(const MatrixView& X, const double* y,
                                     const double* sample_weight) {
    const size_t n = X.rows(), m = X.cols();
    // The products of row-major and float32 blocks take the leading dimension as an int.
    if ((X.row_major() || X.is_float32()) && m > 0 && X.ld() >= (size_t{1} << 31))
        throw std::invalid_argument(kTooLarge);
    const SampleData data(X, y, sample_weight);
    const PenaltySettings penalty{lambda, fit_intercept, penalize_intercept, threaded};
    if (!multinomial) {
        FastLogisticObjective objective(data, penalty);
        // The length is m or m + 1 depending on fit_intercept, and store_binary uses it to tell
        // whether there is an intercept.
        std::vector<double> theta(objective.size(), 0.0);
        const OptimizerReport report = minimize(objective, theta);
        store_binary(theta, m, report);
        return;
    }
    const size_t K = class_count(y, n);
    // K can be as large as n, so K * n can approach n squared. Both products are checked for
    // overflow before anything is sized by them.
    size_t Km = 0, Kn = 0;
    if (!checked_mul(K, m + 1, Km) || !checked_mul(K, n, Kn))
        throw std::invalid_argument("X is too large for the multinomial model");
    SoftmaxObjective objective(data, K, penalty);
    std::vector<double> theta(objective.size(), 0.0);
    const OptimizerReport report = minimize(objective, theta);
    store_multinomial(theta, K, m, report);
}

namespace {

// An objective whose data term is computed elsewhere; the penalty is added here.
struct PenalisedObjective {
    // The two callables are held by reference, so they must outlive this object; fit_objective
    // keeps it only for the length of its own call.
    const ObjectiveFn& data_loss;
    const HessianVectorFn& data_hessian_vector;
    // Weights come first in theta and intercepts from this index on; add_penalty stops here when
    // intercepts are unpenalised.
    size_t n_weights;
    PenaltySettings penalty;

    // data_loss must leave the data gradient in grad, because the penalty is added on top. The
    // size is checked first since add_penalty indexes grad by theta's length. For lambda = 2,
    // theta = {3, 1}, one weight and an unpenalised intercept, grad[0] gains 6 and the loss gains
    // 9.
    double value_and_gradient(const std::vector<double>& theta, std::vector<double>& grad) {
        const double loss = data_loss(theta, grad);
        if (grad.size() != theta.size())
            throw std::invalid_argument("the gradient has " + std::to_string(grad.size()) +
                                        " values but the coefficients have " +
                                        std::to_string(theta.size()));
        return loss + add_penalty(theta, n_weights, penalty, grad);
    }
    // The penalty is quadratic, so its Hessian times v is lambda * v. That is what add_penalty
    // adds when given v in place of theta; the value it returns has no use here.
    void hessian_vector(const std::vector<double>& theta, const std::vector<double>& v,
                        std::vector<double>& out) {
        data_hessian_vector(theta, v, out);
        if (out.size() != theta.size())
            throw std::invalid_argument("the Hessian-vector product has " +
                                        std::to_string(out.size()) +
                                        " values but the coefficients have " +
                                        std::to_string(theta.size()));
        add_penalty(v, n_weights, penalty, out);
    }
};

}  // namespace

void LogisticRegression::fit_objective(size_t m, size_t n_classes, const ObjectiveFn& data_loss,
                                       const HessianVectorFn& data_hessian_vector) {
    check_solver();
    if (n_classes < 2) throw std::invalid_argument("a logistic model needs at least 2 classes");
    if (n_classes > 2 && !multinomial)
        throw std::invalid_argument("more than 2 classes need the multinomial model");
    // The multinomial opt-in fits a softmax model over every class, 2 included.
    if (!data_loss) throw std::invalid_argument("fit_objective needs the loss and its gradient");
    // Checked up front because calling an empty std::function would throw in the middle of the
    // fit. L-BFGS never calls it, so there it may stay empty.
    if (solver == LogisticRegressionSolverType::NEWTON && !data_hessian_vector)
        throw std::invalid_argument("Newton-CG needs Hessian-vector products");
    // K counts coefficient sets, not classes. With 3 features, 2 classes and an intercept, the
    // binary model has 4 coefficients and the multinomial one 8.
    const size_t K = multinomial ? n_classes : 1;
    size_t Km = 0;
    // The optimisers index the coefficients with BLAS's 32-bit integers.
    if (m >= (size_t{1} << 31) || !checked_mul(K, m + 1, Km) || Km >= (size_t{1} << 31))
        throw std::invalid_argument(
            "the model is too large: n_classes x (n_features + 1) must stay below 2^31");
    PenalisedObjective objective{data_loss, data_hessian_vector, K * m,
                                 PenaltySettings{lambda, fit_intercept, penalize_intercept, false}};
    std::vector<double> theta(K * m + (fit_intercept ? K : 0), 0.0);
    const OptimizerReport report = minimize(objective, theta);
    if (!multinomial)
        store_binary(theta, m, report);
    else
        store_multinomial(theta, K, m, report);
}

void LogisticRegression::store_multinomial(const std::vector<double>& theta, size_t K, size_t m,
                                           const OptimizerReport& report) {
    require_finite_result(theta, "coefficients");
    // Assigned only now, so a fit that throws keeps the previous model.
    const auto weights_end = theta.begin() + static_cast<std::ptrdiff_t>(K * m);
    weights.assign(theta.begin(), weights_end);
    // Zeros stand in when no intercept is fitted, so multinomial_scores can copy K values in
    // either case.
    intercepts.assign(K, 0.0);
    if (fit_intercept) intercepts.assign(weights_end, theta.end());
    bias = 0.0;
    n_classes = static_cast<int>(K);
    n_iter = report.n_iter;
    converged = report.converged;
    fitted = true;
}

void LogisticRegression::store_binary(const std::vector<double>& theta, size_t m,
                                      const OptimizerReport& report) {
    require_finite_result(theta, "coefficients");
    // Assigned only now, so a fit that throws keeps the previous model.
    weights.assign(theta.begin(), theta.begin() + static_cast<std::ptrdiff_t>(m));
    // Decided by theta's length rather than by fit_intercept, which serves every route: theta has
    // m + 1 values with an intercept and m without.
    bias = theta.size() > m ? theta[m] : 0.0;
    intercepts.clear();
    n_classes = 2;
    n_iter = report.n_iter;
    converged = report.converged;
    fitted = true;
}

// Before its first fit, a multinomial model also returns the single bias, 0.0.
std::vector<double> LogisticRegression::get_intercepts() const {
    if (multinomial && fitted) return intercepts;
    return {bias};
}

void LogisticRegression::check_predict_input(const std::vector<double>& X, size_t n,
                                             size_t m) const {
    // Also covers an unfitted model, whatever m is.
    const size_t fitted_m =
        multinomial && n_classes > 0 ? weights.size() / static_cast<size_t>(n_classes)
                                     : weights.size();
    if (!fitted || m != fitted_m) throw std::invalid_argument(kFeatureMismatch);
    size_t nm = 0;
    // Unlike fit, this accepts an X longer than n * m. The surplus is ignored, and columns are
    // still taken to be n values apart.
    if (!checked_mul(n, m, nm) || X.size() < nm)
        throw std::invalid_argument("X size does not match n * m");
}

std::vector<double> LogisticRegression::multinomial_scores(const std::vector<double>& X,
                                                           size_t n, size_t m) const {
    const size_t K = static_cast<size_t>(n_classes);
    size_t total = 0;
    if (!checked_mul(n, K, total))
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<double> scores(total);
    for (size_t i = 0; i < n; ++i) std::copy(intercepts.begin(), intercepts.end(), &scores[i * K]);
    // Column by column so X is read in memory order.
    for (size_t j = 0; j < m; ++j) {
        const double* column = X.data() + j * n;
        // Scores are grouped by sample while weights are grouped by class: with K = 3 and m = 4,
        // class 2 of sample 1 is scores[5], and its weight for feature 1 is weights[9].
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < K; ++k) scores[i * K + k] += weights[k * m + j] * column[i];
    }
    return scores;
}

std::vector<double> LogisticRegression::predict(const std::vector<double>& X, size_t n,
                                                size_t m) {
    check_predict_input(X, n, m);
    if (multinomial) {
        const size_t K = static_cast<size_t>(n_classes);
        const std::vector<double> scores = multinomial_scores(X, n, m);
        std::vector<double> labels(n);
        // Softmax preserves the order of the scores, so the largest raw score already marks the
        // most probable class and no exponentials are needed.
        for (size_t i = 0; i < n; ++i) {
            const double* row = scores.data() + i * K;
            labels[i] = static_cast<double>(std::max_element(row, row + K) - row);
        }
        return labels;
    }
    // Column by column so X is read in memory order; each sample's score is
    // still summed as bias + w0 x0 + w1 x1 + ...
    std::vector<double> z(n, bias);
    for (size_t j = 0; j < m; ++j) {
        const double* column = X.data() + j * n;
        for (size_t i = 0; i < n; ++i) z[i] += weights[j] * column[i];
    }
    // A NaN score is not >= 0 and gives 0.0.
    for (double& v : z) v = v >= 0.0 ? 1.0 : 0.0;
    return z;
}

std::vector<double> LogisticRegression::predict_proba(const std::vector<double>& X, size_t n,
                                                      size_t m) {
    check_predict_input(X, n, m);
    if (multinomial) {
        const size_t K = static_cast<size_t>(n_classes);
        std::vector<double> proba = multinomial_scores(X, n, m);
        // Each sample's K scores are adjacent, so they are normalised in place with stride 1.
        for (size_t i = 0; i < n; ++i) softmax_in_place(proba.data() + i * K, 1, K);
        return proba;
    }
    // The stride through X is n, an int for BLAS.
    if (m > 0 && n > static_cast<size_t>(INT_MAX)) throw std::invalid_argument(kTooLarge);
    // Without features n is bounded by nothing; 2n must not wrap around.
    size_t total = 0;
    if (!checked_mul(n, 2, total))
        throw std::length_error("cannot create std::vector larger than max_size()");
    const int mi = static_cast<int>(m);
    // Without features this cast may not hold n, but cblas_ddot, its only user, is then not
    // called.
    const int stride = static_cast<int>(n);
    std::vector<double> out(total);
    for (size_t i = 0; i < n; ++i) {
        // With no features X may have no storage to point into.
        const double t = m == 0 ? 0.0 : cblas_ddot(mi, X.data() + i, stride, weights.data(), 1);
        const double p = 1.0 / (std::exp(-(t + bias)) + 1.0);
        // The two classes fill separate halves: with n = 3, sample 1 writes out[1] and out[4].
        // Extreme scores stay finite: at -800 the exponential overflows to infinity, giving p = 0
        // and 1 - p = 1.
        out[i] = 1.0 - p;
        out[n + i] = p;
    }
    return out;
}

}  // namespace kestrix
