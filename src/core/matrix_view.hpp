#pragma once
// A read-only view of a caller's feature matrix: n samples by m features,
// float64 or float32, stored column-major (samples contiguous within a
// feature) or row-major (features contiguous within a sample). Element (i, j)
// lies at data + i * row_stride + j * col_stride, strides in elements; exactly
// one of the two strides is 1.
//
// The in-place fits and predictions read X through it without copying it:
// BLAS calls flip their transpose flags for row-major data (a row-major n x m
// matrix is a column-major m x n one), loops walk the layout they are given,
// and blocked kernels pack panels of rows from either layout into cache-sized
// scratch (pack_rows).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace kestrix {

enum class Element : uint8_t { Float64, Float32 };

class MatrixView {
public:
    MatrixView() = default;

    // Column-major with leading dimension ld (>= n), or row-major with ld (>= m).
    template <class T>
    static MatrixView column_major(const T* data, size_t n, size_t m, size_t ld = 0) {
        return MatrixView(data, element_of<T>(), n, m, 1, ld ? ld : n);
    }
    template <class T>
    static MatrixView row_major(const T* data, size_t n, size_t m, size_t ld = 0) {
        return MatrixView(data, element_of<T>(), n, m, ld ? ld : m, 1);
    }

    size_t rows() const { return n_; }
    size_t cols() const { return m_; }
    Element element() const { return element_; }
    bool is_float32() const { return element_ == Element::Float32; }
    // Column-major: row_stride 1 (a single row or column counts as both).
    bool column_major() const { return row_stride_ == 1; }
    bool row_major() const { return !column_major(); }
    // BLAS's leading dimension of the stored matrix: col_stride when
    // column-major, row_stride when row-major, and never below the stored
    // extent, which BLAS wants even where it never steps (a single column
    // of a row-major array has a stride of 1 between its "columns").
    size_t ld() const {
        return column_major() ? std::max({col_stride_, n_, size_t{1}})
                              : std::max({row_stride_, m_, size_t{1}});
    }
    size_t row_stride() const { return row_stride_; }
    size_t col_stride() const { return col_stride_; }

    // The typed pointer; throws std::logic_error on the other element type.
    template <class T>
    const T* data() const {
        if (element_ != element_of<T>())
            throw std::logic_error("MatrixView: read with the wrong element type");
        return static_cast<const T*>(data_);
    }
    const void* raw() const { return data_; }

    // Element (i, j) as a double.
    double operator()(size_t i, size_t j) const {
        const size_t at = i * row_stride_ + j * col_stride_;
        return is_float32() ? static_cast<double>(static_cast<const float*>(data_)[at])
                            : static_cast<const double*>(data_)[at];
    }

    // Rows [begin, begin + count) as a view of the same storage.
    MatrixView row_block(size_t begin, size_t count) const;

    // f(const T* data) with T the element type: one instantiation per type
    // for code that is templated on it.
    template <class F>
    decltype(auto) visit(F&& f) const {
        if (is_float32()) return f(static_cast<const float*>(data_));
        return f(static_cast<const double*>(data_));
    }

private:
    MatrixView(const void* data, Element element, size_t n, size_t m, size_t row_stride,
               size_t col_stride);

    template <class T>
    static constexpr Element element_of() {
        static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>,
                      "MatrixView holds float64 or float32 values");
        return std::is_same_v<T, float> ? Element::Float32 : Element::Float64;
    }

    const void* data_ = nullptr;
    size_t n_ = 0;
    size_t m_ = 0;
    size_t row_stride_ = 1;
    size_t col_stride_ = 0;
    Element element_ = Element::Float64;
};

// Rows [begin, begin + count) of X into out as a column-major count x m block
// with leading dimension ld (>= count), converted to T. Row-major data is
// transposed in small tiles so that both sides stay in cache.
void pack_rows(const MatrixView& X, size_t begin, size_t count, double* out, size_t ld);
void pack_rows(const MatrixView& X, size_t begin, size_t count, float* out, size_t ld);

// The same rows as a row-major count x m block (sample after sample, ld >= m).
void pack_rows_row_major(const MatrixView& X, size_t begin, size_t count, double* out,
                         size_t ld);

// Column j of rows [begin, begin + count) into out, as doubles.
void copy_column(const MatrixView& X, size_t j, size_t begin, size_t count, double* out);

// Row i (m values) into out, as doubles.
void copy_row(const MatrixView& X, size_t i, double* out);

// The whole matrix as column-major doubles: for solvers that factor the
// matrix in place (and so must own a copy whatever its layout).
std::vector<double> column_major_copy(const MatrixView& X);

}  // namespace kestrix
