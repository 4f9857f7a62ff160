#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include <pybind11/pybind11.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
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
    tbb::parallel_for(size_t{0}, k,
                      [&](size_t i) { scores[i] = fits[i]->predict_score(x.data, x.n, x.m); });
    std::vector<double> out(x.n * k);
    for (size_t i = 0; i < k; ++i)
        for (size_t r = 0; r < x.n; ++r) out[r * k + i] = scores[i][r];
    return to_array(out, x.n, k);
}

inline void bind_svm_classification(py::module_& m) {
    py::class_<SVMClassification, ClassificationBase, std::shared_ptr<SVMClassification>> cls(
        m, "SVMClassification");
    cls.def(py::init<double, double, int, std::string, bool, double, double, int, bool,
                     std::string, double, bool, int>(),
            py::arg("C"), py::arg("tol"), py::arg("max_passes"), py::arg("kernel"),
            py::arg("gamma_scale") = true, py::arg("gamma") = 0.1, py::arg("coef0") = 0.0,
            py::arg("degree") = 3, py::arg("approx_kernel") = false, py::kw_only(),
            py::arg("solver") = "simplified", py::arg("cache_size") = 200.0,
            py::arg("shrinking") = true, py::arg("max_iter") = -1)
        .def("fit", &fit_array<SVMClassification>)
        .def("fit_weighted", &fit_weighted_array<SVMClassification>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        .def_static("fit_weighted_each", &fit_weighted_each, py::arg("models"), py::arg("X"),
                    py::arg("y"), py::arg("sample_weight"))
        .def_static("predict_score_each", &predict_score_each, py::arg("models"), py::arg("X"))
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
