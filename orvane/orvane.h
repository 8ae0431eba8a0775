// The Orvane orchestrator: one object through which the host serves every
// tool call of the calling agent. Its operations live with their subsystem:
// registry/ (agents, skill catalogue, context, advanced parameters),
// audit/ (agent_workflow.json), cases/ (case configuration) and runs/ (the
// run lifecycle). Every record that crosses an operation is a live Python
// value, so callers can read and extend results in place.
#pragma once

#include <functional>
#include <string>

#include "common/py.h"
#include "common/safe_write.h"

namespace brenvik::orvane {

class Orvane {
public:
    explicit Orvane(py::object work_dir);

    // The seven attributes other subsystems and the scenario engine rely on.
    // Bound once at construction; only the contents of case_dirs and the
    // three read-tracking sets change afterwards.
    py::str work_dir;
    py::dict agents;
    py::dict case_dirs;
    py::set pre_context_reads;
    py::set skill_input_info_reads;
    py::set skill_advanced_parameter_reads;
    py::str workflow_file;

    // Skill catalogue (registry/catalogue.cpp).
    py::tuple _get_agent_skill_objs(py::object agent, py::object skill);
    py::list get_skills();
    py::dict get_skill_input_info(py::object agent, py::object skill);

    // Packaged context files (registry/context.cpp).
    py::object _skill_context_file(py::object agent, py::object skill, py::object context_dir);
    bool has_skill_context(py::object agent, py::object skill, py::object context_dir);
    py::dict _load_skill_context(py::object agent, py::object skill, py::object context_dir);
    py::dict get_pre_context(py::object agent, py::object skill);
    py::dict get_post_context(py::object agent, py::object skill);

    // Advanced-parameter documents (registry/advanced_parameters.cpp).
    py::tuple _load_skill_advanced_parameters(py::object skill_obj);
    py::dict get_skill_advanced_parameters(py::object agent, py::object skill);

    // Audit file (audit/).
    py::dict _load_workflow();
    void _save_workflow(py::object workflow);
    py::dict _ensure_workflow_case(py::object workflow, py::object agent, py::object skill, py::object skill_obj,
                                   py::object case_dir, py::object inputs);
    void _record_workflow_case(py::object agent, py::object skill, py::object skill_obj, py::object case_dir,
                               py::object inputs);
    void _record_workflow_phase(py::object agent, py::object skill, py::object skill_obj, py::object phase,
                                py::object result);
    void _rebuild_from_workflow();
    py::dict _load_case_inputs_from_workflow(py::object case_name);
    py::str get_prerequisite_case_state(py::object prereq_case_name);
    py::object _format_case_note(py::object note, py::object case_dir);
    py::object _format_case_result_notes(py::object result, py::object case_dir);

    // Case configuration (cases/).
    py::dict set_skill_inputs(py::object agent, py::object skill, py::object cases);
    py::dict _set_skill_inputs_one_case(py::object agent, py::object skill, py::object skill_obj, py::object case_);
    void _write_case_info(py::object agent, py::object skill, py::object case_dir, py::object inputs,
                          py::object prereq_case_name);
    py::dict _resolve_skill_inputs(py::object agent_obj, py::object skill_obj, py::object inputs,
                                   py::object pending_prereq_inputs);
    py::tuple _lookup_prereq_advanced_value(py::object skill_obj, py::object param_name);
    py::str _set_case_dir(py::object agent, py::object skill_obj, py::object prereq_case_name);
    py::str _allocate_case_dir(py::object final_case_name);
    py::object _match_case_dir_for_prereq_skill(py::object agent_obj, py::object prereq_skill,
                                                py::object prereq_case_name);
    void _copy_tree(py::object source_root, py::object destination_root, py::object excluded_names);
    py::str _bind_existing_case_dir(py::object agent, py::object skill_obj, py::object case_name);
    void _materialize_case_advanced_parameters(py::object case_dir);
    py::dict set_skill_advanced_parameters(py::object agent, py::object skill, py::object cases);
    py::dict _set_skill_advanced_parameters_one_case(py::object agent, py::object skill, py::object skill_obj,
                                                     py::object case_);

    // Run lifecycle (runs/).
    py::dict run(py::object agent, py::object skill, py::object case_names);
    py::dict _run_one_case(py::object agent, py::object skill, py::object skill_obj, py::object case_name,
                           py::object submit);
    py::dict submit_run_batch(py::object agent, py::object skill, py::object case_names);
    py::dict monitor_run(py::object agent, py::object skill, py::object case_names, py::object wait,
                         py::object timeout);
    py::dict _monitor_one_case(py::object agent, py::object skill, py::object skill_obj, py::object case_name,
                               py::object wait, py::object timeout);
    py::dict analyze(py::object agent, py::object skill, py::object case_names, py::object analysis_parameters);
    py::dict _analyze_one_case(py::object agent, py::object skill, py::object skill_obj, py::object case_name,
                               py::object analysis_parameters);
    py::dict review_analyze(py::object agent, py::object skill, py::object case_name);

private:
    std::string work_dir_fs_;
    std::string workflow_file_fs_;
    // The audit file as this instance last saw it parse (read or written),
    // so a save need not parse it again to know it is safe to replace.
    FileIdentity workflow_known_good_;

    std::string case_dir_path(const std::string& case_name) const;
    py::object bound_case_dir(py::handle skill_obj) const;

    // The two setters over a list of cases (cases/configure.cpp): entry tests,
    // the pair looked up once (also for an empty list), one worker per case.
    using CaseWorker = py::dict (Orvane::*)(py::object, py::object, py::object, py::object);
    py::dict configure_each(py::object agent, py::object skill, py::object cases, CaseWorker one_case);

    // Shared steps of the lifecycle operations (runs/lifecycle.cpp).
    py::object reload_bound_case(py::handle agent, py::handle skill, py::handle skill_obj);
    py::object reviewed_analysis(py::handle skill_obj);
    void record_failure(py::handle agent, py::handle skill, py::handle skill_obj, const char* phase,
                        py::error_already_set& error);
    py::dict failed_case_entry(py::handle case_name, const char* phase_key, const py::error_already_set& error,
                               py::handle skill_obj);
    // Per-case reporting (monitor_run, analyze): an ordinary error of one case
    // becomes its fail entry and the next case still runs.
    py::list report_per_case(py::handle case_names, const char* phase_key, py::handle skill_obj,
                             const std::function<py::dict(py::object)>& one_case);
};

using OrvaneClass = py::class_<Orvane>;

// Module-level state and registration, one call per subsystem.
void remember_module(py::module_ module);
py::object module_attr(const char* name);

void register_module_constants(py::module_& module);
void register_block_resolution(py::module_& module);
void register_workflow_version(py::module_& module);
void register_agent_loader(py::module_& module);
void register_json_text(py::module_& module);

void register_construction(OrvaneClass& cls);
void register_catalogue(OrvaneClass& cls);
void register_context(OrvaneClass& cls);
void register_advanced_parameters(OrvaneClass& cls);
void register_workflow_file(OrvaneClass& cls);
void register_records(OrvaneClass& cls);
void register_restore(OrvaneClass& cls);
void register_prereq_state(OrvaneClass& cls);
void register_notes(OrvaneClass& cls);
void register_configure(OrvaneClass& cls);
void register_inheritance(OrvaneClass& cls);
void register_case_dirs(OrvaneClass& cls);
void register_binding(OrvaneClass& cls);
void register_case_parameters(OrvaneClass& cls);
void register_parameter_updates(OrvaneClass& cls);
void register_run(OrvaneClass& cls);
void register_batch(OrvaneClass& cls);
void register_monitor(OrvaneClass& cls);
void register_analyze(OrvaneClass& cls);
void register_review(OrvaneClass& cls);

// Module-level operations shared across subsystems.
py::dict load_available_agents();
py::dict resolve_skill_advanced_parameter_block(py::object advanced_parameters, py::object skill_name);

// {"agent", "skill", "cases"}: the result of a lifecycle operation over a pair.
py::dict lifecycle_result(py::handle agent, py::handle skill, py::handle cases);
// {"case_name": <base name of case_dir>, key: block}: one case's entry.
py::dict case_entry(py::handle case_dir, const char* key, py::handle block);
// {"phase", "status": "fail", "note"}: the block of a failed phase.
py::dict fail_block(const char* phase, py::handle note);

// Message fragment "<agent>:<skill>" and the shared unresolved-case error.
[[noreturn]] void raise_case_dir_unresolved(py::handle agent, py::handle skill);

}  // namespace brenvik::orvane
