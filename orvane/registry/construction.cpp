// Orvane(work_dir): working directory, agents, empty registries, the audit
// file path exported to the agent packages, then the restart rebuild.
#include "common/args.h"
#include "common/files.h"
#include "common/paths.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

Orvane::Orvane(py::object work_dir_arg) {
    require_str(work_dir_arg, "work_dir");
    work_dir_fs_ = absolute_normalized(fs_path(work_dir_arg));
    work_dir = py_path(work_dir_fs_);
    make_dirs(work_dir_fs_);
    agents = load_available_agents();
    case_dirs = py::dict();
    pre_context_reads = py::set();
    skill_input_info_reads = py::set();
    skill_advanced_parameter_reads = py::set();
    workflow_file_fs_ = path_join(work_dir_fs_, "agent_workflow.json");
    workflow_file = py_path(workflow_file_fs_);
    // Through the host's mapping, so agent packages in this process and every
    // child started later see it.
    py::module_::import("os").attr("environ")["ORVANE_WORKFLOW_FILE"] = workflow_file;
    _rebuild_from_workflow();
}

std::string Orvane::case_dir_path(const std::string& case_name) const { return path_join(work_dir_fs_, case_name); }

py::object Orvane::bound_case_dir(py::handle skill_obj) const { return skill_obj.attr("case_dir"); }

void register_construction(OrvaneClass& cls) {
    cls.def(py::init<py::object>(), py::arg("work_dir"));
    cls.def_readonly("work_dir", &Orvane::work_dir);
    cls.def_readonly("agents", &Orvane::agents);
    cls.def_readonly("case_dirs", &Orvane::case_dirs);
    cls.def_readonly("pre_context_reads", &Orvane::pre_context_reads);
    cls.def_readonly("skill_input_info_reads", &Orvane::skill_input_info_reads);
    cls.def_readonly("skill_advanced_parameter_reads", &Orvane::skill_advanced_parameter_reads);
    cls.def_readonly("workflow_file", &Orvane::workflow_file);
}

}  // namespace brenvik::orvane
