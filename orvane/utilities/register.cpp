// Bindings of the design-space utilities, and their module tables.
#include "common/binding.h"
#include "orvane/utilities/utilities.h"

namespace brenvik::orvane {

// Only module-level tables are set here, apart from the class methods; vsp_component.cpp reads
// both tables back by their module names.
void register_utilities_module(py::module_& module) { add_vsp_design_var_tables(module); }

// Both functions take the Orvane instance first, so they bind as instance methods, and only the
// keyword arguments after it are named.
void register_utilities(OrvaneClass& cls) {
    def_checked(cls, "generate_lhs_samples", &generate_lhs_samples, py::arg("parameter_bounds"), py::arg("n_samples"),
                py::doc("Draws an LHS sample set with brenvik.base.lhs into a new "
                        "lhs_samples_<NNNN>/training_samples.json, recorded in the audit file."));
    def_checked(cls, "set_custom_vsp_design_vars", &set_custom_vsp_design_vars, py::arg("design_var_info"),
                py::doc("Writes vsp_design_vars.json for the requested components of <work_dir>/aircraft.vsp3 "
                        "(through openvsp); not recorded in the audit file."));
}

}  // namespace brenvik::orvane
