// One requested component of the design-variable file.
#pragma once

#include "common/py.h"

namespace brenvik::orvane {

// The component object of `name` in the model the `openvsp` module holds,
// read from a model file of `model_bytes` bytes: its checks in their order
// (name, kind, the one geometry, the requested intuitive names, design
// sections), then its parameter groups.
py::dict vsp_component_object(const py::object& vsp, const py::object& name, const py::object& requested,
                              long long model_bytes);

}  // namespace brenvik::orvane
