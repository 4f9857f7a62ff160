// Forests grown apart (each on the rows one process holds) joined into one.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tree/random_forest_classification.hpp"

namespace kestrix {

// Pools the trees of several fitted forests into one new forest, leaving the inputs unchanged. A
// first pass checks every forest against forest 0 and counts the trees; only then is the result
// built, with forest 0's settings and generators and a deep copy of each tree.
std::shared_ptr<RandomForestClassification> RandomForestClassification::merge(
    const std::vector<const RandomForestClassification*>& forests, size_t n_classes) {
    if (forests.empty()) throw std::invalid_argument("merge needs at least one forest");
    const RandomForestClassification& first = *forests.front();
    size_t n_trees = 0;
    for (size_t f = 0; f < forests.size(); ++f) {
        const RandomForestClassification& forest = *forests[f];
        const std::string which = "forest " + std::to_string(f);
        if (!forest.initialized) throw std::invalid_argument(which + " is not fitted");
        // One n_features serves all trees later: prediction checks its input against it, and
        // feature_importances reads that many entries from each tree.
        if (forest.n_features != first.n_features)
            throw std::invalid_argument(which + " was fitted on " +
                                        std::to_string(forest.n_features) +
                                        " features but forest 0 on " +
                                        std::to_string(first.n_features));
        // n_classes is only a bound here and is not stored: forests of 2 and 3 classes merged with
        // n_classes 4 give a class_count() of 3.
        if (forest.class_count() > n_classes)
            throw std::invalid_argument(which + " has " + std::to_string(forest.class_count()) +
                                        " classes but the merged forest has " +
                                        std::to_string(n_classes));
        n_trees += forest.trees.size();
    }
    // The constructor takes the tree count as an int, so the cast below must not overflow.
    if (n_trees > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument("the merged forest would hold too many trees");
    // A fixed seed: the generator is copied from forest 0 below, and the
    // random device is not worth opening for that.
    auto merged = std::make_shared<RandomForestClassification>(
        static_cast<int>(n_trees), first.max_depth, first.min_samples_leaf,
        first.min_samples_split, first.min_impurity_decrease, first.max_leaf_nodes_,
        first.max_bins, first.tree_mode, first.tree_split_mode, first.max_features, first.n_jobs,
        0, first.seed_features, first.stop_when_pure, first.min_weight_leaf,
        first.midpoint_thresholds, first.skip_constant_features, first.whole_bin_splits,
        first.shuffle_features);
    // Replaces the placeholder seed 0, so a later fit draws from where forest 0's generator
    // stands.
    merged->random_seed = first.random_seed;
    merged->generator = first.generator;
    merged->fit_generator = first.fit_generator;
    merged->n_features = first.n_features;
    merged->trees.reserve(n_trees);
    // Prediction counts trees equally, so a forest of 30 trees weighs three times one of 10.
    for (const RandomForestClassification* forest : forests)
        for (const auto& tree : forest->trees)
            merged->trees.push_back(std::make_unique<DecisionTreeClassification>(*tree));
    merged->initialized = true;
    return merged;
}

}  // namespace kestrix
