#include "tree/node_splitter.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <limits>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

namespace kestrix {

namespace {

const char* const kUnknownCriterion = "Unknown criterion in impurity calculation";

}  // namespace

NodeSplitter::NodeSplitter(Criterion criterion, int max_bins, int n_classes, const int* labels,
                           const double* weights, bool serial)
    : criterion(criterion),
      B(max_bins),
      K(std::max(n_classes, 0)),
      labels(labels),
      weights(weights),
      serial(serial) {}

void NodeSplitter::start_node(const int* node_indices, size_t node_count) {
    indices = node_indices;
    count = node_count;
    node_labels.resize(count);
    for (size_t i = 0; i < count; ++i) node_labels[i] = labels[indices[i]];
    if (weights) {
        node_weights.resize(count);
        for (size_t i = 0; i < count; ++i) node_weights[i] = weights[indices[i]];
    }
}

NodeSplit NodeSplitter::search(const double* column) {
    own_values.resize(count);
    for (size_t i = 0; i < count; ++i) own_values[i] = column[indices[i]];
    return search_values(own_values.data());
}

NodeSplit NodeSplitter::search_values(const double* node_values) {
    values = node_values;
    if (weights) return search_counts(hist_weight, left_weight, totals_weight);
    return search_counts(hist_int, left_int, totals_int);
}

namespace {

template <class T>
void gather_typed(const T* data, size_t rs, size_t cs, const int* samples, size_t count,
                  const int* features, size_t k, double* out) {
    if (rs == 1) {
        for (size_t j = 0; j < k; ++j) {
            const T* column = data + static_cast<size_t>(features[j]) * cs;
            double* dst = out + j * count;
            for (size_t i = 0; i < count; ++i)
                dst[i] = static_cast<double>(column[static_cast<size_t>(samples[i])]);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const T* row = data + static_cast<size_t>(samples[i]) * rs;
        for (size_t j = 0; j < k; ++j)
            out[j * count + i] = static_cast<double>(row[static_cast<size_t>(features[j]) * cs]);
    }
}

}  // namespace

void gather_node_values(const MatrixView& X, const int* samples, size_t count,
                        const int* features, size_t k, double* out) {
    X.visit([&](const auto* data) {
        gather_typed(data, X.row_stride(), X.col_stride(), samples, count, features, k, out);
    });
}

size_t NodeSplitter::left_count(const NodeSplit& split) const {
    if (split.all_left) return count;
    size_t n_left = 0;
    for (size_t i = 0; i < count; ++i) n_left += values[i] <= split.threshold;
    return n_left;
}

double NodeSplitter::left_side_weight(const NodeSplit& split) const {
    if (!weights) return static_cast<double>(left_count(split));
    double total = 0.0;
    for (size_t i = 0; i < count; ++i)
        if (split.all_left || values[i] <= split.threshold) total += node_weights[i];
    return total;
}

void NodeSplitter::keep_whole_bins(NodeSplit& split) const {
    if (split.all_left) return;
    // Bins grow with the value, so every value in bins 0..bin lies below
    // every value above them; NaN and +inf sit in the last bin, never left.
    double largest = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (histogram_bin(v, last_lo, last_scale, B) <= split.bin) largest = std::max(largest, v);
    }
    split.threshold = largest;
}

namespace split_detail {

// Scores the occupied bins in increasing order and clears their rows and
// marks. An empty bin repeats the previous candidate's counts and score, so
// this finds what a serial scan of every bin finds: the lowest of equal
// scores. Only the P classes present in the node are counted (present[p],
// in increasing order; left and totals hold theirs): an absent class adds
// exactly nothing to any criterion, so the scores keep their bits.
template <class Count, class Sum>
[[gnu::always_inline]] inline CandidateImpurity scan_occupied_bins(
    Criterion criterion, int64_t B, int64_t K, const std::vector<int64_t>& occupied, Count* hist,
    uint8_t* marks, const int32_t* present, int64_t P, Count* left, const Count* totals,
    Count total) {
    CandidateImpurity best;
    Sum previous_nL = -1;
    for (const int64_t b : occupied) {
        Count* row = hist + b * K;
        if (b <= B - 2) {
            Sum nL = 0;
            for (int64_t p = 0; p < P; ++p) {
                left[p] += row[present[p]];
                nL += left[p];
            }
            if (nL != previous_nL) {
                previous_nL = nL;
                if (nL != 0 && nL != total) {
                    const Sum nR = total - nL;
                    const double iL = impurity_of_counts(
                        criterion, P, 1.0 / static_cast<double>(nL),
                        [left](int64_t c) { return left[c]; }, kUnknownCriterion);
                    const double iR = impurity_of_counts(
                        criterion, P, 1.0 / static_cast<double>(nR),
                        [left, totals](int64_t c) { return totals[c] - left[c]; },
                        kUnknownCriterion);
                    const double score =
                        std::fma(static_cast<double>(nL), iL, static_cast<double>(nR) * iR) /
                        total;
                    if (score < best.impurity) best = {score, b};
                }
            }
        }
        std::fill(row, row + K, Count{0});
        marks[b] = 0;
    }
    return best;
}

// Compiled twice on x86-64, and picked at load time: with fused multiply-add
// instructions where the processor has them, else with the library's fma.
// Both round each fma once, and no other product is fused into a sum, so the
// scores are the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KESTRIX_FMA_CLONES \
    __attribute__((target_clones("fma", "default"), optimize("fp-contract=off")))
#else
#define KESTRIX_FMA_CLONES
#endif

KESTRIX_FMA_CLONES CandidateImpurity scan_occupied(
    Criterion criterion, int64_t B, int64_t K, const std::vector<int64_t>& occupied, int* hist,
    uint8_t* marks, const int32_t* present, int64_t P, int* left, const int* totals, int total) {
    return scan_occupied_bins<int, int64_t>(criterion, B, K, occupied, hist, marks, present, P,
                                            left, totals, total);
}

KESTRIX_FMA_CLONES
CandidateImpurity scan_occupied(
    Criterion criterion, int64_t B, int64_t K, const std::vector<int64_t>& occupied,
    double* hist, uint8_t* marks, const int32_t* present, int64_t P, double* left,
    const double* totals, double total) {
    return scan_occupied_bins<double, double>(criterion, B, K, occupied, hist, marks, present, P,
                                              left, totals, total);
}

}  // namespace split_detail

// The scoring of find_best_threshold over every bin: hist becomes the
// cumulative counts, and the bins are scored by a parallel reduction. Used
// for nodes with at least as many samples as bins when the histogram is big
// enough to be worth splitting across threads.
template <class Count>
CandidateImpurity NodeSplitter::score_dense(std::vector<Count>& cum,
                                            const std::vector<Count>& totals,
                                            Count total) const {
    using Sum = std::conditional_t<std::is_integral_v<Count>, int64_t, Count>;
    for (int64_t b = 1; b < B; ++b) {
        Count* row = cum.data() + b * K;
        const Count* previous = row - K;
        for (int64_t c = 0; c < K; ++c) row[c] += previous[c];
    }
    const Criterion crit = criterion;
    const int64_t classes = K;
    auto scan = [&](const tbb::blocked_range<int64_t>& range, CandidateImpurity best) {
        Sum previous_nL = -1;
        for (int64_t b = range.begin(); b != range.end(); ++b) {
            const Count* L = cum.data() + b * classes;
            Sum nL = 0;
            for (int64_t c = 0; c < classes; ++c) nL += L[c];
            if (nL == previous_nL) continue;
            previous_nL = nL;
            if (nL == 0 || nL == total) continue;
            const Sum nR = total - nL;
            const double iL = impurity_of_counts(
                crit, classes, 1.0 / static_cast<double>(nL), [L](int64_t c) { return L[c]; },
                kUnknownCriterion);
            const double iR = impurity_of_counts(
                crit, classes, 1.0 / static_cast<double>(nR),
                [L, &totals](int64_t c) { return totals[static_cast<size_t>(c)] - L[c]; },
                kUnknownCriterion);
            const double score =
                std::fma(static_cast<double>(nL), iL, static_cast<double>(nR) * iR) / total;
            if (score < best.impurity) best = {score, b};
        }
        return best;
    };
    const CandidateImpurity best =
        tbb::parallel_reduce(tbb::blocked_range<int64_t>(0, B - 1, 1), CandidateImpurity{}, scan,
                             join_candidates, tbb::auto_partitioner());
    std::fill(cum.begin(), cum.end(), Count{0});
    return best;
}

template <class Count>
NodeSplit NodeSplitter::search_counts(std::vector<Count>& hist, std::vector<Count>& left,
                                      std::vector<Count>& totals) {
    double lo = DBL_MAX;
    double hi = -DBL_MAX;
    for (size_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    if (!(hi != lo)) return {lo, 0.0, true};  // constant (or unordered): nothing to split

    if (B < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    if (K * B > INT_MAX)
        throw std::invalid_argument(
            "max_bins is too large for the number of classes: the split histogram needs "
            "max_bins * n_classes counts, which must not exceed 2147483647");
    const size_t cells = static_cast<size_t>(K * B);
    if (hist.size() != cells) {
        hist.assign(cells, Count{0});
        occupied_mark.assign(static_cast<size_t>(B), 0);
    }
    left.assign(static_cast<size_t>(K), Count{0});
    totals.assign(static_cast<size_t>(K), Count{0});

    // The node's total: its sample count (labels out of range included), or
    // the sum of its weights.
    Count total{0};
    if constexpr (std::is_integral_v<Count>) {
        total = static_cast<Count>(count);
    } else {
        for (const double w : node_weights) total += w;
    }

    const double width = (hi - lo) / static_cast<double>(B);
    const double scale = 1.0 / width;
    last_lo = lo;
    last_scale = scale;
    occupied.clear();
    if (B > 0) {
        // Raw pointers, so that the stores below cannot be taken to move them.
        const int* label_of = node_labels.data();
        const double* value_of = values;
        const double* weight_of = node_weights.data();
        uint8_t* marks = occupied_mark.data();
        Count* cells = hist.data();
        const int64_t bins = B, classes = K;
        for (size_t i = 0; i < count; ++i) {
            const int label = label_of[i];
            if (label < 0) continue;
            const int64_t b = histogram_bin(value_of[i], lo, scale, bins);
            if (!marks[b]) {
                marks[b] = 1;
                occupied.push_back(b);
            }
            Count& cell = cells[b * classes + label];
            if constexpr (std::is_integral_v<Count>) {
                ++cell;
            } else {
                cell += weight_of[i];
            }
        }
    }
    std::sort(occupied.begin(), occupied.end());
    for (const int64_t b : occupied) {
        const Count* row = hist.data() + b * K;
        for (int64_t c = 0; c < K; ++c) totals[static_cast<size_t>(c)] += row[c];
    }

    CandidateImpurity best;
    if (B > 1 && !serial && (B - 1) * K >= kParallelScoringTerms &&
        count >= static_cast<size_t>(B)) {
        best = score_dense(hist, totals, total);
        for (const int64_t b : occupied) occupied_mark[static_cast<size_t>(b)] = 0;
    } else {
        // The classes present, their totals moved to the front.
        present.clear();
        for (int64_t c = 0; c < K; ++c)
            if (totals[static_cast<size_t>(c)] != 0) {
                totals[present.size()] = totals[static_cast<size_t>(c)];
                present.push_back(static_cast<int32_t>(c));
            }
        best = split_detail::scan_occupied(criterion, B, K, occupied, hist.data(),
                                           occupied_mark.data(), present.data(),
                                           static_cast<int64_t>(present.size()), left.data(),
                                           totals.data(), total);
    }

    if (best.bin < 0) return {std::fma(0.5, hi - lo, lo), 0.0, true};
    return {std::fma(static_cast<double>(best.bin) + 0.5, width, lo), best.impurity, false,
            best.bin};
}

}  // namespace kestrix
