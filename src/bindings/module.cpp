// Entry point of c_kestrix_core. pybind11's module macro performs the
// interpreter-version check and turns failures during registration into
// ImportError.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include "bindings/partial_statistics.hpp"
#include "bindings/registration.hpp"
#include "core/progress.hpp"
#include "core/threads.hpp"

namespace py = pybind11;

PYBIND11_MODULE(c_kestrix_core, m) {
    using namespace kestrix::bindings;
    m.doc() = "Kestrix core module with multiple ML algorithms";

    // The families go first, in the order registration.hpp fixes, since pybind11 needs a base
    // registered before a class that names it. The partial-statistics calls add free functions
    // whose defaults are None, integers and booleans, so they depend on no registered class.
    bind_linear_family(m);
    bind_tree_family(m);
    bind_kernel_and_clustering(m);
    bind_partial_statistics(m);
    bind_partial_statistics_kmeans(m);
    bind_partial_statistics_logistic(m);

    m.def("set_num_threads", &kestrix::set_num_threads, py::arg("n"), py::kw_only(),
          py::arg("blas") = true,
          "Bounds the threads of oneTBB's parallel loops and of OpenBLAS to n (n >= 1) for "
          "the whole process; n <= 0 lifts the bound (every core). blas=False leaves "
          "OpenBLAS as it is.");
    m.def("get_num_threads", &kestrix::get_num_threads,
          "The current bound on oneTBB's threads, inside run_with_threads too (the core count "
          "when there is none).");
    m.def(
        "run_with_threads",
        [](int n, const py::function& work) {
            py::object result;
            // The callable passed here returns nothing, so the value of work() leaves through the
            // captured result. The interpreter lock stays held, because work() and the assignment
            // both handle Python objects.
            kestrix::run_with_threads(n, [&] { result = work(); });
            return result;
        },
        py::arg("n"), py::arg("work"),
        "Calls work() with at most n threads (n >= 1) for the oneTBB loops it starts and "
        "for OpenBLAS, whose count is restored afterwards, and returns its result; n <= 0 "
        "calls it under the process-wide bound. Results do not depend on n.");
    m.def(
        "set_progress_listener",
        [](const py::object& listener) {
            // None installs an empty function and must return before the check below, which would
            // reject it.
            if (listener.is_none()) {
                kestrix::set_progress_listener({});
                return;
            }
            // Checked at registration, so a wrong argument raises TypeError here and not at the
            // first progress line.
            if (!PyCallable_Check(listener.ptr()))
                throw py::type_error("set_progress_listener: listener must be callable or None");
            // A failing listener must not abort the fit that reports to it.
            kestrix::set_progress_listener([listener](const std::string& line) {
                // The Python call needs the interpreter lock whether or not the reporting code
                // holds it; acquiring it twice on one thread is allowed. The captured listener
                // owns a reference, which keeps the callable alive while this function is stored.
                py::gil_scoped_acquire gil;
                try {
                    listener(line);
                } catch (py::error_already_set& error) {
                    // Passes the error to sys.unraisablehook and clears it, so that it does not
                    // travel up into the fit.
                    error.discard_as_unraisable("progress listener");
                }
            });
        },
        py::arg("listener"),
        "Sends progress lines of long fits (iterations of the optimisers, trees built) to "
        "listener(line), called on this thread only; None stops them.");
    // The listener holds a Python object: drop it before the interpreter goes.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { kestrix::set_progress_listener({}); }));
}
