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

// The gradient update, a hot loop, is compiled twice on x86-64 and picked at
// load time: with 256-bit vectors where the processor has AVX2, else for the
// baseline. No product is fused into a sum in either, so both give the same
// bits.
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
          G_bar(l, 0.0), status(l, Bound::Lower), up_penalty(l), down_penalty(l), order(l), active_size(l) {
        for (size_t k = 0; k < l; ++k) order[k] = k;
        for (size_t k = 0; k < l; ++k) update_status(k);
    }

    SmoSolution run();

private:
    bool upper(size_t k) const { return status[k] == Bound::Upper; }
    bool lower(size_t k) const { return status[k] == Bound::Lower; }
    bool is_free(size_t k) const { return status[k] == Bound::Free; }
    // Called twice a step: kept inline and free of branches, whose outcome
    // (a sample reaching a bound or not) is not predictable.
    __attribute__((always_inline)) void update_status(size_t k) {
        const bool at_upper = alpha[k] >= C[k];
        const bool at_lower = !at_upper && alpha[k] <= 0.0;
        status[k] = at_upper ? Bound::Upper : at_lower ? Bound::Lower : Bound::Free;
        // I_up: may move so that y_k alpha_k grows; I_low: so that it shrinks.
        // -inf keeps a sample out of a scan without a branch.
        const bool positive = y[k] > 0;
        up_penalty[k] = (positive ? !at_upper : !at_lower) ? 0.0 : -kInf;
        down_penalty[k] = (positive ? !at_lower : !at_upper) ? 0.0 : -kInf;
    }

    // Qi: the row of i that the selection fetched.
    bool select_working_set(size_t& out_i, size_t& out_j, const float*& Qi);
    void update_pair(size_t i, size_t j, const float* Qi);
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
    std::vector<size_t> order;  // original index of the sample at each position
    size_t active_size;
    bool unshrunk = false;
};

// The working-set scans on vectors of W doubles (GCC vector extensions),
// each lane with its own running maximum and the last index that reached it,
// so that no comparison waits on another and nothing branches per sample.
// Each operation rounds as its scalar form and maxima are exact, so every
// width gives the same result: the largest value and the last index holding
// it (ties go to the last sample), NaN passed over.
#define KESTRIX_INLINE inline __attribute__((always_inline))
// The vector helpers are always inlined, so the calling convention that
// GCC warns about for 256-bit vector arguments without AVX never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

template <size_t W>
struct Lanes;
template <>
struct Lanes<2> {
    typedef double D __attribute__((vector_size(16)));
    typedef float F __attribute__((vector_size(8)));
};
template <>
struct Lanes<4> {
    typedef double D __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(16)));
};

// S sets of lanes, taking vectors in turn, cut the chain of dependent
// comparisons S-fold.
template <size_t W, size_t S = 2>
struct LastMax {
    using D = typename Lanes<W>::D;
    D value[S], index[S], iota;
    double tail_value = -kInf, tail_index = -1.0;

    KESTRIX_INLINE LastMax() {
        for (size_t u = 0; u < W; ++u) {
            for (size_t k = 0; k < S; ++k) {
                value[k][u] = -kInf;
                // Indices as doubles, so that they blend like the values.
                index[k][u] = -1.0;
            }
            iota[u] = static_cast<double>(u);
        }
    }
    // x holds the values of t .. t+W-1; set below S.
    KESTRIX_INLINE void take(size_t set, const D& x, size_t t) {
        const auto ge = x >= value[set];
        value[set] = ge ? x : value[set];
        index[set] = ge ? iota + static_cast<double>(t) : index[set];
    }
    KESTRIX_INLINE void take(double x, size_t t) {
        if (x >= tail_value) {
            tail_value = x;
            tail_index = static_cast<double>(t);
        }
    }
    // The index of the maximum, or len when every value was NaN (or len is 0).
    KESTRIX_INLINE size_t result(size_t len, double& out_max) const {
        out_max = -kInf;
        double at = -1.0;
        auto consider = [&](double v, double k) {
            if (k < 0.0) return;
            if (v > out_max || (v == out_max && k > at)) {
                out_max = v;
                at = k;
            }
        };
        for (size_t u = 0; u < W; ++u) {
            for (size_t k = 0; k < S; ++k) consider(value[k][u], index[k][u]);
        }
        consider(tail_value, tail_index);
        return at < 0.0 ? len : static_cast<size_t>(at);
    }
};

template <size_t W>
KESTRIX_INLINE typename Lanes<W>::D load(const double* p) {
    typename Lanes<W>::D v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <size_t W>
KESTRIX_INLINE typename Lanes<W>::D load(const float* p) {
    typename Lanes<W>::F v;
    __builtin_memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, typename Lanes<W>::D);
}

// The inputs of one working-set selection over the active range [0, len).
struct ScanInput {
    size_t len;
    const double* g;     // gradient
    const double* y;     // labels
    const double* up;    // 0, or -inf where a sample may not move up
    const double* down;  // 0, or -inf where a sample may not move down
    const double* qd;    // Q_tt
};

// One sample's terms, for the element-by-element loops (the vector scans'
// tails and the scalar scans), so that every form computes them alike.
KESTRIX_INLINE double up_value(const ScanInput& in, size_t t) {
    return in.up[t] - in.y[t] * in.g[t];
}
KESTRIX_INLINE double down_value(const ScanInput& in, size_t t) {
    return in.down[t] + in.y[t] * in.g[t];
}
KESTRIX_INLINE double down_gain(const ScanInput& in, const float* Qi, double gmax, double qdi,
                                double yi, size_t t) {
    const double grad_diff = gmax + in.down[t] + in.y[t] * in.g[t];
    double quad = qdi + in.qd[t] - 2.0 * yi * in.y[t] * static_cast<double>(Qi[t]);
    quad = quad > 0 ? quad : kTau;
    return (grad_diff > 0 ? grad_diff * grad_diff : 0.0) / quad;
}

// i: the last index of the largest up_t - y_t g_t, with that value as gmax.
template <size_t W>
KESTRIX_INLINE size_t scan_up(const ScanInput& in, double& gmax) {
    const size_t body = in.len - in.len % W;
    // This scan has little else to do than compare: four chains.
    LastMax<W, 4> best;
    auto take = [&](size_t set, size_t t) __attribute__((always_inline)) {
        best.take(set, load<W>(in.up + t) - load<W>(in.y + t) * load<W>(in.g + t), t);
    };
    // Sets by constant index, so that the lanes stay in registers.
    size_t v = 0;
    for (; v + 4 * W <= body; v += 4 * W) {
        take(0, v);
        take(1, v + W);
        take(2, v + 2 * W);
        take(3, v + 3 * W);
    }
    for (size_t set = 0; v < body; v += W, ++set) take(set, v);
    for (size_t t = body; t < in.len; ++t) best.take(up_value(in, t), t);
    return best.result(in.len, gmax);
}

// j for the row Qi of i: the last index of the largest gain
// grad_diff^2 / quad, with that gain; gmax2 is the largest down_t + y_t g_t.
template <size_t W>
KESTRIX_INLINE size_t scan_down(const ScanInput& in, const float* Qi, double gmax, double qdi,
                                double yi, double& gmax2, double& gain) {
    using D = typename Lanes<W>::D;
    const size_t body = in.len - in.len % W;
    LastMax<W> best;
    D low[2], gmax_v, qdi_v, two_yi, zero, tau;
    for (size_t u = 0; u < W; ++u) {
        low[0][u] = low[1][u] = -kInf;
        gmax_v[u] = gmax;
        qdi_v[u] = qdi;
        two_yi[u] = 2.0 * yi;
        zero[u] = 0.0;
        tau[u] = kTau;
    }
    auto take = [&](size_t set, size_t t) __attribute__((always_inline)) {
        const D yt = load<W>(in.y + t), dn = load<W>(in.down + t);
        const D yg = yt * load<W>(in.g + t);
        const D moves_down = dn + yg;
        low[set] = moves_down > low[set] ? moves_down : low[set];
        const D grad_diff = gmax_v + dn + yg;
        D quad = qdi_v + load<W>(in.qd + t) - two_yi * yt * load<W>(Qi + t);
        quad = quad > zero ? quad : tau;
        best.take(set, (grad_diff > zero ? grad_diff * grad_diff : zero) / quad, t);
    };
    size_t v = 0;
    for (; v + 2 * W <= body; v += 2 * W) {
        take(0, v);
        take(1, v + W);
    }
    if (v < body) take(0, v);
    double low_tail = -kInf;
    for (size_t t = body; t < in.len; ++t) {
        low_tail = std::max(low_tail, down_value(in, t));
        best.take(down_gain(in, Qi, gmax, qdi, yi, t), t);
    }
    gmax2 = low_tail;
    for (size_t u = 0; u < W; ++u) gmax2 = std::max(gmax2, std::max(low[0][u], low[1][u]));
    return best.result(in.len, gain);
}

// Below this many samples the scans run element by element: shrinking often leaves a dozen active samples,
// where setting up and reducing the lanes costs more than the comparisons.
constexpr size_t kScalarScan = 32;

size_t scan_up_scalar(const ScanInput& in, double& gmax) {
    double best = -kInf;
    size_t at = in.len;
    for (size_t t = 0; t < in.len; ++t) {
        const double x = up_value(in, t);
        if (x >= best) {
            best = x;
            at = t;
        }
    }
    gmax = best;
    return at;
}

size_t scan_down_scalar(const ScanInput& in, const float* Qi, double gmax, double qdi,
                        double yi, double& gmax2, double& gain) {
    double low = -kInf, best = -kInf;
    size_t at = in.len;
    for (size_t t = 0; t < in.len; ++t) {
        low = std::max(low, down_value(in, t));
        const double x = down_gain(in, Qi, gmax, qdi, yi, t);
        if (x >= best) {
            best = x;
            at = t;
        }
    }
    gmax2 = low;
    gain = best;
    return at;
}

size_t scan_up_baseline(const ScanInput& in, double& gmax) { return scan_up<2>(in, gmax); }
size_t scan_down_baseline(const ScanInput& in, const float* Qi, double gmax, double qdi, double yi,
                          double& gmax2, double& gain) {
    return scan_down<2>(in, Qi, gmax, qdi, yi, gmax2, gain);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// 256-bit vectors; AVX2 brings no fused multiply-add, so every operation
// rounds as in the baseline build.
__attribute__((target("avx2"))) size_t scan_up_avx2(const ScanInput& in, double& gmax) {
    return scan_up<4>(in, gmax);
}
__attribute__((target("avx2"))) size_t scan_down_avx2(const ScanInput& in, const float* Qi,
                                                      double gmax, double qdi, double yi,
                                                      double& gmax2, double& gain) {
    return scan_down<4>(in, Qi, gmax, qdi, yi, gmax2, gain);
}
const bool kAvx2 = __builtin_cpu_supports("avx2");
#else
const bool kAvx2 = false;
#endif

// The pair (i, j) of most violating, second-order best descent: i maximises
// -y_t G_t over the samples that may move up, j minimises the decrease bound
// -(b_ij)^2 / a_ij over those that may move down. False when the largest
// violation is below tol. Ties go to the last sample.
bool Solver::select_working_set(size_t& out_i, size_t& out_j, const float*& out_Qi) {
    // Branch-free scans: the bound tests of a sample are kept as flags, so
    // the loops read flat arrays instead of guessing at every sample.
    const size_t A = active_size;
    const ScanInput in{A, G.data(), y.data(), up_penalty.data(), down_penalty.data(),
                       Q.diag_data()};
    const bool scalar = A < kScalarScan;
    double gmax = -kInf;
    const size_t i = scalar ? scan_up_scalar(in, gmax)
                     : kAvx2 ? scan_up_avx2(in, gmax)
                             : scan_up_baseline(in, gmax);
    if (i == A) return false;
    const float* Qi = Q.row(i, A);
    double gmax2 = -kInf, best = 0.0;
    size_t j = scalar ? scan_down_scalar(in, Qi, gmax, in.qd[i], y[i], gmax2, best)
               : kAvx2 ? scan_down_avx2(in, Qi, gmax, in.qd[i], y[i], gmax2, best)
                       : scan_down_baseline(in, Qi, gmax, in.qd[i], y[i], gmax2, best);
    if (!(best > 0)) j = A;
    if (gmax + gmax2 < settings.tol || j == A) return false;
    out_i = i;
    out_j = j;
    out_Qi = Qi;
    return true;
}

// Solves the two-variable subproblem in (alpha_i, alpha_j) exactly, clipped to
// the box, and updates the gradient (and G_bar when a bound changes).
KESTRIX_AVX2_CLONES void Solver::update_pair(size_t i, size_t j, const float* Qi) {
    // The cache holds at least two rows, so fetching j keeps i's.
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
        const float* Qi = nullptr;
        if (!select_working_set(i, j, Qi)) {
            // Optimal on the active range: check every sample before stopping.
            reconstruct_gradient();
            active_size = l;
            if (!select_working_set(i, j, Qi)) {
                converged = true;
                break;
            }
            counter = 1;  // shrink again at the next step
        }
        if (settings.max_iter >= 0 && iter >= settings.max_iter) break;
        ++iter;
        update_pair(i, j, Qi);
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
