// Bindings of the registry operations.
#include "common/binding.h"
#include "orvane/registry/constants.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {

void register_registry_module(py::module_& module) {
    add_module_constants(module);
    def_checked(module, "_resolve_skill_advanced_parameter_block", &resolve_skill_advanced_parameter_block,
                py::arg("advanced_parameters"), py::arg("skill_name"));
    def_checked(module, "load_available_agents", &load_available_agents,
                py::doc("The installed packages of AGENT_REGISTRY as agent objects by public name, in registry "
                        "order; RuntimeError when none is installed."));
}

void register_registry(OrvaneClass& cls) {
    def_checked_init(cls, &create_orvane, py::arg("work_dir"),
                     py::doc("Orvane(work_dir): the orchestrator over `work_dir`, made when missing; loads the "
                             "installed agents, sets ORVANE_WORKFLOW_FILE and restores the cases the audit file "
                             "records."));
    cls.def_readonly("work_dir", &Orvane::work_dir, py::doc("The working directory, absolute and normalised."));
    cls.def_readonly("agents", &Orvane::agents,
                     py::doc("The installed agents by public name, loaded at construction."));
    cls.def_readonly("case_dirs", &Orvane::case_dirs,
                     py::doc("Case directory -> {\"agent\", \"skills\"}: every case this instance knows."));
    cls.def_readonly("pre_context_reads", &Orvane::pre_context_reads,
                     py::doc("The (agent, skill) pairs whose pre-context was read (get_pre_context)."));
    cls.def_readonly("skill_input_info_reads", &Orvane::skill_input_info_reads,
                     py::doc("The (agent, skill) pairs whose input information was read (get_skill_input_info)."));
    cls.def_readonly("skill_advanced_parameter_reads", &Orvane::skill_advanced_parameter_reads,
                     py::doc("The (agent, skill) pairs whose advanced parameters were read "
                             "(get_skill_advanced_parameters)."));
    cls.def_readonly("workflow_file", &Orvane::workflow_file,
                     py::doc("The audit file: <work_dir>/agent_workflow.json."));

    // Nothing but the call lock's checks for `operation` ("<class>.<method>"),
    // an operation of another instance that works through this one: the
    // lock, taken for that operation, raises its RuntimeError, naming the
    // operation its caller made, where this instance cannot take a call from
    // there (a forked child, or inside one of its own calls), so the
    // operation can ask before it starts work it would have to undo. Bound
    // here, as the lock is taken for the caller's operation, not for this one.
    cls.def(
        "_check_call",
        [](Orvane& self, const py::object& operation) {
            ParkOnThreadExit parking;
            CallLock::Hold hold(self.call_lock, std::string(typed_arg<py::str>(operation, "operation")));
        },
        py::arg("operation"));
    def_checked(cls, "_get_agent_skill_objs", &_get_agent_skill_objs, py::arg("agent"), py::arg("skill"));
    def_checked(cls, "get_skills", &get_skills,
                py::doc("Every skill of every agent: agent, skill, description, prereq_skill and has_pre_context."));
    def_checked(cls, "get_skill_input_info", &get_skill_input_info, py::arg("agent"), py::arg("skill"),
                py::doc("The skill's input information and prerequisite skill; the pair is noted in "
                        "skill_input_info_reads."));

    def_checked(cls, "_skill_context_file", &_skill_context_file, py::arg("agent"), py::arg("skill"),
                py::arg("context_dir"));
    def_checked(cls, "has_skill_context", &has_skill_context, py::arg("agent"), py::arg("skill"),
                py::arg("context_dir"), py::doc("Whether the skill's asset package holds <context_dir>/<skill>.md."));
    def_checked(cls, "_load_skill_context", &_load_skill_context, py::arg("agent"), py::arg("skill"),
                py::arg("context_dir"));
    def_checked(cls, "get_pre_context", &get_pre_context, py::arg("agent"), py::arg("skill"),
                py::doc("The skill's packaged pre-context instructions, or status \"skipped\"; the pair is noted in "
                        "pre_context_reads."));
    def_checked(cls, "get_post_context", &get_post_context, py::arg("agent"), py::arg("skill"),
                py::doc("The skill's packaged post-context instructions, or status \"skipped\"."));

    def_checked(cls, "_load_skill_advanced_parameters", &_load_skill_advanced_parameters, py::arg("skill_obj"));
    def_checked(cls, "get_skill_advanced_parameters", &get_skill_advanced_parameters, py::arg("agent"),
                py::arg("skill"),
                py::doc("The skill's advanced parameters (and its prerequisite skill's), from its bound case's file "
                        "or its package; noted in skill_advanced_parameter_reads."));
}

}  // namespace brenvik::orvane
