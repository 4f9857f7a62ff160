// Node impurity and the histogram threshold search of one feature.

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "tree/decision_tree_classification.hpp"
#include "tree/split_search.hpp"

namespace kestrix {

double DecisionTreeClassification::calculate_impurity(const std::vector<int>& indices,
                                                      const std::vector<double>& y,
                                                      int n_classes) const {
    std::vector<int> counts(static_cast<size_t>(std::max(n_classes, 0)), 0);
    for (const int s : indices) {
        const int label = class_label(y[static_cast<size_t>(s)]);
        if (label >= 0 && label < n_classes) ++counts[static_cast<size_t>(label)];
    }
    // An empty node would score 0 * (1/0) = NaN; it is pure by any measure.
    const double inv_total = indices.empty() ? 0.0 : 1.0 / static_cast<double>(indices.size());
    const double impurity = impurity_of_counts(
        criterion, n_classes, inv_total, [&](int64_t c) { return counts[static_cast<size_t>(c)]; },
        "Unknown criterion");
    return indices.empty() ? 0.0 : impurity;
}

void DecisionTreeClassification::find_best_threshold(
    const std::vector<double>& X, size_t n, size_t /*m*/, const std::vector<double>& y,
    const std::vector<int>& indices, int feature, int n_classes, double& threshold,
    double& impurity, std::vector<int>& left, std::vector<int>& right) const {
    const double* column = X.data() + static_cast<size_t>(feature) * n;
    auto value = [column](int s) { return column[static_cast<size_t>(s)]; };

    double lo = DBL_MAX;
    double hi = -DBL_MAX;
    for (const int s : indices) {
        const double v = value(s);
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    if (!(hi != lo)) {  // constant (or unordered): nothing to split
        threshold = lo;
        impurity = 0.0;
        left = indices;
        return;
    }

    // Sizes and indices in 64 bits: K*B must not wrap. One buffer holds the
    // bin-major counts and, after the prefix pass, the cumulative counts.
    const int64_t B = max_bins;
    const int64_t K = std::max(n_classes, 0);
    if (B < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    if (K * B > INT_MAX)
        throw std::invalid_argument(
            "max_bins is too large for the number of classes: the split histogram needs "
            "max_bins * n_classes counts, which must not exceed 2147483647");
    std::vector<int> cum(static_cast<size_t>(K * B), 0);
    const double width = (hi - lo) / static_cast<double>(B);
    const double scale = 1.0 / width;
    if (B > 0) {
        for (const int s : indices) {
            const int label = class_label(y[static_cast<size_t>(s)]);
            if (label < 0 || label >= n_classes) continue;
            ++cum[static_cast<size_t>(histogram_bin(value(s), lo, scale, B) * K + label)];
        }
    }
    for (int64_t b = 1; b < B; ++b) {
        int* row = cum.data() + b * K;
        const int* previous = row - K;
        for (int64_t c = 0; c < K; ++c) row[c] += previous[c];
    }
    // Totals per class are the cumulative counts of the last bin.
    const int* totals = B > 0 ? cum.data() + (B - 1) * K : nullptr;
    const int N = static_cast<int>(indices.size());

    const Criterion crit = criterion;
    auto scan = [&](const tbb::blocked_range<int64_t>& range, CandidateImpurity best) {
        const char* unknown = "Unknown criterion in impurity calculation";
        int64_t previous_nL = -1;
        for (int64_t b = range.begin(); b != range.end(); ++b) {
            const int* L = cum.data() + b * K;
            int64_t nL = 0;
            for (int64_t c = 0; c < K; ++c) nL += L[c];
            // An empty bin repeats the previous candidate's counts and score,
            // which cannot be strictly smaller: skip it within the body.
            if (nL == previous_nL) continue;
            previous_nL = nL;
            if (nL == 0 || nL == N) continue;
            const int64_t nR = N - nL;
            const double iL = impurity_of_counts(
                crit, K, 1.0 / static_cast<double>(nL), [L](int64_t c) { return L[c]; }, unknown);
            const double iR = impurity_of_counts(
                crit, K, 1.0 / static_cast<double>(nR),
                [L, totals](int64_t c) { return totals[c] - L[c]; }, unknown);
            const double score =
                std::fma(static_cast<double>(nL), iL, static_cast<double>(nR) * iR) / N;
            // Strictly smaller only: the lowest of equal scores stays, NaN never wins.
            if (score < best.impurity) best = {score, b};
        }
        return best;
    };
    CandidateImpurity best;
    if (B > 1) {
        const tbb::blocked_range<int64_t> candidates(0, B - 1, 1);
        // Scheduling a reduction costs more than scoring a few thousand bins
        // (a tree on digits fits 3-5 times faster without it), so small ranges
        // are scored in one body, which is one of the reduction's own
        // outcomes: the lowest of equal scores wins.
        const bool parallel = !serial_split_search && (B - 1) * K >= kParallelScoringTerms;
        best = parallel ? tbb::parallel_reduce(candidates, CandidateImpurity{}, scan,
                                               join_candidates, tbb::auto_partitioner())
                        : scan(candidates, CandidateImpurity{});
    }

    if (best.bin < 0) {
        threshold = std::fma(0.5, hi - lo, lo);
        impurity = 0.0;
        left = indices;
        return;
    }
    // The centre of the chosen bin, not its upper edge.
    threshold = std::fma(static_cast<double>(best.bin) + 0.5, width, lo);
    impurity = best.impurity;
    left.reserve(indices.size());
    right.reserve(indices.size());
    for (const int s : indices) (value(s) <= threshold ? left : right).push_back(s);
}

}  // namespace kestrix
