/*
 * Checks that a matrix view yields the same logical elements from row-major or column-major
 * storage, in float64 or float32, with or without padding. The parameterised test builds a buffer
 * whose values encode their sample and feature, wraps it in a view and sends it through the
 * packing, copying and indexing functions. Because the values are distinct, a swapped index or
 * wrong stride shows up as an exact mismatch. Separate tests cover rejected types, shapes and
 * ranges, and the leading dimension of single rows and columns.
 */
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/matrix_view.hpp"

namespace matrix_view_tests {

using kestrix::MatrixView;

// Value of sample i, feature j in every fixture: distinct, exact in float32.
double value(size_t i, size_t j) { return static_cast<double>(i * 100 + j); }

// Fills the buffer with -1 first. Fixture values start at 0, so a reader that strays into padding
// returns something no element holds.
template <class T>
std::vector<T> stored(size_t n, size_t m, bool row_major, size_t ld) {
    std::vector<T> out(row_major ? n * ld : m * ld, T(-1));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j)
            out[row_major ? i * ld + j : i + j * ld] = static_cast<T>(value(i, j));
    return out;
}

struct Layout {
    bool row_major;
    bool float32;
    size_t n, m, pad;  // pad: ld beyond the packed extent
};

class Packing : public ::testing::TestWithParam<Layout> {};

// Every reader gives element (i, j) whatever the layout, type or padding,
// on blocks that straddle the transposition tiles.
TEST_P(Packing, ReadersAgreeWithTheShape) {
    const Layout L = GetParam();
    // For the 41 x 33 row-major case with pad 2, consecutive rows start 35 elements apart.
    const size_t ld = (L.row_major ? L.m : L.n) + L.pad;
    // Both buffers stay alive for the whole test because X refers to one of them without copying.
    const auto d = stored<double>(L.n, L.m, L.row_major, ld);
    const auto f = stored<float>(L.n, L.m, L.row_major, ld);
    const MatrixView X =
        L.float32 ? (L.row_major ? MatrixView::row_major(f.data(), L.n, L.m, ld)
                                 : MatrixView::column_major(f.data(), L.n, L.m, ld))
                  : (L.row_major ? MatrixView::row_major(d.data(), L.n, L.m, ld)
                                 : MatrixView::column_major(d.data(), L.n, L.m, ld));
    EXPECT_EQ(X.ld(), ld);
    // Starting a third of the way down tests a non-zero row offset: n = 37 gives begin 12 and
    // count 25. For n = 1 the block is the whole matrix.
    const size_t begin = L.n / 3, count = L.n - begin;
    std::vector<double> block(count * L.m + 3), rows(count * L.m), column(count), row(L.m);
    std::vector<float> block32(count * L.m);
    // The last argument is the output's leading dimension: count for column-major blocks, and the
    // feature count for the row-major one. The float32 output can be compared exactly because the
    // fixture values are small integers.
    kestrix::pack_rows(X, begin, count, block.data(), count);
    kestrix::pack_rows(X, begin, count, block32.data(), count);
    kestrix::pack_rows_row_major(X, begin, count, rows.data(), L.m);
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < L.m; ++j) {
            ASSERT_EQ(block[i + j * count], value(begin + i, j));
            ASSERT_EQ(block32[i + j * count], value(begin + i, j));
            ASSERT_EQ(rows[i * L.m + j], value(begin + i, j));
            ASSERT_EQ(X(begin + i, j), value(begin + i, j));
            // A row block renumbers its samples from zero, so its row i is row begin + i of X.
            ASSERT_EQ(X.row_block(begin, count)(i, j), value(begin + i, j));
        }
    for (size_t j = 0; j < L.m; ++j) {
        kestrix::copy_column(X, j, begin, count, column.data());
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(column[i], value(begin + i, j));
    }
    // The last row puts the largest sample offset on the stride.
    kestrix::copy_row(X, L.n - 1, row.data());
    for (size_t j = 0; j < L.m; ++j) ASSERT_EQ(row[j], value(L.n - 1, j));
    const std::vector<double> whole = kestrix::column_major_copy(X);
    for (size_t i = 0; i < L.n; ++i)
        for (size_t j = 0; j < L.m; ++j) ASSERT_EQ(whole[i + j * L.n], value(i, j));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Packing,
                         ::testing::Values(Layout{false, false, 37, 5, 0},
                                           Layout{true, false, 37, 5, 0},
                                           Layout{true, false, 41, 33, 2},
                                           Layout{false, true, 40, 19, 3},
                                           Layout{true, true, 50, 17, 0},
                                           Layout{true, false, 1, 1, 0}));

TEST(MatrixViewChecks, RefusesWhatItCannotRead) {
    std::vector<double> d(12);
    std::vector<float> f(12);
    const MatrixView X = MatrixView::column_major(d.data(), 4, 3);
    EXPECT_THROW(X.data<float>(), std::logic_error);
    EXPECT_EQ(X.data<double>(), d.data());
    EXPECT_EQ(MatrixView::row_major(f.data(), 4, 3).data<float>(), f.data());
    // A leading dimension of 2 would make columns of four samples overlap.
    EXPECT_THROW(MatrixView::column_major(d.data(), 4, 3, 2), std::invalid_argument);
    EXPECT_THROW(MatrixView::row_major(static_cast<const double*>(nullptr), 4, 3),
                 std::invalid_argument);
    // Rows 3 and 4 are requested, but the last valid row is 3.
    EXPECT_THROW(X.row_block(3, 2), std::out_of_range);
    std::vector<double> out(12);
    EXPECT_THROW(kestrix::pack_rows(X, 2, 3, out.data(), 3), std::out_of_range);
    // Here the rows are in range; the output's leading dimension of 3 is too short for columns of
    // 4.
    EXPECT_THROW(kestrix::pack_rows(X, 0, 4, out.data(), 3), std::out_of_range);
}

// BLAS wants a leading dimension of at least the stored extent even where it
// never steps: a single column of a row-major array has strides (1, 1).
TEST(MatrixViewChecks, SingleColumnOrRowHasABlasLeadingDimension) {
    std::vector<double> d(5);
    // Packed row-major storage would give a leading dimension of 1. The view instead describes the
    // same five contiguous values as one column with leading dimension 5.
    EXPECT_EQ(MatrixView::row_major(d.data(), 5, 1).ld(), 5u);
    EXPECT_TRUE(MatrixView::row_major(d.data(), 5, 1).column_major());
    EXPECT_EQ(MatrixView::column_major(d.data(), 1, 5).ld(), 1u);
    EXPECT_EQ(MatrixView::row_major(d.data(), 1, 5).ld(), 5u);
}

}  // namespace matrix_view_tests
