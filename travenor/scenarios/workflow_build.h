// What the two builds (the scenario build and the re-analysis build) share:
// the new workflow record with its id and first call, the copy of the
// payload it keeps, and the parts of their responses.
#pragma once

#include <vector>

#include "common/args.h"
#include "common/py.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/travenor.h"

namespace brenvik::travenor {

// Payload groups (build.cpp).

// One case list of the payload with the skill whose cases it holds; the
// prerequisite group always comes first.
struct Group {
    py::str skill;
    const char* key;
    const char* path;
    py::list cases;  // as the shape check read them, held from then on
};

std::vector<Group> payload_groups(const py::str& skill, const Nullable<py::str>& prereq_skill);

// The skill's prerequisite as the build takes it: None for none, else its
// name, which must be a text.
Nullable<py::str> prerequisite_name(py::handle reported_prereq);

// The pre-context and input-information gates in the build's order, over
// `reads` (read_gates.cpp): the prerequisite group first for the
// pre-context, the selected skill first for the input information; None
// when every one passes.
py::object read_gate_refusal(Travenor& self, const ReadSets& reads, const py::str& agent,
                             const std::vector<Group>& groups);

// The "input_error" of a payload whose cases are known to need more disk
// space than the working directory's file system has free, saying how much
// each side holds; None when they fit (payload_space.cpp).
py::object payload_space_refusal(Travenor& self, const py::str& agent, const std::vector<Group>& groups);

// Workflow record (workflow_record.cpp).

// The payload as the host's json reads it, json.loads(json.dumps(payload,
// indent=2)): a dict subclass through its items(), a list subclass through
// its iteration, every value visited held. A build takes it once and
// validates, plans and stores that reading only; a value JSON cannot hold
// raises the host json's error, but a NaN or an infinity is kept: the
// checks refuse it by the member that holds it.
py::dict payload_reading(const py::dict& payload);

// "wf-<scenario>-<compact UTC stamp>", with "-2", "-3", ... appended when a
// build within the same second already took the id: no record is replaced.
py::str new_workflow_id(Travenor& self, const py::str& scenario);

struct NewWorkflow {
    py::str workflow_id;
    py::str scenario;
    py::str agent;
    py::str skill;
    py::object prereq_skill;  // as the skill reports it; None for none
    const char* phase;
    py::dict payload;  // the copy the record keeps
    py::dict first_call;
    py::object recovery_of;  // the retried workflow's id, or None
    py::int_ recovery_attempt;
};

// The record with its seventeen members in their order, active and at its
// first step; created_at is read from the clock here.
py::dict workflow_record(const NewWorkflow& workflow);

// Responses (workflow_responses.cpp).

py::str abort_note(py::handle aborted_id);

// The "workflow_built" answer: the record's identity, `plan`, `instruction`,
// a copy of its first call, and `note` (the notes joined by one blank) when
// there is any note.
py::dict built_response(const py::dict& record, const py::list& plan, const char* instruction, const py::list& notes);

// unknown_scenario_error with the build's way forward.
py::dict unknown_scenario_build_error(const py::str& scenario);
py::dict prereq_scenario_error(const py::str& scenario, const py::str& skill);
py::dict plain_scenario_error(const py::str& scenario, const py::str& agent, const py::str& skill,
                              py::handle prereq_skill);
py::dict recovery_exhausted_error(const py::str& agent, const py::str& skill);
py::dict confirmation_error(const py::str& skill, const py::int_& attempt, py::handle failed_cases);

}  // namespace brenvik::travenor
