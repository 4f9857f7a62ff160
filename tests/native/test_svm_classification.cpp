/*
 * Tests an SMO-trained support vector classifier in three ways: against an independent plain
 * implementation, against values worked by hand, and against its contracts for degenerate,
 * unfitted and wrongly sized input. Random problems come from one seeded generator, so a run
 * repeats exactly, and matrices are column-major throughout: sample i, feature f sits at i + f *
 * n. Several checks compare doubles with plain equality. Changing the order of a sum or the use of
 * fma, in the reference or in the classifier, can therefore fail a test even when the mathematics
 * is unchanged.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "svm/kernels.hpp"
#include "svm/svm_classification.hpp"

namespace svm_classification_tests {

using kestrix::KernelKind;
using kestrix::KernelParams;
using kestrix::SVMClassification;
using Vec = std::vector<double>;

namespace {

struct Problem {
    Vec X, y;
    size_t n = 0, m = 0;
};

// Two overlapping Gaussian clouds, column-major.
Problem clouds(size_t n, size_t m, unsigned seed) {
    // Labels alternate, +1 for even i, and the label shifts the mean of each feature by 0.8 either
    // way. With unit variance the clouds overlap, so some samples can end up inside the margin or
    // misclassified.
    std::mt19937 g(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Problem p{Vec(n * m), Vec(n), n, m};
    for (size_t i = 0; i < n; ++i) {
        p.y[i] = i % 2 == 0 ? 1.0 : -1.0;
        for (size_t f = 0; f < m; ++f) p.X[i + f * n] = normal(g) + 0.8 * p.y[i];
    }
    return p;
}

// The passes exactly as the algorithm states them: full sums over every
// sample and a complete rescoring after every processed sample. A pass that
// runs no bookkeeping counts once as a quiet sample.
struct ReferenceSmo {
    // One entry per training sample; active holds 1.0 while a sample takes part in the passes and
    // 0.0 once it is withdrawn.
    Vec alpha;
    double b = 0.0;
    Vec active;
};

// Repeats passes over the active samples, moving two alphas at a time, until enough quiet samples
// have been counted. Nothing is updated incrementally: decision values are summed over all n
// samples whenever they are needed. That costs far more, but leaves no shortcut that could hide a
// mistake.
ReferenceSmo reference_smo(const Problem& p, double C, double tol, int max_passes,
                           const KernelParams& k) {
    const size_t n = p.n, m = p.m;
    const Vec& y = p.y;
    Vec sq(n), gram(n * n);
    for (size_t l = 0; l < n; ++l)
        sq[l] = kestrix::strided_dot(p.X.data() + l, p.X.data() + l, m, n);
    for (size_t a = 0; a < n; ++a)
        for (size_t c = 0; c < n; ++c) {
            const double dot = kestrix::strided_dot(p.X.data() + a, p.X.data() + c, m, n);
            // Outside the linear kernel the norm of the smaller index goes first, so (a, c) and
            // (c, a) are evaluated with the norms in the same order and the matrix is symmetric to
            // the bit.
            gram[a + c * n] = k.kind == KernelKind::Linear
                                  ? kestrix::kernel_from_dot(k, dot, sq[a], sq[c])
                                  : kestrix::cached_kernel_from_dot(k, dot, sq[std::min(a, c)],
                                                                    sq[std::max(a, c)]);
        }
    auto K = [&](size_t a, size_t c) { return gram[a + c * n]; };
    ReferenceSmo r{Vec(n, 0.0), 0.0, Vec(n, 1.0)};
    Vec E(n);
    // With every alpha and b at zero, f is 0 for each sample, so the error f - y starts as -y.
    for (size_t l = 0; l < n; ++l) E[l] = -y[l];
    // Two forms of the same decision value that may round differently. This one starts from b and
    // fuses each term; f_sum adds plain products and b last. Errors of the pair being optimised
    // use this form, while stored errors and the margin test use f_sum. Swapping them can break
    // the bit-for-bit comparison.
    auto f_fma = [&](size_t i) {
        double f = r.b;
        for (size_t l = 0; l < n; ++l) f = std::fma(r.alpha[l] * y[l], K(l, i), f);
        return f;
    };
    auto f_sum = [&](size_t i) {
        double s = 0.0;
        for (size_t l = 0; l < n; ++l) s += r.alpha[l] * y[l] * K(l, i);
        return s + r.b;
    };
    long passes = 0;
    const long limit = std::max(max_passes, 100);
    // Counts processed samples, not passes. Each tenth count brings back all withdrawn samples, so
    // one that was dropped early is examined again before the fit can end.
    auto quiet = [&] {
        if (++passes % 10 == 0) std::fill(r.active.begin(), r.active.end(), 1.0);
    };
    do {
        int changed = 0;
        bool kept = false;
        for (size_t i = 0; i < n; ++i) {
            if (r.active[i] == 0.0) continue;
            // Since y * y = 1, ri equals y * f - 1. Below -tol the sample is short of the margin
            // and its alpha may still grow; above tol it is past the margin and its alpha may
            // shrink. At the start f = 0 gives ri = -1, so with tol = 1e-3 and C > 0 the sample
            // violates.
            const double Ei = f_fma(i) - y[i], ri = y[i] * Ei;
            if ((ri < -tol && r.alpha[i] < C) || (ri > tol && r.alpha[i] > 0)) {
                // The next sample is the fallback partner when no active one has a different
                // stored error. The strict comparison below keeps the lowest index on ties. E is
                // refreshed only for the two samples of a completed step, so the search works on
                // older errors for the others.
                size_t j = (i + 1) % n;
                double best = 0.0;
                for (size_t l = 0; l < n; ++l)
                    if (r.active[l] != 0.0 && l != i && std::fabs(Ei - E[l]) > best) {
                        best = std::fabs(Ei - E[l]);
                        j = l;
                    }
                const double Ej = f_fma(j) - y[j], ai = r.alpha[i], aj = r.alpha[j];
                // Range for the new alpha_j that keeps both alphas in [0, C] and y_i * alpha_i +
                // y_j * alpha_j constant. With C = 1 and both alphas 0, opposite labels give [0,
                // 1], while equal labels give [0, 0] and the pair is skipped.
                const double L = y[i] != y[j] ? std::max(0.0, aj - ai) : std::max(0.0, ai + aj - C);
                const double H = y[i] != y[j] ? std::min(C, C + aj - ai) : std::min(C, ai + aj);
                // This and the later continue statements also skip the bookkeeping at the end of
                // the loop body: no withdrawal and no quiet count for this sample.
                if (std::fabs(L - H) < 1e-5) continue;
                const double eta = std::fma(2.0, K(i, j), -K(i, i)) - K(j, j);
                // eta is the curvature along the pair's line and must be negative for the step
                // below to head for a maximum; identical samples give 0, which would also be a
                // division by zero.
                if (eta >= 0) continue;
                double nj = aj + y[j] * (Ej - Ei) / eta;
                nj = nj > H ? H : (nj < L ? L : nj);
                r.alpha[j] = nj;
                if (std::fabs(nj - aj) < 1e-5) continue;
                const double ni = ai + y[i] * y[j] * (aj - nj);
                r.alpha[i] = ni;
                const double di = ni - ai, dj = nj - aj;
                const double b1 = r.b - Ei - y[i] * di * K(i, i) - y[j] * dj * K(i, j);
                const double b2 = r.b - Ej - y[i] * di * K(i, j) - y[j] * dj * K(j, j);
                // An alpha strictly between 0 and C puts its sample on the margin and so fixes b,
                // with i preferred over j. If both sit on a bound, the midpoint is taken.
                r.b = (0 < ni && ni < C) ? b1 : (0 < nj && nj < C) ? b2 : (b1 + b2) * 0.5;
                // Must follow the updates of both alphas and b, because f_sum reads them.
                E[i] = f_sum(i) - y[i];
                E[j] = f_sum(j) - y[j];
                ++changed;
            }
            kept = true;
            // Withdraws samples whose |f| is at least 1 - tol, on the right or the wrong side:
            // with tol = 1e-3, y * f of 0.999 or -0.999 both qualify. Their alphas still count in
            // every sum.
            for (size_t l = 0; l < n; ++l) {
                if (r.active[l] == 0.0) continue;
                const double yf = y[l] * f_sum(l);
                if (yf >= 1 - tol || yf <= tol - 1) r.active[l] = 0.0;
            }
            // changed covers the whole pass, so after one step every later sample that gets here
            // in the same pass resets the count too.
            if (changed > 0)
                passes = 0;
            else
                quiet();
        }
        // Without this, a pass in which every sample is withdrawn or skipped would leave the count
        // untouched and the loop would never end.
        if (!kept) quiet();
    } while (passes < limit);
    return r;
}

struct ExactCase {
    const char* kernel;
    double C;
};

class SmoMatchesTheUnorganisedPasses : public ::testing::TestWithParam<ExactCase> {};

TEST_P(SmoMatchesTheUnorganisedPasses, BitForBit) {
    const ExactCase c = GetParam();
    const Problem p = clouds(40, 3, 7);
    SVMClassification svm(c.C, 1e-3, 5, c.kernel, true, 0.0, 0.5, 2);
    svm.fit(p.X, p.y, p.n, p.m);
    // Gamma is read back after fit so that the reference evaluates its kernels with the value the
    // model used.
    const KernelParams k{kestrix::kernel_kind(c.kernel), svm.getGamma(), 0.5, 2};
    const ReferenceSmo ref = reference_smo(p, c.C, 1e-3, 5, k);
    EXPECT_EQ(svm.get_alphas(), ref.alpha);
    EXPECT_EQ(svm.get_bias(), ref.b);
    EXPECT_EQ(svm.get_active(), ref.active);
    // Guards against an empty agreement: two runs that never moved an alpha would also compare
    // equal.
    EXPECT_GT(std::count_if(ref.alpha.begin(), ref.alpha.end(), [](double a) { return a > 0; }),
              2);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SmoMatchesTheUnorganisedPasses,
                         ::testing::Values(ExactCase{"rbf", 1.0}, ExactCase{"rbf", 10.0},
                                           ExactCase{"poly", 0.5}, ExactCase{"linear", 1.0}));

// x = 2 (label +1) and x = 0 (label -1), linear kernel, C = 1. The first
// sample violates, its partner is sample 1 (|E_0 - E_1| = 2):
//   K00 = 4, K11 = 0, K01 = 0, eta = -4, E_0 = -1, E_1 = 1,
//   alpha_1 = 0 + (-1)(1 - (-1)) / -4 = 0.5, alpha_0 = 0.5,
//   b1 = 0 + 1 - 0.5 * 4 - 0 = -1, taken since 0 < alpha_0 < C.
// Both samples then sit on the margin and are withdrawn, and every later pass
// is quiet: the fit ends with w = 1, b = -1, the maximum-margin separator.
TEST(SVMClassification, OneStepOnATwoSampleProblem) {
    SVMClassification svm(1.0, 1e-3, 0, "linear");
    svm.fit({2.0, 0.0}, {1.0, -1.0}, 2, 1);
    EXPECT_EQ(svm.get_alphas(), (Vec{0.5, 0.5}));
    EXPECT_EQ(svm.get_bias(), -1.0);
    EXPECT_EQ(svm.get_weights(), (Vec{1.0}));
    EXPECT_EQ(svm.predict_score({2.0, 0.0, 1.5}, 3, 1), (Vec{1.0, -1.0, 0.5}));
    // x = 1 scores 1 * 1 - 1 = 0, and a score of exactly zero is labelled +1.
    EXPECT_EQ(svm.predict({2.0, 0.0, 1.0}, 3, 1), (Vec{1.0, -1.0, 1.0}));
    EXPECT_TRUE(svm.is_calibrated());
    // The limit of 100 quiet counts ends on a multiple of 10: all reactivated.
    EXPECT_EQ(svm.get_active(), (Vec{1.0, 1.0}));
}

TEST(SVMClassification, KernelAtAndTheCacheAgree) {
    const Problem p = clouds(12, 4, 3);
    for (const char* kernel : {"poly", "rbf"}) {
        SVMClassification svm(1.0, 1e-3, 1, kernel, false, 0.3, 1.0, 3);
        svm.fit(p.X, p.y, p.n, p.m);
        const Vec& gram = svm.get_gram();
        ASSERT_EQ(gram.size(), p.n * p.n);
        for (size_t a = 0; a < p.n; ++a)
            for (size_t c = 0; c < p.n; ++c) {
                // Both kernels are recomputed from the raw columns, the RBF through the squared
                // distance. Tolerances grow with the expected value because the cubic polynomial
                // can become large.
                double dot = 0.0, d2 = 0.0;
                for (size_t f = 0; f < p.m; ++f) {
                    dot += p.X[a + f * p.n] * p.X[c + f * p.n];
                    d2 += std::pow(p.X[a + f * p.n] - p.X[c + f * p.n], 2);
                }
                const double expected = std::string(kernel) == "poly" ? std::pow(dot + 1.0, 3)
                                                                      : std::exp(-0.3 * d2);
                EXPECT_NEAR(svm.kernel_at(a, c), expected, 1e-9 * std::max(1.0, expected));
                EXPECT_NEAR(gram[a + c * p.n], svm.kernel_at(a, c),
                            1e-12 * std::max(1.0, expected));
                EXPECT_EQ(gram[a + c * p.n], gram[c + a * p.n]);
            }
        EXPECT_THROW(svm.kernel_at(p.n, 0), std::out_of_range);
    }
    SVMClassification linear(1.0, 1e-3, 1, "linear");
    linear.fit(p.X, p.y, p.n, p.m);
    // A linear fit stores no kernel matrix, so kernel_at has to work from the training columns.
    EXPECT_TRUE(linear.get_gram().empty());
    EXPECT_EQ(linear.kernel_at(2, 5), kestrix::strided_dot(p.X.data() + 2, p.X.data() + 5, 4, 12));
}

// Fits that never reach the bookkeeping in a pass must still end.
TEST(SVMClassification, DegenerateFitsTerminate) {
    const Problem p = clouds(10, 2, 5);
    // With a single class, two zero alphas leave the range [0, 0], so no pair can ever move.
    SVMClassification single(1.0, 1e-3, 100, "rbf");
    single.fit(p.X, Vec(p.n, 1.0), p.n, p.m);
    for (double a : single.get_alphas()) EXPECT_EQ(a, 0.0);

    // Identical rows make every RBF value 1, so eta = 2 - 1 - 1 = 0 and each step is refused.
    SVMClassification constant(1.0, 1e-3, 100, "rbf");
    constant.fit(Vec(p.n * p.m, 2.5), p.y, p.n, p.m);
    EXPECT_EQ(constant.getGamma(), 0.5);
    for (double a : constant.get_alphas()) EXPECT_EQ(a, 0.0);

    SVMClassification empty(1.0, 1e-3, 100, "linear");
    empty.fit({}, {}, 0, 3);
    EXPECT_TRUE(empty.check_initialize());
    EXPECT_FALSE(empty.is_calibrated());
    EXPECT_EQ(empty.get_weights(), Vec(3, 0.0));
    EXPECT_EQ(empty.predict_proba({1, 2, 3}, 1, 3), (Vec{0.5, 0.5}));
}

TEST(SVMClassification, UnfittedScoresAreTheBias) {
    for (const char* kernel : {"linear", "poly", "rbf"}) {
        for (bool approx : {false, true}) {
            SVMClassification svm(1.0, 1e-3, 5, kernel, true, 0.1, 0.0, 3, approx);
            EXPECT_FALSE(svm.check_initialize());
            EXPECT_EQ(svm.getGamma(), 0.0);
            EXPECT_EQ(svm.predict_score({1, 2, 3, 4}, 2, 2), Vec(2, 0.0));
            EXPECT_EQ(svm.predict({1, 2, 3, 4}, 2, 2), Vec(2, 1.0));
            EXPECT_EQ(svm.predict_proba({1, 2, 3, 4}, 2, 2), Vec(4, 0.5));
        }
    }
}

TEST(SVMClassification, FeatureCountMustMatchTheFit) {
    const Problem p = clouds(20, 3, 9);
    for (bool approx : {false, true}) {
        SVMClassification svm(1.0, 1e-3, 5, "linear", true, 0.1, 0.0, 3, approx);
        svm.fit(p.X, p.y, p.n, p.m);
        // The first two calls pass buffers that fit their stated shape but have 4 and 2 features
        // instead of 3; the third has 5 values where 2 x 3 needs 6.
        EXPECT_THROW(svm.predict_score(Vec(8), 2, 4), std::invalid_argument);
        EXPECT_THROW(svm.predict(Vec(4), 2, 2), std::invalid_argument);
        EXPECT_THROW(svm.predict_score(Vec(5), 2, 3), std::invalid_argument);
    }
}

TEST(SVMClassification, FeatureMapModeTrainsOnFeaturesAndPredictsLinearly) {
    const Problem p = clouds(30, 4, 11);
    SVMClassification svm(1.0, 1e-3, 5, "rbf", true, 0.1, 0.0, 3, true);
    svm.fit(p.X, p.y, p.n, p.m);
    // The weights live in the 100-dimensional mapped space, not in the 4 input features.
    ASSERT_EQ(svm.get_weights().size(), 100u);
    ASSERT_EQ(svm.get_gram().size(), p.n * p.n);
    Vec Z;
    svm.compute_approx_features(p.X, Z, p.n, p.m);
    const Vec s = svm.predict_score(p.X, p.n, p.m);
    for (size_t i = 0; i < p.n; ++i) {
        double expected = svm.get_bias();
        for (size_t j = 0; j < 100; ++j) expected += svm.get_weights()[j] * Z[i + j * p.n];
        EXPECT_NEAR(s[i], expected, 1e-12);
    }
    // A second model fitted on the same data must draw the same map, otherwise its alphas could
    // not be compared.
    SVMClassification again(1.0, 1e-3, 5, "rbf", true, 0.1, 0.0, 3, true);
    again.fit(p.X, p.y, p.n, p.m);
    EXPECT_EQ(again.get_rff_weights(), svm.get_rff_weights());
    EXPECT_EQ(again.get_alphas(), svm.get_alphas());
}

// Scores skip the terms with alpha_l = 0 only where that changes nothing.
TEST(SVMClassification, ExpansionScoresEqualTheFullSums) {
    const Problem p = clouds(50, 3, 17);
    Problem q = clouds(9, 3, 18);
    // Index 4 is feature 0 of sample 4, so exactly one query sample carries a NaN.
    q.X[4] = NAN;
    for (const char* kernel : {"poly", "rbf"}) {
        SVMClassification svm(1.0, 1e-3, 5, kernel, true, 0.0, 0.5, 2);
        svm.fit(p.X, p.y, p.n, p.m);
        const KernelParams k{kestrix::kernel_kind(kernel), svm.getGamma(), 0.5, 2};
        const Vec& alpha = svm.get_alphas();
        // Some alphas must be zero, or the skipping under test would never happen.
        ASSERT_GT(std::count(alpha.begin(), alpha.end(), 0.0), 0);
        const Vec s = svm.predict_score(q.X, q.n, q.m);
        for (size_t i = 0; i < q.n; ++i) {
            Vec x(q.m);
            for (size_t f = 0; f < q.m; ++f) x[f] = q.X[i + f * q.n];
            double acc = svm.get_bias();
            for (size_t l = 0; l < p.n; ++l)
                acc = std::fma(alpha[l] * p.y[l],
                               kestrix::scoring_kernel(k, x.data(), p.X.data() + l, p.m, p.n), acc);
            if (i == 4) {
                EXPECT_TRUE(std::isnan(s[i])) << kernel;
            } else {
                EXPECT_EQ(s[i], acc) << kernel << " sample " << i;
            }
        }
        // Every alpha zero: a NaN feature still reaches the score through 0 * NaN.
        SVMClassification idle(1.0, 1e-3, 5, kernel);
        idle.fit(p.X, Vec(p.n, 1.0), p.n, p.m);
        EXPECT_TRUE(std::isnan(idle.predict_score(q.X, q.n, q.m)[4])) << kernel;
        EXPECT_EQ(idle.predict_score(q.X, q.n, q.m)[0], 0.0) << kernel;
    }
}

TEST(SVMClassification, ProbabilitiesAreCalibratedSampleMajorPairs) {
    const Problem p = clouds(30, 2, 13);
    SVMClassification svm(1.0, 1e-3, 5, "rbf");
    svm.fit(p.X, p.y, p.n, p.m);
    ASSERT_TRUE(svm.is_calibrated());
    const Vec s = svm.predict_score(p.X, p.n, p.m);
    const Vec proba = svm.predict_proba(p.X, p.n, p.m);
    ASSERT_EQ(proba.size(), 2 * p.n);
    for (size_t i = 0; i < p.n; ++i) {
        EXPECT_NEAR(proba[2 * i] + proba[2 * i + 1], 1.0, 1e-15);
        for (size_t k = 0; k < p.n; ++k) {
            if (s[k] > s[i]) {
                // Not strict, since two different scores may round to the same probability.
                EXPECT_GE(proba[2 * k + 1], proba[2 * i + 1]);
            }
        }
    }
}

TEST(SVMClassification, UnknownKernelFailsAtTheFirstEvaluation) {
    const Problem p = clouds(6, 2, 1);
    // Kernel names are case-sensitive; the constructor accepts this one and the error appears only
    // in fit.
    SVMClassification svm(1.0, 1e-3, 5, "Linear");
    try {
        svm.fit(p.X, p.y, p.n, p.m);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unsupported kernel type");
    }
    // The failed fit still counts as initialised, so predicting does not throw and returns the
    // zero bias.
    EXPECT_TRUE(svm.check_initialize());
    EXPECT_FALSE(svm.is_calibrated());
    EXPECT_EQ(svm.predict_score(p.X, p.n, p.m), Vec(p.n, 0.0));
}

TEST(SVMClassification, RejectsInconsistentSizes) {
    SVMClassification svm(1.0, 1e-3, 5, "linear");
    EXPECT_THROW(svm.fit(Vec(5), Vec(2), 2, 3), std::invalid_argument);
    EXPECT_THROW(svm.fit(Vec(6), Vec(1), 2, 3), std::invalid_argument);
    EXPECT_THROW(svm.predict_score(Vec(5), 2, 3), std::invalid_argument);
    // Unlike the unknown kernel, a size mismatch is rejected before the model is marked as
    // initialised.
    EXPECT_FALSE(svm.check_initialize());
}

}  // namespace

}  // namespace svm_classification_tests
