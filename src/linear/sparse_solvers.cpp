/*
 * Minimises the L1 and L2 penalised least-squares objective by FISTA or ADMM, starting from either
 * the data A and y or their normal equations K and c. The entry points check sizes first, because
 * the casts to int and the BLAS and LAPACK calls rely on those bounds. Both FISTA forms then run
 * one loop that receives the gradient as a callable, while ADMM always works on K and c, so the
 * form taking A only reduces its data beforehand. Both loops start from zero, apply softThreshold
 * once per iteration and fill the optional report on return.
 */
#include "linear/sparse_solvers.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <cblas.h>
#include <lapacke.h>

#include "core/finite.hpp"
#include "core/sizes.hpp"

namespace kestrix {

namespace {

// BLAS and LAPACK reject a leading dimension of 0 and index with int, so the
// problem must be non-empty, consistent and small enough before any call.
void check_problem(const std::vector<double>& A, const std::vector<double>& y, size_t n,
                   size_t p) {
    // p == 0 is tested before p - 1 is formed, since that unsigned subtraction would wrap around.
    if (n == 0 || p == 0 || !fits_blas_int_with_bias(n, p - 1))
        throw std::invalid_argument(
            "sparse solver: n and p must be positive with n*p and p^2 below 2^31");
    if (A.size() != n * p || y.size() != n)
        throw std::invalid_argument("sparse solver: A must hold n*p values and y n values");
}

// G = A^T A, p x p column-major.
std::vector<double> gram(const std::vector<double>& A, int n, int p) {
    std::vector<double> G(static_cast<size_t>(p) * static_cast<size_t>(p), 0.0);
    // The general product fills both triangles of the symmetric result. The eigenvalue call later
    // reads the upper triangle and the Cholesky factorisation the lower one, so both must be
    // present.
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, p, p, n, 1.0, A.data(), n, A.data(), n,
                0.0, G.data(), p);
    return G;
}

// Diagonal entries of a column-major p x p matrix lie p + 1 apart: for p = 3 they are at 0, 4 and
// 8.
void add_to_diagonal(std::vector<double>& G, size_t p, double value) {
    for (size_t j = 0; j < p; ++j) G[j + j * p] += value;
}

// ||a - b||, with BLAS's overflow-safe norm.
double distance(const std::vector<double>& a, const std::vector<double>& b,
                std::vector<double>& scratch) {
    // scratch must have exactly as many entries as a, because the norm below runs over the whole
    // of scratch.
    for (size_t j = 0; j < a.size(); ++j) scratch[j] = a[j] - b[j];
    return cblas_dnrm2(static_cast<int>(scratch.size()), scratch.data(), 1);
}

// The largest eigenvalue of G + lambda2 I (G is overwritten).
double largest_eigenvalue(std::vector<double> G, size_t p, double lambda2) {
    const int pi = static_cast<int>(p);
    // Adding lambda2 to the diagonal raises every eigenvalue by lambda2, so one decomposition
    // covers the whole smooth part.
    add_to_diagonal(G, p, lambda2);
    std::vector<double> eig(p, 0.0);
    // LAPACKE rejects NaN input itself, before LAPACK runs.
    const lapack_int info = LAPACKE_dsyev(LAPACK_COL_MAJOR, 'N', 'U', pi, G.data(), pi, eig.data());
    if (info != 0)
        throw std::runtime_error("Eigenvalue computation failed in computeLipschitzConstant");
    return *std::max_element(eig.begin(), eig.end());
}

// FISTA's iterations; gradient(v, g) sets g to the smooth part's gradient
// at v without the lambda2 term.
template <class Gradient>
std::vector<double> fista_iterations(size_t p, double step, double lambda1, double lambda2,
                                     bool penalize_bias, double tol, int max_iter,
                                     SolverReport* report, const Gradient& gradient) {
    const int pi = static_cast<int>(p);
    // w is the last iterate and v the extrapolated point at which the gradient is taken. With
    // max_iter at 0 or below the loop never runs, and the zero vector is returned with n_iter 0
    // and converged false.
    std::vector<double> w(p, 0.0), v(p, 0.0), g(p), u(p), diff(p);
    // Starting at 1 makes the first momentum 0, so the first iteration is a plain proximal step. t
    // then becomes about 1.618 and 2.194, which gives a second momentum of 0.618 / 2.194, about
    // 0.28.
    double t = 1.0;
    SolverReport run;
    for (int iter = 0; iter < max_iter; ++iter) {
        run.n_iter = iter + 1;
        gradient(v, g);
        // The L2 gradient is added here, at v and for every entry, so neither gradient callable
        // needs to know lambda2.
        cblas_daxpy(pi, lambda2, v.data(), 1, g.data(), 1);
        for (size_t j = 0; j < p; ++j) u[j] = v[j] - step * g[j];

        // The threshold is scaled by the step: with step 0.1 and lambda1 2 it is 0.2, so an entry
        // 0.5 becomes 0.3 and an entry -0.15 becomes 0.
        std::vector<double> w_new = softThreshold(u, step * lambda1, penalize_bias);
        const double t_new = (1.0 + std::sqrt(1.0 + 4.0 * t * t)) / 2.0;
        const double momentum = (t - 1.0) / t_new;
        // This needs both the new and the previous iterate, so it must come before the swap below,
        // as must the distance.
        for (size_t j = 0; j < p; ++j) v[j] = w_new[j] + momentum * (w_new[j] - w[j]);
        t = t_new;

        const double delta = distance(w_new, w, diff);
        w.swap(w_new);
        run.converged = delta < tol;
        // A NaN delta fails the comparison with tol, so it needs a test of its own to end the
        // loop, and converged stays false. The comparison is strict, so a tol of 0 is never met.
        if (delta < tol || std::isnan(delta)) break;
    }
    if (report) *report = run;
    return w;
}

// ADMM from K = A^T A (overwritten by its factor) and c = A^T y.
std::vector<double> admm_iterations(std::vector<double> K, const std::vector<double>& c,
                                    size_t p, double lambda1, double lambda2,
                                    bool penalize_bias, double tol, int max_iter, double rho,
                                    SolverReport* report) {
    const int pi = static_cast<int>(p);
    // The shifted matrix does not change between iterations, so it is factored once and each x
    // update costs only two triangular solves. A different rho would need a new factorisation.
    add_to_diagonal(K, p, lambda2 + rho);
    // An infinite entry (squares that overflowed) passes LAPACKE's NaN check
    // and factors into a silently wrong solution.
    if (any_infinite(K) || LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', pi, K.data(), pi) != 0)
        throw std::runtime_error("Cholesky factorization failed in ADMM");

    std::vector<double> x(p, 0.0), z(p, 0.0), u(p, 0.0), xu(p), diff(p);
    // The scaled form divides the L1 weight by rho: lambda1 1 with rho 4 shrinks entries by 0.25.
    const double threshold = lambda1 / rho;
    SolverReport run;
    for (int iter = 0; iter < max_iter; ++iter) {
        run.n_iter = iter + 1;
        // The right-hand side is built in x because dpotrs overwrites it with the solution.
        for (size_t j = 0; j < p; ++j) x[j] = c[j] + rho * (z[j] - u[j]);
        if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', pi, 1, K.data(), pi, x.data(), pi) != 0)
            throw std::runtime_error("Solving linear system failed in ADMM");

        for (size_t j = 0; j < p; ++j) xu[j] = x[j] + u[j];
        std::vector<double> z_new = softThreshold(xu, threshold, penalize_bias);
        // u sums up the gap between x and z over the iterations. It must use the new z, and the
        // next right-hand side subtracts it.
        for (size_t j = 0; j < p; ++j) u[j] += x[j] - z_new[j];

        // Both residuals must be small: with lambda1 = 0 (or any step whose
        // thresholding barely moves x) the primal residual vanishes long before
        // the iterates settle, and stopping on it alone returns a point biased
        // by rho.
        const double primal = distance(x, z_new, diff);
        // z still holds the previous iterate here, so this distance has to be taken before the
        // swap.
        const double dual = std::fabs(rho) * distance(z_new, z, diff);
        z.swap(z_new);
        run.converged = primal < tol && dual < tol;
        if (std::isnan(primal) || std::isnan(dual) || run.converged) break;
    }
    if (report) *report = run;
    return z;
}

// The order p stands in for the row count too, as K is square. Symmetry is left to the caller: the
// eigenvalue call reads only K's upper triangle, the Cholesky factorisation only its lower one,
// and FISTA's product reads all of it.
void check_gram(const std::vector<double>& K, const std::vector<double>& c, size_t p) {
    if (p == 0 || !fits_blas_int_with_bias(p, p - 1) || K.size() != p * p || c.size() != p)
        throw std::invalid_argument(
            "sparse solver: the normal equations need p > 0, K with p*p values and c with p");
}

}  // namespace

std::vector<double> softThreshold(const std::vector<double>& v, double t, bool penalize_bias) {
    std::vector<double> out(v.size(), 0.0);
    for (size_t j = 0; j < v.size(); ++j) {
        if (v[j] > t)
            out[j] = v[j] - t;
        else if (v[j] < -t)
            out[j] = v[j] + t;
        // Otherwise (NaN included) the entry stays 0.0.
    }
    // The loop has already shrunk the last entry, so it is restored from v. A NaN there is passed
    // on rather than turned into 0.0.
    if (!penalize_bias && !v.empty()) out.back() = v.back();
    return out;
}

double computeLipschitzConstant(const std::vector<double>& A, size_t n, size_t p,
                                double lambda2) {
    if (n == 0 || p == 0 || !fits_blas_int_with_bias(n, p - 1) || A.size() != n * p)
        throw std::invalid_argument(
            "computeLipschitzConstant: A must hold n*p values, n and p positive, "
            "n*p and p^2 below 2^31");
    return largest_eigenvalue(gram(A, static_cast<int>(n), static_cast<int>(p)), p, lambda2);
}

std::vector<double> fitFista(const std::vector<double>& A, const std::vector<double>& y,
                             size_t n, size_t p, double lambda1, double lambda2,
                             bool penalize_bias, double tol, int max_iter,
                             SolverReport* report) {
    check_problem(A, y, n, p);
    const int ni = static_cast<int>(n);
    const int pi = static_cast<int>(p);
    // The step is the reciprocal of the largest curvature, so an L of 4 gives 0.25. Finding it
    // forms the p x p Gram matrix once, although the iterations themselves use only A.
    const double step = 1.0 / computeLipschitzConstant(A, n, p, lambda2);
    // Residual buffer captured by reference, so the gradient calls reuse it instead of allocating
    // n values each time.
    std::vector<double> r(n);
    return fista_iterations(
        p, step, lambda1, lambda2, penalize_bias, tol, max_iter, report,
        [&](const std::vector<double>& v, std::vector<double>& g) {
            // A^T (A v - y).
            cblas_dgemv(CblasColMajor, CblasNoTrans, ni, pi, 1.0, A.data(), ni, v.data(), 1,
                        0.0, r.data(), 1);
            for (size_t i = 0; i < n; ++i) r[i] -= y[i];
            cblas_dgemv(CblasColMajor, CblasTrans, ni, pi, 1.0, A.data(), ni, r.data(), 1, 0.0,
                        g.data(), 1);
        });
}

std::vector<double> fitFistaGram(const std::vector<double>& K, const std::vector<double>& c,
                                 size_t p, double lambda1, double lambda2, bool penalize_bias,
                                 double tol, int max_iter, SolverReport* report) {
    check_gram(K, c, p);
    const int pi = static_cast<int>(p);
    // K is copied into the eigenvalue routine, which destroys its argument. The caller's K stays
    // intact for the products below.
    const double step = 1.0 / largest_eigenvalue(K, p, lambda2);
    return fista_iterations(
        p, step, lambda1, lambda2, penalize_bias, tol, max_iter, report,
        [&](const std::vector<double>& v, std::vector<double>& g) {
            // K v - c.
            g = c;
            // With g preset to c, the factor -1 on the old contents makes the result K v - c in
            // one call.
            cblas_dgemv(CblasColMajor, CblasNoTrans, pi, pi, 1.0, K.data(), pi, v.data(), 1,
                        -1.0, g.data(), 1);
        });
}

std::vector<double> fitAdmm(const std::vector<double>& A, const std::vector<double>& y, size_t n,
                            size_t p, double lambda1, double lambda2, bool penalize_bias,
                            double tol, int max_iter, double rho, SolverReport* report) {
    check_problem(A, y, n, p);
    const int ni = static_cast<int>(n);
    const int pi = static_cast<int>(p);

    std::vector<double> K = gram(A, ni, pi);
    std::vector<double> c(p, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, ni, pi, 1.0, A.data(), ni, y.data(), 1, 0.0, c.data(),
                1);
    // K is moved because it is not needed again, so the factor overwrites this storage without a
    // second p x p copy.
    return admm_iterations(std::move(K), c, p, lambda1, lambda2, penalize_bias, tol, max_iter,
                           rho, report);
}

std::vector<double> fitAdmmGram(const std::vector<double>& K, const std::vector<double>& c,
                                size_t p, double lambda1, double lambda2, bool penalize_bias,
                                double tol, int max_iter, double rho, SolverReport* report) {
    check_gram(K, c, p);
    // K is passed by value here, so the factorisation works on a copy and the caller can fit again
    // from the same sums.
    return admm_iterations(K, c, p, lambda1, lambda2, penalize_bias, tol, max_iter, rho, report);
}

}  // namespace kestrix
