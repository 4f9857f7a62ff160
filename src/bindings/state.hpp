/*
 * Converts fitted estimators to plain Python tuples and rebuilds them from such tuples. For each
 * estimator a get overload writes the fields in a fixed order, and a matching set function reads
 * them back in that order through a Reader, which turns type and length errors into ValueError.
 * The tuple's length tells which layout it has, so the set functions choose a length before they
 * read anything. Trees and forests share one node format, and the SVM nests a logistic
 * regression's tuple inside its own. At the end, pickle_state attaches a get and set pair to a
 * bound class.
 */
#pragma once
// Pickle support for the estimators: __getstate__ gives a tuple of the
// constructor parameters followed by the whole fitted state, and
// __setstate__ rebuilds the object through its constructor (so the
// constructor's own checks apply) before restoring that state.
//
// A state may come from anywhere, so everything a later call indexes with is
// checked first: tree links, feature numbers, share counts and centroid or
// component sizes. Any mismatch raises ValueError naming the class and the
// field; nothing half-restored is ever handed back.
//
// Scratch members (LinearRegression's cached augmented matrix, the tree's
// serial split-search hint) are execution details, not state, and are left
// out. The SVM's n x n kernel cache is not stored either: it is rebuilt from
// the stored training matrix, value for value.

#include <cstddef>
#include <cstdint>
#include <climits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cluster/kmeans.hpp"
#include "decomposition/pca.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "linear/linear_regression.hpp"
#include "linear/ridge_regression.hpp"
#include "logistic/logistic_regression.hpp"
#include "svm/svm_classification.hpp"
#include "tree/decision_tree_classification.hpp"
#include "tree/random_forest_classification.hpp"

namespace kestrix {

namespace state_detail {

namespace py = pybind11;

// Reads a state tuple field by field; every failure is a ValueError.
class Reader {
public:
    // The length is checked here once, so next and raw index the tuple without a bounds check of
    // their own. A caller must therefore read no more than expected items in total. cls is kept as
    // a pointer, not copied, so the name has to outlive the reader; the callers pass string
    // literals.
    Reader(const py::handle& state, const char* cls, size_t expected) : cls(cls) {
        if (!py::isinstance<py::tuple>(state))
            fail("expected a tuple, got " + std::string(py::str(py::type::of(state).attr("__name__"))));
        // The borrow does no type check, which is why the isinstance test has to come first. It
        // takes a reference of its own, so the items stay alive as long as the reader, even when
        // the caller passed a temporary tuple.
        items = py::reinterpret_borrow<py::tuple>(state);
        if (items.size() != expected)
            fail("expected a tuple of " + std::to_string(expected) + " items, got " +
                 std::to_string(items.size()));
    }

    // Reads the item at the cursor and converts it to V. The field name is used only for the error
    // text, not for lookup, so the order of calls must follow the order in which the matching get
    // wrote the fields.
    template <class V>
    V next(const char* field) {
        // The cursor moves on before the cast, so each call uses up exactly one item.
        const py::handle item = items[index++];
        try {
            return item.cast<V>();
        } catch (const py::cast_error&) {
            // fail never returns, so this path needs no return value.
            fail(std::string("field '") + field + "' has the wrong type (" +
                 std::string(py::str(py::type::of(item).attr("__name__"))) + ")");
        }
    }

    // Hands out the next item unconverted, either to parse it later or just to step over a field
    // that was read elsewhere. The handle owns no reference: it is valid only while the tuple
    // lives.
    py::handle raw() { return items[index++]; }

    // Marked noreturn so that callers can end a catch block or a non-void function with it. An
    // object assigned inside a try block is therefore set whenever execution gets past a catch
    // that calls fail.
    [[noreturn]] void fail(const std::string& why) const {
        throw py::value_error(std::string("malformed ") + cls + " state: " + why);
    }

    void require(bool ok, const std::string& why) const {
        if (!ok) fail(why);
    }

    const char* cls;

private:
    py::tuple items;
    size_t index = 0;
};

}  // namespace state_detail

// Holds the field order of every saved state. Each get and its set function must change together:
// a field added to one side only shifts all later reads. New fields go after the existing ones, so
// that an older tuple is still a prefix of the new layout and can be told apart by its length
// alone. The get overloads share one name because pickle_state picks one by the estimator's type.
struct StateAccess {
    using Tuple = pybind11::tuple;
    using Reader = state_detail::Reader;
    template <class T>
    using Ptr = std::shared_ptr<T>;

    // --- linear models ---------------------------------------------------

    // The dense regressors' states end with their keyword-only options; a
    // state without them (from before they existed) gets their defaults.
    // Any other length is reported against the current one.
    // The length of a state from any release that knew `lengths` (ascending):
    // the state's own when it is one of them, else the newest.
    static size_t known_state_length(const pybind11::object& state,
                                     std::initializer_list<size_t> lengths) {
        // Anything but a tuple counts as length 0 here; the Reader built with the result then
        // rejects it by type, before it looks at the length.
        const size_t given = pybind11::isinstance<pybind11::tuple>(state) ? pybind11::len(state) : 0;
        for (size_t length : lengths)
            if (given == length) return length;
        // An unknown length yields the newest layout, so the Reader's message names that one: with
        // lengths 10, 14, 15 and 17, a tuple of 12 fails as "expected a tuple of 17 items, got
        // 12". The list must not be empty.
        return *(lengths.end() - 1);
    }

    // Chooses between two layouts. With before 3 and now 5, a tuple of 3 gives 3 and a tuple of 5
    // gives 5. A tuple of 4 also gives 5 and is then refused by the Reader, while one of 2 gives 3
    // and is refused against that. A non-tuple gives now and fails on its type.
    static size_t dense_state_length(const pybind11::object& state, size_t before,
                                     size_t now) {
        const bool old = pybind11::isinstance<pybind11::tuple>(state) &&
                         pybind11::len(state) <= before;
        return old ? before : now;
    }

    // The first three items are the older layout, and fit_intercept and rcond follow them;
    // set_linear relies on that split at 3.
    static Tuple get(const LinearRegression& e) {
        return pybind11::make_tuple(e.mode, e.weights, e.bias, e.fit_intercept, e.rcond);
    }
    static Ptr<LinearRegression> set_linear(pybind11::object state) {
        Reader r(state, "LinearRegression", dense_state_length(state, 3, 5));
        const auto mode = r.next<LinearDecompositionMode>("mode");
        auto weights = r.next<std::vector<double>>("weights");
        const double bias = r.next<double>("bias");
        // These values stand when the tuple has only three items.
        bool fit_intercept = true;
        double rcond = -1.0;
        // The Reader has already accepted the length, so it is either 3 or 5 here, and a length
        // above 3 means that both options are present.
        if (pybind11::len(state) > 3) {
            fit_intercept = r.next<bool>("fit_intercept");
            rcond = r.next<double>("rcond");
        }
        // The options are read before this point because the constructor takes them; the fitted
        // values are then written straight into the fields, since the constructor has no arguments
        // for them.
        auto e = std::make_shared<LinearRegression>(mode, fit_intercept, rcond);
        e->weights = std::move(weights);
        e->bias = bias;
        return e;
    }

    static Tuple get(const RidgeRegression& e) {
        return pybind11::make_tuple(e.lambda, e.penalize_bias, e.weights, e.bias,
                                    e.fit_intercept);
    }
    static Ptr<RidgeRegression> set_ridge(pybind11::object state) {
        Reader r(state, "RidgeRegression", dense_state_length(state, 4, 5));
        const double lambda = r.next<double>("lambda");
        const bool penalize_bias = r.next<bool>("penalize_bias");
        auto weights = r.next<std::vector<double>>("weights");
        const double bias = r.next<double>("bias");
        // The order of the two operands matters. For a four-item tuple the left side is already
        // true, so next is not called and cannot run past the end; for five items the left side is
        // false and the stored flag decides.
        const bool fit_intercept = pybind11::len(state) <= 4 || r.next<bool>("fit_intercept");
        auto e = std::make_shared<RidgeRegression>(lambda, penalize_bias, fit_intercept);
        e->weights = std::move(weights);
        e->bias = bias;
        return e;
    }

    // The sparse models keep weights and bias beside the solver's coefficient
    // vector (weights, then bias); only the latter is stored. Empty means
    // unfitted. After it come the opt-ins and the last solver run's report;
    // a state without them (the older, shorter tuple) restores the defaults
    // and an unreported run.
    struct SparseTail {
        // Holds the weights with the bias as the last element, or nothing for an unfitted model.
        std::vector<double> coefficients;
        SparseOptions options;
        int n_iter = 0;
        bool converged = false;
        double dual_gap = 0.0;
    };
    // Counts the items that follow the coefficients in the long layout: coordinate_descent,
    // fit_intercept, n_iter, converged and dual_gap. It must change together with sparse_tail and
    // read_sparse_tail.
    static constexpr size_t kSparseTailExtras = 5;

    // short_length counts the constructor parameters written first plus the coefficients. For
    // lasso that is 6 + 1 = 7, and the long form has 12 items; for elastic net it is 8 and 13. Any
    // other length falls back to the short one, so a lasso tuple of 10 is refused as not having 7
    // items.
    static size_t sparse_state_length(const pybind11::handle& state, size_t short_length) {
        const size_t long_length = short_length + kSparseTailExtras;
        return pybind11::isinstance<pybind11::tuple>(state) &&
                       pybind11::len(state) == long_length
                   ? long_length
                   : short_length;
    }

    // Expects the reader to stand just after the model's own parameters. The options and the
    // report come back together because the caller needs the options for the constructor, before
    // there is an object to put the rest in.
    static SparseTail read_sparse_tail(Reader& r, bool extended) {
        SparseTail t;
        t.coefficients = r.next<std::vector<double>>("coefficients");
        // A short tuple ends here, so reading on would index past it; the struct's initial values
        // are returned instead.
        if (!extended) return t;
        t.options.coordinate_descent = r.next<bool>("coordinate_descent");
        t.options.fit_intercept = r.next<bool>("fit_intercept");
        t.n_iter = r.next<int>("n_iter");
        t.converged = r.next<bool>("converged");
        t.dual_gap = r.next<double>("dual_gap");
        r.require(t.n_iter >= 0, "n_iter must be >= 0");
        return t;
    }

    // Rebuilds the separate weights and bias from the joined vector. Coefficients {2.0, 3.0, 0.5}
    // become weights {2.0, 3.0} and bias 0.5. The coefficients are moved out of t, so t must not
    // be used for them afterwards.
    static void restore_sparse(SparseCoefficients& out, SparseTail& t) {
        out.n_iter = t.n_iter;
        out.converged = t.converged;
        out.dual_gap = t.dual_gap;
        out.coefficients = std::move(t.coefficients);
        // For an unfitted model there is no last element: end() - 1 and back() would be undefined
        // on an empty vector. The run report above is restored in either case.
        if (out.coefficients.empty()) return;
        out.weights.assign(out.coefficients.begin(), out.coefficients.end() - 1);
        out.bias = out.coefficients.back();
    }

    // Written last by both sparse models, with the coefficients first, because the short layout
    // ends right after them.
    static Tuple sparse_tail(const SparseOptions& o, const SparseCoefficients& f) {
        return pybind11::make_tuple(f.coefficients, o.coordinate_descent, o.fit_intercept,
                                    f.n_iter, f.converged, f.dual_gap);
    }

    static Tuple get(const LassoRegression& e) {
        // Adding two tuples joins them into one flat tuple, so the tail's items count toward the
        // length that sparse_state_length tests; nesting the tail would give 7 items instead of
        // 12.
        return Tuple(pybind11::make_tuple(e.lambda, e.max_iter, e.tol, e.mode, e.admm_rho,
                                          e.penalize_bias) +
                     sparse_tail(e.options, e.fitted));
    }
    static Ptr<LassoRegression> set_lasso(pybind11::object state) {
        const size_t length = sparse_state_length(state, 7);
        Reader r(state, "LassoRegression", length);
        const double lambda = r.next<double>("lambda");
        const int max_iter = r.next<int>("max_iter");
        const double tol = r.next<double>("tol");
        const LassoSolverMode mode = r.next<LassoSolverMode>("mode");
        const double rho = r.next<double>("admm_rho");
        const bool penalize_bias = r.next<bool>("penalize_bias");
        // Has to run before the constructor call, which takes two of the options found in the
        // tail.
        SparseTail t = read_sparse_tail(r, length > 7);
        auto e = std::make_shared<LassoRegression>(lambda, max_iter, tol, mode, rho,
                                                   penalize_bias, t.options.coordinate_descent,
                                                   t.options.fit_intercept);
        restore_sparse(e->fitted, t);
        return e;
    }

    static Tuple get(const ElasticnetRegression& e) {
        return Tuple(pybind11::make_tuple(e.lambda1, e.lambda2, e.max_iter, e.tol, e.mode,
                                          e.admm_rho, e.penalize_bias) +
                     sparse_tail(e.options, e.fitted));
    }
    static Ptr<ElasticnetRegression> set_elasticnet(pybind11::object state) {
        // One more than for lasso, since this model has two penalty values in front: 7 parameters
        // and the coefficients make 8.
        const size_t length = sparse_state_length(state, 8);
        Reader r(state, "ElasticnetRegression", length);
        const double lambda1 = r.next<double>("lambda1");
        const double lambda2 = r.next<double>("lambda2");
        const int max_iter = r.next<int>("max_iter");
        const double tol = r.next<double>("tol");
        const ElasticNetSolverMode mode = r.next<ElasticNetSolverMode>("mode");
        const double rho = r.next<double>("admm_rho");
        const bool penalize_bias = r.next<bool>("penalize_bias");
        SparseTail t = read_sparse_tail(r, length > 8);
        auto e = std::make_shared<ElasticnetRegression>(
            lambda1, lambda2, max_iter, tol, mode, rho, penalize_bias,
            t.options.coordinate_descent, t.options.fit_intercept);
        restore_sparse(e->fitted, t);
        return e;
    }

    // --- logistic regression --------------------------------------------

    // The opt-ins and the fitted fields that came with them follow the
    // original 12 items; a 12-item state restores them at their defaults.
    static Tuple get(const LogisticRegression& e) {
        // An unset stall_tol is stored as None, which the optional<double> read in set_logistic
        // turns back into an empty optional.
        pybind11::object stall_tol = pybind11::none();
        if (e.stall_tol) stall_tol = pybind11::float_(*e.stall_tol);
        return pybind11::make_tuple(e.solver, e.lambda, e.tol, e.maxIter, e.ls_alpha_init,
                                    e.ls_rho, e.ls_c, e.history_size, e.lbfgs_k, e.fitted,
                                    e.weights, e.bias, e.fit_intercept, e.penalize_intercept,
                                    e.multinomial, stall_tol, e.threaded, e.tol_on_max_abs,
                                    e.intercepts,
                                    e.n_classes, e.n_iter, e.converged);
    }
    // Builds the object at one of two points. A 12-item tuple has everything the short constructor
    // call needs and returns early; a 22-item one must first read six more options, because they
    // are constructor arguments too. The SVM calls this function for its calibrator, so a change
    // here also affects saved SVMs.
    static Ptr<LogisticRegression> set_logistic(pybind11::object state) {
        constexpr size_t kOriginal = 12, kCurrent = 22;
        const bool current = pybind11::isinstance<pybind11::tuple>(state) &&
                             pybind11::len(state) == kCurrent;
        // Every length other than 22 is checked against 12, so a tuple of 20 is reported as not
        // having 12 items.
        Reader r(state, "LogisticRegression", current ? kCurrent : kOriginal);
        const auto solver = r.next<LogisticRegressionSolverType>("solver");
        const double lambda = r.next<double>("lambda");
        const double tol = r.next<double>("tol");
        const int max_iter = r.next<int>("maxIter");
        const double alpha = r.next<double>("ls_alpha_init");
        const double rho = r.next<double>("ls_rho");
        const double c = r.next<double>("ls_c");
        const int history = r.next<int>("history_size");
        const int lbfgs_k = r.next<int>("lbfgs_k");
        const bool fitted = r.next<bool>("fitted");
        std::vector<double> weights = r.next<std::vector<double>>("weights");
        const double bias = r.next<double>("bias");
        if (!current) {
            auto e = std::make_shared<LogisticRegression>(solver, lambda, tol, max_iter, alpha,
                                                          rho, c, history, lbfgs_k);
            e->fitted = fitted;
            e->weights = std::move(weights);
            e->bias = bias;
            // The short layout has no class count. It is derived from the fitted flag: 2 for a
            // fitted model, 0 for an unfitted one.
            e->n_classes = fitted ? 2 : 0;
            return e;
        }
        const bool fit_intercept = r.next<bool>("fit_intercept");
        const bool penalize_intercept = r.next<bool>("penalize_intercept");
        const bool multinomial = r.next<bool>("multinomial");
        const auto stall_tol = r.next<std::optional<double>>("stall_tol");
        const bool threaded = r.next<bool>("threaded");
        const bool tol_on_max_abs = r.next<bool>("tol_on_max_abs");
        Ptr<LogisticRegression> e;
        try {
            e = std::make_shared<LogisticRegression>(solver, lambda, tol, max_iter, alpha, rho,
                                                     c, history, lbfgs_k, fit_intercept,
                                                     penalize_intercept, multinomial, stall_tol,
                                                     threaded, tol_on_max_abs);
        } catch (const std::invalid_argument& error) {
            r.fail(error.what());
        }
        e->fitted = fitted;
        e->weights = std::move(weights);
        e->bias = bias;
        e->intercepts = r.next<std::vector<double>>("intercepts");
        e->n_classes = r.next<int>("n_classes");
        e->n_iter = r.next<int>("n_iter");
        e->converged = r.next<bool>("converged");
        // The test for at least one class comes first, so that the casts never see a negative
        // number and the modulo never divides by zero. With 3 classes and 4 features there must be
        // 3 intercepts and 12 weights; 13 weights would leave a remainder of 1 and fail.
        if (fitted && multinomial) {
            r.require(e->n_classes >= 1 &&
                          e->intercepts.size() == static_cast<size_t>(e->n_classes) &&
                          e->weights.size() % static_cast<size_t>(e->n_classes) == 0,
                      "a multinomial model needs n_classes intercepts and n_classes * "
                      "n_features weights");
        }
        if (fitted && !multinomial)
            r.require(e->n_classes == 2, "a fitted binary model has n_classes 2");
        return e;
    }

    // --- support vector machine -----------------------------------------

    static Tuple get(const SVMClassification& e) {
        // Two items are not plain fields. The kernel cache is reduced to a flag that says whether
        // it existed, and the calibrator becomes a nested tuple through the LogisticRegression
        // overload of get.
        return pybind11::make_tuple(
            e.C, e.tol, e.max_passes, e.kernel, e.gamma_scale, e.gamma, e.coef0, e.degree,
            e.approx_kernel, e.initialized, e.alphas, e.bias, e.weights, e.errors, e.sq_norms,
            !e.gram.empty(), e.active, e.X_train, e.y_train, e.n_train, e.m_train,
            e.n_random_features, e.rff_weights, e.rff_offsets, get(e.calibrator), e.calibrated,
            e.m_fit, e.solver, e.cache_size, e.shrinking, e.max_iter, e.n_iter, e.converged,
            e.support, e.calibrate);
    }
    // The solver opt-ins and their fitted fields follow the original 27 items;
    // a 27-item state restores the simplified solver and an unreported fit.
    // The calibrate opt-in came last: a 34-item state calibrates.
    static Ptr<SVMClassification> set_svm(pybind11::object state) {
        constexpr size_t kOriginal = 27, kSolver = 34, kCurrent = 35;
        const size_t length = pybind11::isinstance<pybind11::tuple>(state) ? pybind11::len(state) : 0;
        // Lengths 34 and 35 share the same order up to item 34, so one path handles both and only
        // the last read depends on the exact length. Any other length is checked against 27.
        const bool current = length == kSolver || length == kCurrent;
        Reader r(state, "SVMClassification", current ? length : kOriginal);
        const double C = r.next<double>("C");
        const double tol = r.next<double>("tol");
        const int max_passes = r.next<int>("max_passes");
        const std::string kernel = r.next<std::string>("kernel");
        const bool gamma_scale = r.next<bool>("gamma_scale");
        const double gamma = r.next<double>("gamma");
        const double coef0 = r.next<double>("coef0");
        const int degree = r.next<int>("degree");
        const bool approx_kernel = r.next<bool>("approx_kernel");
        // The opt-ins sit at the end of the tuple but are constructor
        // arguments, so they are read ahead of the fitted fields.
        std::string solver = "simplified";
        double cache_size = 200.0;
        bool shrinking = true;
        int max_iter = -1;
        bool calibrate = true;
        if (current) {
            const pybind11::tuple items = pybind11::reinterpret_borrow<pybind11::tuple>(state);
            // The slice covers items 27 up to the end, which gives this reader 7 items for a
            // 34-item state and 8 for a 35-item one. Its length check therefore always matches;
            // what it adds is the type check of each field.
            Reader tail(pybind11::tuple(items[pybind11::slice(kOriginal, length, 1)]),
                        "SVMClassification", length - kOriginal);
            solver = tail.next<std::string>("solver");
            cache_size = tail.next<double>("cache_size");
            shrinking = tail.next<bool>("shrinking");
            max_iter = tail.next<int>("max_iter");
            // These are stepped over here and read by the main reader once the object exists.
            // Without the loop the next read would take n_iter for calibrate.
            for (int k = 0; k < 3; ++k) tail.raw();  // n_iter, converged, support
            if (length == kCurrent) calibrate = tail.next<bool>("calibrate");
        }
        Ptr<SVMClassification> e;
        try {
            e = std::make_shared<SVMClassification>(C, tol, max_passes, kernel, gamma_scale, gamma,
                                                    coef0, degree, approx_kernel, solver,
                                                    cache_size, shrinking, max_iter, calibrate);
        } catch (const std::invalid_argument& error) {
            r.fail(error.what());
        }
        // gamma as the last fit derived it (the constructor zeroes it for "scale").
        e->gamma = gamma;
        e->initialized = r.next<bool>("initialized");
        e->alphas = r.next<std::vector<double>>("alphas");
        e->bias = r.next<double>("bias");
        e->weights = r.next<std::vector<double>>("weights");
        e->errors = r.next<std::vector<double>>("errors");
        e->sq_norms = r.next<std::vector<double>>("sq_norms");
        // Kept in a local and acted on only at the end, since the cache can be rebuilt only when
        // the training matrix and its sizes have been restored and checked.
        const bool gram = r.next<bool>("gram");
        e->active = r.next<std::vector<double>>("active");
        e->X_train = r.next<std::vector<double>>("X_train");
        e->y_train = r.next<std::vector<double>>("y_train");
        e->n_train = r.next<size_t>("n_train");
        e->m_train = r.next<size_t>("m_train");
        e->n_random_features = r.next<size_t>("n_random_features");
        // The constructor fixes the map at 100 features; a larger saved count
        // would only make the next fit allocate without bound.
        r.require(e->n_random_features == 100, "n_random_features must be 100");
        e->rff_weights = r.next<std::vector<double>>("rff_weights");
        e->rff_offsets = r.next<std::vector<double>>("rff_offsets");
        // The nested state goes through all of set_logistic's own checks, and its errors name
        // LogisticRegression. The result is copied into the member, because the SVM holds its
        // calibrator by value.
        e->calibrator = *set_logistic(r.next<pybind11::object>("calibrator"));
        e->calibrated = r.next<bool>("calibrated");
        e->m_fit = r.next<size_t>("m_fit");
        if (current) {
            // solver, cache_size, shrinking, max_iter: read ahead for the constructor.
            for (int k = 0; k < 4; ++k) r.raw();
            e->n_iter = r.next<int>("n_iter");
            e->converged = r.next<bool>("converged");
            e->support = r.next<std::vector<size_t>>("support");
            if (length == kCurrent) r.raw();  // calibrate: read ahead for the constructor
            r.require(e->n_iter >= 0, "n_iter must be >= 0");
            // The per-sample lengths are demanded only of a fitted model whose solver is "smo";
            // for other states support may have a different length, such as the empty list a
            // 27-item state leaves behind.
            if (e->initialized && e->solver == "smo") {
                r.require(e->support.size() == e->n_train && e->alphas.size() == e->n_train,
                          "support and alphas must hold one value per stored sample");
            }
        }

        // Scores stride through the training matrix by n_train over m_train
        // columns, and BLAS takes both as int.
        const size_t limit = size_t{1} << 31;
        // This check must come before the products below. With every size under 2^31, a product
        // such as n_train * m_train stays under 2^62 and cannot wrap around in a 64-bit size_t, so
        // a wrapped product can never happen to equal the real vector length.
        r.require(e->n_train < limit && e->m_train < limit && e->m_fit < limit,
                  "training sizes must be below 2^31");
        // With 50 samples and 4 columns the matrix must hold exactly 200 values. An unfitted model
        // passes with both sizes 0 and an empty matrix.
        r.require(e->X_train.size() == e->n_train * e->m_train,
                  "X_train must hold n_train * m_train values");
        r.require(e->y_train.size() == e->n_train, "y_train must hold n_train values");
        if (e->initialized && e->approx_kernel) {
            // The feature map turns m_fit columns into m_train features.
            r.require(e->rff_offsets.size() == e->m_train &&
                          e->rff_weights.size() == e->m_train * e->m_fit,
                      "the feature map does not match m_train and m_fit");
        } else if (e->initialized) {
            r.require(e->m_train == e->m_fit, "m_train must equal m_fit without a feature map");
        }
        // Runs after all size checks, because the rebuild works from the restored training data.
        // The gamma written after construction also has to be in place by now, so that the cache
        // matches the kernel of the last fit.
        if (gram) e->build_kernel_cache();
        return e;
    }

    // --- trees ------------------------------------------------------------

    // The fitted part of a tree: sizes, then the nodes as parallel lists in
    // pre-order, with the leaves' class shares concatenated in node order,
    // then the nodes' sample weights (absent from older states: the sample
    // counts).
    static Tuple tree_fitted(const DecisionTreeClassification& t) {
        const size_t count = t.nodes.size();
        std::vector<int> feature(count), left(count), right(count), predicted(count);
        std::vector<bool> leaf(count);
        std::vector<double> threshold(count), impurity(count), weight(count), shares;
        std::vector<size_t> samples(count);
        for (size_t i = 0; i < count; ++i) {
            const TreeNode& node = t.nodes[i];
            feature[i] = node.feature;
            threshold[i] = node.threshold;
            left[i] = node.left;
            right[i] = node.right;
            leaf[i] = node.is_leaf;
            predicted[i] = node.predicted_class;
            samples[i] = node.n_samples;
            impurity[i] = node.impurity;
            weight[i] = node.weight;
            // No offsets are stored: each leaf adds n_classes values, and the reader cuts the list
            // up again by walking the nodes in the same order. Two leaves in a three-class tree
            // give six values, the first three belonging to the leaf that comes first.
            if (node.is_leaf)
                shares.insert(shares.end(), node.distribution.begin(), node.distribution.end());
        }
        return pybind11::make_tuple(t.n_features, t.n_classes, t.leaf_count, feature, threshold,
                                    left, right, leaf, predicted, samples, impurity, shares,
                                    weight);
    }

    // Every internal node links forward to two later nodes and tests a
    // feature the tree was fitted on, so a walk always ends at a leaf inside
    // the node list; every leaf holds exactly n_classes shares.
    static void restore_tree_fitted(DecisionTreeClassification& t, pybind11::handle state,
                                    const char* cls) {
        const bool old = pybind11::isinstance<pybind11::tuple>(state) &&
                         pybind11::len(state) == 12;
        Reader r(state, cls, old ? 12 : 13);
        const size_t n_features = r.next<size_t>("n_features");
        const int n_classes = r.next<int>("n_classes");
        const int leaf_count = r.next<int>("leaf_count");
        const auto feature = r.next<std::vector<int>>("feature");
        const auto threshold = r.next<std::vector<double>>("threshold");
        const auto left = r.next<std::vector<int>>("left");
        const auto right = r.next<std::vector<int>>("right");
        const auto leaf = r.next<std::vector<bool>>("is_leaf");
        const auto predicted = r.next<std::vector<int>>("predicted_class");
        const auto samples = r.next<std::vector<size_t>>("n_samples");
        const auto impurity = r.next<std::vector<double>>("impurity");
        const auto shares = r.next<std::vector<double>>("distribution");
        // Starts from the sample counts converted to double, which is what a 12-item state without
        // weights keeps; a 13-item state overwrites them on the next line.
        std::vector<double> weight(samples.begin(), samples.end());
        if (!old) weight = r.next<std::vector<double>>("weight");

        const size_t count = feature.size();
        // Comparing every list with the first one lets the loop below index all of them with the
        // same i. It has to come before the loop, or a short list would be read past its end.
        r.require(threshold.size() == count && left.size() == count && right.size() == count &&
                      leaf.size() == count && predicted.size() == count &&
                      samples.size() == count && impurity.size() == count &&
                      weight.size() == count,
                  "the node lists differ in length");
        // Rules out a negative count before the cast to size_t, where -1 would become a huge
        // number. Zero classes are accepted only for a tree without nodes.
        r.require(n_classes >= 0 && (count == 0 || n_classes >= 1),
                  "n_classes must be at least 1 in a fitted tree");
        r.require(count == 0 || n_features <= static_cast<size_t>(INT_MAX),
                  "n_features out of range");
        const size_t K = static_cast<size_t>(n_classes);
        std::vector<TreeNode> nodes(count);
        // Position in shares of the next leaf's first value. It never exceeds the list's length,
        // because it grows only after the check that K more values are there.
        size_t used = 0;
        for (size_t i = 0; i < count; ++i) {
            TreeNode& node = nodes[i];
            node.feature = feature[i];
            node.threshold = threshold[i];
            node.left = left[i];
            node.right = right[i];
            node.is_leaf = leaf[i];
            node.predicted_class = predicted[i];
            node.n_samples = samples[i];
            node.impurity = impurity[i];
            node.weight = weight[i];
            const std::string at = " at node " + std::to_string(i);
            if (node.is_leaf) {
                // Written as a subtraction rather than used + K <= size, so that no sum can
                // overflow. In a three-class tree with six shares, the first leaf takes positions
                // 0 to 2, the second takes 3 to 5, and a third leaf would find 0 left and fail.
                r.require(shares.size() - used >= K, "too few class shares" + at);
                node.distribution.assign(shares.begin() + static_cast<ptrdiff_t>(used),
                                         shares.begin() + static_cast<ptrdiff_t>(used + K));
                used += K;
                // A leaf has no split to follow, so the feature and link checks below apply to
                // internal nodes only.
                continue;
            }
            // The sign is tested before the cast, so -1 cannot turn into a large unsigned value.
            // With 4 features, 0 to 3 are accepted and 4 is refused.
            r.require(node.feature >= 0 && static_cast<size_t>(node.feature) < n_features,
                      "feature out of range" + at);
            // Requiring each child to come later than its parent rules out cycles: every step of a
            // walk raises the index, and the index is bounded by count. In a three-node tree,
            // links 1 and 2 from node 0 pass; a link from node 1 back to 0 or to itself fails. It
            // also means the last node can only be a leaf.
            r.require(node.left > 0 && static_cast<size_t>(node.left) > i &&
                          static_cast<size_t>(node.left) < count && node.right > 0 &&
                          static_cast<size_t>(node.right) > i &&
                          static_cast<size_t>(node.right) < count,
                      "child link out of range" + at);
        }
        // Catches values left over at the end: seven shares for two leaves of a three-class tree
        // would stop at used == 6 and fail here.
        r.require(used == shares.size(), "more class shares than leaves hold");
        t.n_features = n_features;
        t.n_classes = n_classes;
        t.leaf_count = leaf_count;
        t.nodes = std::move(nodes);
    }

    static Tuple get(const DecisionTreeClassification& t) {
        // The fitted part sits at index 9 as one nested tuple, between the older options and the
        // later ones, because the ten-item layout ended with it. Appending options after it keeps
        // the older positions unchanged.
        return pybind11::make_tuple(t.max_depth, t.min_samples_split, t.max_bins, t.criterion,
                                    t.split_algorithm, t.min_samples_leaf, t.max_leaf_nodes,
                                    t.min_impurity_decrease, t.max_features, tree_fitted(t),
                                    t.seed, t.stop_when_pure, t.min_weight_leaf,
                                    t.midpoint_thresholds, t.skip_constant_features,
                                    t.whole_bin_splits, t.shuffle_features);
    }
    static Ptr<DecisionTreeClassification> set_tree(pybind11::object state) {
        const char* cls = "DecisionTreeClassification";
        // Each length marks a layout: 10 ends with the fitted part, 14 adds seed to
        // midpoint_thresholds, 15 adds skip_constant_features, and 17 adds the last two flags.
        Reader r(state, cls, known_state_length(state, {10, 14, 15, 17}));
        const int max_depth = r.next<int>("max_depth");
        const int min_samples_split = r.next<int>("min_samples_split");
        const int max_bins = r.next<int>("max_bins");
        const auto criterion = r.next<Criterion>("criterion");
        const auto split = r.next<SplitAlgorithm>("split_algorithm");
        const int min_samples_leaf = r.next<int>("min_samples_leaf");
        const int max_leaf_nodes = r.next<int>("max_leaf_nodes");
        const double min_impurity_decrease = r.next<double>("min_impurity_decrease");
        const int max_features = r.next<int>("max_features");
        // Held back unparsed, because the options behind it are needed for the constructor and the
        // nodes can be restored only into an existing tree. The handle stays valid, as state and
        // the reader keep the tuple alive until the function returns.
        const pybind11::handle fitted = r.raw();
        int64_t seed = -1;
        bool stop_when_pure = false;
        double min_weight_leaf = 0.0;
        bool midpoint_thresholds = false;
        // The comparisons with the tuple's length repeat the layout steps. They also keep the
        // reader inside a short tuple, since && skips the read when the length is too small. Their
        // order is the storage order and must not change.
        if (pybind11::len(state) > 10) {
            seed = r.next<int64_t>("seed");
            stop_when_pure = r.next<bool>("stop_when_pure");
            min_weight_leaf = r.next<double>("min_weight_leaf");
            midpoint_thresholds = r.next<bool>("midpoint_thresholds");
        }
        const bool skip_constant_features =
            pybind11::len(state) > 14 && r.next<bool>("skip_constant_features");
        const bool whole_bin_splits = pybind11::len(state) > 15 && r.next<bool>("whole_bin_splits");
        const bool shuffle_features = pybind11::len(state) > 15 && r.next<bool>("shuffle_features");
        auto t = std::make_shared<DecisionTreeClassification>(
            max_depth, min_samples_split, max_bins, criterion, split, min_samples_leaf,
            max_leaf_nodes, min_impurity_decrease, max_features, seed, stop_when_pure,
            min_weight_leaf, midpoint_thresholds, skip_constant_features, whole_bin_splits,
            shuffle_features);
        restore_tree_fitted(*t, fitted, cls);
        return t;
    }

    // The generator is part of the state: with a fixed seed, the next fit
    // draws the same bootstraps as the original object's next fit would. So
    // is its state at the start of the last fit, for the out-of-bag replay.
    static Tuple get(const RandomForestClassification& f) {
        // The generators are saved as text through their stream operators, which write the whole
        // internal state and not just a seed; set_forest reads them back the same way.
        std::ostringstream generator, fit_generator;
        generator << f.generator;
        fit_generator << f.fit_generator;
        pybind11::list trees;
        // Only the fitted part of each tree is stored. The parameters its constructor needs are
        // taken from the forest's own fields when the state is read.
        for (const auto& tree : f.trees) trees.append(tree_fitted(*tree));
        return pybind11::make_tuple(f.n_trees, f.max_depth, f.min_samples_leaf,
                                    f.min_samples_split, f.min_impurity_decrease,
                                    f.max_leaf_nodes_, f.max_bins, f.tree_mode,
                                    f.tree_split_mode, f.max_features, f.n_jobs, f.random_seed,
                                    generator.str(), f.initialized, f.n_features, trees,
                                    f.seed_features, fit_generator.str(), f.stop_when_pure,
                                    f.min_weight_leaf, f.midpoint_thresholds,
                                    f.skip_constant_features, f.whole_bin_splits,
                                    f.shuffle_features);
    }
    static Ptr<RandomForestClassification> set_forest(pybind11::object state) {
        const char* cls = "RandomForestClassification";
        // The layouts end after trees (16), midpoint_thresholds (21), skip_constant_features (22)
        // and shuffle_features (24). The length tests further down use these same steps.
        Reader r(state, cls, known_state_length(state, {16, 21, 22, 24}));
        const int n_trees = r.next<int>("n_trees");
        const int max_depth = r.next<int>("max_depth");
        const int min_samples_leaf = r.next<int>("min_samples_leaf");
        const int min_samples_split = r.next<int>("min_samples_split");
        const double min_impurity_decrease = r.next<double>("min_impurity_decrease");
        const int max_leaf_nodes = r.next<int>("max_leaf_nodes_");
        const int max_bins = r.next<int>("max_bins");
        const auto tree_mode = r.next<Criterion>("tree_mode");
        const auto tree_split_mode = r.next<SplitAlgorithm>("tree_split_mode");
        const int max_features = r.next<int>("max_features");
        const int n_jobs = r.next<int>("n_jobs");
        const int random_seed = r.next<int>("random_seed");
        // A fixed placeholder seed: the stored generator replaces it, and the
        // random device is not worth opening for that.
        auto f = std::make_shared<RandomForestClassification>(
            n_trees, max_depth, min_samples_leaf, min_samples_split, min_impurity_decrease,
            max_leaf_nodes, max_bins, tree_mode, tree_split_mode, max_features, n_jobs, 0);
        // Written directly into the field, after construction with 0, so that the restored object
        // reports the seed it was given originally.
        f->random_seed = random_seed;
        std::istringstream generator(r.next<std::string>("generator"));
        generator >> f->generator;
        // Text that does not parse as a generator sets the stream's fail bit and throws nothing by
        // itself, so it has to be tested explicitly.
        r.require(!generator.fail(), "generator is not a saved mt19937 state");
        f->initialized = r.next<bool>("initialized");
        f->n_features = r.next<size_t>("n_features");
        const auto trees = r.next<std::vector<pybind11::object>>("trees");
        r.require(f->initialized || trees.empty(), "an unfitted forest holds no trees");
        // A fitted forest must have exactly as many trees as n_trees says. The sign is tested
        // first, because a negative n_trees would otherwise turn into a huge size in the cast.
        r.require(!f->initialized || (n_trees >= 0 && trees.size() == static_cast<size_t>(n_trees)),
                  "the number of trees differs from n_trees");
        for (const pybind11::object& tree_state : trees) {
            auto tree = std::make_unique<DecisionTreeClassification>(
                max_depth, min_samples_split, max_bins, tree_mode, tree_split_mode,
                min_samples_leaf, max_leaf_nodes, min_impurity_decrease, max_features);
            restore_tree_fitted(*tree, tree_state, cls);
            // The forest sums the trees' importances feature by feature.
            r.require(tree->is_fitted() && tree->n_features == f->n_features,
                      "every tree must be fitted on the forest's features");
            f->trees.push_back(std::move(tree));
        }
        // Unlike in set_tree, the later options are assigned to the finished object and are not
        // passed to the constructor. With 16 items none of these blocks run and the fields keep
        // what the constructor gave them.
        if (pybind11::len(state) > 16) {
            f->seed_features = r.next<bool>("seed_features");
            std::istringstream replay(r.next<std::string>("fit_generator"));
            replay >> f->fit_generator;
            r.require(!replay.fail(), "fit_generator is not a saved mt19937 state");
            f->stop_when_pure = r.next<bool>("stop_when_pure");
            f->min_weight_leaf = r.next<double>("min_weight_leaf");
            f->midpoint_thresholds = r.next<bool>("midpoint_thresholds");
        }
        if (pybind11::len(state) > 21)
            f->skip_constant_features = r.next<bool>("skip_constant_features");
        if (pybind11::len(state) > 22) {
            f->whole_bin_splits = r.next<bool>("whole_bin_splits");
            f->shuffle_features = r.next<bool>("shuffle_features");
        }
        return f;
    }

    // --- unsupervised -----------------------------------------------------

    // The options after use_kdtree and the fitted fields after iterations
    // came later: a state of 8 items restores them at their defaults and
    // unfitted values; one of 17 has no gemm_distances (off).
    static Tuple get(const KMeans& e) {
        // The first 8 items, up to iterations, form the oldest layout. The others follow in the
        // order they are read in set_kmeans, with gemm_distances as item 18.
        return pybind11::make_tuple(e.n_clusters, e.max_iter, e.tol, e.algorithm, e.use_kdtree,
                                    e.initialized, e.centroids, e.iterations, e.seed,
                                    e.n_local_trials, e.threaded, e.tol_on_squared_shift, e.init,
                                    e.converged, e.stopped_on_repeat, e.inertia, e.labels,
                                    e.gemm_distances);
    }
    static Ptr<KMeans> set_kmeans(pybind11::object state) {
        // Any other length is reported against 17, as before gemm_distances.
        const bool with_gemm = pybind11::isinstance<pybind11::tuple>(state) &&
                               pybind11::len(state) == 18;
        Reader r(state, "KMeans", with_gemm ? 18 : dense_state_length(state, 8, 17));
        const int n_clusters = r.next<int>("n_clusters");
        const int max_iter = r.next<int>("max_iter");
        const double tol = r.next<double>("tol");
        const auto algorithm = r.next<KMeansAlgorithm>("algorithm");
        const bool use_kdtree = r.next<bool>("use_kdtree");
        const bool initialized = r.next<bool>("initialized");
        auto centroids = r.next<std::vector<double>>("centroids");
        const int iterations = r.next<int>("iterations");
        // Stays empty until one of the two branches below builds the model: the longer layouts
        // have more constructor arguments than the 8-item one.
        std::shared_ptr<KMeans> e;
        if (pybind11::len(state) > 8) {
            const auto seed = r.next<int64_t>("seed");
            const int n_local_trials = r.next<int>("n_local_trials");
            const bool threaded = r.next<bool>("threaded");
            const bool tol_on_squared_shift = r.next<bool>("tol_on_squared_shift");
            const auto init = r.next<std::string>("init");
            try {
                e = std::make_shared<KMeans>(n_clusters, max_iter, tol, algorithm, use_kdtree, seed,
                                             n_local_trials, threaded, tol_on_squared_shift, init);
            } catch (const std::invalid_argument& err) {
                r.fail(err.what());
            }
            e->converged = r.next<bool>("converged");
            e->stopped_on_repeat = r.next<bool>("stopped_on_repeat");
            e->inertia = r.next<std::optional<double>>("inertia");
            e->labels = r.next<std::vector<int32_t>>("labels");
            // Only an 18-item state has this field; at 17 the reader is already at its end.
            if (pybind11::len(state) > 17) e->gemm_distances = r.next<bool>("gemm_distances");
        } else {
            e = std::make_shared<KMeans>(n_clusters, max_iter, tol, algorithm, use_kdtree);
        }
        e->initialized = initialized;
        e->centroids = std::move(centroids);
        e->iterations = iterations;
        if (e->initialized) {
            // Must hold before the modulo below, which would divide by zero for n_clusters 0.
            r.require(n_clusters >= 1, "a fitted model needs n_clusters >= 1");
            const size_t k = static_cast<size_t>(n_clusters);
            // The number of features is not stored; it follows from this division. With 3
            // clusters, 12 values mean 4 features, while 13 values fit no whole number of features
            // and are refused.
            r.require(e->centroids.size() % k == 0,
                      "centroids must hold n_clusters * n_features values");
            r.require(!(e->use_kdtree && k >= 2 && e->centroids.empty()),
                      "use_kdtree needs at least one feature when n_clusters is 2 or more");
        }
        // Runs for unfitted models as well, where an empty label list passes. With 3 clusters, the
        // labels 0, 1 and 2 are accepted, and -1 or 3 is refused.
        for (int32_t label : e->labels)
            r.require(label >= 0 && label < n_clusters, "labels must lie in 0 ... n_clusters - 1");
        return e;
    }

    // The opt-ins and the variances follow the original four fields.
    static Tuple get(const PCA& e) {
        return pybind11::make_tuple(e.n_components, e.initialized, e.mean, e.components,
                                    e.solver, e.n_oversamples, e.iterated_power, e.seed,
                                    e.explained_variance, e.total_variance);
    }
    static Ptr<PCA> set_pca(pybind11::object state) {
        // Four items are the older layout and ten the current one; a tuple of 7, for example, is
        // reported as not having 10.
        Reader r(state, "PCA", dense_state_length(state, 4, 10));
        const auto n_components = r.next<int32_t>("n_components");
        const bool initialized = r.next<bool>("initialized");
        auto mean = r.next<std::vector<double>>("mean");
        auto components = r.next<std::vector<double>>("components");
        Ptr<PCA> e;
        if (pybind11::len(state) > 4) {
            auto solver = r.next<std::string>("solver");
            const auto n_oversamples = r.next<int32_t>("n_oversamples");
            const auto iterated_power = r.next<int32_t>("iterated_power");
            const auto seed = r.next<int64_t>("seed");
            try {
                e = std::make_shared<PCA>(n_components, solver, n_oversamples, iterated_power,
                                          seed);
            } catch (const std::invalid_argument& error) {
                r.fail(error.what());
            }
            e->explained_variance = r.next<std::vector<double>>("explained_variance");
            e->total_variance = r.next<double>("total_variance");
            // Checked whether or not the model is fitted. A negative n_components becomes a huge
            // number in the cast, so it cannot match a list that really holds values.
            r.require(e->explained_variance.empty() ||
                          e->explained_variance.size() == static_cast<size_t>(n_components),
                      "explained_variance must be empty or hold n_components values");
        } else {
            e = std::make_shared<PCA>(n_components);
        }
        e->initialized = initialized;
        e->mean = std::move(mean);
        e->components = std::move(components);
        if (e->initialized) {
            // The feature count is not stored separately; the length of the mean supplies it.
            const size_t m = e->mean.size();
            // The lower bound comes first, so the cast never sees a negative number. Both factors
            // of the product below are then at most INT_MAX, which keeps it from wrapping in a
            // 64-bit size_t.
            r.require(e->n_components >= 1 && static_cast<size_t>(e->n_components) <= m &&
                          m <= static_cast<size_t>(INT_MAX),
                      "n_components must be between 1 and the number of features");
            // With 5 features and 2 components the list must hold 10 values.
            r.require(e->components.size() == m * static_cast<size_t>(e->n_components),
                      "components must hold n_components * n_features values");
        }
        return e;
    }
};

namespace bindings {

// Adds __getstate__/__setstate__ to a bound class; set builds the object
// from a state tuple. Works through reduce_as_protocol_2 at every protocol.
template <class PyClass, class T = typename PyClass::type>
PyClass& pickle_state(PyClass& cls, std::shared_ptr<T> (*set)(pybind11::object)) {
    // Both sides use object: __setstate__ checks the state's type itself, so a
    // wrong one is a ValueError rather than an argument TypeError.
    namespace py = pybind11;
    // Defines both methods the usual way. The getter picks the StateAccess::get overload by T, so
    // a class without one fails to compile. The __setstate__ made here is not the final one: it is
    // fetched below and kept as the path for new objects.
    cls.def(py::pickle([](const T& self) { return py::object(StateAccess::get(self)); }, set));
    // pybind11's __setstate__ is a constructor: on an object that already
    // exists it returns without doing anything. Restore such an object by
    // assignment instead, so obj.__setstate__(state) never silently keeps
    // the old model.
    py::object construct = cls.attr("__setstate__");
    // Replaces __setstate__ with a function that handles both cases. It captures the original
    // method and the set function by value, as it outlives this call.
    py::cpp_function restore(
        [construct, set](py::handle self, py::object state) {
            auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
            auto holder = instance->get_value_and_holder(py::detail::get_type_info(typeid(T)));
            // An object that was only allocated, as during unpickling, has no constructed holder
            // yet, so the original __setstate__ has to create the C++ instance.
            if (!holder.holder_constructed()) {
                construct(self, state);
                return;
            }
            // The whole state is parsed and checked before the existing object is touched. If set
            // throws, the object keeps the model it had.
            std::shared_ptr<T> restored = set(state);
            // Chosen at compile time, since the assignment would not compile for a type without
            // one. Assigning through the pointer replaces the contents but leaves the C++ object
            // at its address, so the Python object and other holders of it see the restored model.
            if constexpr (std::is_move_assignable_v<T>) {
                *holder.template value_ptr<T>() = std::move(*restored);
            } else {
                throw py::type_error(std::string(py::str(py::type::of(self).attr("__name__"))) +
                                     ".__setstate__ can only restore a new object; use "
                                     "pickle.loads or copy.deepcopy");
            }
        },
        py::is_method(cls), py::name("__setstate__"), py::arg("state"),
        py::detail::is_new_style_constructor());
    // pybind11 makes every function named __setstate__ a constructor, whose
    // dispatcher skips the call on an existing object; this one decides that
    // itself. (Declared new-style above only so that debug builds do not warn
    // about an old-style constructor before the flags are cleared.)
    auto capsule = py::reinterpret_borrow<py::capsule>(
        PyCFunction_GET_SELF(py::detail::get_function(restore).ptr()));
    // The function's self object is the capsule in which pybind11 keeps its record, the same one
    // the dispatcher reads on every call. Changing the flags here therefore takes effect from the
    // next call.
    auto* record = capsule.get_pointer<py::detail::function_record>();
    record->is_constructor = false;
    record->is_new_style_constructor = false;
    // Overwrites the attribute that py::pickle defined. That one stays reachable only through the
    // captured construct, so it has to be fetched before this assignment; otherwise restore would
    // call itself for a new object.
    cls.attr("__setstate__") = restore;
    return cls;
}

}  // namespace bindings

}  // namespace kestrix
