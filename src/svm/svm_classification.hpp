#pragma once
// Two-class kernel support vector machine (labels -1 and +1) trained by a
// simplified sequential minimal optimisation, with probabilities from a
// logistic calibrator fitted on the training scores.
//
// The whole training set is kept: scores are the kernel expansion
// f(x) = sum_l alpha_l y_l K(x_l, x) + b, or, for the "linear" kernel and in
// feature-map mode (approx_kernel), the primal form X w + b. In feature-map
// mode the training matrix is replaced by its random Fourier features and the
// named kernel is applied to those.
//
// Opt-in solver "smo": the dual solved to a KKT violation of at most tol
// (smo_solver.hpp) with a bounded kernel-row cache, per-sample bounds
// C * w_i from sample weights, and only the support vectors kept: the
// training copy, alphas and labels then hold the support vectors alone, and
// `support` their indices in the training set.
//
// Opt-in calibrate = false: no calibrator is fitted (the fit then costs no
// logistic regression per model), and predict_proba gives the logistic of the
// score, as before any fit.

#include <cstddef>
#include <string>
#include <vector>

#include "core/estimator.hpp"
#include "logistic/logistic_regression.hpp"
#include "svm/kernels.hpp"

namespace kestrix {

class SVMClassification : public ClassificationBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    SVMClassification(double C, double tol, int max_passes, std::string kernel,
                      bool gamma_scale = true, double gamma = 0.1, double coef0 = 0.0,
                      int degree = 3, bool approx_kernel = false,
                      std::string solver = "simplified", double cache_size = 200.0,
                      bool shrinking = true, int max_iter = -1, bool calibrate = true);

    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    // X: n*m values, column-major, read in place; sample_weight: n weights or
    // nullptr (every weight 1). Weights scale C per sample and need the "smo"
    // solver; without them the "simplified" solver fits exactly what fit does.
    void fit_weighted(const double* X, const double* y, const double* sample_weight, size_t n,
                      size_t m);
    // Solver "smo" on the samples rows[k] of X (n*m values, column-major, read
    // in place) with labels[k] (-1 or +1) and weights row_weights[k] > 0
    // (empty: every weight 1). `support` then holds indices into X's n rows.
    void fit_rows(const double* X, size_t n, size_t m, const std::vector<size_t>& rows,
                  const std::vector<double>& labels, const std::vector<double>& row_weights);
    // The same on X as the caller holds it (float64 or float32, either
    // layout). Rows covering all of X are read in place; a subset is copied
    // once, as float64 (kernel_cache.hpp).
    void fit_rows(const MatrixView& X, const std::vector<size_t>& rows,
                  const std::vector<double>& labels, const std::vector<double>& row_weights);
    // fit_weighted on X as the caller holds it: read in place by solver
    // "smo" (the simplified passes keep their own column-major copy, as fit
    // does). Column-major float64 X fits exactly what fit_weighted fits.
    void fit_in_place(const MatrixView& X, const double* y, const double* sample_weight);
    // n decision scores. Before any fit every score is the bias (0).
    std::vector<double> predict_score(const std::vector<double>& X, size_t n, size_t m) const;
    // The same for n*m values read in place.
    std::vector<double> predict_score(const double* X, size_t n, size_t m) const;
    // The same for X in either layout, float64 or float32, read in place
    // (scored in float64; the simplified solver's and the feature map's
    // scoring read a column-major float64 copy of other X).
    std::vector<double> predict_score(const MatrixView& X) const;
    // predict_proba of X read as predict_score reads it.
    std::vector<double> predict_proba(const MatrixView& X);
    // -1 where the score is negative, +1 otherwise.
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;
    // 2n values, sample-major pairs: P(-1), P(+1).
    std::vector<double> predict_proba(const std::vector<double>& X, size_t n, size_t m) override;

    // K(x_i, x_j) for two stored training samples, from a strided dot product.
    double kernel_at(size_t i, size_t j) const;
    // Z = the random Fourier features of X (column-major n x D).
    void compute_approx_features(const std::vector<double>& X, std::vector<double>& Z, size_t n,
                                 size_t m) const;

    double getC() const { return C; }
    double getTol() const { return tol; }
    int getMaxPasses() const { return max_passes; }
    std::string getKernel() const { return kernel; }
    double getGamma() const { return gamma; }
    double getCoef0() const { return coef0; }
    int getDegree() const { return degree; }
    bool getApproxKernel() const { return approx_kernel; }
    bool check_initialize() const { return initialized; }
    const std::string& get_solver() const { return solver; }
    double get_cache_size() const { return cache_size; }
    bool get_shrinking() const { return shrinking; }
    int get_max_iter() const { return max_iter; }
    bool get_calibrate() const { return calibrate; }
    // Solver steps of the last fit: full passes ("simplified") or pair updates ("smo").
    int get_n_iter() const { return n_iter; }
    // "simplified": the pass counter reached its limit; "smo": tol was met.
    bool get_converged() const { return converged; }
    // "smo": training-set indices of the support vectors, ascending.
    const std::vector<size_t>& get_support() const { return support; }

    // The kernel as the fit uses it (gamma from the data after a gamma_scale fit).
    KernelParams kernel_params() const { return {kind, gamma, coef0, degree}; }

    // Fitted state, for inspection.
    const std::vector<double>& get_alphas() const { return alphas; }
    double get_bias() const { return bias; }
    const std::vector<double>& get_weights() const { return weights; }
    const std::vector<double>& get_active() const { return active; }
    const std::vector<double>& get_gram() const { return gram; }
    const std::vector<double>& get_rff_weights() const { return rff_weights; }
    const std::vector<double>& get_rff_offsets() const { return rff_offsets; }
    bool is_calibrated() const { return calibrated; }

private:
    struct Smo;

    bool primal() const { return kind == KernelKind::Linear || approx_kernel; }
    bool smo() const { return solver == "smo"; }
    void clear_fit();
    void refuse_non_finite();
    void fit_smo(const MatrixView& X, const double* y, const double* sample_weight);
    void build_kernel_cache();
    void finish_fit();
    // Scores of n samples whose values are already in the trained column space
    // (features, in feature-map mode).
    std::vector<double> primal_scores(const double* X, size_t n) const;
    std::vector<double> primal_scores(const MatrixView& X) const;
    std::vector<double> expansion_scores(const double* X, size_t n) const;

    double C;
    double tol;
    int max_passes;
    std::string kernel;
    bool gamma_scale;
    double gamma;
    double coef0;
    int degree;
    bool approx_kernel;
    bool initialized = false;
    std::vector<double> alphas;
    double bias = 0.0;
    std::vector<double> weights;
    std::vector<double> errors;
    std::vector<double> sq_norms;
    std::vector<double> gram;
    std::vector<double> active;
    std::vector<double> X_train;
    std::vector<double> y_train;
    size_t n_train = 0;
    size_t m_train = 0;
    size_t n_random_features = 100;
    std::vector<double> rff_weights;
    std::vector<double> rff_offsets;
    LogisticRegression calibrator;
    bool calibrated = false;

    std::string solver;
    double cache_size;
    bool shrinking;
    int max_iter;
    bool calibrate;
    int n_iter = 0;
    bool converged = false;
    std::vector<size_t> support;

    KernelKind kind;
    // Feature count of the last fit's input (m_train is D in feature-map mode).
    size_t m_fit = 0;
};

}  // namespace kestrix
