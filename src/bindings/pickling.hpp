#pragma once
// pybind11 objects cannot be pickled with protocols 0 and 1: copyreg's
// fallback for those protocols instantiates pybind11's own base type, which
// aborts the interpreter ("instance allocation failed: new instance has no
// pybind11-registered base types"). Every bound class and enumeration reduces
// with protocol 2 semantics instead, which either round-trips through
// __getstate__/__setstate__ or raises the usual TypeError.

#include <algorithm>

#include <pybind11/pybind11.h>

namespace kestrix::bindings {

template <class PyClass>
PyClass& reduce_as_protocol_2(PyClass& cls) {
    namespace py = pybind11;
    cls.def("__reduce_ex__", [](py::object self, int protocol) {
        py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        return object_type.attr("__reduce_ex__")(self, std::max(protocol, 2));
    });
    return cls;
}

}  // namespace kestrix::bindings
