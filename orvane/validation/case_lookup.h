// What the validators hold a named case against: its entry in the
// case-directory registry and its own advanced_parameters.json.
#pragma once

#include "orvane/orvane.h"

namespace brenvik::orvane {

// The registry entry of an exact case name, or None. A case name is one
// plain path component: anything else (a separator, "..", an absolute path,
// a value that is no text) names no case, so no lookup or file access ever
// leaves the working directory. A case another writer configured since
// this instance was made is registered before None is answered.
py::object registered_case(Orvane& self, py::handle case_name);

// The case directory (the registry key) of a registered case name.
py::str registered_case_dir(Orvane& self, py::handle case_name);

// How a case name stands against an agent-skill pair: not a registered
// case; a case of another agent (`owner`, None when the entry names none);
// a case of the agent whose `skills` (none when absent) lack the skill; or a
// case of the pair.
struct CaseStanding {
    enum Kind { unknown, other_agent, other_skill, of_pair } kind;
    py::object entry;
    py::object owner;
};
CaseStanding case_standing(Orvane& self, py::handle case_name, py::handle agent, py::handle skill);

// How a validator's problem names a case that does not stand as a case of
// its pair: `reference`, the place in the request that names it (an unknown
// case's problem quotes it, then `after_unknown`); `subject`, what a case of
// another agent or skill is called; `without_skill`, what is said of a case
// of the agent that lacks the skill; `agent` and `skill`, the pair as the
// problem quotes it.
struct StandingWords {
    py::str reference;
    const char* after_unknown;
    const char* subject;
    const char* without_skill;
    py::str agent;
    py::str skill;
};

// The problem of a case name that does not stand as a case of the pair
// (`agent`, `skill`), in `words`; None when it does.
py::object standing_problem(Orvane& self, py::handle case_name, py::handle agent, py::handle skill,
                            const StandingWords& words);

// A case directory's advanced_parameters.json, read whole (undecodable bytes
// dropped) and parsed: the document, or, when the file cannot be opened,
// read or parsed, no document and the reader's message.
struct CaseDocument {
    py::object document;
    py::object error_text;
};
CaseDocument load_case_advanced_parameters(const py::str& case_dir);

// The block a case document stores under `skill`, or None when the document
// holds no dictionary there (a document that is no object holds none).
py::object stored_skill_block(py::handle document, py::handle skill);

}  // namespace brenvik::orvane
