// Module entry points. pybind11's own entry wraps every error raised while a
// module loads in an ImportError; ours lets the error through as it is, so
// a malformed setting stops the import with the ValueError it raised. Every
// module translates the OS helpers' OsError to the host's OSError. A
// module comes up under ParkOnThreadExit (common/gil.h), as a bound call
// runs: it runs host code (imports, settings read), in whichever thread
// imports it.
#pragma once

#include "common/errors.h"
#include "common/gil.h"
#include "common/py.h"

// The entry below is built from pybind11's own module macros and detail::
// helpers (PYBIND11_MODULE_PYINIT without a pre-init argument, the module
// cache), whose form changes between minor releases. It is written against
// pybind11 3.1, the version pyproject.toml pins; any other stops the build.
#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1
#error "common/module_init.h is written against pybind11 3.1; check its detail:: uses before moving the pin"
#endif

#define BRENVIK_MODULE(name, variable)                                                          \
    PYBIND11_MODULE_PYINIT(name)                                                                \
    static void brenvik_init_##name(::pybind11::module_&);                                      \
    int pybind11_exec_##name(PyObject* raw_module) {                                            \
        ::brenvik::ParkOnThreadExit parking;                                                    \
        try {                                                                                   \
            ::pybind11::detail::ensure_internals();                                             \
            auto module = ::pybind11::reinterpret_borrow<::pybind11::module_>(raw_module);      \
            if (!::pybind11::detail::get_cached_module(module.attr("__spec__").attr("name"))) { \
                ::brenvik::translate_os_errors();                                               \
                brenvik_init_##name(module);                                                    \
                ::pybind11::detail::cache_completed_module(module);                             \
            }                                                                                   \
            return 0;                                                                           \
        } catch (::pybind11::error_already_set & error) {                                       \
            error.restore();                                                                    \
        } catch (const ::brenvik::OsError& error) {                                             \
            ::brenvik::set_os_error(error);                                                     \
        } catch (const std::exception& error) {                                                 \
            ::pybind11::set_error(PyExc_ImportError, error.what());                             \
        }                                                                                       \
        return -1;                                                                              \
    }                                                                                           \
    void brenvik_init_##name(::pybind11::module_& variable)
