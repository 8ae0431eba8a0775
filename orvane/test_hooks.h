// Operations that exist for the test suite only.
#pragma once

#include "common/py.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

void register_test_hooks(py::module_& module);
void register_test_hooks(OrvaneClass& cls);

}  // namespace brenvik::orvane
