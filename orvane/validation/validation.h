// Input validation: the problem lists of the tool arguments.
#pragma once

#include "orvane/orvane.h"

namespace brenvik::orvane {

// The problems of the LHS tool's arguments, in the order found; empty when
// both are acceptable. Takes values of any type and raises nothing for them
// (lhs_input.cpp).
py::list validate_lhs_input(Orvane& self, const py::object& parameter_bounds, const py::object& n_samples);

// Registration (register.cpp).
void register_validation(OrvaneClass& cls);

}  // namespace brenvik::orvane
