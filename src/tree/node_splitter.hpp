#pragma once
// The threshold search of one tree fit, with the fit's scratch buffers. It
// finds what find_best_threshold finds, bit for bit, but its work on a node
// grows with the node: only the bins the node's samples occupy are scored,
// and the buffers live as long as the fit. Optionally the class counts are
// weighted by per-sample weights.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.hpp"
#include "tree/split_search.hpp"

namespace kestrix {

// Values of features[0..k) of the samples samples[0..count) as doubles, one
// feature after the other: out[j * count + i] is sample samples[i]'s value of
// feature features[j]. Column-major X is read column by column; row-major X
// sample by sample, each row read once for all k features, so that a node's
// scattered rows cost one cache miss for k values instead of one per value.
void gather_node_values(const MatrixView& X, const int* samples, size_t count,
                        const int* features, size_t k, double* out);

struct NodeSplit {
    double threshold = 0.0;
    double impurity = 0.0;
    bool all_left = true;  // no split: every sample stays left
    int64_t bin = -1;      // the scored candidate: bins 0..bin go left
};

class NodeSplitter {
public:
    // labels[s]: sample s's class in 0..K-1, or -1 when it counts in no class.
    // weights: nullptr counts every sample once. serial: never start a
    // parallel reduction (a forest's trees already keep every thread busy).
    NodeSplitter(Criterion criterion, int max_bins, int n_classes, const int* labels,
                 const double* weights, bool serial);

    // Sets the node whose samples indices[0..count) the next searches split.
    void start_node(const int* indices, size_t count);
    // Best split of the node's samples on one feature column.
    NodeSplit search(const double* column);
    // The same on the node's values of one feature, given in node order
    // (count of them, as gather_node_values lays them out); they are read
    // again by the calls below, so they must outlive the next search.
    NodeSplit search_values(const double* node_values);
    // Samples of the node with value <= threshold (NaN goes right) on the
    // values of the last search.
    size_t left_count(const NodeSplit& split) const;
    // Their total weight (their number when unweighted).
    double left_side_weight(const NodeSplit& split) const;
    // Moves the threshold of a split from the last search to the largest
    // value in bins 0..bin, so that the sides are the scored ones: the bin
    // centre would send the upper half of the chosen bin right.
    void keep_whole_bins(NodeSplit& split) const;

private:
    template <class Count>
    NodeSplit search_counts(std::vector<Count>& hist, std::vector<Count>& left,
                            std::vector<Count>& totals);
    template <class Count>
    CandidateImpurity score_dense(std::vector<Count>& hist, const std::vector<Count>& totals,
                                  Count total) const;

    Criterion criterion;
    int64_t B;
    int64_t K;
    const int* labels;
    const double* weights;
    bool serial;
    // The node's samples: their labels (and weights) gathered once per node,
    // the values of the searched feature once per search.
    const int* indices = nullptr;
    size_t count = 0;
    std::vector<int> node_labels;
    std::vector<double> node_weights;
    std::vector<double> own_values;  // search's gathered column
    const double* values = nullptr;  // the values of the last search
    // Binning of the last search.
    double last_lo = 0.0;
    double last_scale = 0.0;
    // Bin-major class counts, all zero between calls; only occupied rows are
    // written and they are cleared again before a call returns.
    std::vector<int> hist_int, left_int, totals_int;
    std::vector<double> hist_weight, left_weight, totals_weight;
    std::vector<uint8_t> occupied_mark;
    std::vector<int64_t> occupied;
    std::vector<int32_t> present;  // classes with samples in the node
};

}  // namespace kestrix
