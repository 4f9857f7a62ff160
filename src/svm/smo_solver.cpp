#include "svm/smo_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kestrix {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Stand-in for a non-positive curvature (a kernel that is not positive
// semi-definite, or two identical samples), as the second-order step needs one.
constexpr double kTau = 1e-12;

enum class Bound : unsigned char { Lower, Upper, Free };

// The scans and the gradient update, the solver's hot loops, are compiled
// twice on x86-64 and picked at load time: with 256-bit vectors where the
// processor has AVX2, else for the baseline. No product is fused into a sum
// in either, and maxima are exact, so both give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KESTRIX_AVX2_CLONES \
    __attribute__((target_clones("avx2", "default"), optimize("fp-contract=off")))
#else
#define KESTRIX_AVX2_CLONES
#endif

class Solver {
public:
    Solver(KernelMatrix& Q, const std::vector<double>& y, const std::vector<double>& upper,
           const SmoSettings& settings)
        : Q(Q), l(y.size()), y(y), C(upper), settings(settings), alpha(l, 0.0), G(l, -1.0),
          G_bar(l, 0.0), status(l, Bound::Lower), up_penalty(l), down_penalty(l), scratch(l), order(l), active_size(l) {
        for (size_t k = 0; k < l; ++k) order[k] = k;
        for (size_t k = 0; k < l; ++k) update_status(k);
    }

    SmoSolution run();

private:
    bool upper(size_t k) const { return status[k] == Bound::Upper; }
    bool lower(size_t k) const { return status[k] == Bound::Lower; }
    bool is_free(size_t k) const { return status[k] == Bound::Free; }
    void update_status(size_t k) {
        status[k] = alpha[k] >= C[k] ? Bound::Upper : alpha[k] <= 0.0 ? Bound::Lower : Bound::Free;
        // I_up: may move so that y_k alpha_k grows; I_low: so that it shrinks.
        // -inf keeps a sample out of a scan without a branch.
        up_penalty[k] = (y[k] > 0 ? !upper(k) : !lower(k)) ? 0.0 : -kInf;
        down_penalty[k] = (y[k] > 0 ? !lower(k) : !upper(k)) ? 0.0 : -kInf;
    }

    bool select_working_set(size_t& out_i, size_t& out_j);
    void update_pair(size_t i, size_t j);
    void shrink();
    bool be_shrunk(size_t k, double gmax1, double gmax2) const;
    void reconstruct_gradient();
    double compute_rho() const;
    void swap_index(size_t a, size_t b);
    std::vector<std::pair<size_t, size_t>> swaps;  // Q's share, applied in one batch

    KernelMatrix& Q;
    const size_t l;
    std::vector<double> y;
    std::vector<double> C;
    SmoSettings settings;
    std::vector<double> alpha;
    std::vector<double> G;      // gradient of the dual: (Q a)_k - 1
    std::vector<double> G_bar;  // sum over samples at their upper bound of C_j Q_kj
    std::vector<Bound> status;
    std::vector<double> up_penalty, down_penalty;
    std::vector<double> scratch;
    std::vector<size_t> order;  // original index of the sample at each position
    size_t active_size;
    bool unshrunk = false;
};

// Largest of v[0..len) and the last index holding it (len when len is 0).
// NaN entries are passed over. Four running maxima keep the comparisons
// independent of each other; the maximum itself is exact whatever the order.
template <class Value>
__attribute__((always_inline)) inline size_t last_argmax(size_t len, Value v, double& out_max) {
    double m[4] = {-kInf, -kInf, -kInf, -kInf};
    size_t t = 0;
    for (; t + 4 <= len; t += 4)
        for (size_t u = 0; u < 4; ++u) m[u] = std::max(m[u], v(t + u));
    for (; t < len; ++t) m[0] = std::max(m[0], v(t));
    out_max = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    for (size_t k = len; k-- > 0;)
        if (v(k) == out_max) return k;
    return len;
}

// The pair (i, j) of most violating, second-order best descent: i maximises
// -y_t G_t over the samples that may move up, j minimises the decrease bound
// -(b_ij)^2 / a_ij over those that may move down. False when the largest
// violation is below tol. Ties go to the last sample.
KESTRIX_AVX2_CLONES bool Solver::select_working_set(size_t& out_i, size_t& out_j) {
    // Branch-free scans: the bound tests of a sample are kept as flags, so
    // the loops read flat arrays instead of guessing at every sample.
    const size_t A = active_size;
    const double* g = G.data();
    const double* yy = y.data();
    const double* up = up_penalty.data();
    const double* down = down_penalty.data();
    double gmax = -kInf;
    const size_t i = last_argmax(A, [&](size_t t) { return up[t] - yy[t] * g[t]; }, gmax);
    if (i == A) return false;
    const float* Qi = Q.row(i, A);
    const double* qd = Q.diag_data();
    const double qdi = qd[i], yi = yy[i];
    // The best j maximises grad_diff^2 / quad. The ratios are formed in a
    // loop without branches (it vectorises), then scanned.
    double* gain = scratch.data();
    for (size_t t = 0; t < A; ++t) {
        const double grad_diff = gmax + down[t] + yy[t] * g[t];
        double quad = qdi + qd[t] - 2.0 * yi * yy[t] * static_cast<double>(Qi[t]);
        quad = quad > 0 ? quad : kTau;
        gain[t] = (grad_diff > 0 ? grad_diff * grad_diff : 0.0) / quad;
    }
    double gmax2 = -kInf, best = 0.0;
    last_argmax(A, [&](size_t t) { return down[t] + yy[t] * g[t]; }, gmax2);
    size_t j = last_argmax(A, [&](size_t t) { return gain[t]; }, best);
    if (!(best > 0)) j = A;
    if (gmax + gmax2 < settings.tol || j == A) return false;
    out_i = i;
    out_j = j;
    return true;
}

// Solves the two-variable subproblem in (alpha_i, alpha_j) exactly, clipped to
// the box, and updates the gradient (and G_bar when a bound changes).
KESTRIX_AVX2_CLONES void Solver::update_pair(size_t i, size_t j) {
    const float* Qi = Q.row(i, active_size);
    const float* Qj = Q.row(j, active_size);
    const double Ci = C[i], Cj = C[j];
    const double old_i = alpha[i], old_j = alpha[j];
    double ai = old_i, aj = old_j;
    if (y[i] != y[j]) {
        double quad = Q.diag(i) + Q.diag(j) + 2.0 * Qi[j];
        if (quad <= 0) quad = kTau;
        const double delta = (-G[i] - G[j]) / quad;
        const double diff = ai - aj;
        ai += delta;
        aj += delta;
        if (diff > 0) {
            if (aj < 0) {
                aj = 0;
                ai = diff;
            }
        } else if (ai < 0) {
            ai = 0;
            aj = -diff;
        }
        if (diff > Ci - Cj) {
            if (ai > Ci) {
                ai = Ci;
                aj = Ci - diff;
            }
        } else if (aj > Cj) {
            aj = Cj;
            ai = Cj + diff;
        }
    } else {
        double quad = Q.diag(i) + Q.diag(j) - 2.0 * Qi[j];
        if (quad <= 0) quad = kTau;
        const double delta = (G[i] - G[j]) / quad;
        const double sum = ai + aj;
        ai -= delta;
        aj += delta;
        if (sum > Ci) {
            if (ai > Ci) {
                ai = Ci;
                aj = sum - Ci;
            }
        } else if (aj < 0) {
            aj = 0;
            ai = sum;
        }
        if (sum > Cj) {
            if (aj > Cj) {
                aj = Cj;
                ai = sum - Cj;
            }
        } else if (ai < 0) {
            ai = 0;
            aj = sum;
        }
    }
    alpha[i] = ai;
    alpha[j] = aj;
    const double di = ai - old_i, dj = aj - old_j;
    for (size_t k = 0; k < active_size; ++k) G[k] += Qi[k] * di + Qj[k] * dj;

    const bool was_upper_i = upper(i), was_upper_j = upper(j);
    update_status(i);
    update_status(j);
    // G_bar covers every sample, shrunk or not, so it needs full rows.
    auto move_bar = [&](size_t k, bool was_upper, double Ck) {
        if (was_upper == upper(k)) return;
        const float* Qk = Q.row(k, l);
        const double sign = was_upper ? -Ck : Ck;
        for (size_t t = 0; t < l; ++t) G_bar[t] += sign * Qk[t];
    };
    move_bar(i, was_upper_i, Ci);
    move_bar(j, was_upper_j, Cj);
}

bool Solver::be_shrunk(size_t k, double gmax1, double gmax2) const {
    if (upper(k)) return y[k] > 0 ? -G[k] > gmax1 : -G[k] > gmax2;
    if (lower(k)) return y[k] > 0 ? G[k] > gmax2 : G[k] > gmax1;
    return false;
}

// Moves samples that sit at a bound and are unlikely to move again behind
// the active range. Once the violation comes near tol the whole gradient is
// rebuilt and every sample is reconsidered, once.
void Solver::shrink() {
    double gmax1 = -kInf, gmax2 = -kInf;  // max -y G over I_up, max y G over I_low
    for (size_t k = 0; k < active_size; ++k) {
        if (y[k] > 0) {
            if (!upper(k)) gmax1 = std::max(gmax1, -G[k]);
            if (!lower(k)) gmax2 = std::max(gmax2, G[k]);
        } else {
            if (!upper(k)) gmax2 = std::max(gmax2, -G[k]);
            if (!lower(k)) gmax1 = std::max(gmax1, G[k]);
        }
    }
    if (!unshrunk && gmax1 + gmax2 <= settings.tol * 10) {
        unshrunk = true;
        reconstruct_gradient();
        active_size = l;
    }
    for (size_t k = 0; k < active_size; ++k) {
        if (!be_shrunk(k, gmax1, gmax2)) continue;
        --active_size;
        while (active_size > k) {
            if (!be_shrunk(active_size, gmax1, gmax2)) {
                swap_index(k, active_size);
                break;
            }
            --active_size;
        }
    }
    Q.swap_indices(swaps);
    swaps.clear();
}

// The gradient of the shrunk samples from G_bar and the free samples' terms.
void Solver::reconstruct_gradient() {
    if (active_size == l) return;
    for (size_t k = active_size; k < l; ++k) G[k] = G_bar[k] - 1.0;
    size_t n_free = 0;
    for (size_t k = 0; k < active_size; ++k) n_free += is_free(k);
    // Whichever reads fewer kernel values: shrunk rows over the active range,
    // or free rows over the whole range.
    if (static_cast<double>(n_free) * l >
        2.0 * static_cast<double>(active_size) * static_cast<double>(l - active_size)) {
        for (size_t k = active_size; k < l; ++k) {
            const float* Qk = Q.row(k, active_size);
            for (size_t t = 0; t < active_size; ++t)
                if (is_free(t)) G[k] += alpha[t] * Qk[t];
        }
    } else {
        for (size_t t = 0; t < active_size; ++t) {
            if (!is_free(t)) continue;
            const float* Qt = Q.row(t, l);
            for (size_t k = active_size; k < l; ++k) G[k] += alpha[t] * Qt[k];
        }
    }
}

// rho from the free samples (their y G, averaged), else the middle of the
// interval the bounded ones leave.
double Solver::compute_rho() const {
    size_t n_free = 0;
    double sum_free = 0.0, ub = kInf, lb = -kInf;
    for (size_t k = 0; k < active_size; ++k) {
        const double yG = y[k] * G[k];
        if (upper(k)) {
            if (y[k] < 0)
                ub = std::min(ub, yG);
            else
                lb = std::max(lb, yG);
        } else if (lower(k)) {
            if (y[k] > 0)
                ub = std::min(ub, yG);
            else
                lb = std::max(lb, yG);
        } else {
            ++n_free;
            sum_free += yG;
        }
    }
    if (n_free > 0) return sum_free / static_cast<double>(n_free);
    if (std::isinf(ub) && std::isinf(lb)) return 0.0;
    if (std::isinf(ub)) return lb;
    if (std::isinf(lb)) return ub;
    return (ub + lb) / 2;
}

void Solver::swap_index(size_t a, size_t b) {
    swaps.emplace_back(a, b);
    std::swap(y[a], y[b]);
    std::swap(C[a], C[b]);
    std::swap(alpha[a], alpha[b]);
    std::swap(G[a], G[b]);
    std::swap(G_bar[a], G_bar[b]);
    std::swap(status[a], status[b]);
    std::swap(up_penalty[a], up_penalty[b]);
    std::swap(down_penalty[a], down_penalty[b]);
    std::swap(order[a], order[b]);
}

SmoSolution Solver::run() {
    SmoSolution out;
    const size_t period = std::max<size_t>(1, std::min<size_t>(l, 1000));
    size_t counter = period + 1;
    long long iter = 0;
    bool converged = false;
    while (l > 0) {
        if (--counter == 0) {
            counter = period;
            if (settings.shrinking) shrink();
        }
        size_t i = 0, j = 0;
        if (!select_working_set(i, j)) {
            // Optimal on the active range: check every sample before stopping.
            reconstruct_gradient();
            active_size = l;
            if (!select_working_set(i, j)) {
                converged = true;
                break;
            }
            counter = 1;  // shrink again at the next step
        }
        if (settings.max_iter >= 0 && iter >= settings.max_iter) break;
        ++iter;
        update_pair(i, j);
    }
    if (l == 0) converged = true;
    if (active_size < l) {
        reconstruct_gradient();
        active_size = l;
    }
    out.rho = compute_rho();
    out.n_iter = iter;
    out.converged = converged;
    out.alpha.assign(l, 0.0);
    out.gradient.assign(l, 0.0);
    for (size_t k = 0; k < l; ++k) {
        out.alpha[order[k]] = alpha[k];
        out.gradient[order[k]] = G[k];
    }
    return out;
}

}  // namespace

SmoSolution solve_smo(KernelMatrix& Q, const std::vector<double>& y,
                      const std::vector<double>& upper, const SmoSettings& settings) {
    return Solver(Q, y, upper, settings).run();
}

}  // namespace kestrix
