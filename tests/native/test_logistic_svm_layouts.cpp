// The logistic objectives, the kernel rows and the SVM scores read X in any
// layout and element type: each equals its column-major float64 form on the
// same values (float32 data: the values as rounded, within float32 products).
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/matrix_view.hpp"
#include "logistic/logistic_objective_fast.hpp"
#include "logistic/softmax_objective.hpp"
#include "svm/kernel_cache.hpp"
#include "svm/svm_classification.hpp"

namespace logistic_svm_layouts_tests {

using kestrix::KernelKind;
using kestrix::KernelMatrix;
using kestrix::KernelParams;
using kestrix::MatrixView;
using Vec = std::vector<double>;

// Storage forms to compare with the packed column-major float64 reference. Three are packed; only
// PaddedColumnMajor64 leaves unused elements between its columns.
enum class Layout { RowMajor64, ColumnMajor32, RowMajor32, PaddedColumnMajor64 };

std::string layout_name(Layout layout) {
    switch (layout) {
        case Layout::RowMajor64: return "RowMajor64";
        case Layout::ColumnMajor32: return "ColumnMajor32";
        case Layout::RowMajor32: return "RowMajor32";
        default: return "PaddedColumnMajor64";
    }
}

bool is_float32(Layout layout) {
    return layout == Layout::ColumnMajor32 || layout == Layout::RowMajor32;
}

// n x m values held in one layout, and their column-major float64 copy
// (after rounding to float32 for the float32 layouts).
struct Stored {
    // Written here in column-major order, so sample i, feature j is reference[i + j * n] whatever
    // the tested layout.
    Vec reference;  // column-major, ld n
    // Only one of doubles and floats is filled, according to the element type. The view points
    // into that buffer rather than owning its values, so it can be used only while this object
    // lives.
    Vec doubles;
    std::vector<float> floats;
    MatrixView view;

    Stored(const Vec& X, size_t n, size_t m, Layout layout) : reference(X) {
        // The reference takes the same float32 rounding as the stored values. Without it, the
        // comparisons would also measure the loss from the conversion instead of just the
        // difference in arithmetic.
        if (is_float32(layout))
            for (double& v : reference) v = static_cast<double>(static_cast<float>(v));
        const bool rows = layout == Layout::RowMajor64 || layout == Layout::RowMajor32;
        // The leading dimension is the distance between stored rows or columns. With n = 700 and m
        // = 5 it is 5 for the row-major forms, 700 for ColumnMajor32 and 703 for the padded form.
        const size_t ld = rows ? m : layout == Layout::PaddedColumnMajor64 ? n + 3 : n;
        // Maps an element to its place in the buffer. For n = 700, m = 5, element (2, 1) sits at 2
        // * 5 + 1 = 11 in row-major order and at 2 + 703 = 705 in the padded form.
        auto at = [&](size_t i, size_t j) { return rows ? i * ld + j : i + j * ld; };
        const size_t size = rows ? n * ld : m * ld;
        if (is_float32(layout)) {
            floats.assign(size, -7.0f);
            for (size_t j = 0; j < m; ++j)
                for (size_t i = 0; i < n; ++i) floats[at(i, j)] = static_cast<float>(X[i + j * n]);
            view = rows ? MatrixView::row_major(floats.data(), n, m)
                        : MatrixView::column_major(floats.data(), n, m);
        } else {
            doubles.assign(size, -7.0);  // padding that must never be read
            for (size_t j = 0; j < m; ++j)
                for (size_t i = 0; i < n; ++i) doubles[at(i, j)] = X[i + j * n];
            // Only the padded form needs its leading dimension passed; the row-major call relies
            // on the packed default, which equals m.
            view = rows ? MatrixView::row_major(doubles.data(), n, m)
                        : MatrixView::column_major(doubles.data(), n, m, ld);
        }
    }
};

// The fixed seed gives each layout the same X, so parameter cases differ in storage and not in
// data.
Vec normal_values(size_t count, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal;
    Vec out(count);
    for (double& v : out) v = normal(g);
    return out;
}

// --- logistic objectives ------------------------------------------------------

// (layout, multinomial, weighted)
class LogisticLayouts : public ::testing::TestWithParam<std::tuple<Layout, bool, bool>> {};

// Runs one objective at a fixed theta and direction v. Both depend only on the index, so
// objectives of equal size are evaluated at the same point and their results can be compared
// directly. g and hv go in empty, which leaves their sizing to the objective.
template <class Objective>
std::tuple<double, Vec, Vec> evaluate(Objective& objective) {
    Vec theta(objective.size()), v(objective.size()), g, hv;
    for (size_t c = 0; c < theta.size(); ++c) {
        theta[c] = 0.2 * std::sin(1.0 + static_cast<double>(c));
        v[c] = std::cos(3.0 * static_cast<double>(c));
    }
    const double value = objective.value_and_gradient(theta, g);
    objective.hessian_vector(theta, v, hv);
    return {value, g, hv};
}

TEST_P(LogisticLayouts, ObjectiveEqualsTheColumnMajorOne) {
    const auto [layout, multinomial, weighted] = GetParam();
    // Several blocks of samples, the last one partial.
    const size_t n = 2 * 2048 + 101, m = 7, K = multinomial ? 3 : 2;
    const Stored X(normal_values(n * m, 3), n, m, layout);
    Vec y(n), w(n);
    for (size_t i = 0; i < n; ++i) {
        // The i / 5 term shifts the label pattern every five samples. With K = 2, samples 4 and 5
        // both get class 0 (28 % 2 and 36 % 2) instead of strictly alternating.
        y[i] = static_cast<double>((i * 7 + i / 5) % K);
        // Weights cycle through 0.5, 1.5, 2.5 and 3.5, so a weight applied to the wrong sample
        // changes the sums.
        w[i] = 0.5 + static_cast<double>(i % 4);
    }
    const double* sw = weighted ? w.data() : nullptr;
    // Both data sets share y and the weights. Only the way X is passed differs: a raw column-major
    // pointer here, the view in the next one.
    const kestrix::SampleData reference(X.reference.data(), y.data(), sw, n, m);
    const kestrix::SampleData data(X.view, y.data(), sw);
    const kestrix::PenaltySettings serial{0.3, true, false, false};
    // Copying the serial settings keeps the penalty identical, so the threaded run can be compared
    // exactly with the serial one.
    kestrix::PenaltySettings threaded = serial;
    threaded.threaded = true;
    std::tuple<double, Vec, Vec> want, got, got_threaded;
    if (multinomial) {
        kestrix::SoftmaxObjective a(reference, K, serial), b(data, K, serial), c(data, K, threaded);
        want = evaluate(a), got = evaluate(b), got_threaded = evaluate(c);
    } else {
        kestrix::FastLogisticObjective a(reference, serial), b(data, serial), c(data, threaded);
        want = evaluate(a), got = evaluate(b), got_threaded = evaluate(c);
    }
    // Blocks add in a fixed order on any number of threads.
    EXPECT_EQ(got, got_threaded);
    // Float64 layouts may differ only by rounding from another order of operations. Float32
    // layouts get a wider margin because their products may be formed in float32.
    const double tol = is_float32(layout) ? 2e-5 : 1e-12;
    EXPECT_NEAR(std::get<0>(got), std::get<0>(want), tol * std::fabs(std::get<0>(want)));
    for (int part : {1, 2}) {
        const Vec& u = part == 1 ? std::get<1>(got) : std::get<2>(got);
        const Vec& v = part == 1 ? std::get<1>(want) : std::get<2>(want);
        ASSERT_EQ(u.size(), v.size());
        // The error is measured against the largest entry of the expected vector, not entry by
        // entry. An entry that cancels to nearly zero would otherwise demand an impossible
        // relative accuracy: with a largest entry of 100 and tol 1e-12, each entry may be off by
        // 1e-10.
        double scale = 0.0;
        for (double value : v) scale = std::max(scale, std::fabs(value));
        for (size_t c = 0; c < u.size(); ++c)
            EXPECT_NEAR(u[c], v[c], tol * scale) << (part == 1 ? "gradient " : "Hv ") << c;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LogisticLayouts,
    ::testing::Combine(::testing::Values(Layout::RowMajor64, Layout::ColumnMajor32,
                                         Layout::RowMajor32, Layout::PaddedColumnMajor64),
                       ::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
        // GoogleTest needs unique names made of letters, digits and underscores. The sixteen
        // combinations give names such as RowMajor32_softmax_weighted.
        return layout_name(std::get<0>(info.param)) +
               (std::get<1>(info.param) ? "_softmax" : "_binary") +
               (std::get<2>(info.param) ? "_weighted" : "");
    });

// --- kernel rows and scores ---------------------------------------------------

// (layout, kernel, with a feature that is zero on every sample)
class KernelLayouts
    : public ::testing::TestWithParam<std::tuple<Layout, KernelKind, bool>> {};

// The score test passes the same 0.15, 1.0 and 2 to its classifiers, so both kernel tests use one
// set of parameters.
KernelParams params_of(KernelKind kind) { return {kind, 0.15, 1.0, 2}; }

// The zeroed feature is column 2, so m must be at least 3.
Vec kernel_data(size_t n, size_t m, bool zero_feature) {
    Vec X = normal_values(n * m, 5);
    if (zero_feature)
        for (size_t i = 0; i < n; ++i) X[i + 2 * n] = 0.0;
    return X;
}

// Rows stay equal through partial fills, small-cache evictions and swaps (the
// in-place index then points into X out of order).
TEST_P(KernelLayouts, RowsEqualTheColumnMajorOnes) {
    const auto [layout, kind, zero_feature] = GetParam();
    const size_t n = 700, m = 5;
    const Stored X(kernel_data(n, m, zero_feature), n, m, layout);
    Vec y(n);
    for (size_t i = 0; i < n; ++i) y[i] = i % 3 == 0 ? 1.0 : -1.0;
    std::vector<size_t> all(n), subset;
    for (size_t i = 0; i < n; ++i) all[i] = i;
    // The even rows make a position in the matrix differ from its row in X: position 10 is row 20.
    // An implementation that used positions as row numbers would fail here.
    for (size_t i = 0; i < n; i += 2) subset.push_back(i);
    for (const std::vector<size_t>* rows : {&all, &subset}) {
        Vec labels;
        // Labels follow positions in the row list, not row numbers of X.
        for (size_t r : *rows) labels.push_back(y[r]);
        const size_t l = rows->size();
        // Room for about three full float rows, 8400 bytes for 700 rows, while the rounds ask for
        // many different ones. This forces evictions and recomputation.
        const double bytes = 3.0 * static_cast<double>(l) * sizeof(float);
        KernelMatrix want(X.reference.data(), n, m, *rows, labels, params_of(kind), bytes);
        KernelMatrix got(X.view, *rows, labels, params_of(kind), bytes);
        std::mt19937 g(11);
        for (int round = 0; round < 25; ++round) {
            // The prefix length runs from 1 to l, so no empty row is requested, and a later
            // request for the same row may need more of it than is cached.
            const size_t len = 1 + g() % l, i = g() % l;
            const float* a = want.row(i, len);
            // Copying the row frees the comparison from the lifetime of the pointer that want
            // returned.
            const std::vector<float> expected(a, a + len);
            const float* b = got.row(i, len);
            for (size_t j = 0; j < len; ++j)
                ASSERT_NEAR(b[j], expected[j], 1e-5 * (1.0 + std::fabs(expected[j])))
                    << "round " << round << " i " << i << " j " << j;
            ASSERT_NEAR(got.diag(i), want.diag(i), 1e-12 * (1.0 + std::fabs(want.diag(i))));
            // The pairs are drawn once and given to both matrices in the same order, which keeps
            // position i meaning the same sample in later rounds. A pair may name the same index
            // twice or repeat an earlier one.
            std::vector<std::pair<size_t, size_t>> swaps;
            for (int s = 0; s < 20; ++s) swaps.emplace_back(g() % l, g() % l);
            want.swap_indices(swaps);
            got.swap_indices(swaps);
        }
    }
}

TEST_P(KernelLayouts, ScoresEqualTheColumnMajorOnes) {
    const auto [layout, kind, zero_feature] = GetParam();
    const size_t n = 400, m = 5;
    const Stored X(kernel_data(n, m, zero_feature), n, m, layout);
    Vec y(n);
    // The label is the side of the line x0 + x1 = 0, taken from the rounded values so that both
    // fits see the same y. A sum of exactly zero gives -1, and zeroing feature 2 does not alter
    // the labels.
    for (size_t i = 0; i < n; ++i) y[i] = X.reference[i] + X.reference[i + n] > 0 ? 1.0 : -1.0;
    const std::string name = kind == KernelKind::Rbf ? "rbf" : kind == KernelKind::Poly ? "poly"
                                                                                        : "linear";
    kestrix::SVMClassification want(1.0, 1e-4, 5, name, false, 0.15, 1.0, 2, false, "smo");
    // Copied before either model is fitted, so the two share settings but not a solution.
    kestrix::SVMClassification got(want);
    want.fit_weighted(X.reference.data(), y.data(), nullptr, n, m);
    got.fit_in_place(X.view, y.data(), nullptr);
    // The support sets must match exactly, since scores could agree closely even when different
    // samples were kept.
    ASSERT_EQ(got.get_support(), want.get_support());
    const Vec expected = want.predict_score(X.reference.data(), n, m);
    const Vec scores = got.predict_score(X.view);
    // Scoring with the reference model separates reading X from fitting on it. The bound for other
    // is therefore 1e-9, while scores also carries the differences of a separate fit and gets
    // 1e-6.
    const Vec other = want.predict_score(X.view);  // the same model on X as stored
    for (size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(scores[i], expected[i], 1e-6 * (1.0 + std::fabs(expected[i]))) << i;
        EXPECT_NEAR(other[i], expected[i], 1e-9 * (1.0 + std::fabs(expected[i]))) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KernelLayouts,
    ::testing::Combine(::testing::Values(Layout::RowMajor64, Layout::ColumnMajor32,
                                         Layout::RowMajor32, Layout::PaddedColumnMajor64),
                       ::testing::Values(KernelKind::Linear, KernelKind::Poly, KernelKind::Rbf),
                       ::testing::Bool()),
    [](const auto& info) {
        const KernelKind kind = std::get<1>(info.param);
        return layout_name(std::get<0>(info.param)) +
               (kind == KernelKind::Rbf ? "_rbf" : kind == KernelKind::Poly ? "_poly" : "_linear") +
               (std::get<2>(info.param) ? "_zero_feature" : "");
    });

}  // namespace logistic_svm_layouts_tests
