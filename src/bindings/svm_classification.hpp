/*
 * Exposes the SVM classifier to Python, along with batch calls that fit or score many models at
 * once. A call turns its Python arguments into native buffers, checks them, runs the native work
 * and copies the result into new NumPy arrays. X takes one of two routes: converted to float64 and
 * read column-major in memory order, or read by its shape as it is. Both end in a CoreView onto
 * values that a `keep` vector holds, so that vector must outlive the native call. A one-vs-one fit
 * returns the counts and coefficients that the scoring call later takes back together with the
 * support vectors.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "svm/kernel_cache.hpp"
#include "svm/one_vs_one.hpp"
#include "svm/svm_classification.hpp"

namespace kestrix::bindings {

// predict_score has its own dimension message; copy-in and result as predict.
inline py::array_t<double> predict_score_array(SVMClassification& self, py::array_t<double> X) {
    Matrix x = copy_matrix(X, "X must be 2-dimensional");
    const std::vector<double> s = self.predict_score(x.values, x.n, x.m);
    // The length comes from the scorer's result, not from x.n, so the array is as long as what was
    // returned.
    return to_array(s, s.size());
}

using CoreView = ::kestrix::MatrixView;

// X read as fit_weighted reads it: a contiguous float64 array in its memory
// order, as a column-major matrix (view_matrix); `keep` holds the values.
inline CoreView legacy_view(const py::handle& X, const char* message,
                            std::vector<MatrixView>& keep) {
    // The cast converts an X of another dtype or a nested list into a new float64 array. The
    // element pushed into `keep` then owns that array, which would otherwise be freed at the end
    // of this statement.
    keep.push_back(view_matrix(py::cast<py::array_t<double>>(X), message));
    const MatrixView& x = keep.back();
    // Value (i, j) is taken from position i + j * n. A C-ordered 2x3 array holding 1 to 6 in
    // memory therefore has 1, 3, 5 as its first row here, while a Fortran-ordered array reads as
    // its shape shows.
    return CoreView::column_major(x.data, x.n, x.m);
}

// X read by its shape, in place (input_view.hpp); `keep` holds the values.
inline CoreView shaped_view(const py::handle& X, const char* method,
                            std::vector<InputMatrix>& keep) {
    // `keep` must stay in scope for as long as the returned view is used, since the view is only a
    // copy of the element's `view` member and the element holds the values.
    keep.push_back(input_matrix(X, method));
    return keep.back().view;
}

// Several independent models (one per class pair, say) fitted side by side
// on oneTBB workers. Inputs are converted and validated first, on the
// calling thread; the workers touch no Python object. The lock stays held, as
// in every other call.
template <class Keep, class Read>
void fit_each(const py::sequence& models, const py::sequence& Xs, const py::sequence& ys,
              const py::sequence& weights, const char* method, Read read) {
    const size_t k = py::len(models);
    const std::string name(method);
    // The loop below indexes all four sequences with the same i, so unequal lengths are refused
    // before any element is read.
    if (py::len(Xs) != k || py::len(ys) != k || py::len(weights) != k)
        throw std::invalid_argument(
            name + ": models, X, y and sample_weight must have the same length");
    std::vector<std::shared_ptr<SVMClassification>> fits(k);
    std::vector<Keep> keep;
    // Room for all k elements up front, so no later push_back relocates an element while views
    // made from earlier ones are already stored in x.
    keep.reserve(k);
    std::vector<CoreView> x(k);
    std::vector<std::vector<double>> y(k), w(k);
    for (size_t i = 0; i < k; ++i) {
        fits[i] = py::cast<std::shared_ptr<SVMClassification>>(models[i]);
        // Two workers must not fit the same object at once. Each model is compared by address with
        // the ones before it, 6 comparisons for 4 models, so separate models with equal parameters
        // pass.
        for (size_t j = 0; j < i; ++j)
            if (fits[j] == fits[i]) throw std::invalid_argument(name + ": a model appears twice");
        // X comes first because its row count is what y and the weights are checked against. A bad
        // input at any position throws here, before the first fit starts, and leaves every model
        // as it was.
        x[i] = read(Xs[i], keep);
        y[i] = copy_target(py::cast<py::array_t<double>>(ys[i]), x[i].rows(), method);
        // None becomes an empty optional and then an empty vector, which the worker below passes
        // on as a null weight pointer.
        w[i] = sample_weights(py::cast<std::optional<py::array_t<double>>>(weights[i]),
                              x[i].rows(), method);
    }
    // Worker i touches only slot i of the vectors, so no locking is needed. parallel_for returns
    // after all workers finish, which keeps the buffers alive long enough. If a fit throws, oneTBB
    // rethrows the exception on the calling thread and cancels work not yet started, so some
    // models may be fitted and others not.
    tbb::parallel_for(size_t{0}, k, [&](size_t i) {
        fits[i]->fit_in_place(x[i], y[i].data(), w[i].empty() ? nullptr : w[i].data());
    });
}

inline void fit_weighted_each(const py::sequence& models, const py::sequence& Xs,
                              const py::sequence& ys, const py::sequence& weights) {
    // Differs from the in-place variant only in how X is read: both end in the same fit_in_place
    // call on a CoreView. The method name passed along becomes the prefix of the error messages.
    fit_each<MatrixView>(models, Xs, ys, weights, "fit_weighted_each",
                         [](const py::handle& X, std::vector<MatrixView>& keep) {
                             return legacy_view(
                                 X, "fit_weighted_each: X must be a 2-dimensional array", keep);
                         });
}

inline void fit_weighted_each_in_place(const py::sequence& models, const py::sequence& Xs,
                                       const py::sequence& ys, const py::sequence& weights) {
    // Keep is InputMatrix here, so each X goes through input_matrix with its own dtype and layout
    // instead of being cast to float64 first.
    fit_each<InputMatrix>(models, Xs, ys, weights, "fit_weighted_each_in_place",
                          [](const py::handle& X, std::vector<InputMatrix>& keep) {
                              return shaped_view(X, "fit_weighted_each_in_place", keep);
                          });
}

// The scores of several models on one X, read once, side by side on oneTBB
// workers: an (n, number of models) array.
inline py::array_t<double> score_each(const py::sequence& models, const CoreView& x) {
    // With no models, both loops and the parallel section do nothing and the result has shape (n,
    // 0).
    const size_t k = py::len(models);
    std::vector<std::shared_ptr<SVMClassification>> fits(k);
    for (size_t i = 0; i < k; ++i) fits[i] = py::cast<std::shared_ptr<SVMClassification>>(models[i]);
    const size_t n = x.rows();
    // One vector per model, so that the workers write to separate buffers. They are interleaved
    // into rows only after all have finished.
    std::vector<std::vector<double>> scores(k);
    if (k == 1) {
        // One model (a binary classifier): a small prediction stays on this thread.
        const double n_sv = static_cast<double>(fits[0]->get_alphas().size());
        // The first argument estimates the work from rows, alphas and columns: 100 rows, 49 alphas
        // and 4 columns give 100 * 50 * 20 = 100,000. It is computed in double, so large sizes
        // cannot wrap around, and the added constants keep it above zero for a model without
        // alphas.
        run_scoring(double(n) * (n_sv + 1.0) * (double(x.cols()) + 16.0),
                    [&] { scores[0] = fits[0]->predict_score(x); });
    } else {
        tbb::parallel_for(size_t{0}, k, [&](size_t i) { scores[i] = fits[i]->predict_score(x); });
    }
    std::vector<double> out(n * k);
    // Turns one vector per model into row-major order, a row per sample and a column per model.
    // With 3 models, row 4 of model 2 lands at 4 * 3 + 2 = 14. Each score vector must hold at
    // least n values.
    for (size_t i = 0; i < k; ++i)
        for (size_t r = 0; r < n; ++r) out[r * k + i] = scores[i][r];
    return to_array(out, n, k);
}

inline py::array_t<double> predict_score_each(const py::sequence& models,
                                              const py::array_t<double>& X) {
    // Declared before the call, so the values behind the view live until score_each has copied its
    // result out. The other wrappers with a `keep` depend on the same order.
    std::vector<MatrixView> keep;
    return score_each(models, legacy_view(X, "X must be 2-dimensional", keep));
}

// X is taken as a plain handle because an array_t<double> parameter would make pybind11 convert a
// float32 array to float64 before input_matrix could see it.
inline py::array_t<double> predict_score_each_in_place(const py::sequence& models,
                                                       const py::handle& X) {
    std::vector<InputMatrix> keep;
    return score_each(models, shaped_view(X, "predict_score_each_in_place", keep));
}

// Gives the native one-vs-one code raw pointers in list order, while `keep` shares ownership of
// the models. The pointers lead to the models and not to the elements of `keep`, so they stay
// valid when that vector grows, but `keep` must outlive them.
inline std::vector<SVMClassification*> model_list(const py::sequence& models,
                                                  std::vector<std::shared_ptr<SVMClassification>>& keep) {
    keep.clear();
    std::vector<SVMClassification*> out;
    for (const py::handle& model : models) {
        keep.push_back(py::cast<std::shared_ptr<SVMClassification>>(model));
        out.push_back(keep.back().get());
    }
    return out;
}

// The pair models of a one-vs-one classifier fitted on one X (read in place)
// with class indices, and their support layout: (support, n_support,
// dual_coef of shape (K-1, n_SV)).
inline py::tuple fit_pairs(const py::sequence& models, const CoreView& x,
                           const py::array_t<double>& classes,
                           const std::optional<py::array_t<double>>& sample_weight,
                           const char* method) {
    std::vector<std::shared_ptr<SVMClassification>> keep;
    const std::vector<SVMClassification*> fits = model_list(models, keep);
    // Only the first x.rows() values are used, so a longer `classes` is accepted and a shorter one
    // throws. The weights, if given, must match the row count exactly.
    const std::vector<double> c = copy_target(classes, x.rows(), method);
    const std::vector<double> w = sample_weights(sample_weight, x.rows(), method);
    const OneVsOneLayout layout =
        fit_one_vs_one(fits, x, c.data(), w.empty() ? nullptr : w.data());
    const size_t n_sv = layout.support.size();
    // K is the number of classes, as n_support has one count per class.
    const size_t K = layout.n_support.size();
    py::array_t<int64_t> support(static_cast<py::ssize_t>(n_sv));
    std::copy(layout.support.begin(), layout.support.end(), support.mutable_data());
    py::array_t<int64_t> n_support(static_cast<py::ssize_t>(K));
    std::copy(layout.n_support.begin(), layout.n_support.end(), n_support.mutable_data());
    // The coefficients are copied in stored order as K-1 rows, so the layout must hold (K-1) *
    // n_sv of them: 3 classes and 10 support vectors need 20.
    return py::make_tuple(support, n_support, to_array(layout.dual_coef, K - 1, n_sv));
}

inline py::tuple fit_one_vs_one_array(const py::sequence& models, const py::array_t<double>& X,
                                      const py::array_t<double>& classes,
                                      const std::optional<py::array_t<double>>& sample_weight) {
    std::vector<MatrixView> keep;
    return fit_pairs(models,
                     legacy_view(X, "fit_one_vs_one: X must be a 2-dimensional array", keep),
                     classes, sample_weight, "fit_one_vs_one");
}

inline py::tuple fit_one_vs_one_in_place(const py::sequence& models, const py::handle& X,
                                         const py::array_t<double>& classes,
                                         const std::optional<py::array_t<double>>& sample_weight) {
    std::vector<InputMatrix> keep;
    return fit_pairs(models, shaped_view(X, "fit_one_vs_one_in_place", keep), classes,
                     sample_weight, "fit_one_vs_one_in_place");
}

// Decision values (n, number of pairs) of one-vs-one pair models from their
// shared support layout; the kernel and the intercepts are the models'.
inline py::array_t<double> pair_scores_array(
    const py::sequence& models, const CoreView& x, const py::array_t<double>& support_vectors,
    const std::vector<size_t>& n_support,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& dual_coef) {
    std::vector<std::shared_ptr<SVMClassification>> keep;
    const std::vector<SVMClassification*> fits = model_list(models, keep);
    // An empty list has to stop here, since fits.front() below is undefined on an empty vector.
    if (fits.empty()) throw std::invalid_argument("one_vs_one_scores: no models");
    // One support vector per row, read column-major, so the caller passes a Fortran-ordered array.
    // `sv` may borrow the array's own memory and has to stay in scope until the scores are
    // computed.
    const MatrixView sv = view_matrix(support_vectors, "support_vectors must be 2-dimensional");
    if (sv.m != x.cols())
        throw std::invalid_argument("one_vs_one_scores: X and support_vectors differ in features");
    std::vector<double> intercept;
    // Intercepts follow the order of the model list, so the models must be passed in the same pair
    // order as at the fit.
    for (const SVMClassification* model : fits) intercept.push_back(model->get_bias());
    const std::vector<double> coef(dual_coef.data(), dual_coef.data() + dual_coef.size());
    // Kernel parameters are taken from the first model alone, so all models in the list must share
    // them. Only the intercepts are read from each model.
    const std::vector<double> s = one_vs_one_scores(fits.front()->kernel_params(), x, sv.data,
                                                    sv.n, n_support, coef, intercept);
    return to_array(s, x.rows(), fits.size());
}

inline py::array_t<double> one_vs_one_scores_array(
    const py::sequence& models, const py::array_t<double>& X,
    const py::array_t<double>& support_vectors, const std::vector<size_t>& n_support,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& dual_coef) {
    std::vector<MatrixView> keep;
    return pair_scores_array(models, legacy_view(X, "X must be 2-dimensional", keep),
                             support_vectors, n_support, dual_coef);
}

// support_vectors as one_vs_one_scores reads them (a column-major float64
// array); X by its shape, in place.
inline py::array_t<double> one_vs_one_scores_in_place(
    const py::sequence& models, const py::handle& X, const py::array_t<double>& support_vectors,
    const std::vector<size_t>& n_support,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& dual_coef) {
    std::vector<InputMatrix> keep;
    return pair_scores_array(models, shaped_view(X, "one_vs_one_scores_in_place", keep),
                             support_vectors, n_support, dual_coef);
}

// predict_proba on X read by its shape, in place.
inline py::array_t<double> svm_predict_proba_in_place(SVMClassification& self,
                                                      const py::handle& X) {
    const InputMatrix x = input_matrix(X, "predict_proba_in_place");
    const std::vector<double> p = self.predict_proba(x.view);
    // The column count is fixed at 2, so the result must hold two values per row. With no rows the
    // shape is (0, 2), where predict_proba gives (0, 0).
    return to_array(p, x.view.rows(), 2);
}

// The (n, K) one-vs-rest shaped decision of (n, K(K-1)/2) pair values.
inline py::array_t<double> one_vs_one_votes_array(const py::array_t<double>& scores) {
    if (scores.ndim() != 2)
        throw std::invalid_argument("one_vs_one_votes: scores must be a 2-dimensional array");
    const size_t n = static_cast<size_t>(scores.shape(0));
    // Finds K from the number of pair columns: 6 columns mean 4 classes, as 4 * 3 / 2 = 6.
    const size_t K = classes_of_pairs(static_cast<size_t>(scores.shape(1)));
    // Row-major values, whatever the array's own order.
    const py::array_t<double, py::array::c_style | py::array::forcecast> rows(scores);
    // Copying from the data pointer is right only because `rows` is C-contiguous. The contiguous()
    // helper would not do here, as it leaves a Fortran-ordered array in its own order and would
    // mix up samples and pairs.
    const std::vector<double> s(rows.data(), rows.data() + rows.size());
    return to_array(one_vs_one_votes(s, n, K), n, K);
}

inline void bind_svm_classification(py::module_& m) {
    // The shared_ptr holder is what lets the batch functions cast a Python model to shared
    // ownership. ClassificationBase must already be registered with pybind11 when this runs, or
    // creating the class fails at import.
    py::class_<SVMClassification, ClassificationBase, std::shared_ptr<SVMClassification>> cls(
        m, "SVMClassification");
    // The types in py::init and the py::arg list correspond by position, so a change to the
    // constructor has to be made in both. The first nine arguments may be given by position, while
    // the five after kw_only, from solver on, must be named.
    cls.def(py::init<double, double, int, std::string, bool, double, double, int, bool,
                     std::string, double, bool, int, bool>(),
            py::arg("C"), py::arg("tol"), py::arg("max_passes"), py::arg("kernel"),
            py::arg("gamma_scale") = true, py::arg("gamma") = 0.1, py::arg("coef0") = 0.0,
            py::arg("degree") = 3, py::arg("approx_kernel") = false, py::kw_only(),
            py::arg("solver") = "simplified", py::arg("cache_size") = 200.0,
            py::arg("shrinking") = true, py::arg("max_iter") = -1, py::arg("calibrate") = true)
        .def("fit", &fit_array<SVMClassification>)
        .def("fit_weighted", &fit_weighted_array<SVMClassification>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        .def("fit_in_place", &fit_in_place_array<SVMClassification>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none(),
             "fit_weighted on X as it is, float64 or float32 in C or Fortran order, read in "
             "place by solver 'smo'.")
        .def_static("fit_weighted_each", &fit_weighted_each, py::arg("models"), py::arg("X"),
                    py::arg("y"), py::arg("sample_weight"))
        .def_static("fit_weighted_each_in_place", &fit_weighted_each_in_place,
                    py::arg("models"), py::arg("X"), py::arg("y"), py::arg("sample_weight"))
        .def_static("predict_score_each_in_place", &predict_score_each_in_place,
                    py::arg("models"), py::arg("X"))
        .def_static("fit_one_vs_one_in_place", &fit_one_vs_one_in_place, py::arg("models"),
                    py::arg("X"), py::arg("classes"), py::arg("sample_weight") = py::none())
        .def_static("one_vs_one_scores_in_place", &one_vs_one_scores_in_place,
                    py::arg("models"), py::arg("X"), py::arg("support_vectors"),
                    py::arg("n_support"), py::arg("dual_coef"))
        .def("predict_proba_in_place", &svm_predict_proba_in_place, py::arg("X"))
        .def_static("predict_score_each", &predict_score_each, py::arg("models"), py::arg("X"))
        .def_static("fit_one_vs_one", &fit_one_vs_one_array, py::arg("models"), py::arg("X"),
                    py::arg("classes"), py::arg("sample_weight") = py::none())
        .def_static("one_vs_one_scores", &one_vs_one_scores_array, py::arg("models"),
                    py::arg("X"), py::arg("support_vectors"), py::arg("n_support"),
                    py::arg("dual_coef"))
        .def_static("one_vs_one_votes", &one_vs_one_votes_array, py::arg("scores"))
        // n independent copies in one call: a one-vs-one fit needs K(K-1)/2
        // models of the same parameters, and building them one by one from
        // Python costs more than a small fit's solver steps.
        .def(
            "copies",
            [](const SVMClassification& self, size_t n) {
                // Far above the 2^24 pair models of 5,793 classes.
                if (n > (size_t{1} << 24))
                    throw std::invalid_argument("copies: n must be at most 2^24, got " +
                                                std::to_string(n));
                // Reached only after the limit check, so an oversized n throws before any memory
                // is reserved. Ten classes need 10 * 9 / 2 = 45 copies, and n = 0 returns an empty
                // list.
                std::vector<std::shared_ptr<SVMClassification>> out;
                out.reserve(n);
                // Each copy is a separate object made by the copy constructor, so a list from here
                // passes the duplicate check of the batch fits.
                for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<SVMClassification>(self));
                return out;
            },
            py::arg("n"))
        .def("predict", &predict_array<SVMClassification>)
        .def("predict_proba", &predict_proba_array<SVMClassification>)
        .def("predict_score", &predict_score_array)
        .def("getC", &SVMClassification::getC)
        .def("getTol", &SVMClassification::getTol)
        .def("getMaxPasses", &SVMClassification::getMaxPasses)
        .def("getKernel", &SVMClassification::getKernel)
        .def("getGamma", &SVMClassification::getGamma)
        .def("getCoef0", &SVMClassification::getCoef0)
        .def("getDegree", &SVMClassification::getDegree)
        .def("getApproxKernel", &SVMClassification::getApproxKernel)
        .def("check_initialize", &SVMClassification::check_initialize)
        .def("get_solver", &SVMClassification::get_solver)
        .def("get_cache_size", &SVMClassification::get_cache_size)
        .def("get_shrinking", &SVMClassification::get_shrinking)
        .def("get_max_iter", &SVMClassification::get_max_iter)
        .def("get_calibrate", &SVMClassification::get_calibrate)
        .def("is_calibrated", &SVMClassification::is_calibrated)
        .def("get_n_iter", &SVMClassification::get_n_iter)
        .def("get_converged", &SVMClassification::get_converged)
        // Indices as floats, like every other list the module returns.
        .def("get_support",
             [](const SVMClassification& self) {
                 // The range constructor below converts each index to double, which is exact for
                 // integers up to 2^53.
                 const auto& support = self.get_support();
                 return std::vector<double>(support.begin(), support.end());
             })
        .def("get_alphas", &SVMClassification::get_alphas)
        .def("get_intercept", &SVMClassification::get_bias)
        .def("get_coef", &SVMClassification::get_weights);
    pickle_state(cls, &StateAccess::set_svm);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
