#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/matrix_view.hpp"
#include "tree/decision_tree_classification.hpp"
#include "tree/node_splitter.hpp"
#include "tree/random_forest_classification.hpp"

namespace tree_views_tests {

using kestrix::Criterion;
using kestrix::DecisionTreeClassification;
using kestrix::MatrixView;
using kestrix::RandomForestClassification;
using kestrix::SplitAlgorithm;
using Vec = std::vector<double>;

struct Layout {
    bool row_major;
    bool float32;
    size_t pad;  // leading dimension beyond the packed extent
};

std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
    return std::string(info.param.row_major ? "Rows" : "Columns") +
           (info.param.float32 ? "Float32" : "Float64") + "Pad" + std::to_string(info.param.pad);
}

const auto kLayouts = ::testing::Values(Layout{false, false, 0}, Layout{true, false, 0},
                                        Layout{false, true, 0}, Layout{true, true, 0},
                                        Layout{true, true, 3}, Layout{false, false, 2});

// n x m values stored in a layout; X(i, j) = values[i + j * n] (column-major
// float64, the reference), each exact in float32.
struct Stored {
    std::vector<double> d;
    std::vector<float> f;
    MatrixView view;
    Stored(const Vec& values, size_t n, size_t m, const Layout& L) {
        const size_t ld = (L.row_major ? m : n) + L.pad;
        const size_t size = L.row_major ? n * ld : m * ld;
        d.assign(size, -1e300);
        f.assign(size, -1e30f);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < m; ++j) {
                const size_t at = L.row_major ? i * ld + j : i + j * ld;
                d[at] = values[i + j * n];
                f[at] = static_cast<float>(values[i + j * n]);
            }
        if (L.float32)
            view = L.row_major ? MatrixView::row_major(f.data(), n, m, ld)
                               : MatrixView::column_major(f.data(), n, m, ld);
        else
            view = L.row_major ? MatrixView::row_major(d.data(), n, m, ld)
                               : MatrixView::column_major(d.data(), n, m, ld);
    }
};

// A noisy three-class problem on m features in steps of 1/64 (exact in
// float32), with NaN here and there, column-major.
struct Problem {
    size_t n, m;
    Vec X, y;
    Problem(size_t n, size_t m) : n(n), m(m), X(n * m), y(n) {
        std::mt19937 gen(11);
        std::uniform_int_distribution<int> step(-256, 256);
        for (double& v : X) v = step(gen) / 64.0;
        for (size_t i = 0; i < n; ++i) {
            const double score = X[i] + 0.5 * X[i + n] - X[i + 2 * n];
            y[i] = score < -1 ? 0.0 : score < 1.5 ? 1.0 : 2.0;
            if (gen() % 10 == 0) y[i] = static_cast<double>(gen() % 3);
            if (i % 37 == 0) X[i + (i % m) * n] = NAN;
        }
    }
};

class Views : public ::testing::TestWithParam<Layout> {};

// Every sample's value of every listed feature, repeats and any order.
TEST_P(Views, GatherReadsTheListedSamplesAndFeatures) {
    const Problem p(50, 6);
    const Stored s(p.X, p.n, p.m, GetParam());
    const std::vector<int> samples{49, 0, 7, 7, 23, 1};
    const std::vector<int> features{5, 0, 3, 3};
    Vec out(samples.size() * features.size());
    kestrix::gather_node_values(s.view, samples.data(), samples.size(), features.data(),
                                features.size(), out.data());
    for (size_t j = 0; j < features.size(); ++j)
        for (size_t i = 0; i < samples.size(); ++i) {
            const double want = p.X[static_cast<size_t>(samples[i]) +
                                    static_cast<size_t>(features[j]) * p.n];
            const double got = out[j * samples.size() + i];
            EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want)))
                << "sample " << samples[i] << " feature " << features[j];
        }
}

DecisionTreeClassification kestrix_tree(int max_features, int64_t seed,
                                        int max_depth = INT_MAX) {
    return DecisionTreeClassification(max_depth, 2, 32, Criterion::Gini, SplitAlgorithm::Standard,
                                      1, INT_MAX, 0.0, max_features, seed, true, 0.0, true, true,
                                      true, true);
}

void expect_same_nodes(const DecisionTreeClassification& got,
                       const DecisionTreeClassification& want) {
    ASSERT_EQ(got.get_nodes().size(), want.get_nodes().size());
    for (size_t i = 0; i < want.get_nodes().size(); ++i) {
        const kestrix::TreeNode& a = got.get_nodes()[i];
        const kestrix::TreeNode& b = want.get_nodes()[i];
        EXPECT_EQ(a.is_leaf, b.is_leaf) << "node " << i;
        if (a.is_leaf || b.is_leaf) continue;
        EXPECT_EQ(a.feature, b.feature) << "node " << i;
        EXPECT_EQ(std::memcmp(&a.threshold, &b.threshold, sizeof(double)), 0) << "node " << i;
        EXPECT_EQ(a.left, b.left) << "node " << i;
    }
}

// The tree grown on a view (with sampled features and weights too) is the
// column-major float64 tree, and its predictions on the view are its
// predictions on the column-major values; on enough rows the node values
// are gathered a few features at a time, in other groups for each layout.
TEST_P(Views, TreeIsTheColumnMajorFloat64Tree) {
    for (const auto& [n, depth] :
         {std::pair<size_t, int>{400, INT_MAX}, {60000, 3}}) {
        const Problem p(n, 7);
        const Stored s(p.X, p.n, p.m, GetParam());
        std::vector<double> w(p.n);
        for (size_t i = 0; i < p.n; ++i) w[i] = static_cast<double>(i % 4);
        const double* const weighted = w.data();
        for (const int max_features : {0, 3})
            for (const double* weights : {static_cast<const double*>(nullptr), weighted}) {
                DecisionTreeClassification want = kestrix_tree(max_features, 5, depth);
                want.fit_weighted(p.X.data(), p.y.data(), weights, p.n, p.m);
                DecisionTreeClassification got = kestrix_tree(max_features, 5, depth);
                got.fit_in_place(s.view, p.y.data(), weights);
                expect_same_nodes(got, want);
                EXPECT_EQ(got.predict_in_place(s.view), want.predict(p.X, p.n, p.m));
                EXPECT_EQ(got.predict_proba_in_place(s.view), want.predict_proba(p.X, p.n, p.m));
                EXPECT_EQ(got.apply_in_place(s.view), want.apply(p.X.data(), p.n, p.m));
            }
    }
}

RandomForestClassification kestrix_forest() {
    return RandomForestClassification(7, INT_MAX, 1, 2, 0.0, INT_MAX, 32, Criterion::Gini,
                                      SplitAlgorithm::Standard, 3, 1, 3, true, true, 0.0, true,
                                      true, true, true);
}

// The same for the forest: its trees, probabilities, votes and out-of-bag
// sums, over more rows than one prediction block.
TEST_P(Views, ForestIsTheColumnMajorFloat64Forest) {
    const Problem p(1300, 5);
    const Stored s(p.X, p.n, p.m, GetParam());
    RandomForestClassification want = kestrix_forest();
    want.fit_weighted(p.X.data(), p.y.data(), nullptr, p.n, p.m);
    RandomForestClassification got = kestrix_forest();
    got.fit_in_place(s.view, p.y.data(), nullptr);
    ASSERT_EQ(got.get_trees().size(), want.get_trees().size());
    for (size_t t = 0; t < want.get_trees().size(); ++t)
        expect_same_nodes(*got.get_trees()[t], *want.get_trees()[t]);
    EXPECT_EQ(got.predict_proba_in_place(s.view), want.predict_proba_rows(p.X.data(), p.n, p.m));
    EXPECT_EQ(got.predict_in_place(s.view), want.predict(p.X, p.n, p.m));
    EXPECT_EQ(got.out_of_bag_in_place(s.view), want.out_of_bag(p.X.data(), p.n, p.m));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Views, kLayouts, layout_name);

// Two neighbouring floats whose float64 midpoint rounds, as a float, to the
// upper one: the threshold stays that double, so the upper value still goes
// right when float32 rows are predicted.
TEST(TreeViews, Float32NeighboursKeepTheirSides) {
    const float a = 1.0f + 0x1p-23f, b = std::nextafter(a, 2.0f);
    ASSERT_EQ(static_cast<float>(static_cast<double>(a) / 2 + static_cast<double>(b) / 2), b);
    const std::vector<float> X{a, a, b, b};
    const Vec y{0, 0, 1, 1};
    const MatrixView view = MatrixView::column_major(X.data(), 4, 1);
    DecisionTreeClassification tree = kestrix_tree(0, 1);
    tree.fit_in_place(view, y.data(), nullptr);
    ASSERT_EQ(tree.get_nodes().size(), 3u);
    const double threshold = tree.get_nodes()[0].threshold;
    EXPECT_GT(threshold, static_cast<double>(a));
    EXPECT_LT(threshold, static_cast<double>(b));
    EXPECT_EQ(tree.predict_in_place(view), y);
}

// Checks name the in-place method; a view narrower than the fit is refused.
TEST(TreeViews, NarrowViewsAreRejected) {
    const Problem p(60, 3);
    DecisionTreeClassification tree = kestrix_tree(0, 1);
    tree.fit_weighted(p.X.data(), p.y.data(), nullptr, p.n, p.m);
    const MatrixView narrow = MatrixView::row_major(p.X.data(), p.n, 2, 3);
    EXPECT_THROW(tree.predict_proba_in_place(narrow), std::invalid_argument);
    try {
        tree.apply_in_place(narrow);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("apply_in_place: X has 2 features", 0), 0u)
            << e.what();
    }
}

}  // namespace tree_views_tests
