// Design-space utilities: traceable LHS sample sets, recorded in the audit
// trail, and the design-variable file of the user's OpenVSP model.
#pragma once

#include "common/durable_commit.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

// A new sample folder lhs_samples_<NNNN>/training_samples.json from the LHS
// sampler of brenvik.base.lhs, looked up on every call, and its utility
// record under `utilities` of the audit file (lhs_samples.cpp). A failed
// call leaves neither folder nor record behind.
py::dict generate_lhs_samples(Orvane& self, const py::dict& parameter_bounds, const py::int_& n_samples);

// Stores one utility record under its sample name in the audit file: one
// load, the change, one save (utility_record.cpp), in `commit` when given
// (update_workflow).
void _record_workflow_utility(Orvane& self, const py::str& sample_name, const py::dict& record,
                              DurableCommit* commit = nullptr);

// vsp_design_vars.json from <work_dir>/aircraft.vsp3 through the `openvsp`
// module, loaded on every call; not recorded in the audit file
// (vsp_design_vars.cpp, each component in vsp_component.cpp).
py::dict set_custom_vsp_design_vars(Orvane& self, const py::dict& design_var_info);

// The module constants VSP_DESIGN_VAR_TEMPLATE and VSP_INTUITIVE_VARIABLES
// (vsp_tables.cpp).
void add_vsp_design_var_tables(py::module_& module);

// Registration (register.cpp).
void register_utilities_module(py::module_& module);
void register_utilities(OrvaneClass& cls);

}  // namespace brenvik::orvane
