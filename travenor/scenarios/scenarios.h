// Scenario catalogue and workflow build: the catalogue and its texts, the
// staged payload checks, the metadata-read gates, the skills' scenario
// checks, the plan, the two builds and the run-argument review. Each
// operation is a free function over the engine's state, named as it is
// bound; arguments arrive already typed.
#pragma once

#include <optional>
#include <vector>

#include "common/args.h"
#include "common/py.h"
#include "travenor/travenor.h"

namespace brenvik::travenor {

// Catalogue (catalogue.cpp).
void register_catalogue(py::module_& module);  // the three notes, then SCENARIOS
py::list get_scenario_summaries(Travenor& self);
py::dict get_scenario_payload_info(Travenor& self, const py::str& scenario);
// The refusal of a scenario name outside the catalogue, listing the valid
// names in order; `required_action` is the refusing tool's own way forward.
py::dict unknown_scenario_error(const py::str& scenario, const char* required_action);
// A new copy of one catalogue entry's payload format (the re-analysis build
// offers it as the correct format of a refused payload).
py::object scenario_payload_format(const char* scenario);

// Payload structure (structure.cpp).
py::list _validate_payload_structure(Travenor& self, const py::str& scenario, const py::dict& payload,
                                     const py::str& agent, const py::str& skill, const Nullable<py::str>& prereq_skill);
py::list _validate_case_group(Travenor& self, const py::dict& payload, const py::str& cases_key, long long min_cases,
                              std::optional<long long> max_cases, const py::str& agent, const py::str& phase_skill);
py::list _input_cases(Travenor& self, const py::list& cases);
// The keys of a mapping outside `allowed`, as texts in code-point order. A
// key that is no text is named by its text form, so an odd caller-made
// payload still gets an answer instead of a comparison error.
std::vector<py::str> sorted_keys_outside(py::handle mapping, const std::vector<const char*>& allowed);

// Unexpected-key guidance (unexpected_keys.cpp).
py::str _unexpected_payload_key_problem(Travenor& self, const py::str& key, const py::str& container_path,
                                        const py::str& agent, const py::str& phase_skill,
                                        const Nullable<py::str>& prereq_skill);

// Skill parameter names and type matching (skill_names.cpp).
py::list _skill_input_names(Travenor& self, const py::str& agent, const py::str& skill, Truth advanced);
bool _matches_type(Travenor& self, const py::str& expected_type, py::handle value);

// Payload case validation (case_validation.cpp). The validator's problems
// quote the cases where the payload holds them: the list by `cases_key`, a
// case by `<cases_key>[<first_case_index + position>]` (the prerequisite
// list by its own key, one case checked alone by its place in its list).
// `scope`, the payload path of the list, is the refusal's error_scope.
py::object _validate_cases(Travenor& self, const py::str& agent, const py::str& skill, const py::list& cases,
                           const py::str& scope, const Nullable<py::dict>& pending_prereq_inputs,
                           const py::str& cases_key, long long first_case_index);

// Advanced-parameter validation (advanced_parameters.cpp).
py::object _validate_advanced_group(Travenor& self, const py::str& agent, const py::str& skill,
                                    const Nullable<py::list>& cases, const py::str& cases_key);
py::list _validate_advanced_updates(Travenor& self, const py::str& agent, const py::str& skill, const py::dict& updates,
                                    const py::str& case_path);
// "payload.<cases_key>[].advanced_parameters", the path the group's
// refusals name.
py::str advanced_parameters_path(const py::str& cases_key);

// Metadata-read gates (read_gates.cpp). Each tests one pair against one of
// the read-tracking sets it is given, None when the pair was read, else the
// refusal that names the read as its next_tool_call.
struct ReadSets {
    py::object pre_context;
    py::object input_info;
    py::object advanced_parameters;
};
// Orvane's own sets, which the build tests.
ReadSets recorded_reads(Travenor& self);
py::object pre_context_gate(Travenor& self, const ReadSets& reads, const py::str& agent, const py::str& skill,
                            const py::str& scope);
py::object input_info_gate(const ReadSets& reads, const py::str& agent, const py::str& skill, const py::str& scope);
py::object advanced_parameters_gate(const ReadSets& reads, const py::str& agent, const py::str& skill,
                                    const py::str& advanced_path);
// The gates over Orvane's own sets.
py::object _input_info_read_error(Travenor& self, const py::str& agent, const py::str& skill, const py::str& scope);
py::object _pre_context_error(Travenor& self, const py::str& agent, const py::str& skill, const py::str& scope);

// Metadata reads (metadata_reads.cpp). record_read marks in `reads` every
// pair a read by `tool` ("get_pre_context", "get_skill_input_info" or
// "get_skill_advanced_parameters") of (agent, skill) counts for at the read
// gates; _read_metadata makes that read through Orvane, as the MCP server
// serves it, and records it so in Orvane's own sets.
void record_read(Travenor& self, const ReadSets& reads, const py::str& tool, const py::str& agent,
                 const py::str& skill);
// The automatic warm-start step passes the read gate of
// set_skill_advanced_parameters even when the calling agent never read the
// pair's advanced parameters: it is granted that read in Orvane's own set,
// for the pair alone, since no answer carrying its prerequisite's was read.
void grant_warm_start_read(Travenor& self, const py::str& agent, const py::str& skill);
py::object _read_metadata(Travenor& self, const py::str& tool, const py::str& agent, const py::str& skill);

// Missing reads (missing_reads.cpp), the MCP server's hook `_missing_reads`:
// every metadata read a build of the request still needs, as the calls that
// make them.
py::list missing_reads(Travenor& self, const py::str& agent, const py::str& skill, const py::dict& payload);

// Skill scenario checks (skill_checks.cpp).
py::object _skill_precondition_error(Travenor& self, const py::str& agent, const py::str& skill, py::handle cases,
                                     const py::str& cases_key);
py::object _skill_precondition_note(Travenor& self, const py::str& agent, const py::str& skill, py::handle cases);

// Plan (plan.cpp).
py::list _build_plan(Travenor& self, const py::str& agent, const Nullable<py::str>& prereq_skill, const py::str& skill,
                     const py::dict& payload);
py::list _phase_plan(Travenor& self, const py::str& agent, const py::str& skill, const py::list& cases,
                     Truth automatic_warm_start);

// Workflow build (build.cpp): the checks in their order, then the new active
// workflow with its plan and first exact call; else the first refusal. Only
// the boolean True in `user_approved_recovery` approves a recovery build.
// The bound `build_workflow` (execution) answers with it.
py::object build_or_refusal(Travenor& self, const py::str& scenario, const py::str& agent, const py::str& skill,
                            const py::dict& payload, const py::object& user_approved_recovery);

// Re-analysis build (reanalyze.cpp).
py::object _build_reanalyze_workflow(Travenor& self, const py::str& agent, const py::str& skill,
                                     const py::dict& payload);
// Its answer when Orvane's order check refused `case_names` with `answer`
// (reanalyze_order.cpp): every case not ready yet, with the one call that
// moves them on; `answer` itself when the cases no longer agree with it.
py::object reanalyze_order_answer(Travenor& self, py::object answer, const py::str& agent, const py::str& skill,
                                  py::handle case_names);

// Warm-start support (warm_start_support.cpp): whether the pair's skill
// offers the warm-start parameter, read through Orvane's loader so that the
// check never counts as the calling agent's read; False when its document
// cannot be read.
bool _supports_warm_start(Travenor& self, const py::str& agent, const py::str& skill);

// Advanced-parameter blocks (advanced_blocks.cpp), the one rule of which
// payload cases set advanced parameters. A case that sets advanced
// parameters: its position in the list and its block, a mapping with at
// least one entry, as the host's json reads it.
struct AdvancedCase {
    size_t index;
    py::dict block;
};
// The cases of a list that set advanced parameters, in list order; none for
// a value that is no list.
std::vector<AdvancedCase> advanced_cases(py::handle cases);
// Whether a case list sets any: the build reads, checks and plans a group's
// advanced parameters only then.
bool sets_advanced_parameters(py::handle cases);

// Workflow records (workflow_record.cpp), shared with the execution side.

// A new plain copy of a JSON value, as the state file gives it back: the
// record keeps what was validated, whatever the caller does with its own
// objects afterwards, and every response gets objects of its own. A value
// JSON cannot hold raises the host json's error; a NaN or an infinity is
// copied as it is.
py::object json_copy(py::handle value);

void register_scenarios(TravenorClass& cls);

}  // namespace brenvik::travenor
