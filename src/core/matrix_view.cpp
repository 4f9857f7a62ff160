/*
 * Checks the strides of a matrix view once, at construction, and copies rows or columns out of it
 * as contiguous blocks. The copiers test the requested range first, then let visit pick the float
 * or double pointer, so one generic body serves both element types. Column-major packing has
 * separate paths for the two layouts, while the row and column copiers step by the view's strides
 * and need none.
 */
#include "core/matrix_view.hpp"

#include <algorithm>
#include <string>

namespace kestrix {

MatrixView::MatrixView(const void* data, Element element, size_t n, size_t m, size_t row_stride,
                       size_t col_stride)
    : data_(data), n_(n), m_(m), row_stride_(row_stride), col_stride_(col_stride),
      element_(element) {
    // A single column or row needs no minimum stride, since the other stride is never stepped. For
    // 3 x 2, strides (1, 3) and (2, 1) pass, while (1, 2) is rejected because the second column
    // would start inside the first.
    const bool by_columns = row_stride == 1 && (col_stride >= n || m <= 1);
    const bool by_rows = col_stride == 1 && (row_stride >= m || n <= 1);
    if (!by_columns && !by_rows)
        throw std::invalid_argument("MatrixView: strides (" + std::to_string(row_stride) + ", " +
                                    std::to_string(col_stride) +
                                    ") describe neither a column-major nor a row-major matrix of " +
                                    std::to_string(n) + " x " + std::to_string(m));
    if (n * m > 0 && data == nullptr) throw std::invalid_argument("MatrixView: no data");
}

MatrixView MatrixView::row_block(size_t begin, size_t count) const {
    // Comparing count with n_ - begin keeps begin + count from wrapping around, and testing begin
    // first keeps the subtraction from doing so.
    if (begin > n_ || count > n_ - begin)
        throw std::out_of_range("MatrixView: rows past the end of the matrix");
    MatrixView out = *this;
    // data_ is untyped, so the offset is counted in bytes. The strides are kept, so the columns of
    // a column-major block still lie the parent's full stride apart.
    const size_t bytes = is_float32() ? sizeof(float) : sizeof(double);
    out.data_ = static_cast<const char*>(data_) + begin * row_stride_ * bytes;
    out.n_ = count;
    return out;
}

namespace {

// Rows [begin, begin + count) of typed storage into a column-major block.
template <class S, class T>
void pack_typed(const S* X, size_t rs, size_t cs, size_t begin, size_t count, size_t m, T* out,
                size_t ld) {
    if (rs == 1) {
        for (size_t j = 0; j < m; ++j) {
            const S* col = X + j * cs + begin;
            T* dst = out + j * ld;
            for (size_t i = 0; i < count; ++i) dst[i] = static_cast<T>(col[i]);
        }
        return;
    }
    // Row-major: tiles of kTile rows by kTile features, read along rows and
    // written along columns while both fit in the first-level cache.
    constexpr size_t kTile = 16;
    for (size_t i0 = 0; i0 < count; i0 += kTile) {
        // The last tile is cut to what remains: count = 40 gives tiles of 16, 16 and 8 rows.
        const size_t ib = std::min(kTile, count - i0);
        for (size_t j0 = 0; j0 < m; j0 += kTile) {
            const size_t jb = std::min(kTile, m - j0);
            for (size_t i = 0; i < ib; ++i) {
                // Adding j0 and j directly relies on a column stride of 1, which the constructor
                // guarantees once the row stride is not 1.
                const S* row = X + (begin + i0 + i) * rs + j0;
                for (size_t j = 0; j < jb; ++j) out[(j0 + j) * ld + i0 + i] = static_cast<T>(row[j]);
            }
        }
    }
}

template <class T>
void pack_any(const MatrixView& X, size_t begin, size_t count, T* out, size_t ld) {
    // An ld below count would make neighbouring columns overwrite each other.
    if (begin > X.rows() || count > X.rows() - begin || ld < count)
        throw std::out_of_range("pack_rows: rows past the end of the matrix or ld too small");
    X.visit([&](const auto* data) {
        pack_typed(data, X.row_stride(), X.col_stride(), begin, count, X.cols(), out, ld);
    });
}

}  // namespace

void pack_rows(const MatrixView& X, size_t begin, size_t count, double* out, size_t ld) {
    pack_any(X, begin, count, out, ld);
}

void pack_rows(const MatrixView& X, size_t begin, size_t count, float* out, size_t ld) {
    pack_any(X, begin, count, out, ld);
}

void pack_rows_row_major(const MatrixView& X, size_t begin, size_t count, double* out,
                         size_t ld) {
    if (begin > X.rows() || count > X.rows() - begin || ld < X.cols())
        throw std::out_of_range("pack_rows_row_major: rows past the end or ld too small");
    // The transpose of a column-major pack: a row-major count x m block is a
    // column-major m x count one, i.e. the packed rows of X's transpose.
    const size_t m = X.cols();
    X.visit([&](const auto* data) {
        for (size_t i = 0; i < count; ++i) {
            const auto* first = data + (begin + i) * X.row_stride();
            double* dst = out + i * ld;
            for (size_t j = 0; j < m; ++j) dst[j] = static_cast<double>(first[j * X.col_stride()]);
        }
    });
}

void copy_column(const MatrixView& X, size_t j, size_t begin, size_t count, double* out) {
    if (j >= X.cols() || begin > X.rows() || count > X.rows() - begin)
        throw std::out_of_range("copy_column: outside the matrix");
    X.visit([&](const auto* data) {
        const auto* first = data + j * X.col_stride() + begin * X.row_stride();
        for (size_t i = 0; i < count; ++i)
            out[i] = static_cast<double>(first[i * X.row_stride()]);
    });
}

void copy_row(const MatrixView& X, size_t i, double* out) {
    if (i >= X.rows()) throw std::out_of_range("copy_row: outside the matrix");
    // A block of one row, so ld only has to pass the packer's check against the column count.
    pack_rows_row_major(X, i, 1, out, X.cols());
}

std::vector<double> column_major_copy(const MatrixView& X) {
    std::vector<double> out(X.rows() * X.cols());
    if (!out.empty()) pack_rows(X, 0, X.rows(), out.data(), X.rows());
    return out;
}

}  // namespace kestrix
