// The registry: installed agents, the skill catalogue, packaged context and
// advanced-parameter documents, and constructing an Orvane.
#pragma once

#include "orvane/orvane.h"

namespace brenvik::orvane {

// Construction (construction.cpp): working directory, agents, empty
// registries, the audit file path exported to the agent packages, then the
// restart rebuild.
Orvane create_orvane(const py::str& work_dir);

// The installed agent packages in registry order, one new agent object per
// package keyed by its public name (agents.cpp).
py::dict load_available_agents();

// Skill catalogue (catalogue.cpp).
py::tuple _get_agent_skill_objs(Orvane& self, const py::str& agent, const py::str& skill);
py::list get_skills(Orvane& self);
py::dict get_skill_input_info(Orvane& self, const py::str& agent, const py::str& skill);

// Packaged context files (context.cpp).
py::object _skill_context_file(Orvane& self, const py::str& agent, const py::str& skill, const py::str& context_dir);
bool has_skill_context(Orvane& self, const py::str& agent, const py::str& skill, const py::str& context_dir);
py::dict _load_skill_context(Orvane& self, const py::str& agent, const py::str& skill, const py::str& context_dir);
py::dict get_pre_context(Orvane& self, const py::str& agent, const py::str& skill);
py::dict get_post_context(Orvane& self, const py::str& agent, const py::str& skill);

// Advanced-parameter documents (advanced_parameters.cpp). The block
// resolution flattens one skill block against "skill-commons".
py::dict resolve_skill_advanced_parameter_block(const py::dict& advanced_parameters, const py::str& skill_name);
// (resolved document, "case" or "packaged", bound case name or None)
py::tuple _load_skill_advanced_parameters(Orvane& self, const py::object& skill_obj);
py::dict get_skill_advanced_parameters(Orvane& self, const py::str& agent, const py::str& skill);

// Registration (register.cpp).
void register_registry_module(py::module_& module);
void register_registry(OrvaneClass& cls);

}  // namespace brenvik::orvane
