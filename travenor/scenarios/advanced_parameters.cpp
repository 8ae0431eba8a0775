// Advanced-parameter blocks of a payload, held to the rules of Orvane's
// set_skill_advanced_parameters validator (names, writability, types, same
// wording), so a payload that passes the build is not refused when its
// parameters are applied.
#include <vector>

#include "common/advanced_updates.h"
#include "common/errors.h"
#include "common/limits.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// Membership goes through Python's `in` protocol, so a list uses each element's equality and a
// dict its keys. A result of -1 means the container's own comparison raised; that error is
// rethrown rather than read as "absent". Only 1 counts as found.
bool holds(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

}  // namespace

// Returns None when no case carries a non-empty advanced block. Otherwise it runs three stages in
// a fixed order: standard inputs placed among the advanced values, then the advanced-parameter
// read gate, then the per-parameter checks. The first stage that yields a refusal is the answer.
py::object _validate_advanced_group(Travenor& self, const py::str& agent, const py::str& skill,
                                    const Nullable<py::list>& cases, const py::str& cases_key) {
    std::vector<AdvancedCase> blocks = advanced_cases(cases);
    if (blocks.empty()) return py::none();
    py::str advanced_path = advanced_parameters_path(cases_key);

    // A standard input among the advanced values is answered before the read
    // gate: moving it is the fix, not reading the advanced parameters.
    py::list standard_names = _skill_input_names(self, agent, skill, false);
    // Each name in each block is tested against the skill's standard input names. Once
    // problems_full reports the list full, the break ends only the inner loop, so every remaining
    // block stops at its first name.
    py::list misplaced;
    for (const AdvancedCase& entry : blocks) {
        for (py::handle name : list_snapshot(entry.block)) {
            if (problems_full(misplaced)) break;
            if (!holds(standard_names, name)) continue;
            // For entry.index 2 and cases_key "cases", this gives "payload.cases[2]". The message
            // then points from `payload.cases[2].<advanced key>.<name>` to
            // `payload.cases[2].inputs.<name>`.
            py::str case_path = cat("payload.", cases_key, "[", py::int_(entry.index), "]");
            misplaced.append(cat("`", case_path, ".", kAdvancedKey, ".", shown_text(name),
                                 "` is a standard input; move it to `", case_path, ".inputs.", shown_text(name), "`"));
        }
    }
    cap_problems(misplaced);
    if (!misplaced.empty()) {
        return via_orvane::build_mcp_input_error(
            self, "verify_workflow", advanced_path, misplaced, py::none(),
            py::str("Move the listed standard inputs into their matching `inputs` dictionary, then call "
                    "`verify_workflow` again with the corrected payload."));
    }

    // Reached only when no standard input was misplaced. A non-None answer from the gate is
    // returned unchanged, before any advanced metadata is fetched in this function.
    py::object unread = advanced_parameters_gate(recorded_reads(self), agent, skill, advanced_path);
    if (!unread.is_none()) return unread;

    py::list problems;
    for (const AdvancedCase& entry : blocks) {
        if (problems_full(problems)) break;
        // Unlike the misplaced-input path, this one has no "payload." prefix, e.g.
        // "prereq_cases[0]"; _validate_advanced_updates appends ".<advanced key>.<name>" to it.
        // Problems from earlier blocks come first.
        py::str case_path = cat(cases_key, "[", py::int_(entry.index), "]");
        for (py::handle problem : _validate_advanced_updates(self, agent, skill, entry.block, case_path)) {
            problems.append(problem);
        }
    }
    cap_problems(problems);
    return via_orvane::build_mcp_input_error(
        self, "verify_workflow", advanced_path, problems, py::none(),
        cat("Correct `", advanced_path, "`, then call `verify_workflow` again with the same scenario."));
}

// For cases_key "prereq_cases" this yields "payload.prereq_cases[].<advanced key>". The empty
// brackets stand for every case of the group, as the scope of a group-wide refusal.
py::str advanced_parameters_path(const py::str& cases_key) { return cat("payload.", cases_key, "[].", kAdvancedKey); }

// Fetches the skill's advanced metadata once per call and builds the valid-names text once. It
// then checks every name and value of the block against both, returning one problem per failing
// parameter, in the block's item order.
py::list _validate_advanced_updates(Travenor& self, const py::str& agent, const py::str& skill, const py::dict& updates,
                                    const py::str& case_path) {
    // Read afresh for every block: the metadata follows the skill's binding.
    py::object metadata_block =
        via_orvane::get_skill_advanced_parameters(self, agent, skill)[py::str("advanced_parameters")];
    py::str valid_names = names_text(metadata_block);
    py::list problems;
    for (auto [name, value] : copy_items(updates)) {
        py::str parameter_path = cat(case_path, ".", kAdvancedKey, ".", shown_text(name));
        py::object problem =
            advanced_update_problem(metadata_block, name, value, parameter_path, agent, skill, valid_names);
        if (!problem.is_none()) problems.append(problem);
    }
    return problems;
}

}  // namespace brenvik::travenor
