// Payload structure, checked in levels so that each answer names one
// actionable fault: required keys, unexpected keys, top-level types, then the
// case lists one at a time, then the pairing of prerequisite cases.
#include <vector>

#include "common/args.h"
#include "common/errors.h"
#include "common/limits.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// A linear scan over the allowed names with `equals`; an empty list matches nothing, so every key
// then counts as outside.
bool is_among(py::handle key, const std::vector<const char*>& names) {
    for (const char* name : names) {
        if (equals(key, name)) return true;
    }
    return false;
}

// A mapping of names to values past MAX_PARAMETERS, as the host's json
// would read it.
bool holds_too_many(py::handle mapping) { return copy_items(mapping).size() > static_cast<size_t>(kMaxParameters); }

// The problems of one case dictionary, first failing step only.
py::list case_problems(Travenor& self, py::handle case_, const py::str& path, const py::str& agent,
                       const py::str& phase_skill) {
    py::list problems;
    // A case that is no dict ends the check at once, since the later steps index its keys.
    if (!is_dict(case_)) {
        problems.append(cat("`", path, "` must be dict; received ", type_name(case_)));
        return problems;
    }
    // Read as the host's json reads it, so the case judged is the case stored.
    py::dict fields = copy_items(case_);
    // Without `inputs` the unexpected-key step is skipped, so the missing key is reported alone.
    if (!fields.contains("inputs")) {
        problems.append(cat("Missing required key `", path, ".inputs`; add it as a dict"));
        return problems;
    }
    // Every unexpected key gets its own problem, in the sorted order of their text forms, so one
    // answer can list several keys together.
    for (const py::str& key : sorted_keys_outside(fields, {"inputs", kAdvancedKey})) {
        problems.append(_unexpected_payload_key_problem(self, key, path, agent, phase_skill, py::none()));
    }
    // Types are judged only once the keys are right; from here an inputs problem and an advanced
    // problem can both be appended, so `inputs` given as a list and advanced parameters given as a
    // string yield two problems.
    if (!problems.empty()) return problems;
    py::object inputs = fields["inputs"];
    if (!is_dict(inputs)) {
        problems.append(cat("`", path, ".inputs` must be dict; received ", type_name(inputs)));
    } else if (holds_too_many(inputs)) {
        problems.append(too_many_entries(cat(path, ".inputs")));
    }
    if (fields.contains(kAdvancedKey)) {
        py::object advanced = fields[kAdvancedKey];
        if (!is_dict(advanced)) {
            problems.append(cat("`", path, ".", kAdvancedKey, "` must be dict; received ", type_name(advanced)));
        } else if (holds_too_many(advanced)) {
            problems.append(too_many_entries(cat(path, ".", kAdvancedKey)));
        }
    }
    return problems;
}

// The payload's own keys, first failing level only: the required keys
// present, no other key, and each required one a list.
py::list top_level_problems(Travenor& self, const py::dict& payload, const std::vector<const char*>& required,
                            const py::str& agent, const py::str& skill, const Nullable<py::str>& prereq_skill) {
    py::list problems;
    for (const char* key : required) {
        if (!payload.contains(key)) problems.append(cat("Missing required key `payload.", key, "`; add it as a list"));
    }
    if (!problems.empty()) return problems;

    // Unexpected top-level keys receive the prerequisite skill as well, unlike a case's unexpected
    // keys, which pass None.
    for (const py::str& key : sorted_keys_outside(payload, required)) {
        problems.append(_unexpected_payload_key_problem(self, key, py::str("payload"), agent, skill, prereq_skill));
    }
    if (!problems.empty()) return problems;

    for (const char* key : required) {
        py::object value = payload[key];
        // PyList_Check admits list subclasses but refuses a tuple, so the case-list steps only
        // ever see lists.
        if (!PyList_Check(value.ptr())) {
            problems.append(cat("`payload.", key, "` must be list; received ", type_name(value)));
        }
    }
    return problems;
}

// The case lists one at a time, prerequisite cases first: how many cases
// each may hold depends on whether the scenario runs several.
py::list case_list_problems(Travenor& self, const py::dict& payload, bool with_prereq, bool multi_run,
                            const py::str& agent, const py::str& skill, const Nullable<py::str>& prereq_skill) {
    if (with_prereq) {
        // A single-run scenario takes exactly one prerequisite case; a multi-run one has no upper
        // bound, and both need at least one.
        std::optional<long long> max_prereq_cases = multi_run ? std::nullopt : std::optional<long long>(1);
        py::list problems = _validate_case_group(self, payload, py::str(kPrereqCasesKey), 1, max_prereq_cases, agent,
                                                 typed_arg<py::str>(prereq_skill, "phase_skill"));
        if (!problems.empty()) return problems;
    }
    // The main list needs at least two cases in a multi-run scenario and exactly one otherwise;
    // its check runs only if the prerequisite list passed.
    return multi_run ? _validate_case_group(self, payload, py::str(kCasesKey), 2, std::nullopt, agent, skill)
                     : _validate_case_group(self, payload, py::str(kCasesKey), 1, 1, agent, skill);
}

}  // namespace

// Each outside key is turned into its text with str() before sorting, so keys 1 and "a" sort as
// "1", "a" instead of raising; a failed sort raises the pending Python error.
std::vector<py::str> sorted_keys_outside(py::handle mapping, const std::vector<const char*>& allowed) {
    py::list keys;
    for (py::handle key : list_snapshot(mapping)) {
        if (!is_among(key, allowed)) keys.append(py::str(key));
    }
    if (PyList_Sort(keys.ptr()) != 0) throw py::error_already_set();
    std::vector<py::str> texts;
    for (py::handle key : keys) texts.push_back(py::reinterpret_borrow<py::str>(key));
    return texts;
}

// Three levels, each returning as soon as it finds problems: top-level keys, the case lists, then
// the pairing of prerequisite and main cases.
py::list _validate_payload_structure(Travenor& self, const py::str& scenario, const py::dict& payload,
                                     const py::str& agent, const py::str& skill,
                                     const Nullable<py::str>& prereq_skill) {
    const bool with_prereq = is_prereq_scenario(scenario);
    std::vector<const char*> required{kCasesKey};
    if (with_prereq) required.push_back(kPrereqCasesKey);
    py::list problems = top_level_problems(self, payload, required, agent, skill, prereq_skill);
    if (!problems.empty()) return problems;
    const bool multi_run = is_multi_run_scenario(scenario);
    problems = case_list_problems(self, payload, with_prereq, multi_run, agent, skill, prereq_skill);
    if (!problems.empty() || !(with_prereq && multi_run)) return problems;
    size_t prereq_count = list_snapshot(payload[kPrereqCasesKey]).size();
    // One prerequisite case may serve any number of main cases: counts 1 and 3 pass, while 2 and 3
    // fail; zero cannot reach here, since the prerequisite list needs at least one.
    if (prereq_count > 1 && prereq_count != list_snapshot(payload[kCasesKey]).size()) {
        problems.append(
            py::str("`payload.prereq_cases` and `payload.cases` must contain the same number of case "
                    "dictionaries for one-to-one pairing"));
    }
    return problems;
}

py::list _validate_case_group(Travenor& self, const py::dict& payload, const py::str& cases_key, long long min_cases,
                              std::optional<long long> max_cases, const py::str& agent, const py::str& phase_skill) {
    py::list cases = list_snapshot(payload[cases_key]);
    py::list problems;
    // Refused whole, before any case is looked at.
    if (cases.size() > static_cast<size_t>(kMaxCases)) {
        problems.append(too_many_cases(cat("payload.", cases_key)));
        return problems;
    }
    for (size_t index = 0; index < cases.size(); ++index) {
        py::object case_ = cases[index];
        py::str path = cat("payload.", cases_key, "[", py::int_(index), "]");
        // Problems of the first faulty case replace the empty list and end the walk, so later
        // cases are not checked.
        problems = case_problems(self, case_, path, agent, phase_skill);
        if (!problems.empty()) return problems;
    }
    long long count = static_cast<long long>(cases.size());
    // The count is judged only after every case passed; min 1, max 1 and 2 cases give "exactly 1
    // case dictionary", while min 2, no max and 1 case give "at least 2 case dictionaries".
    if (count < min_cases || (max_cases && count > *max_cases)) {
        py::str expected = (max_cases && *max_cases == min_cases)
                               ? cat("exactly ", py::int_(min_cases), " case dictionary")
                               : cat("at least ", py::int_(min_cases), " case dictionaries");
        problems.append(cat("`payload.", cases_key, "` must be a list containing ", expected, " for this scenario"));
    }
    return problems;
}

// Builds new dicts without the advanced-parameter key, so the caller's cases keep theirs; each
// case is read as a mapping, as the structure check has required.
py::list _input_cases(Travenor&, const py::list& cases) {
    py::list stripped;
    for (py::handle case_ : list_snapshot(cases)) {
        py::dict fields = copy_items(case_);
        dict_discard(fields, kAdvancedKey);
        stripped.append(fields);
    }
    return stripped;
}

}  // namespace brenvik::travenor
