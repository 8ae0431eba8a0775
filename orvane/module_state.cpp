/*
 * Keeps a strong reference to the module object for the whole process, so module_attr can read its
 * attributes at the moment an operation runs.
 */
#include "orvane/module_state.h"

namespace brenvik::orvane {
namespace {

PyObject* g_module = nullptr;

}  // namespace

void remember_module(py::module_ module) {
    g_module = module.ptr();
    Py_INCREF(g_module);
}

py::object module_attr(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

}  // namespace brenvik::orvane
