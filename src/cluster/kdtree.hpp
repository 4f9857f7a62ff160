#pragma once
// Nearest-point search over a small set of points (the k-means centroids):
// a binary space partition with one point per node, split axes cycling with
// depth and the median chosen by selection. Distances are squared Euclidean.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kestrix {

struct KdNode {
    const double* point = nullptr;  // dim coordinates in the buffer given to build
    int32_t index = 0;              // position of the point in the build input
    int32_t axis = 0;               // depth mod dim
    std::unique_ptr<KdNode> left;   // placed before the median by the selection
    std::unique_ptr<KdNode> right;  // placed after it
};

class KdTree {
public:
    // Replaces the tree by one over count points, point i at points + i*dim.
    // The coordinates are borrowed, not copied: the buffer must outlive the
    // tree. Throws std::invalid_argument for dim = 0 with two or more points
    // (no axis to split on) and for more points than an int can index.
    void build(const double* points, size_t count, size_t dim);

    // Index of the closest stored point and, in best, its squared distance.
    // Among equally close points the first reached wins. -1 (best left at the
    // largest finite double) when the tree is empty or no distance is below
    // that value, which happens only when every squared distance overflows.
    int nearest(const double* query, double& best) const;

private:
    using Entry = std::pair<int32_t, const double*>;
    std::unique_ptr<KdNode> build_range(Entry* first, Entry* last, size_t depth) const;
    void search(const KdNode* node, const double* query, double& best, int& best_index) const;

    std::unique_ptr<KdNode> root;
    size_t dim = 0;
};

}  // namespace kestrix
