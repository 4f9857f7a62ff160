#pragma once
// Rows of the signed kernel matrix Q_ij = y_i y_j K(x_i, x_j) for the dual
// solver, computed on demand and kept in a least-recently-used cache of
// bounded size, so that a fit never holds n^2 values.
//
// The solver moves shrunk samples to the end of the index range and asks only
// for the leading `len` entries of a row; swap_index keeps the samples, the
// labels and every cached row in that same order. Cached rows hold floats:
// twice the rows in the same memory, and the solver's stopping test is far
// coarser than their rounding.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "core/matrix_view.hpp"
#include "svm/kernels.hpp"

namespace kestrix {

// Cached rows of float values, at most `budget_bytes` of them (but always room
// for two full rows, which one solver step needs at the same time).
class KernelRowCache {
public:
    KernelRowCache(size_t n, double budget_bytes);

    // Row i with room for len values; `filled` is how many leading values are
    // already valid (the caller computes the rest). The row becomes the most
    // recently used one and may evict others, never the one returned last.
    float* row(size_t i, size_t len, size_t& filled);
    // Exchanges samples i and j of each pair, in order, in every cached row
    // and between the rows. A batch touches each row once.
    void swap_indices(const std::vector<std::pair<size_t, size_t>>& pairs);

private:
    struct Entry {
        std::vector<float> values;
        size_t prev = npos, next = npos;  // LRU neighbours among cached rows
    };
    static constexpr size_t npos = static_cast<size_t>(-1);

    void unlink(size_t i);
    void push_back(size_t i);  // as the most recent
    void drop(size_t i);

    std::vector<Entry> entries;
    size_t head = npos, tail = npos;  // least and most recent
    size_t free_floats;
};

// Q for the samples X[rows[k], :]. A subset of X's rows is copied once, as
// float64 in the solver's order, so that a row of Q is one matrix-vector
// product. Rows that cover every sample of X are read in place through an
// index (float64 or float32, either layout): runs of consecutive samples
// straight from X when it is float64 and has no feature that is zero on every
// sample, other runs gathered a block at a time into scratch.
class KernelMatrix {
public:
    KernelMatrix(const MatrixView& X, const std::vector<size_t>& rows,
                 const std::vector<double>& y, const KernelParams& params, double cache_bytes);
    // X: a column-major n x m matrix.
    KernelMatrix(const double* X, size_t n, size_t m, const std::vector<size_t>& rows,
                 const std::vector<double>& y, const KernelParams& params, double cache_bytes);

    // Q_i0 .. Q_i(len-1); valid until the next call of row.
    const float* row(size_t i, size_t len);
    double diag(size_t i) const { return qd[i]; }
    const double* diag_data() const { return qd.data(); }
    void swap_indices(const std::vector<std::pair<size_t, size_t>>& pairs);
    size_t size() const { return l; }

private:
    void compute(size_t i, size_t begin, size_t end, float* out) const;
    // t = the dots of x with the samples at solver positions s .. s+len-1 of X.
    void dots_in_place(const double* x, size_t s, size_t len, double* t) const;
    // Sample k's kept features (in solver order) into out, as doubles.
    void read_sample(size_t k, double* out) const;
    // The copy of X's rows (a subset) into xs, with the norms.
    void gather(const MatrixView& X, const std::vector<size_t>& rows);

    size_t l, m;
    KernelParams params;
    // column-major l x m, samples in the solver's order; m counts only the
    // features that are not zero on every sample
    std::vector<double> xs;
    // Read in place: X, the row of X at each solver position, and the kept
    // features (all of them when none is zero on every sample).
    bool in_place = false;
    MatrixView source;
    std::vector<size_t> order;
    std::vector<size_t> kept;
    bool all_kept = true;

    std::vector<double> sq;  // |x_k|^2 (rbf)
    std::vector<double> y;
    std::vector<double> qd;  // Q_kk
    KernelRowCache cache;
};

// Runs scoring work of about `work` multiply-adds (a kernel evaluation
// counting as 16): below about two milliseconds of it on the calling thread
// alone, OpenBLAS included, since threads would shorten it by less than it
// costs to wake them, and on a loaded machine a threaded product waits for
// workers that are not running; larger work as usual. Call it from the
// thread that made the library call, not from inside a parallel loop.
void run_scoring(double work, const std::function<void()>& score);

// Blocks of at most `rows` samples of X as float64 for the scoring products:
// visit(first, len, B, ld, row_major) with B X's own values from sample
// `first` when X is float64 (column-major len x m or row-major, leading
// dimension ld), else the block converted into column-major scratch.
void for_each_float64_block(
    const MatrixView& X, size_t rows,
    const std::function<void(size_t, size_t, const double*, size_t, bool)>& visit);

// The kernel blocks and columns below for X read in place (float64 or
// float32, either layout).
void for_each_kernel_block(
    const KernelParams& params, const MatrixView& X, const double* S, size_t n_sv,
    const std::function<void(size_t, size_t, const double*)>& visit);
void for_each_kernel_column(const KernelParams& params, const MatrixView& X, const double* S,
                            size_t n_sv, const std::function<void(size_t, const double*)>& visit);
std::vector<double> kernel_expansion(const KernelParams& params, const MatrixView& X,
                                     const std::vector<double>& S, size_t n_sv,
                                     const std::vector<double>& coef, double bias);

// K(x_i, s_l) for the n samples X (column-major n x m) and the n_sv stored
// samples S (column-major n_sv x m), a block of samples at a time:
// visit(first, len, values) receives samples first .. first+len-1, their
// n_sv kernel values each (column-major n_sv x len), on the calling thread.
void for_each_kernel_block(
    const KernelParams& params, const double* X, size_t n, size_t m, const double* S, size_t n_sv,
    const std::function<void(size_t, size_t, const double*)>& visit);

// K(x_i, s_l) for the n samples X (column-major n x m) and the n_sv stored
// samples S (column-major n_sv x m): visit(i, values) receives sample i's n_sv
// kernel values, in parallel over the samples. Blocks of samples go through
// one matrix product each.
void for_each_kernel_column(const KernelParams& params, const double* X, size_t n, size_t m,
                            const double* S, size_t n_sv,
                            const std::function<void(size_t, const double*)>& visit);

// K(x, x_l) for all pairs of n samples X (column-major n x m) and the
// n_sv stored samples S (column-major n_sv x m), summed with the coefficients:
// out_i = bias + sum_l coef_l K(x_i, s_l). Blocks of samples go through one
// matrix product each.
std::vector<double> kernel_expansion(const KernelParams& params, const double* X, size_t n,
                                     size_t m, const std::vector<double>& S, size_t n_sv,
                                     const std::vector<double>& coef, double bias);

}  // namespace kestrix
