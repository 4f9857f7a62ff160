/*
 * Trains one binary model per pair of classes, merges their support vectors into a shared layout,
 * scores samples for all pairs from it, and turns pair scores into class votes. Training derives
 * the class count from the number of models, sorts the rows by class, fits the pairs in parallel
 * and then gathers the results serially. Scoring relies on that layout: support vectors grouped by
 * class, and a coefficient row determined by the opposing class. Training, scoring and voting all
 * number the pairs the same way, first class in the outer loop and second in the inner, so a
 * change of order in one must be made in all.
 */
#include "svm/one_vs_one.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <cblas.h>
#include <tbb/parallel_for.h>

#include "core/threads.hpp"
#include "svm/kernel_cache.hpp"

namespace kestrix {

size_t classes_of_pairs(size_t pairs) {
    // Finds the smallest K with enough pairs, then demands an exact match. For 6 pairs K moves
    // through 2, 3 and 4 (1, 3 and 6 pairs) and 4 is returned; for 5 it also stops at 4, but 6 !=
    // 5 throws.
    size_t K = 2;
    while (K * (K - 1) / 2 < pairs) ++K;
    if (pairs == 0 || K * (K - 1) / 2 != pairs)
        throw std::invalid_argument("one-vs-one: the number of pair models, " +
                                    std::to_string(pairs) +
                                    ", is not K(K-1)/2 for a number of classes K >= 2");
    return K;
}

OneVsOneLayout fit_one_vs_one(const std::vector<SVMClassification*>& models, const double* X,
                              size_t n, size_t m, const double* classes,
                              const double* sample_weight) {
    return fit_one_vs_one(models, MatrixView::column_major(X, n, m), classes, sample_weight);
}

OneVsOneLayout fit_one_vs_one(const std::vector<SVMClassification*>& models, const MatrixView& X,
                              const double* classes, const double* sample_weight) {
    const size_t n = X.rows();
    const size_t K = classes_of_pairs(models.size());
    // All argument checks come before the parallel loop, so a rejected call leaves the models as
    // they were.
    for (const SVMClassification* model : models) {
        if (model == nullptr || model->get_solver() != "smo" || model->getApproxKernel())
            throw std::invalid_argument(
                "one-vs-one: every pair model needs solver 'smo' and no feature map");
    }
    // Two tasks would otherwise fit the same object at the same time, and two pairs would read
    // back one result.
    for (size_t p = 0; p < models.size(); ++p)
        for (size_t q = 0; q < p; ++q)
            if (models[p] == models[q])
                throw std::invalid_argument("one-vs-one: a model appears twice");
    std::vector<size_t> cls(n);
    // Members of each class, ascending; samples of weight 0 take part in no pair.
    std::vector<std::vector<size_t>> members(K);
    for (size_t i = 0; i < n; ++i) {
        const double c = classes[i];
        // Written as a negated conjunction so that NaN, for which each comparison is false, is
        // rejected too.
        if (!(c >= 0.0 && c < static_cast<double>(K) && c == std::floor(c)))
            throw std::invalid_argument("one-vs-one: class indices must be integers from 0 to " +
                                        std::to_string(K - 1));
        cls[i] = static_cast<size_t>(c);
        if (!sample_weight || sample_weight[i] > 0.0) members[cls[i]].push_back(i);
    }
    // For K = 3 the order is (0,1), (0,2), (1,2), which ties models[p] to its two classes.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < K; ++i)
        for (size_t j = i + 1; j < K; ++j) pairs.emplace_back(i, j);

    // One task per pair; big pairs first would balance better, but the order
    // does not change any result.
    // A worker woken onto this thread's CPU would halve the fit's speed
    // until the kernel balances them, which can take the whole fit: each
    // other thread checks once, at its first pair.
    const int caller_cpu = current_cpu();
    const std::thread::id caller = std::this_thread::get_id();
    // Numbers the fits of the whole process. Worker threads outlive a fit and keep their
    // thread_local value, so a plain flag would suppress the check in later fits; the count starts
    // at 1 here, which differs from a new thread's 0.
    static std::atomic<unsigned> fits{0};
    const unsigned fit_id = ++fits;
    tbb::parallel_for(size_t{0}, pairs.size(), size_t{1}, [&](size_t p) {
        thread_local unsigned checked = 0;
        if (checked != fit_id) {
            checked = fit_id;
            if (std::this_thread::get_id() != caller) leave_cpu(caller_cpu);
        }
        const auto [a, b] = pairs[p];
        std::vector<size_t> rows;
        rows.reserve(members[a].size() + members[b].size());
        // Ascending row order, as the pair's own subset would have it.
        size_t u = 0, v = 0;
        // Merges two ascending lists: {0, 3} and {1, 2} become 0, 1, 2, 3. A row belongs to one
        // class, so there are no ties to settle.
        while (u < members[a].size() || v < members[b].size()) {
            if (v == members[b].size() || (u < members[a].size() && members[a][u] < members[b][v]))
                rows.push_back(members[a][u++]);
            else
                rows.push_back(members[b][v++]);
        }
        // Without sample weights the weights vector stays empty and is passed on that way.
        std::vector<double> labels(rows.size()), weights;
        for (size_t k = 0; k < rows.size(); ++k) labels[k] = cls[rows[k]] == a ? 1.0 : -1.0;
        if (sample_weight) {
            weights.resize(rows.size());
            for (size_t k = 0; k < rows.size(); ++k) weights[k] = sample_weight[rows[k]];
        }
        // Each task touches its own model and only reads the shared arrays, so the pairs need no
        // locking.
        models[p]->fit_rows(X, rows, labels, weights);
    });

    // Support vectors of any pair, grouped by class.
    OneVsOneLayout layout;
    // Holds SIZE_MAX for a row that supports no pair, 0 as a mark for one that does, and finally
    // the row's column in the layout. The marks must all be read before the columns are written,
    // since 0 is also a valid column.
    std::vector<size_t> position(n, SIZE_MAX);
    for (const SVMClassification* model : models)
        for (size_t i : model->get_support()) position[i] = 0;
    layout.n_support.assign(K, 0);
    // Walking the members class by class gives the grouped, ascending order, and a row that
    // supports several pairs is still stored once.
    for (size_t c = 0; c < K; ++c)
        for (size_t i : members[c])
            if (position[i] == 0) {
                layout.support.push_back(i);
                ++layout.n_support[c];
            }
    const size_t n_sv = layout.support.size();
    for (size_t s = 0; s < n_sv; ++s) position[layout.support[s]] = s;
    // A vector keeps 0 in the rows of the pairs it does not support.
    layout.dual_coef.assign((K - 1) * n_sv, 0.0);
    for (size_t p = 0; p < pairs.size(); ++p) {
        const auto [a, b] = pairs[p];
        const std::vector<size_t>& support = models[p]->get_support();
        const std::vector<double>& alphas = models[p]->get_alphas();
        for (size_t s = 0; s < support.size(); ++s) {
            const size_t i = support[s];
            const bool first = cls[i] == a;
            // A class has K - 1 opponents: those with a smaller index use their own index as the
            // row, those with a larger one move down by one to skip the class itself. For the pair
            // (0, 2), class 0 writes to row 1 and class 2 to row 0, so no two pairs share a slot.
            // The minus sign is the label -1 of the second class.
            layout.dual_coef[(first ? b - 1 : a) * n_sv + position[i]] =
                first ? alphas[s] : -alphas[s];
        }
    }
    return layout;
}

namespace {

std::vector<double> pair_scores(const KernelParams& params, const MatrixView& X,
                                const double* sv, size_t n_sv, const std::vector<size_t>& n_support,
                                const std::vector<double>& dual_coef,
                                const std::vector<double>& intercept);

}  // namespace

std::vector<double> one_vs_one_scores(const KernelParams& params, const double* X, size_t n,
                                      size_t m, const double* sv, size_t n_sv,
                                      const std::vector<size_t>& n_support,
                                      const std::vector<double>& dual_coef,
                                      const std::vector<double>& intercept) {
    return one_vs_one_scores(params, MatrixView::column_major(X, n, m), sv, n_sv, n_support,
                             dual_coef, intercept);
}

std::vector<double> one_vs_one_scores(const KernelParams& params, const MatrixView& X,
                                      const double* sv, size_t n_sv,
                                      const std::vector<size_t>& n_support,
                                      const std::vector<double>& dual_coef,
                                      const std::vector<double>& intercept) {
    const size_t n = X.rows(), m = X.cols();
    const size_t K = n_support.size();
    // Computed in double so that large sizes cannot overflow. For K = 0 the wrapped K - 1 is
    // multiplied by 0, and pair_scores then rejects the input.
    const double pairs = static_cast<double>(K) * (K - 1) / 2;
    const double work = params.kind == KernelKind::Linear
                            ? double(n) * double(m) * pairs
                            : double(n) * double(n_sv) * (double(m) + 16.0);
    std::vector<double> out;
    run_scoring(work, [&] {
        out = pair_scores(params, X, sv, n_sv, n_support, dual_coef, intercept);
    });
    return out;
}

namespace {

std::vector<double> pair_scores(const KernelParams& params, const MatrixView& X,
                                const double* sv, size_t n_sv, const std::vector<size_t>& n_support,
                                const std::vector<double>& dual_coef,
                                const std::vector<double>& intercept) {
    const size_t n = X.rows(), m = X.cols();
    const size_t K = n_support.size();
    const size_t P = K * (K - 1) / 2;
    if (K < 2 || intercept.size() != P || dual_coef.size() != (K - 1) * n_sv)
        throw std::invalid_argument(
            "one-vs-one: n_support, dual_coef and intercept do not fit K classes");
    // Running offsets of the classes: n_support {2, 0, 3} gives {0, 2, 2, 5}, so class c owns the
    // columns start[c] up to but not including start[c + 1], and an empty class an empty range.
    std::vector<size_t> start(K + 1, 0);
    for (size_t c = 0; c < K; ++c) start[c + 1] = start[c] + n_support[c];
    if (start[K] != n_sv)
        throw std::invalid_argument("one-vs-one: n_support does not add up to the support vectors");
    std::vector<double> out(n * P);
    // Both branches below add to these biases, so they must be in place first.
    for (size_t i = 0; i < n; ++i)
        for (size_t p = 0; p < P; ++p) out[i * P + p] = intercept[p];
    if (params.kind == KernelKind::Linear) {
        // Each pair's primal weights (column-major m x P), then one product
        // for all pairs: out (P x n, column-major) += Wᵀ Xᵀ.
        std::vector<double> W(m * P, 0.0);
        size_t p = 0;
        for (size_t a = 0; a < K; ++a)
            for (size_t b = a + 1; b < K; ++b, ++p) {
                // Adds one class's support vectors to the weights of pair p, each scaled by its
                // coefficient. The signs are already in the coefficients, so both classes are
                // added.
                auto add = [&](size_t c, const double* coef) {
                    for (size_t l = start[c]; l < start[c + 1]; ++l)
                        for (size_t f = 0; f < m; ++f) W[f + p * m] += coef[l] * sv[l + f * n_sv];
                };
                add(a, dual_coef.data() + (b - 1) * n_sv);
                add(b, dual_coef.data() + a * n_sv);
            }
        // BLAS does not accept a leading dimension of 0, and with no samples or no features the
        // biases are already the answer.
        if (n == 0 || m == 0) return out;
        // float64 X in one product (row-major X with the flag flipped),
        // float32 in converted blocks.
        for_each_float64_block(X, X.is_float32() ? 4096 : n,
                               [&](size_t r0, size_t len, const double* B, size_t ld, bool rm) {
            // A row-major block read as column-major is already m x len, hence no transpose for
            // it. The final factor 1.0 keeps the biases in out, and r0 * P moves to the block's
            // first sample.
            cblas_dgemm(CblasColMajor, CblasTrans, rm ? CblasNoTrans : CblasTrans,
                        static_cast<int>(P), static_cast<int>(len), static_cast<int>(m), 1.0,
                        W.data(), static_cast<int>(m), B, static_cast<int>(ld), 1.0,
                        out.data() + r0 * P, static_cast<int>(P));
        });
        return out;
    }
    // Per class c and block of samples, one product with the coefficients
    // of c's support vectors in every row: part[c] (len x (K-1), column-major)
    // = K(block, c's SVs) dual_coef[:, c's SVs]ᵀ. Pair (a, b) then sums class
    // a's row b-1 and class b's row a.
    std::vector<std::vector<double>> part(K);
    // D holds the n_sv kernel values of a sample next to each other. The buffers in part are
    // reused from block to block, so the callback must not run for two blocks at once.
    for_each_kernel_block(params, X, sv, n_sv, [&](size_t r0, size_t len, const double* D) {
        for (size_t c = 0; c < K; ++c) {
            // The product overwrites the block (beta 0): only a class
            // without support vectors needs zeros.
            if (n_support[c] == 0) {
                // Assigning, not just resizing, clears what an earlier block left in the buffer.
                part[c].assign(len * (K - 1), 0.0);
                continue;
            }
            part[c].resize(len * (K - 1));
            // Adding start[c] to both pointers picks out class c's support vectors, while the
            // leading dimension n_sv still steps over whole samples and whole coefficient rows.
            cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(len),
                        static_cast<int>(K - 1), static_cast<int>(n_support[c]), 1.0,
                        D + start[c], static_cast<int>(n_sv), dual_coef.data() + start[c],
                        static_cast<int>(n_sv), 0.0, part[c].data(), static_cast<int>(len));
        }
        for (size_t i = 0; i < len; ++i) {
            size_t p = 0;
            for (size_t a = 0; a < K; ++a)
                for (size_t b = a + 1; b < K; ++b, ++p)
                    out[(r0 + i) * P + p] += part[a][i + (b - 1) * len] + part[b][i + a * len];
        }
    });
    return out;
}

}  // namespace

std::vector<double> one_vs_one_votes(const std::vector<double>& scores, size_t n, size_t K) {
    const size_t P = K * (K - 1) / 2;
    if (scores.size() != n * P)
        throw std::invalid_argument("one-vs-one: the pair values are not n x K(K-1)/2");
    std::vector<double> out(n * K, 0.0);
    std::vector<double> confidence(K);
    for (size_t i = 0; i < n; ++i) {
        double* votes = out.data() + i * K;
        // The sums belong to one sample, so they start again from zero for the next.
        std::fill(confidence.begin(), confidence.end(), 0.0);
        const double* s = scores.data() + i * P;
        size_t p = 0;
        for (size_t a = 0; a < K; ++a)
            for (size_t b = a + 1; b < K; ++b, ++p) {
                confidence[a] += s[p];
                confidence[b] -= s[p];
                // Each pair gives exactly one vote, and its score counts for one class and against
                // the other. For K = 3 and scores 2, -1, 0.5, the votes are 1, 1, 1 and the
                // confidences 1, -1.5, 0.5.
                votes[s[p] < 0.0 ? b : a] += 1.0;
            }
        // In that example the tied votes become about 1.17, 0.8 and 1.11, so class 0 wins. Two
        // such terms differ by less than 2/3, so they can never outweigh a lead of one vote.
        for (size_t c = 0; c < K; ++c)
            votes[c] += confidence[c] / (3.0 * (std::fabs(confidence[c]) + 1.0));
    }
    return out;
}

}  // namespace kestrix
