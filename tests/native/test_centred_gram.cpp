#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "decomposition/centred_gram.hpp"

namespace centred_gram_tests {

using kestrix::centred_gram;
using kestrix::CentredGram;
using kestrix::GramKernel;
using Vec = std::vector<double>;

namespace {

struct Case {
    const char* name;
    size_t n, m;
    double offset;
};

// n x m column-major: correlated columns of different spreads around offset.
Vec sample(size_t n, size_t m, double offset, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    Vec X(n * m);
    for (size_t i = 0; i < n; ++i) {
        const double common = normal(gen);
        for (size_t j = 0; j < m; ++j)
            X[i + j * n] = offset + double(j % 5) + (1.0 + double(j % 3)) * normal(gen) + common;
    }
    return X;
}

Vec row_major(const Vec& X, size_t n, size_t m) {
    Vec R(n * m);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) R[i * m + j] = X[i + j * n];
    return R;
}

// Two passes in long double: exact means, then the centred sums.
CentredGram reference(const Vec& X, const Vec& w, size_t n, size_t m) {
    CentredGram out;
    long double W = 0;
    for (size_t i = 0; i < n; ++i) W += w.empty() ? 1.0L : w[i];
    std::vector<long double> mean(m, 0.0L);
    for (size_t j = 0; j < m; ++j) {
        for (size_t i = 0; i < n; ++i) mean[j] += (w.empty() ? 1.0L : w[i]) * X[i + j * n];
        mean[j] /= W;
        out.mean.push_back(double(mean[j]));
    }
    out.gram.assign(m * m, 0.0);
    for (size_t k = 0; k < m; ++k)
        for (size_t j = k; j < m; ++j) {
            long double s = 0;
            for (size_t i = 0; i < n; ++i)
                s += (w.empty() ? 1.0L : w[i]) * (X[i + j * n] - mean[j]) * (X[i + k * n] - mean[k]);
            out.gram[j + k * m] = double(s);
        }
    out.weight_sum = double(W);
    return out;
}

const GramKernel kKernels[] = {GramKernel::automatic, GramKernel::avx512, GramKernel::avx2,
                               GramKernel::blas};

class CentredGramShapes : public ::testing::TestWithParam<Case> {};

// Every kernel, in both layouts, with and without weights, gives the
// centred sums of the long double reference on the lower triangle, whatever
// the offset, and the ragged panel and group edges are all counted once.
TEST_P(CentredGramShapes, MatchesTwoPassReference) {
    const Case c = GetParam();
    const Vec X = sample(c.n, c.m, c.offset, unsigned(c.n * 31 + c.m));
    const Vec R = row_major(X, c.n, c.m);
    Vec w(c.n);
    for (size_t i = 0; i < c.n; ++i) w[i] = double((i * 7) % 4) * 0.5;
    w[0] = 1.0;  // a positive weight sum for every n
    for (const Vec& weights : {Vec{}, w}) {
        const CentredGram expected = reference(X, weights, c.n, c.m);
        for (GramKernel kernel : kKernels) {
            if (!kestrix::gram_kernel_runs(kernel)) continue;
            for (bool by_rows : {false, true}) {
                SCOPED_TRACE("kernel " + std::to_string(int(kernel)) + (by_rows ? ", rows" : "") +
                             (weights.empty() ? "" : ", weighted"));
                const CentredGram got =
                    centred_gram((by_rows ? R : X).data(), weights.empty() ? nullptr : w.data(),
                                 c.n, c.m, by_rows, kernel);
                ASSERT_EQ(got.gram.size(), c.m * c.m);
                EXPECT_DOUBLE_EQ(got.weight_sum, expected.weight_sum);
                for (size_t j = 0; j < c.m; ++j)
                    EXPECT_NEAR(got.mean[j], expected.mean[j], 1e-13 * (std::abs(c.offset) + 10));
                for (size_t k = 0; k < c.m; ++k)
                    for (size_t j = k; j < c.m; ++j) {
                        const double scale = std::sqrt(expected.gram[j * (c.m + 1)] *
                                                       expected.gram[k * (c.m + 1)]);
                        ASSERT_NEAR(got.gram[j + k * c.m], expected.gram[j + k * c.m],
                                    1e-12 * scale + 1e-300)
                            << "entry (" << j << ", " << k << ")";
                    }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CentredGramShapes,
    ::testing::Values(Case{"OneRowOneFeature", 1, 1, 0.0}, Case{"TwoRows", 2, 9, 0.0},
                      Case{"OneFeature", 300, 1, 3.0}, Case{"BelowOneGroup", 257, 7, 0.0},
                      Case{"OneGroup", 256, 8, 0.0}, Case{"GroupAndOne", 255, 9, -2.0},
                      Case{"ThreeGroupsRagged", 1000, 23, 0.0},
                      Case{"FourGroupsAndOne", 513, 33, 0.0},
                      Case{"ManyPanelsOffset", 5000, 17, 1e6},
                      Case{"Wide", 700, 130, 5.0}, Case{"AboveKernelRange", 300, 520, 0.0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class CentredGramViews : public ::testing::TestWithParam<Case> {};

// The view of float32 values (rounded from the samples) in either layout,
// with a leading dimension past the rows or features: every kernel gives the
// long double sums of the rounded values within float32 products' precision
// (the BLAS route multiplies float32 blocks), unweighted and weighted.
TEST_P(CentredGramViews, Float32InEitherLayout) {
    const Case c = GetParam();
    const Vec X = sample(c.n, c.m, c.offset, unsigned(c.n * 17 + c.m));
    Vec rounded(X.size());
    for (size_t i = 0; i < X.size(); ++i) rounded[i] = static_cast<float>(X[i]);
    Vec w(c.n, 1.5);
    w[c.n - 1] = 0.25;
    for (const Vec& weights : {Vec{}, w}) {
        const CentredGram expected = reference(rounded, weights, c.n, c.m);
        for (bool by_rows : {false, true}) {
            const size_t ld = (by_rows ? c.m : c.n) + 5;
            std::vector<float> stored((by_rows ? c.n : c.m) * ld, 0.0f);
            for (size_t i = 0; i < c.n; ++i)
                for (size_t j = 0; j < c.m; ++j)
                    stored[by_rows ? i * ld + j : i + j * ld] = float(rounded[i + j * c.n]);
            const kestrix::MatrixView view =
                by_rows ? kestrix::MatrixView::row_major(stored.data(), c.n, c.m, ld)
                        : kestrix::MatrixView::column_major(stored.data(), c.n, c.m, ld);
            for (GramKernel kernel : kKernels) {
                if (!kestrix::gram_kernel_runs(kernel)) continue;
                SCOPED_TRACE("kernel " + std::to_string(int(kernel)) + (by_rows ? ", rows" : "") +
                             (weights.empty() ? "" : ", weighted"));
                const CentredGram got =
                    centred_gram(view, weights.empty() ? nullptr : w.data(), kernel);
                EXPECT_DOUBLE_EQ(got.weight_sum, expected.weight_sum);
                for (size_t j = 0; j < c.m; ++j)
                    EXPECT_NEAR(got.mean[j], expected.mean[j], 1e-12 * (std::abs(c.offset) + 10));
                for (size_t k = 0; k < c.m; ++k)
                    for (size_t j = k; j < c.m; ++j) {
                        const double scale = std::sqrt(expected.gram[j * (c.m + 1)] *
                                                       expected.gram[k * (c.m + 1)]);
                        ASSERT_NEAR(got.gram[j + k * c.m], expected.gram[j + k * c.m],
                                    2e-5 * scale)
                            << "entry (" << j << ", " << k << ")";
                    }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CentredGramViews,
    ::testing::Values(Case{"OneFeature", 300, 1, 3.0}, Case{"GroupAndOne", 255, 9, -2.0},
                      Case{"ManyBlocksOffset", 9000, 6, 1e3},
                      Case{"KernelEdge", 40, 512, 1.0}, Case{"PastKernelEdge", 40, 513, 0.0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// In-place BLAS products of rows near the origin, then rows far from it:
// the first rows let the product skip the shift, the means then show the
// offset, and the sums are taken again about them, as precise as ever.
TEST(CentredGram, FarRowsAfterNearOnesKeepPrecision) {
    const size_t n = 3000, m = 6;
    Vec X = sample(n, m, 0.0, 21);
    for (size_t j = 0; j < m; ++j)
        for (size_t i = 300; i < n; ++i) X[i + j * n] += 1e7;
    const CentredGram expected = reference(X, {}, n, m);
    for (bool by_rows : {false, true}) {
        const CentredGram got = centred_gram((by_rows ? row_major(X, n, m) : X).data(), nullptr,
                                             n, m, by_rows, GramKernel::blas);
        for (size_t k = 0; k < m; ++k)
            for (size_t j = k; j < m; ++j)
                EXPECT_NEAR(got.gram[j + k * m], expected.gram[j + k * m],
                            1e-9 * expected.gram[k * (m + 1)]);
    }
}

// The row chunks are fixed by the sizes and added in order: one thread and
// the scheduler's default give the same bits.
TEST(CentredGram, IndependentOfThreadCount) {
    const size_t n = 9000, m = 40;
    const Vec X = sample(n, m, 1.0, 3);
    const CentredGram parallel = centred_gram(X.data(), nullptr, n, m);
    CentredGram serial;
    tbb::task_arena one(1);
    one.execute([&] { serial = centred_gram(X.data(), nullptr, n, m); });
    EXPECT_EQ(serial.gram, parallel.gram);
    EXPECT_EQ(serial.mean, parallel.mean);
}

// Non-finite values reach the result instead of vanishing in the padding.
TEST(CentredGram, NonFiniteValuesShow) {
    const size_t n = 300, m = 12;
    for (double bad : {std::nan(""), HUGE_VAL}) {
        Vec X = sample(n, m, 0.0, 8);
        X[299 + 11 * n] = bad;
        const CentredGram g = centred_gram(X.data(), nullptr, n, m);
        EXPECT_FALSE(std::isfinite(g.gram[11 * (m + 1)]));
    }
}

}  // namespace

}  // namespace centred_gram_tests
