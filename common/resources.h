// Packaged resources, read through the host's importlib.resources, so an
// asset package works wherever it is installed (a directory, a zip file).
#pragma once

#include "common/py.h"

namespace brenvik {

// importlib.resources.files(package).joinpath(part)... for each part in turn.
template <typename... Parts>
py::object package_resource(py::handle package, const Parts&... parts) {
    py::object entry = py::module_::import("importlib.resources").attr("files")(package);
    ((entry = entry.attr("joinpath")(parts)), ...);
    return entry;
}

}  // namespace brenvik
