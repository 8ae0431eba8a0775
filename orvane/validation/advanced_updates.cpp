// The cases of set_skill_advanced_parameters: every entry must name a case
// of the pair, and every update a writable parameter of the skill in that
// case's own advanced_parameters.json, with a value of its declared type.
// One fault never stops the walk: the answer lists every entry's faults.
#include "common/advanced_updates.h"

#include "common/args.h"
#include "common/errors.h"
#include "common/limits.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/registry/registry.h"
#include "orvane/validation/case_keys.h"
#include "orvane/validation/case_lookup.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

// The agent and skill of the call, handed to every check so each message can name the pair.
struct Pair {
    py::str agent;
    py::str skill;
};

// The entry's own keys: required ones of the wrong kind or missing, then
// every other key.
void check_keys(const py::dict& entry, const py::str& case_path, py::list& problems) {
    // A required key, the type name its message shows, and the test the value must pass.
    struct Required {
        const char* key;
        const char* kind;
        bool (*of_kind)(py::handle);
    };
    // Both keys are checked in this order, so a missing `case_name` does not hide an `updates` of
    // the wrong kind, and their problems always come in this order.
    for (const Required& wanted : {Required{"case_name", "str", &is_str}, Required{"updates", "dict", &is_dict}}) {
        if (!entry.contains(wanted.key)) {
            problems.append(
                cat("`", case_path, "` is missing the required key `", wanted.key, "` (", wanted.kind, ")"));
        } else if (py::object value = entry[wanted.key]; !wanted.of_kind(value)) {
            problems.append(
                cat("`", case_path, ".", wanted.key, "` must be ", wanted.kind, ", but received ", type_name(value)));
        }
    }
    // Problems for any further keys follow those of the required keys, one problem per key.
    append_unexpected_keys(problems, entry, case_path, {"case_name", "updates"});
}

// Whether a well-formed `case_name` names a case of the pair; its problem
// when not.
bool owned_case(Orvane& self, const Pair& pair, const py::object& case_name, const py::str& case_path,
                py::list& problems) {
    // Reached only with a str, since check_entry returns before this otherwise, so only a text
    // that is_nonblank_text refuses is caught here.
    if (!is_nonblank_text(case_name)) {
        problems.append(cat("`", case_path, ".case_name` must be a non-empty string"));
        return false;
    }
    // A none result means the name stands as a case of this pair. Anything else is the entry's
    // problem, reported at `<case_path>.case_name` with the hint to call `set_skill_inputs`.
    py::object problem = standing_problem(self, case_name, pair.agent, pair.skill,
                                          {cat(case_path, ".case_name"), "; call `set_skill_inputs` first", "case",
                                           "is not registered for skill", pair.agent, pair.skill});
    if (problem.is_none()) return true;
    problems.append(problem);
    return false;
}

// Runs only once the case is known to belong to the pair and `updates` holds between one and
// kMaxParameters names.
void check_updates(Orvane& self, const Pair& pair, const py::object& case_name, const py::dict& updates,
                   const py::str& case_path, py::list& problems) {
    // Read afresh for every entry: the case's file is the one truth.
    CaseDocument loaded = load_case_advanced_parameters(registered_case_dir(self, case_name));
    // A file that cannot be loaded ends only this entry, with one problem; the other entries are
    // still walked.
    if (!loaded.document) {
        problems.append(
            cat("cannot load advanced parameters for case `", shown_text(case_name), "`: ", loaded.error_text));
        return;
    }
    // Without a block for the skill, no update can be judged, so one problem stands for all of
    // them.
    py::object block = stored_skill_block(loaded.document, pair.skill);
    if (block.is_none()) {
        problems.append(cat("case `", shown_text(case_name), "` does not contain advanced parameters for skill `",
                            pair.skill, "`"));
        return;
    }
    // Built once, outside the loop, because every unknown-name message lists the same valid names.
    py::str valid_names = names_text(block);
    for (auto [name, value] : updates) {
        // Stops as soon as the list is full, so a large `updates` does not keep adding problems
        // past the cap.
        if (problems_full(problems)) return;
        // Each bad key adds the same message and the walk moves on to the next key.
        if (!is_nonblank_text(name)) {
            problems.append(cat("every key in `", case_path, ".updates` must be a non-empty string"));
            continue;
        }
        // The path of each update is, for example, `cases[0].updates.alpha`, which keeps every
        // message pointing at its exact entry.
        py::object problem = advanced_update_problem(block, name, value, cat(case_path, ".updates.", shown_text(name)),
                                                     pair.agent, pair.skill, valid_names);
        if (!problem.is_none()) problems.append(problem);
    }
}

// Runs the checks on one entry of `cases`, in order, and stops at the first fault that would make
// the later checks meaningless.
void check_entry(Orvane& self, const Pair& pair, py::handle entry_value, const py::str& case_path, py::list& problems) {
    if (!is_dict(entry_value)) {
        problems.append(cat("`", case_path, "` must be a dict, but received ", type_name(entry_value)));
        return;
    }
    py::dict entry = copy_items(entry_value);
    check_keys(entry, case_path, problems);
    py::object case_name = dict_get(entry, py::str("case_name"));
    // A `case_name` of the wrong kind was already reported by check_keys, so the entry stops
    // without a second message.
    if (!is_str(case_name)) return;
    // An unknown case stops here, so no file is opened for it.
    if (!owned_case(self, pair, case_name, case_path, problems)) return;
    py::object updates_value = dict_get(entry, py::str("updates"));
    // An `updates` of the wrong kind was already reported by check_keys.
    if (!is_dict(updates_value)) return;
    py::dict updates = copy_items(updates_value);
    if (updates.empty()) {
        problems.append(cat("`", case_path, ".updates` must contain at least one parameter"));
        return;
    }
    // A dict with more names than kMaxParameters gets one problem, and none of its names is
    // checked.
    if (updates.size() > static_cast<size_t>(kMaxParameters)) {
        problems.append(too_many_entries(cat(case_path, ".updates")));
        return;
    }
    check_updates(self, pair, case_name, updates, case_path, problems);
}

}  // namespace

// Returns the list of problems, which is empty when every entry passes.
py::list validate_set_skill_advanced_parameters(Orvane& self, const py::dict& validation_input) {
    py::object agent = required_item(validation_input, "agent");
    py::object skill = required_item(validation_input, "skill");
    py::object cases = required_item(validation_input, "cases");
    Pair pair{typed_arg<py::str>(agent, "agent"), typed_arg<py::str>(skill, "skill")};
    // Only so that a pair that is not registered fails, also for no cases.
    _get_agent_skill_objs(self, pair.agent, pair.skill);

    py::list problems;
    // A tuple or any other non-list becomes an empty list here, so it gets the same problem as
    // `[]`.
    py::list entries = PyList_Check(cases.ptr()) ? list_snapshot(cases) : py::list();
    if (entries.empty()) {
        problems.append("`cases` must be a non-empty list of case dictionaries");
        return problems;
    }
    if (entries.size() > static_cast<size_t>(kMaxCases)) {
        problems.append(too_many_cases(py::str("cases")));
        return problems;
    }
    // Each entry's path is `cases[<index>]`. The walk stops once problems_full reports a full
    // list.
    for (size_t index = 0; index < entries.size() && !problems_full(problems); ++index) {
        check_entry(self, pair, entries[index], cat("cases[", py::int_(index), "]"), problems);
    }
    // Trims the list a last time, since a single entry can add several problems after the fullness
    // check.
    cap_problems(problems);
    return problems;
}

}  // namespace brenvik::orvane
