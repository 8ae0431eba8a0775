// Operations that exist for the test suite only.
#pragma once

#include "common/py.h"

namespace brenvik::orvane {

void register_test_hooks(py::module_& module);

}  // namespace brenvik::orvane
