// Bindings of the registry operations.
#include "common/binding.h"
#include "orvane/registry/constants.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {

void register_registry_module(py::module_& module) {
    add_module_constants(module);
    def_checked(module, "_resolve_skill_advanced_parameter_block", &resolve_skill_advanced_parameter_block,
                py::arg("advanced_parameters"), py::arg("skill_name"));
    def_checked(module, "load_available_agents", &load_available_agents);
}

void register_registry(OrvaneClass& cls) {
    def_checked_init(cls, &create_orvane, py::arg("work_dir"));
    cls.def_readonly("work_dir", &Orvane::work_dir);
    cls.def_readonly("agents", &Orvane::agents);
    cls.def_readonly("case_dirs", &Orvane::case_dirs);
    cls.def_readonly("pre_context_reads", &Orvane::pre_context_reads);
    cls.def_readonly("skill_input_info_reads", &Orvane::skill_input_info_reads);
    cls.def_readonly("skill_advanced_parameter_reads", &Orvane::skill_advanced_parameter_reads);
    cls.def_readonly("workflow_file", &Orvane::workflow_file);

    def_checked(cls, "_get_agent_skill_objs", &_get_agent_skill_objs, py::arg("agent"), py::arg("skill"));
    def_checked(cls, "get_skills", &get_skills);
    def_checked(cls, "get_skill_input_info", &get_skill_input_info, py::arg("agent"), py::arg("skill"));

    def_checked(cls, "_skill_context_file", &_skill_context_file, py::arg("agent"), py::arg("skill"),
                py::arg("context_dir"));
    def_checked(cls, "has_skill_context", &has_skill_context, py::arg("agent"), py::arg("skill"),
                py::arg("context_dir"));
    def_checked(cls, "_load_skill_context", &_load_skill_context, py::arg("agent"), py::arg("skill"),
                py::arg("context_dir"));
    def_checked(cls, "get_pre_context", &get_pre_context, py::arg("agent"), py::arg("skill"));
    def_checked(cls, "get_post_context", &get_post_context, py::arg("agent"), py::arg("skill"));

    def_checked(cls, "_load_skill_advanced_parameters", &_load_skill_advanced_parameters, py::arg("skill_obj"));
    def_checked(cls, "get_skill_advanced_parameters", &get_skill_advanced_parameters, py::arg("agent"),
                py::arg("skill"));
}

}  // namespace brenvik::orvane
