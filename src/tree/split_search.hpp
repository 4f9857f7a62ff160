#pragma once
// Building blocks of the histogram split search shared by the tree and its
// tests: class labels, impurity of a set of class counts, the bin of a value
// and the candidate carried through the parallel reduction.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace kestrix {

enum class Criterion : int32_t { Entropy = 0, Gini = 1, Logloss = 2 };

// Stored by the tree; both values run the same histogram search.
enum class SplitAlgorithm : int32_t { Standard = 0, Histogram = 1 };

// Class index of a target value: truncated toward zero. NaN and values whose
// truncation leaves int's range belong to no class (-1), like negative labels.
inline int class_label(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return -1;
    return static_cast<int>(v);
}

// Impurity of K class counts, count(c) for c in 0..K-1, whose total is
// 1/inv_total; counts are ints or weighted sums. Entropy and Logloss skip
// absent classes. Throws
// std::runtime_error(unknown) for any other criterion value. Always inlined:
// it scores every candidate bin, and the caller may be compiled for
// fused multiply-add instructions.
template <class Count>
[[gnu::always_inline]] inline double impurity_of_counts(Criterion criterion, int64_t K, double inv_total, const Count& count,
                          const char* unknown) {
    double sum = 0.0;
    switch (criterion) {
        case Criterion::Entropy:
            for (int64_t c = 0; c < K; ++c) {
                const auto k = count(c);  // int, or a weighted count
                if (k <= 0) continue;
                const double p = k * inv_total;
                sum -= p * std::log(p);
            }
            return sum;
        case Criterion::Gini:
            for (int64_t c = 0; c < K; ++c) {
                const double p = count(c) * inv_total;
                sum = std::fma(p, p, sum);
            }
            return 1.0 - sum;
        case Criterion::Logloss:
            // Unweighted: every class present adds -ln of its share once.
            for (int64_t c = 0; c < K; ++c) {
                const auto k = count(c);
                if (k <= 0) continue;
                sum -= std::log(k * inv_total);
            }
            return sum;
    }
    throw std::runtime_error(unknown);
}

// Bin of v among B equal-width bins starting at lo. Decided in double before
// converting, so that NaN, infinities and extreme ranges (an infinite width
// makes scale 0, a subnormal one makes it infinite) always land in 0..B-1:
// v == lo is bin 0, a NaN product or one >= B is the last bin. Requires B >= 1.
inline int64_t histogram_bin(double v, double lo, double scale, int64_t B) {
    if (v == lo) return 0;
    const double t = (v - lo) * scale;
    if (!(t < static_cast<double>(B))) return B - 1;
    if (!(t > 0.0)) return 0;
    return static_cast<int64_t>(t);
}

// One scored candidate: bins 0..bin go left. bin -1 means nothing was scored.
struct CandidateImpurity {
    double impurity = DBL_MAX;
    int64_t bin = -1;
};

// Candidate bins times classes from which scoring runs as a parallel reduction
// (in find_best_threshold and in the node splitter alike).
constexpr int64_t kParallelScoringTerms = int64_t{1} << 16;

// Join of two partial results, left covering lower bins: the left one is kept
// only when strictly better, so equal (or unordered) scores go to the right.
inline CandidateImpurity join_candidates(const CandidateImpurity& left,
                                         const CandidateImpurity& right) {
    return left.impurity < right.impurity ? left : right;
}

}  // namespace kestrix
