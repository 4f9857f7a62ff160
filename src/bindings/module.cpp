// Entry point of c_kestrix_core. pybind11's module macro performs the
// interpreter-version check and turns failures during registration into
// ImportError.

#include <pybind11/pybind11.h>

#include "bindings/partial_statistics.hpp"
#include "bindings/registration.hpp"
#include "core/threads.hpp"

namespace py = pybind11;

PYBIND11_MODULE(c_kestrix_core, m) {
    using namespace kestrix::bindings;
    m.doc() = "Kestrix core module with multiple ML algorithms";

    bind_linear_family(m);
    bind_tree_family(m);
    bind_kernel_and_clustering(m);
    bind_partial_statistics(m);

    m.def("set_num_threads", &kestrix::set_num_threads, py::arg("n"), py::kw_only(),
          py::arg("blas") = true,
          "Bounds the threads of oneTBB's parallel loops and of OpenBLAS to n (n >= 1) for "
          "the whole process; n <= 0 lifts the bound (every core). blas=False leaves "
          "OpenBLAS as it is.");
    m.def("get_num_threads", &kestrix::get_num_threads,
          "The current bound on oneTBB's threads (the core count when there is none).");
}
