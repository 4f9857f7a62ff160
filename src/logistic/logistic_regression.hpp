#pragma once
// Two-class L2-regularised logistic regression with an intercept, fitted by
// L-BFGS (LBFGS, and CD, which runs the same routine) or Newton-CG (NEWTON).
// Targets are expected to be 0.0 and 1.0.

#include <vector>

#include "core/estimator.hpp"

namespace kestrix {

enum class LogisticRegressionSolverType : int { LBFGS = 0, NEWTON = 1, CD = 2 };

class LogisticObjective;

class LogisticRegression : public ClassificationBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // Values are stored as given, not validated.
    explicit LogisticRegression(
        LogisticRegressionSolverType solver = LogisticRegressionSolverType::LBFGS,
        double lambda = 1.0, double tol = 1e-6, int maxIter = 100, double ls_alpha_init = 1.0,
        double ls_rho = 0.5, double ls_c = 1e-4, int history_size = 10, int lbfgs_k = 1);

    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    // Labels 1.0 where the linear score is >= 0, else 0.0.
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;
    // 2n values, class-major: the n values of P(y=0), then the n values of P(y=1).
    std::vector<double> predict_proba(const std::vector<double>& X, size_t n,
                                      size_t m) override;

    std::vector<double> get_weights() const { return weights; }
    double get_bias() const { return bias; }

private:
    void fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                   size_t m);
    void fit_newton(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                    size_t m);
    // Builds the augmented matrix and objective, lets minimize move theta
    // from zeros, then stores the result.
    template <class Minimize>
    void fit_with(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                  size_t m, Minimize minimize);
    // max_iter, tol and the line-search settings, shared by both optimizers.
    template <class Options>
    Options optimizer_options() const;
    void check_predict_input(const std::vector<double>& X, size_t n, size_t m) const;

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
    bool fitted = false;
};

}  // namespace kestrix
