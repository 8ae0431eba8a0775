// Bindings of the audit operations.
#include "common/binding.h"
#include "orvane/audit/audit.h"

namespace brenvik::orvane {

void register_audit_module(py::module_& module) {
    def_checked(module, "_workflow_version", &workflow_version);
    // Read once while the module registers; `_workflow_version` asks again on each call.
    module.attr("WORKFLOW_VERSION") = workflow_version();
}

void register_audit(OrvaneClass& cls) {
    def_checked(cls, "_load_workflow", &_load_workflow);
    def_checked(cls, "_save_workflow", &_save_workflow, py::arg("workflow"));

    // With inputs left as None, the entry keeps its stored inputs. The given workflow dict is
    // changed in place, and the audit file is not written.
    def_checked(cls, "_ensure_workflow_case", &_ensure_workflow_case, py::arg("workflow"), py::arg("agent"),
                py::arg("skill"), py::arg("skill_obj"), py::arg("case_dir"), py::arg("inputs") = py::none());
    def_checked(cls, "_record_workflow_case", &_record_workflow_case, py::arg("agent"), py::arg("skill"),
                py::arg("skill_obj"), py::arg("case_dir"), py::arg("inputs"));
    // A skill with no bound case records nothing. A `run` record made here gets the phase's stored
    // launch number plus one, or 1 when there is none.
    def_checked(cls, "_record_workflow_phase", &_record_workflow_phase, py::arg("agent"), py::arg("skill"),
                py::arg("skill_obj"), py::arg("phase"), py::arg("result"));

    def_checked(cls, "_rebuild_from_workflow", &_rebuild_from_workflow);
    // Raises ValueError when the case or its saved inputs are missing.
    def_checked(cls, "_load_case_inputs_from_workflow", &_load_case_inputs_from_workflow, py::arg("case_name"));

    def_checked(cls, "_format_case_note", &_format_case_note, py::arg("note"), py::arg("case_dir"));
    def_checked(cls, "_format_case_result_notes", &_format_case_result_notes, py::arg("result"), py::arg("case_dir"));
}

}  // namespace brenvik::orvane
