#include "cluster/kdtree.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <stdexcept>

namespace kestrix {

void KdTree::build(const double* points, size_t count, size_t dim_) {
    if (dim_ == 0 && count >= 2)
        throw std::invalid_argument("KdTree::build: points need at least one coordinate");
    if (count > static_cast<size_t>(INT_MAX))
        throw std::invalid_argument("KdTree::build: too many points for int indices");
    dim = dim_;
    root.reset();
    if (count == 0) return;
    std::vector<Entry> entries(count);
    for (size_t i = 0; i < count; ++i)
        entries[i] = Entry(static_cast<int32_t>(i), points + i * dim);
    root = build_range(entries.data(), entries.data() + count, 0);
}

// Works in place on the entries: the two halves around the median are exactly
// the sequences a copy would hold, so the tree is the same.
std::unique_ptr<KdNode> KdTree::build_range(Entry* first, Entry* last, size_t depth) const {
    if (first == last) return nullptr;
    // dim is 0 only for a single point, which has no children to split.
    const size_t axis = dim == 0 ? 0 : depth % dim;
    Entry* mid = first + (last - first) / 2;
    if (dim != 0)
        std::nth_element(first, mid, last, [axis](const Entry& a, const Entry& b) {
            return a.second[axis] < b.second[axis];
        });
    auto node = std::make_unique<KdNode>();
    node->point = mid->second;
    node->index = mid->first;
    node->axis = static_cast<int32_t>(axis);
    node->left = build_range(first, mid, depth + 1);
    node->right = build_range(mid + 1, last, depth + 1);
    return node;
}

int KdTree::nearest(const double* query, double& best) const {
    best = std::numeric_limits<double>::max();
    int best_index = -1;
    search(root.get(), query, best, best_index);
    return best_index;
}

void KdTree::search(const KdNode* node, const double* query, double& best,
                    int& best_index) const {
    while (node != nullptr) {
        double s = 0.0;
        for (size_t f = 0; f < dim; ++f) {
            const double d = node->point[f] - query[f];
            s += d * d;
        }
        if (s < best) {
            best = s;
            best_index = node->index;
        }
        // A leaf has nothing more to visit (and with dim = 0 no axis to read).
        if (!node->left && !node->right) return;
        const size_t a = static_cast<size_t>(node->axis);
        const double diff = query[a] - node->point[a];
        const bool go_right = !(node->point[a] > query[a]);
        const KdNode* near_child = go_right ? node->right.get() : node->left.get();
        const KdNode* far_child = go_right ? node->left.get() : node->right.get();
        search(near_child, query, best, best_index);
        if (diff * diff >= best) return;
        node = far_child;
    }
}

}  // namespace kestrix
