// Scenario execution: the engine's run-time side. The build uses two of its
// operations: the warm-start support check (for the plan) and the
// no-workflow response (for the run-argument review).
#pragma once

#include "common/py.h"
#include "travenor/travenor.h"

namespace brenvik::travenor {

// Warm start (warm_start.cpp).
bool _supports_warm_start(Travenor& self, const py::str& agent, const py::str& skill);

// Step gate (step_gate.cpp).
py::dict _no_workflow_error(Travenor& self, const py::str& tool_name);

void register_execution(TravenorClass& cls);

}  // namespace brenvik::travenor
