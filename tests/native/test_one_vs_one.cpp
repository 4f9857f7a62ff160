/*
 * Checks the joint one-vs-one SVM fit against independent two-class fits, then checks how it
 * handles bad input and thread affinity. Synthetic four-class data goes through the joint fit,
 * which fills six caller-owned models and returns a combined support-vector layout. Each pair is
 * then refitted on its own copied rows, and row numbers are translated back before comparing. The
 * layout is finally used to score new samples against the individual models. Model order matters
 * throughout: pairs run as (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
 */
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include "core/threads.hpp"
#include "svm/kernels.hpp"
#include "svm/one_vs_one.hpp"
#include "svm/svm_classification.hpp"

namespace one_vs_one_tests {

using kestrix::SVMClassification;
using Vec = std::vector<double>;

namespace {

// The cloud centres use two bits of the class number, so this count and the centre formula belong
// together.
constexpr size_t kClasses = 4;

// Four overlapping clouds (column-major), classes 0..3 in shuffled order.
struct Data {
    Vec X, classes;
    size_t n, m;
};

// Even features take their centre from bit 0 of the class and odd ones from bit 1. Class 2 with
// three features is therefore centred at (-1.2, 1.2, -1.2). Unit noise makes the clouds overlap.
Data clouds(size_t n, size_t m, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Data d{Vec(n * m), Vec(n), n, m};
    for (size_t i = 0; i < n; ++i) {
        const size_t c = g() % kClasses;
        d.classes[i] = static_cast<double>(c);
        for (size_t f = 0; f < m; ++f)
            d.X[i + f * n] = normal(g) + ((c >> (f % 2)) & 1u ? 1.2 : -1.2);
    }
    return d;
}

// Makes one unfitted model per pair, 4 * 3 / 2 = 6, with equal settings. The returned vector owns
// them.
std::vector<std::unique_ptr<SVMClassification>> pair_models(const std::string& kernel) {
    std::vector<std::unique_ptr<SVMClassification>> models;
    for (size_t p = 0; p < kClasses * (kClasses - 1) / 2; ++p)
        models.push_back(std::make_unique<SVMClassification>(1.0, 1e-3, 100, kernel, false, 0.3,
                                                              1.0, 3, false, "smo", 1.0));
    return models;
}

// Borrows the pointers without taking ownership, so the source vector must outlive their use.
std::vector<SVMClassification*> raw(const std::vector<std::unique_ptr<SVMClassification>>& v) {
    std::vector<SVMClassification*> out;
    for (const auto& p : v) out.push_back(p.get());
    return out;
}

}  // namespace

class OneVsOne : public ::testing::TestWithParam<std::string> {};

// Each pair of the shared fit is the model that fit_weighted gives on a copy
// of the pair's rows (bit for bit: the pairs run in parallel but alone), and
// the layout holds every pair's support vectors with their y alpha; the
// layout's scores are the pair models' own. Weights of 0 drop rows.
TEST_P(OneVsOne, PairsEqualSeparateFitsAndLayoutScoresEqualTheModels) {
    const Data d = clouds(160, 3, 5);
    for (const bool weighted : {false, true}) {
        Vec w(d.n, 1.0);
        // Every seventh sample gets weight 0; the others get 0.5, 1.5 or 2.5. Sample 8, for
        // example, gets 0.5 + 2 = 2.5.
        for (size_t i = 0; i < d.n; ++i) w[i] = i % 7 == 0 ? 0.0 : 0.5 + (i % 3);
        const double* weights = weighted ? w.data() : nullptr;
        auto shared = pair_models(GetParam());
        // The fit writes into the models behind the raw pointers, so shared holds the fitted pairs
        // afterwards.
        const kestrix::OneVsOneLayout layout = kestrix::fit_one_vs_one(
            raw(shared), d.X.data(), d.n, d.m, d.classes.data(), weights);

        const size_t n_sv = layout.support.size();
        ASSERT_EQ(layout.n_support.size(), kClasses);
        // Each support vector has one coefficient for every other class, here three, stored as K -
        // 1 rows of n_sv entries.
        ASSERT_EQ(layout.dual_coef.size(), (kClasses - 1) * n_sv);
        // Support vectors are grouped by class, and begin marks the start of the current group.
        // Row numbers rise within a group but may drop at the next one, hence the s > begin guard,
        // which also keeps s - 1 from wrapping at zero.
        size_t begin = 0;
        for (size_t c = 0; c < kClasses; ++c) {
            for (size_t s = begin; s < begin + layout.n_support[c]; ++s) {
                EXPECT_EQ(d.classes[layout.support[s]], static_cast<double>(c));
                if (s > begin) {
                    EXPECT_LT(layout.support[s - 1], layout.support[s]);
                }
            }
            begin += layout.n_support[c];
        }
        ASSERT_EQ(begin, n_sv);

        auto separate = pair_models(GetParam());
        size_t p = 0;
        for (size_t a = 0; a < kClasses; ++a)
            for (size_t b = a + 1; b < kClasses; ++b, ++p) {
                std::vector<size_t> rows;
                // Rows are collected in ascending order, which the index translation and the exact
                // comparison below rely on.
                for (size_t i = 0; i < d.n; ++i)
                    if (d.classes[i] == a || d.classes[i] == b) rows.push_back(i);
                const size_t l = rows.size();
                Vec X(l * d.m), y(l), wl(l);
                for (size_t k = 0; k < l; ++k) {
                    for (size_t f = 0; f < d.m; ++f) X[k + f * l] = d.X[rows[k] + f * d.n];
                    // The lower class of the pair is the positive side; swapping the signs would
                    // flip the bias and the coefficients.
                    y[k] = d.classes[rows[k]] == a ? 1.0 : -1.0;
                    wl[k] = w[rows[k]];
                }
                separate[p]->fit_weighted(X.data(), y.data(), weighted ? wl.data() : nullptr, l,
                                          d.m);
                const SVMClassification& one = *shared[p];
                const SVMClassification& other = *separate[p];
                // Exact equality is intended: the solver must take the same steps in both fits,
                // which the iteration count confirms.
                ASSERT_EQ(one.get_alphas(), other.get_alphas()) << "pair " << a << b;
                EXPECT_EQ(one.get_bias(), other.get_bias());
                EXPECT_EQ(one.get_n_iter(), other.get_n_iter());
                ASSERT_EQ(one.get_support().size(), other.get_support().size());
                for (size_t s = 0; s < one.get_support().size(); ++s) {
                    const size_t i = one.get_support()[s];
                    // The joint fit reports rows of the full data, while the separate fit reports
                    // positions in its l-row copy; rows translates the latter.
                    EXPECT_EQ(i, rows[other.get_support()[s]]);
                    if (weighted) {
                        EXPECT_GT(w[i], 0.0);
                    }
                    // The layout's coefficient of this support vector in this pair.
                    size_t at = 0;
                    while (layout.support[at] != i) ++at;
                    const bool first = d.classes[i] == a;
                    // A class has no coefficient against itself, so higher opponents move down one
                    // row. In pair (1, 3), a class 1 vector uses row 3 - 1 = 2 and a class 3
                    // vector uses row 1. The sign is the sample's label in this pair.
                    EXPECT_EQ(layout.dual_coef[(first ? b - 1 : a) * n_sv + at],
                              (first ? 1.0 : -1.0) * one.get_alphas()[s]);
                }
            }

        const Data test = clouds(50, 3, 9);
        Vec sv(n_sv * d.m), intercept;
        // Gathers the support vectors in layout order, column-major with n_sv rows, so that row s
        // matches column s of dual_coef.
        for (size_t s = 0; s < n_sv; ++s)
            for (size_t f = 0; f < d.m; ++f) sv[s + f * n_sv] = d.X[layout.support[s] + f * d.n];
        // One bias per pair, in the same pair order as the score columns.
        for (const auto& model : shared) intercept.push_back(model->get_bias());
        const Vec scores = kestrix::one_vs_one_scores(shared[0]->kernel_params(), test.X.data(),
                                                      test.n, test.m, sv.data(), n_sv,
                                                      layout.n_support, layout.dual_coef,
                                                      intercept);
        // Scores are stored sample by sample, one value per pair: sample 2, pair 3 is at 2 * 6 + 3
        // = 15.
        ASSERT_EQ(scores.size(), test.n * shared.size());
        for (size_t q = 0; q < shared.size(); ++q) {
            const Vec own = shared[q]->predict_score(test.X.data(), test.n, test.m);
            for (size_t i = 0; i < test.n; ++i)
                EXPECT_NEAR(scores[i * shared.size() + q], own[i], 1e-9) << "pair " << q;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, OneVsOne, ::testing::Values("linear", "poly", "rbf"));

TEST(OneVsOneInput, RejectsBadModelsAndClasses) {
    const Data d = clouds(40, 2, 3);
    auto models = pair_models("rbf");
    // Five models are no K(K-1)/2.
    std::vector<SVMClassification*> five = raw(models);
    five.pop_back();
    EXPECT_THROW(kestrix::fit_one_vs_one(five, d.X.data(), d.n, d.m, d.classes.data(), nullptr),
                 std::invalid_argument);
    std::vector<SVMClassification*> twice = raw(models);
    // Two pairs would otherwise write their results into the same model.
    twice[1] = twice[0];
    EXPECT_THROW(kestrix::fit_one_vs_one(twice, d.X.data(), d.n, d.m, d.classes.data(), nullptr),
                 std::invalid_argument);
    Vec classes = d.classes;
    // Six models imply classes 0 to 3, so 4 is too high, -1 too low and 1.5 not a whole number.
    // One bad entry among valid ones must be enough.
    for (const double bad : {4.0, -1.0, 1.5}) {
        classes[3] = bad;
        EXPECT_THROW(kestrix::fit_one_vs_one(raw(models), d.X.data(), d.n, d.m, classes.data(),
                                             nullptr),
                     std::invalid_argument)
            << bad;
    }
    // Built with fewer arguments than the pair models, so its remaining settings are the
    // constructor's defaults. Mixing it in must be refused.
    SVMClassification simplified(1.0, 1e-3, 100, "rbf", false, 0.3);
    std::vector<SVMClassification*> mixed = raw(models);
    mixed[2] = &simplified;
    EXPECT_THROW(kestrix::fit_one_vs_one(mixed, d.X.data(), d.n, d.m, d.classes.data(), nullptr),
                 std::invalid_argument);
}

#if defined(__linux__)
// The one-vs-one fit moves a worker off the caller's CPU; the thread's
// affinity mask must come back as it was, whether or not it moved, and a
// CPU that is not the thread's leaves everything alone.
TEST(LeaveCpu, KeepsTheAffinityMask) {
    cpu_set_t before;
    // On Linux, pid 0 means the calling thread, so the mask read here belongs to the thread that
    // calls leave_cpu.
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    for (int cpu : {kestrix::current_cpu(), -1, kestrix::current_cpu() + 1}) {
        kestrix::leave_cpu(cpu);
        cpu_set_t after;
        ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&before, &after)) << cpu;
    }
    // A single-CPU mask: nowhere to go, and the mask stays.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(kestrix::current_cpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The CPU is read again after pinning, when the thread can run only on the one in the mask.
    kestrix::leave_cpu(kestrix::current_cpu());
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&one, &after));
    // Restores the original mask so that later tests on this thread are not confined to one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}
#endif

}  // namespace one_vs_one_tests
