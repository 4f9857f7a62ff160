#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/distances.hpp"
#include "cluster/gemm_distances.hpp"
#include "core/matrix_view.hpp"

namespace gemm_distances_tests {

using kestrix::MatrixView;
namespace cl = kestrix::cluster;

// n samples by m features, sample-major, and k centroids feature-major.
struct Problem {
    size_t n, m, k;
    std::vector<double> X;  // sample i, feature f at i*m + f
    std::vector<double> C;  // centroid c, feature f at c + f*k
};

// Samples around k centres (spread), shifted by offset; with ties, every
// fourth sample lies exactly halfway between centroids 0 and 1 and the last
// centroid duplicates the first.
Problem make_problem(size_t n, size_t m, size_t k, double spread, double offset, bool ties) {
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, spread);
    std::uniform_int_distribution<int> grid(-4, 4);
    Problem p{n, m, k, std::vector<double>(n * m), std::vector<double>(k * m)};
    for (size_t c = 0; c < k; ++c)
        for (size_t f = 0; f < m; ++f) p.C[c + f * k] = offset + grid(gen);
    if (ties && k >= 3)
        for (size_t f = 0; f < m; ++f) p.C[k - 1 + f * k] = p.C[f * k];
    for (size_t i = 0; i < n; ++i) {
        const size_t c = i % k;
        for (size_t f = 0; f < m; ++f) {
            double v = p.C[c + f * k] + noise(gen);
            if (ties && k >= 2 && i % 4 == 0) v = 0.5 * (p.C[f * k] + p.C[1 + f * k]);
            // Values exact in float32, so both types hold the same samples.
            p.X[i * m + f] = static_cast<double>(static_cast<float>(v));
        }
    }
    return p;
}

// The problem's X in the given layout and type, and a view of it.
template <class T>
struct Laid {
    std::vector<T> values;
    MatrixView view;
    Laid(const Problem& p, bool row_major) : values(p.n * p.m) {
        for (size_t i = 0; i < p.n; ++i)
            for (size_t f = 0; f < p.m; ++f)
                values[row_major ? i * p.m + f : i + f * p.n] = static_cast<T>(p.X[i * p.m + f]);
        view = row_major ? MatrixView::row_major(values.data(), p.n, p.m)
                         : MatrixView::column_major(values.data(), p.n, p.m);
    }
};

struct Case {
    const char* name;
    size_t n, m, k;
    double spread, offset;
    bool ties;
};

const Case kCases[] = {
    {"Blobs", 700, 9, 6, 0.8, 0.0, false},
    {"Ties", 300, 4, 5, 0.3, 0.0, true},
    {"FarFromOrigin", 400, 3, 4, 0.01, 1e5, false},
    {"OneFeature", 200, 1, 3, 0.5, 0.0, true},
    {"WideBlocks", 2500, 70, 9, 1.0, 0.0, false},
    {"OneCentroid", 50, 5, 1, 1.0, 0.0, false},
};

using Param = std::tuple<Case, bool, bool>;  // case, row-major, float32

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    const auto& [c, row_major, float32] = info.param;
    return std::string(c.name) + (row_major ? "RowMajor" : "ColumnMajor") +
           (float32 ? "Float32" : "Float64");
}

template <class T>
void expect_exact_kernels_labels(const Problem& p, bool row_major) {
    const Laid<T> x(p, row_major);
    const cl::GemmCentroids centroids(p.C.data(), p.k, p.m, std::is_same_v<T, float>);
    const size_t block = cl::gemm_block_rows(p.m);
    cl::GemmScratch scratch;
    std::vector<double> norms(block), best(block), d(block * p.k);
    std::vector<int> labels(block);
    for (size_t begin = 0; begin < p.n; begin += block) {
        const size_t rows = std::min(block, p.n - begin);
        cl::row_sq_norms(x.view, begin, rows, norms.data());
        cl::gemm_nearest(x.view, centroids, begin, rows, norms.data(), labels.data(),
                         best.data(), scratch);
        cl::block_sq_distances(x.view, p.C.data(), p.k, begin, rows, d.data());
        for (size_t r = 0; r < rows; ++r) {
            double exact = 0.0;
            const int label = cl::argmin_lowest(d.data() + r * p.k, p.k, exact);
            ASSERT_EQ(labels[r], label) << "sample " << begin + r;
            ASSERT_EQ(best[r], exact) << "sample " << begin + r;
        }
    }
    // Labels alone (no distances asked for) are the same.
    std::vector<int> alone(block);
    cl::row_sq_norms(x.view, 0, std::min(block, p.n), norms.data());
    cl::gemm_nearest(x.view, centroids, 0, std::min(block, p.n), norms.data(), alone.data(),
                     nullptr, scratch);
    cl::gemm_nearest(x.view, centroids, 0, std::min(block, p.n), norms.data(), labels.data(),
                     best.data(), scratch);
    EXPECT_EQ(alone, labels);
}

class GemmNearest : public ::testing::TestWithParam<Param> {};

TEST_P(GemmNearest, GivesTheExactKernelsLabelsAndDistances) {
    const auto& [c, row_major, float32] = GetParam();
    const Problem p = make_problem(c.n, c.m, c.k, c.spread, c.offset, c.ties);
    if (float32)
        expect_exact_kernels_labels<float>(p, row_major);
    else
        expect_exact_kernels_labels<double>(p, row_major);
}

INSTANTIATE_TEST_SUITE_P(Cluster, GemmNearest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool(),
                                            ::testing::Bool()),
                         param_name);

// Values whose squares overflow: the estimates are infinite or NaN, and the
// labels still follow the exact kernel (index 0 where every distance
// overflows).
TEST(GemmNearestOverflow, FollowsTheExactKernel) {
    for (bool row_major : {false, true}) {
        // Three samples of two features, sample-major; three centroids.
        const std::vector<double> rows = {1e200, -1e200, 1.0, 2.0, -1e154, 3.0};
        const std::vector<double> C = {1e200, 0.0, -1e154, -1e200, 2.0, 0.0};
        std::vector<double> X(6);
        for (size_t i = 0; i < 3; ++i)
            for (size_t f = 0; f < 2; ++f) X[row_major ? i * 2 + f : i + f * 3] = rows[i * 2 + f];
        const MatrixView view = row_major ? MatrixView::row_major(X.data(), 3, 2)
                                          : MatrixView::column_major(X.data(), 3, 2);
        const cl::GemmCentroids centroids(C.data(), 3, 2, false);
        cl::GemmScratch scratch;
        std::vector<double> norms(3), best(3), d(9);
        std::vector<int> labels(3);
        cl::row_sq_norms(view, 0, 3, norms.data());
        cl::gemm_nearest(view, centroids, 0, 3, norms.data(), labels.data(), best.data(),
                         scratch);
        cl::block_sq_distances(view, C.data(), 3, 0, 3, d.data());
        for (size_t r = 0; r < 3; ++r) {
            double exact = 0.0;
            EXPECT_EQ(labels[r], cl::argmin_lowest(d.data() + r * 3, 3, exact)) << r;
            EXPECT_EQ(best[r], exact) << r;
        }
    }
}

// Ties go to the lowest index: a sample halfway between two centroids, and
// centroids that coincide.
TEST(GemmNearestTies, LowestIndexWins) {
    const std::vector<double> X = {1.0, 0.0, 3.0, 0.0};  // two samples of two features, row-major
    // Centroids (0,0), (2,0), (2,0): feature-major.
    const std::vector<double> C = {0.0, 2.0, 2.0, 0.0, 0.0, 0.0};
    const MatrixView view = MatrixView::row_major(X.data(), 2, 2);
    const cl::GemmCentroids centroids(C.data(), 3, 2, false);
    cl::GemmScratch scratch;
    std::vector<double> norms(2), best(2);
    std::vector<int> labels(2);
    cl::row_sq_norms(view, 0, 2, norms.data());
    cl::gemm_nearest(view, centroids, 0, 2, norms.data(), labels.data(), best.data(), scratch);
    EXPECT_EQ(labels, (std::vector<int>{0, 1}));
    EXPECT_EQ(best, (std::vector<double>{1.0, 1.0}));
}

}  // namespace gemm_distances_tests
