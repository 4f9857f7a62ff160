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
    return to_array(s, s.size());
}

// Several independent models (one per class pair, say) fitted side by side
// on oneTBB workers. Inputs are converted and validated first, on the
// calling thread; the workers touch no Python object. The lock stays held, as
// in every other call.
inline void fit_weighted_each(const py::sequence& models, const py::sequence& Xs,
                              const py::sequence& ys, const py::sequence& weights) {
    const size_t k = py::len(models);
    if (py::len(Xs) != k || py::len(ys) != k || py::len(weights) != k)
        throw std::invalid_argument(
            "fit_weighted_each: models, X, y and sample_weight must have the same length");
    std::vector<std::shared_ptr<SVMClassification>> fits(k);
    std::vector<MatrixView> x(k);
    std::vector<std::vector<double>> y(k), w(k);
    for (size_t i = 0; i < k; ++i) {
        fits[i] = py::cast<std::shared_ptr<SVMClassification>>(models[i]);
        for (size_t j = 0; j < i; ++j)
            if (fits[j] == fits[i])
                throw std::invalid_argument("fit_weighted_each: a model appears twice");
        x[i] = view_matrix(py::cast<py::array_t<double>>(Xs[i]),
                           "fit_weighted_each: X must be a 2-dimensional array");
        y[i] = copy_target(py::cast<py::array_t<double>>(ys[i]), x[i].n, "fit_weighted_each");
        w[i] = sample_weights(py::cast<std::optional<py::array_t<double>>>(weights[i]), x[i].n,
                              "fit_weighted_each");
    }
    tbb::parallel_for(size_t{0}, k, [&](size_t i) {
        fits[i]->fit_weighted(x[i].data, y[i].data(), w[i].empty() ? nullptr : w[i].data(),
                              x[i].n, x[i].m);
    });
}

// The scores of several models on one X, read once, side by side on oneTBB
// workers: an (n, number of models) array.
inline py::array_t<double> predict_score_each(const py::sequence& models,
                                              const py::array_t<double>& X) {
    const size_t k = py::len(models);
    std::vector<std::shared_ptr<SVMClassification>> fits(k);
    for (size_t i = 0; i < k; ++i) fits[i] = py::cast<std::shared_ptr<SVMClassification>>(models[i]);
    const MatrixView x = view_matrix(X, "X must be 2-dimensional");
    std::vector<std::vector<double>> scores(k);
    if (k == 1) {
        // One model (a binary classifier): a small prediction stays on this thread.
        const double n_sv = static_cast<double>(fits[0]->get_alphas().size());
        run_scoring(double(x.n) * (n_sv + 1.0) * (double(x.m) + 16.0),
                    [&] { scores[0] = fits[0]->predict_score(x.data, x.n, x.m); });
    } else {
        tbb::parallel_for(size_t{0}, k,
                          [&](size_t i) { scores[i] = fits[i]->predict_score(x.data, x.n, x.m); });
    }
    std::vector<double> out(x.n * k);
    for (size_t i = 0; i < k; ++i)
        for (size_t r = 0; r < x.n; ++r) out[r * k + i] = scores[i][r];
    return to_array(out, x.n, k);
}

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
inline py::tuple fit_one_vs_one_array(const py::sequence& models, const py::array_t<double>& X,
                                      const py::array_t<double>& classes,
                                      const std::optional<py::array_t<double>>& sample_weight) {
    std::vector<std::shared_ptr<SVMClassification>> keep;
    const std::vector<SVMClassification*> fits = model_list(models, keep);
    const MatrixView x = view_matrix(X, "fit_one_vs_one: X must be a 2-dimensional array");
    const std::vector<double> c = copy_target(classes, x.n, "fit_one_vs_one");
    const std::vector<double> w = sample_weights(sample_weight, x.n, "fit_one_vs_one");
    const OneVsOneLayout layout =
        fit_one_vs_one(fits, x.data, x.n, x.m, c.data(), w.empty() ? nullptr : w.data());
    const size_t n_sv = layout.support.size();
    const size_t K = layout.n_support.size();
    py::array_t<int64_t> support(static_cast<py::ssize_t>(n_sv));
    std::copy(layout.support.begin(), layout.support.end(), support.mutable_data());
    py::array_t<int64_t> n_support(static_cast<py::ssize_t>(K));
    std::copy(layout.n_support.begin(), layout.n_support.end(), n_support.mutable_data());
    return py::make_tuple(support, n_support, to_array(layout.dual_coef, K - 1, n_sv));
}

// Decision values (n, number of pairs) of one-vs-one pair models from their
// shared support layout; the kernel and the intercepts are the models'.
inline py::array_t<double> one_vs_one_scores_array(
    const py::sequence& models, const py::array_t<double>& X,
    const py::array_t<double>& support_vectors, const std::vector<size_t>& n_support,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& dual_coef) {
    std::vector<std::shared_ptr<SVMClassification>> keep;
    const std::vector<SVMClassification*> fits = model_list(models, keep);
    if (fits.empty()) throw std::invalid_argument("one_vs_one_scores: no models");
    const MatrixView x = view_matrix(X, "X must be 2-dimensional");
    const MatrixView sv = view_matrix(support_vectors, "support_vectors must be 2-dimensional");
    if (sv.m != x.m)
        throw std::invalid_argument("one_vs_one_scores: X and support_vectors differ in features");
    std::vector<double> intercept;
    for (const SVMClassification* model : fits) intercept.push_back(model->get_bias());
    const std::vector<double> coef(dual_coef.data(), dual_coef.data() + dual_coef.size());
    const std::vector<double> s = one_vs_one_scores(fits.front()->kernel_params(), x.data, x.n,
                                                    x.m, sv.data, sv.n, n_support, coef,
                                                    intercept);
    return to_array(s, x.n, fits.size());
}

// The (n, K) one-vs-rest shaped decision of (n, K(K-1)/2) pair values.
inline py::array_t<double> one_vs_one_votes_array(const py::array_t<double>& scores) {
    if (scores.ndim() != 2)
        throw std::invalid_argument("one_vs_one_votes: scores must be a 2-dimensional array");
    const size_t n = static_cast<size_t>(scores.shape(0));
    const size_t K = classes_of_pairs(static_cast<size_t>(scores.shape(1)));
    // Row-major values, whatever the array's own order.
    const py::array_t<double, py::array::c_style | py::array::forcecast> rows(scores);
    const std::vector<double> s(rows.data(), rows.data() + rows.size());
    return to_array(one_vs_one_votes(s, n, K), n, K);
}

inline void bind_svm_classification(py::module_& m) {
    py::class_<SVMClassification, ClassificationBase, std::shared_ptr<SVMClassification>> cls(
        m, "SVMClassification");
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
        .def_static("fit_weighted_each", &fit_weighted_each, py::arg("models"), py::arg("X"),
                    py::arg("y"), py::arg("sample_weight"))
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
                std::vector<std::shared_ptr<SVMClassification>> out;
                out.reserve(n);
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
