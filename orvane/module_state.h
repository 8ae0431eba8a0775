// The module object, kept for the life of the process: operations read
// tables such as AGENT_REGISTRY and WAIT_FOR_RUN_TIMEOUT_SECONDS from it when
// they run, so a caller that changes a value sees it take effect.
#pragma once

#include "common/py.h"

namespace brenvik::orvane {

void remember_module(py::module_ module);

// An attribute of brenvik.orvane, read now.
py::object module_attr(const char* name);

}  // namespace brenvik::orvane
