// Case configuration: numbered case directories, their inputs and
// case_info.json, prerequisite inheritance, rebinding a skill to an existing
// case, and the case-local advanced parameters.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "common/durable_commit.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

// {"agent", "skill", "cases"}: the result of a lifecycle operation over a pair.
py::dict lifecycle_result(py::handle agent, py::handle skill, py::handle cases);

// set_skill_inputs and its per-case step (configure.cpp).
py::dict set_skill_inputs(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases);
py::dict _set_skill_inputs_one_case(Orvane& self, const py::str& agent, const py::str& skill,
                                    const py::object& skill_obj, const py::dict& case_);
void _write_case_info(Orvane& self, const py::str& agent, const py::str& skill, const py::str& case_dir,
                      const py::dict& inputs, const py::object& prereq_case_name);
// The text _write_case_info writes.
std::string case_info_text(const py::str& agent, const py::str& skill, const std::string& case_dir_fs,
                           const py::dict& inputs, const py::object& prereq_case_name);

// The disk space configuring each of `cases` is known to take, in the
// working directory's blocks, a dependent case's copy counted only when it
// names its prerequisite case (case_space.cpp): what a scenario build
// weighs before any of its cases exists.
py::list _case_space(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases);
// Raises OSError (ENOSPC) saying how much is needed and how much is free
// when configuring `cases` would not fit on the working directory's file
// system; a dependent case's copy counted as the configuration will choose it.
void require_room_for_cases(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases);

// The inputs a case's "$prereq." defaults resolve against when the case
// names its prerequisite case: that case's stored inputs; None when it names
// none (configure.cpp).
py::object named_prereq_inputs(Orvane& self, py::handle prereq_case_name);

// "$prereq.<field>" inheritance (inheritance.cpp).
py::dict _resolve_skill_inputs(Orvane& self, const py::object& agent_obj, const py::object& skill_obj,
                               const py::dict& inputs, const py::object& pending_prereq_inputs);
py::tuple _lookup_prereq_advanced_value(Orvane& self, const py::object& skill_obj, const py::str& param_name);

// New case directories (case_dirs.cpp). _set_case_dir makes its files
// durable on its own; set_case_dir stages them in the configuration's
// commit, as files of a directory nothing names yet.
py::str _set_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj,
                      const py::object& prereq_case_name);
py::str set_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj,
                     const py::object& prereq_case_name, DurableCommit& commit);
py::str _allocate_case_dir(Orvane& self, const py::str& final_case_name);
// A new directory "<stem>_<next run id>" in the working directory, created
// exclusively; returns its path.
std::string create_numbered_dir(Orvane& self, const std::string& stem);
// Undoes a new case directory of a failed configuration: unregistered, and
// removed with everything in it.
void forget_new_case_dir(Orvane& self, const py::str& case_dir);
// The prerequisite case directory a new case of `skill_obj` copies (the one
// named, else the one chosen), with the errors of that choice; nothing for a
// skill without prerequisite.
std::optional<std::string> prerequisite_to_copy(Orvane& self, const py::str& agent, const py::object& skill_obj,
                                                const py::object& prereq_case_name);
// The run markers of the prerequisite's own run, left out of its copy: a
// copied case carrying them would look finished (or staged, or its launch
// failed) before it ran.
extern const std::set<std::string> kPrerequisiteRunMarkers;
// The top-level folders of an asset package that stay out of a new case.
py::set context_dir_names();
py::object _match_case_dir_for_prereq_skill(Orvane& self, const py::object& agent_obj, const py::str& prereq_skill,
                                            const py::object& prereq_case_name);
void _copy_tree(Orvane& self, const py::object& source_root, const py::object& destination_root,
                const py::object& excluded_names);

// Rebinding a skill object to an existing case (binding.cpp), named in full
// or without the agent's prefix; `full_case_name` gives the name in full.
py::str full_case_name(const py::str& agent, const py::str& case_name);
py::str _bind_existing_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj,
                                const py::str& case_name);
// The registered directory _bind_existing_case_dir would bind, with its
// errors, binding nothing.
py::str existing_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj, const py::str& case_name);
// The error of an operation that needs a bound case where there is none.
[[noreturn]] void raise_case_dir_unresolved(py::handle agent, py::handle skill);

// The case-local advanced_parameters.json (case_parameters.cpp) and its
// updates (parameter_updates.cpp).
void _materialize_case_advanced_parameters(Orvane& self, const py::str& case_dir);
// The flat text of the advanced_parameters.json at `path`, or nothing when
// there is no such file; `seen` is the identity of the file as parsed.
std::optional<std::string> materialized_advanced_parameters(Orvane& self, const std::string& path, FileIdentity& seen);
py::dict set_skill_advanced_parameters(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases);
py::dict _set_skill_advanced_parameters_one_case(Orvane& self, const py::str& agent, const py::str& skill,
                                                 const py::object& skill_obj, const py::dict& case_);

// Registration (register.cpp).
void register_cases(OrvaneClass& cls);

}  // namespace brenvik::orvane
