// Bindings of the case-configuration operations.
#include "common/binding.h"
#include "orvane/cases/cases.h"

namespace brenvik::orvane {

// Exposes the case-configuration operations as methods of the Orvane class; the py::arg names are
// the Python keyword names, so renaming one changes the call signature seen by callers.
void register_cases(OrvaneClass& cls) {
    def_checked(cls, "set_skill_inputs", &set_skill_inputs, py::arg("agent"), py::arg("skill"), py::arg("cases"),
                py::doc("Configures each case dictionary in a new numbered case directory (the skill's assets, or a "
                        "copy of its prerequisite case), recorded in the audit file."));
    // The per-case worker is bound on its own too; configure_each calls the C++ function directly,
    // not through this binding.
    def_checked(cls, "_set_skill_inputs_one_case", &_set_skill_inputs_one_case, py::arg("agent"), py::arg("skill"),
                py::arg("skill_obj"), py::arg("case"));
    def_checked(cls, "_case_space", &_case_space, py::arg("agent"), py::arg("skill"), py::arg("cases"));
    def_checked(cls, "_write_case_info", &_write_case_info, py::arg("agent"), py::arg("skill"), py::arg("case_dir"),
                py::arg("inputs"), py::arg("prereq_case_name"));

    // With pending_prereq_inputs left as None, inheritance only walks the live prerequisite chain.
    def_checked(cls, "_resolve_skill_inputs", &_resolve_skill_inputs, py::arg("agent_obj"), py::arg("skill_obj"),
                py::arg("inputs"), py::arg("pending_prereq_inputs") = py::none());
    def_checked(cls, "_lookup_prereq_advanced_value", &_lookup_prereq_advanced_value, py::arg("skill_obj"),
                py::arg("param_name"));

    // prereq_case_name defaults to None here and in _match_case_dir_for_prereq_skill below.
    def_checked(cls, "_set_case_dir", &_set_case_dir, py::arg("agent"), py::arg("skill_obj"),
                py::arg("prereq_case_name") = py::none());
    def_checked(cls, "_allocate_case_dir", &_allocate_case_dir, py::arg("final_case_name"));
    def_checked(cls, "_match_case_dir_for_prereq_skill", &_match_case_dir_for_prereq_skill, py::arg("agent_obj"),
                py::arg("prereq_skill"), py::arg("prereq_case_name") = py::none());
    // excluded_names may be omitted and defaults to None.
    def_checked(cls, "_copy_tree", &_copy_tree, py::arg("source_root"), py::arg("destination_root"),
                py::arg("excluded_names") = py::none());

    def_checked(cls, "_bind_existing_case_dir", &_bind_existing_case_dir, py::arg("agent"), py::arg("skill_obj"),
                py::arg("case_name"));

    def_checked(cls, "_materialize_case_advanced_parameters", &_materialize_case_advanced_parameters,
                py::arg("case_dir"));
    // Each case dictionary must hold case_name and updates; this setter passes no take-back
    // callback to configure_each.
    def_checked(cls, "set_skill_advanced_parameters", &set_skill_advanced_parameters, py::arg("agent"),
                py::arg("skill"), py::arg("cases"),
                py::doc("Writes each named case's `updates` into its own advanced_parameters.json and records them "
                        "in the audit file."));
    def_checked(cls, "_set_skill_advanced_parameters_one_case", &_set_skill_advanced_parameters_one_case,
                py::arg("agent"), py::arg("skill"), py::arg("skill_obj"), py::arg("case"));
}

}  // namespace brenvik::orvane
