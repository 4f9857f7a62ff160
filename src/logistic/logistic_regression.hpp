#pragma once
// Two-class L2-regularised logistic regression with an intercept, fitted by
// L-BFGS (LBFGS, and CD, which runs the same routine) or Newton-CG (NEWTON).
// Targets are expected to be 0.0 and 1.0.
//
// Opt-ins (trailing constructor parameters; their defaults keep the model
// above): fit_intercept, penalize_intercept, multinomial (a softmax model over
// class indices 0..K-1), stall_tol (the optimizers' stall stop) and threaded
// (the objective over sample blocks on oneTBB workers). Any of them, or
// sample weights, switch the fit to the blocked objectives that read X in
// place (logistic_objective_fast, softmax_objective).

#include <cstddef>
#include <optional>
#include <vector>

#include "core/estimator.hpp"
#include "core/matrix_view.hpp"
#include "optim/callables.hpp"

namespace kestrix {

enum class LogisticRegressionSolverType : int { LBFGS = 0, NEWTON = 1, CD = 2 };

class LogisticRegression : public ClassificationBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // Values are stored as given, not validated.
    explicit LogisticRegression(
        LogisticRegressionSolverType solver = LogisticRegressionSolverType::LBFGS,
        double lambda = 1.0, double tol = 1e-6, int maxIter = 100, double ls_alpha_init = 1.0,
        double ls_rho = 0.5, double ls_c = 1e-4, int history_size = 10, int lbfgs_k = 1,
        bool fit_intercept = true, bool penalize_intercept = true, bool multinomial = false,
        std::optional<double> stall_tol = std::nullopt, bool threaded = false,
        bool tol_on_max_abs = false);

    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    // X: n*m values, column-major, read in place; sample_weight: n weights or
    // nullptr (every weight 1). The objective is sum_i w_i loss_i + penalty.
    // Without weights and opt-ins this fits exactly what fit does.
    void fit_weighted(const double* X, const double* y, const double* sample_weight, size_t n,
                      size_t m);
    // fit_weighted on X as the caller holds it (float64 or float32, either
    // layout; X.rows() targets and weights): the opt-in objectives read it in
    // place, block by block; the default model's augmented matrix is filled
    // from it. Column-major float64 X fits exactly what fit_weighted fits.
    void fit_in_place(const MatrixView& X, const double* y, const double* sample_weight);
    // The fit of the opt-in objectives when the samples are elsewhere:
    // data_loss and data_hessian_vector return the data term (sum_i loss_i,
    // no penalty; see chunk_objective.hpp) of the model with m features and
    // n_classes classes (2, or with multinomial any number from 2); the penalty, the
    // optimizer and its settings are this model's, and the result is stored
    // as fit_weighted stores it. data_hessian_vector may be empty except for
    // Newton-CG.
    void fit_objective(size_t m, size_t n_classes, const ObjectiveFn& data_loss,
                       const HessianVectorFn& data_hessian_vector);
    // Binary: labels 1.0 where the linear score is >= 0, else 0.0.
    // Multinomial: the class index with the largest score (the lowest on a tie).
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;
    // Binary: 2n values, class-major: the n values of P(y=0), then the n values
    // of P(y=1). Multinomial: n*K values, sample-major (sample i's K
    // probabilities together).
    std::vector<double> predict_proba(const std::vector<double>& X, size_t n,
                                      size_t m) override;

    // Binary: m weights. Multinomial: K*m, class by class.
    std::vector<double> get_weights() const { return weights; }
    // Binary: the intercept. Multinomial: 0.0 (see get_intercepts).
    double get_bias() const { return bias; }
    // Binary: the one intercept; multinomial: K intercepts.
    std::vector<double> get_intercepts() const;
    // K for a multinomial fit, 2 for a binary fit, 0 before any fit.
    int get_n_classes() const { return n_classes; }
    int get_n_iter() const { return n_iter; }
    bool get_converged() const { return converged; }

private:
    // True when an opt-in changes the model or how it is computed.
    bool uses_blocked_objective() const;
    // The augmented-matrix fit of the default settings.
    void fit_augmented(const MatrixView& X, const std::vector<double>& y);
    void fit_blocked(const MatrixView& X, const double* y, const double* sample_weight);
    // Runs the solver on objective from theta = zeros; throws for an unknown solver.
    template <class Objective>
    OptimizerReport minimize(Objective& objective, std::vector<double>& theta) const;
    // max_iter, tol and the line-search settings, shared by both optimizers.
    template <class Options>
    Options optimizer_options() const;
    void check_solver() const;
    // Stores theta (m weights, then the intercept if any) as a binary model.
    void store_binary(const std::vector<double>& theta, size_t m, const OptimizerReport& report);
    // Stores theta (K*m weights, then K intercepts if any) as a multinomial model.
    void store_multinomial(const std::vector<double>& theta, size_t K, size_t m,
                           const OptimizerReport& report);
    void check_predict_input(const std::vector<double>& X, size_t n, size_t m) const;
    // n*K scores of a multinomial model, sample-major.
    std::vector<double> multinomial_scores(const std::vector<double>& X, size_t n,
                                           size_t m) const;

    std::vector<double> weights;
    double bias = 0.0;
    LogisticRegressionSolverType solver;
    double lambda;
    double tol;
    int maxIter;
    double ls_alpha_init;
    double ls_rho;
    double ls_c;
    int history_size;
    int lbfgs_k;  // kept for the interface; no algorithm reads it
    bool fit_intercept;
    bool penalize_intercept;
    bool multinomial;
    std::optional<double> stall_tol;
    bool threaded;
    bool tol_on_max_abs;  // tol bounds the largest gradient entry, not the norm
    bool fitted = false;
    // Fitted beside weights and bias: the multinomial intercepts, the class
    // count and the last fit's iterations and convergence.
    std::vector<double> intercepts;
    int n_classes = 0;
    int n_iter = 0;
    bool converged = false;
};

}  // namespace kestrix
