// The module constants, built once while the module loads.
#pragma once

#include "common/py.h"

namespace brenvik::orvane {

void add_module_constants(py::module_& module);

}  // namespace brenvik::orvane
