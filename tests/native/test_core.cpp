#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimator.hpp"
#include "linear/linear_regression.hpp"

namespace core_tests {

using kestrix::ClassificationBase;
using kestrix::EstimatorBase;
using kestrix::RegressionBase;
using kestrix::UnsupervisedEstimatorBase;
using Vec = std::vector<double>;

namespace {

// Records which operations ran, with which arguments, in order.
class RecordingUnsupervised : public UnsupervisedEstimatorBase {
public:
    using UnsupervisedEstimatorBase::fit;
    std::vector<std::string> calls;
    Vec seen_X;
    size_t seen_n = 0, seen_m = 0;
    // When set, fit throws after logging itself, so a failed attempt still shows up in calls.
    bool fail_fit = false;

    void fit(const Vec& X, size_t n, size_t m) override {
        calls.push_back("fit");
        seen_X = X;
        seen_n = n;
        seen_m = m;
        if (fail_fit) throw std::invalid_argument("boom");
    }
    // The result depends on the first value of X, so a test can tell that its own matrix arrived:
    // X starting with 1 and n = 2 gives {2, 2}.
    Vec predict(const Vec& X, size_t n, size_t) override {
        calls.push_back("predict");
        return Vec(n, X.empty() ? 0.0 : X[0] + 1.0);
    }
    Vec transform(const Vec& X, size_t n, size_t m) override {
        calls.push_back("transform");
        Vec out(X);
        out.resize(n * m);
        return out;
    }
};

TEST(UnsupervisedBase, SupervisedFitIgnoresY) {
    const Vec X{1, 2, 3, 4, 5, 6};
    // With n = 2 these targets are empty, too short and far too long; each must pass without an
    // error.
    for (const Vec& y : {Vec{}, Vec{9}, Vec(100, 7.0)}) {
        RecordingUnsupervised est;
        EstimatorBase& base = est;
        base.fit(X, y, 2, 3);
        EXPECT_EQ(est.calls, std::vector<std::string>{"fit"});
        EXPECT_EQ(est.seen_X, X);
        EXPECT_EQ(est.seen_n, 2u);
        EXPECT_EQ(est.seen_m, 3u);
    }
}

TEST(UnsupervisedBase, FitTransformAndFitPredictCompose) {
    const Vec X{1, 2, 3, 4};
    RecordingUnsupervised est;
    UnsupervisedEstimatorBase& base = est;
    EXPECT_EQ(base.fit_transform(X, 2, 2), X);
    EXPECT_EQ(base.fit_predict(X, 2, 2), Vec(2, 2.0));
    EXPECT_EQ(est.calls, (std::vector<std::string>{"fit", "transform", "fit", "predict"}));
}

TEST(UnsupervisedBase, FailedFitStopsComposition) {
    RecordingUnsupervised est;
    est.fail_fit = true;
    UnsupervisedEstimatorBase& base = est;
    EXPECT_THROW(base.fit_transform(Vec{1}, 1, 1), std::invalid_argument);
    EXPECT_THROW(base.fit_predict(Vec{1}, 1, 1), std::invalid_argument);
    // Two entries, one per composed call: the exception left each before transform or predict
    // could run.
    EXPECT_EQ(est.calls, (std::vector<std::string>{"fit", "fit"}));
}

// Destroying through any base pointer runs the derived destructor.
template <class Base>
struct Tracked : Base {
    // Points at a flag outside the object, since a member could not be read after destruction.
    bool* destroyed;
    explicit Tracked(bool* d) : destroyed(d) {}
    ~Tracked() override { *destroyed = true; }
    void fit(const Vec&, const Vec&, size_t, size_t) override {}
    Vec predict(const Vec&, size_t, size_t) override { return {}; }
};
struct TrackedClassifier : Tracked<ClassificationBase> {
    using Tracked::Tracked;
    Vec predict_proba(const Vec&, size_t, size_t) override { return {}; }
};
struct TrackedUnsupervised : RecordingUnsupervised {
    bool* destroyed;
    explicit TrackedUnsupervised(bool* d) : destroyed(d) {}
    ~TrackedUnsupervised() override { *destroyed = true; }
};

template <class Base, class Derived>
bool destroyed_through_base() {
    // Declared outside the inner block so that it outlives the object; the block's end deletes
    // through Base* before the flag is returned.
    bool destroyed = false;
    { std::unique_ptr<Base> p(new Derived(&destroyed)); }
    return destroyed;
}

TEST(EstimatorBase, VirtualDestructorThroughEveryBase) {
    EXPECT_TRUE((destroyed_through_base<EstimatorBase, Tracked<RegressionBase>>()));
    EXPECT_TRUE((destroyed_through_base<RegressionBase, Tracked<RegressionBase>>()));
    EXPECT_TRUE((destroyed_through_base<ClassificationBase, TrackedClassifier>()));
    EXPECT_TRUE((destroyed_through_base<EstimatorBase, TrackedClassifier>()));
    EXPECT_TRUE((destroyed_through_base<UnsupervisedEstimatorBase, TrackedUnsupervised>()));
    EXPECT_TRUE((destroyed_through_base<EstimatorBase, TrackedUnsupervised>()));
    // make_shared destroys the object as the type it created, so this covers shared ownership
    // rather than deletion through a base pointer.
    bool destroyed = false;
    { std::shared_ptr<EstimatorBase> p = std::make_shared<Tracked<RegressionBase>>(&destroyed); }
    EXPECT_TRUE(destroyed);
}

// Samples (1, 2, 3) and (4, 5, 6) stored feature by feature are 1, 4, 2, 5, 3, 6;
// an estimator reads them that way.
TEST(DataLayout, EstimatorsReadColumnMajor) {
    // y = x0 + 10 x1 + 100 x2 on four samples in general position.
    const Vec rows[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {2, 3, 5}};
    const size_t n = 5, m = 3;
    Vec X(n * m), y(n);
    for (size_t i = 0; i < n; ++i) {
        // Sample i of feature j sits at i + j * n: the 3 in the last row goes to 4 + 1 * 5 = 9.
        for (size_t j = 0; j < m; ++j) X[i + j * n] = rows[i][j];
        y[i] = rows[i][0] + 10 * rows[i][1] + 100 * rows[i][2];
    }
    kestrix::LinearRegression lr;
    lr.fit(X, y, n, m);
    const Vec p = lr.predict(Vec{1, 4, 2, 5, 3, 6}, 2, 3);
    ASSERT_EQ(p.size(), 2u);
    // 1 + 10 * 2 + 100 * 3 = 321; reading the buffer row by row would take (1, 4, 2) and give 241.
    EXPECT_NEAR(p[0], 321.0, 1e-8);
    EXPECT_NEAR(p[1], 654.0, 1e-8);
}

}  // namespace

}  // namespace core_tests
