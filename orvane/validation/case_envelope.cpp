// The envelope of set_skill_inputs, checked level by level before any input
// is: the cases container, its entries, then each case's top-level keys. The
// first level with a fault answers alone.
#include <utility>
#include <vector>

#include "common/args.h"
#include "common/errors.h"
#include "common/limits.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/registry/registry.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

// The answer handed back: the scope the problems apply to, the problems, and an example of the
// expected shape.
py::dict finding(const py::str& error_scope, py::handle problems, py::handle correct_format) {
    py::dict described;
    described["error_scope"] = error_scope;
    described["problems"] = problems;
    described["correct_format"] = correct_format;
    return described;
}

// One problem about the container as a whole. Its format shows `cases` as a list of `"<dict>"`,
// under the scope list.key.
py::dict container_finding(const CaseList& list, const py::str& problem) {
    py::list problems;
    problems.append(problem);
    py::list entries;
    entries.append("<dict>");
    py::dict correct_format;
    correct_format["cases"] = entries;
    return finding(list.key, problems, correct_format);
}

// A key each case must hold, the type name shown in its message, and the test its value must pass.
struct RequiredKey {
    const char* key;
    const char* type;
    bool (*of_type)(py::handle);
};

// Keys outside `required` are split into two groups: names of skill inputs (misplaced) and all
// others (unknown). Each group yields one problem listing its names, after the required-key
// problems.
void check_case(const py::dict& case_, const py::str& case_path, const std::vector<RequiredKey>& required,
                py::handle input_info, py::list& problems) {
    py::list misplaced, unknown;
    for (auto [key, value] : case_) {
        bool allowed = false;
        for (const RequiredKey& wanted : required) allowed = allowed || equals(key, wanted.key);
        if (allowed) continue;
        // A result below zero means Python raised an error during the containment test, so that
        // error is thrown on.
        int is_input = PySequence_Contains(input_info.ptr(), key.ptr());
        if (is_input < 0) throw py::error_already_set();
        (is_input ? misplaced : unknown).append(key);
    }
    for (const RequiredKey& wanted : required) {
        // A missing key skips the type check, so it yields exactly one problem.
        if (!case_.contains(wanted.key)) {
            problems.append(cat("`", case_path, "` is missing required key `", wanted.key, "`"));
            continue;
        }
        py::object value = case_[wanted.key];
        if (!wanted.of_type(value)) {
            problems.append(
                cat("`", case_path, ".", wanted.key, "` must be ", wanted.type, ", but received ", type_name(value)));
        }
    }
    if (!misplaced.empty()) {
        problems.append(cat("`", case_path, "` has skill inputs at the wrong level: ", names_text(misplaced),
                            "; place them inside the `inputs` dictionary"));
    }
    if (!unknown.empty()) problems.append(cat("`", case_path, "` contains unexpected keys: ", names_text(unknown)));
}

}  // namespace

py::object validate_set_skill_inputs_structure(Orvane& self, const py::dict& validation_input) {
    return envelope_finding(self, validation_input, CaseList{});
}

// Returns none either when every level passes or when the agent and skill pair is unknown.
py::object envelope_finding(Orvane& self, const py::dict& validation_input, const CaseList& list) {
    py::object cases_value = required_item(validation_input, "cases");
    // A non-list becomes empty here, so it gets the same message as `[]`.
    py::list cases = PyList_Check(cases_value.ptr()) ? list_snapshot(cases_value) : py::list();
    if (cases.empty()) return container_finding(list, py::str("must be a non-empty list of case dictionaries"));
    if (cases.size() > static_cast<size_t>(kMaxCases)) {
        return container_finding(list, too_many_cases_clause());
    }

    py::list not_dicts;
    // All bad indexes are collected so that one message names them together, for example "case
    // entries at indexes 0, 2 must be dictionaries".
    for (size_t index = 0; index < cases.size(); ++index) {
        if (!is_dict(cases[index])) not_dicts.append(py::str(py::int_(index)));
    }
    if (!not_dicts.empty()) {
        return container_finding(
            list, cat("case entries at indexes ", py::str(", ").attr("join")(not_dicts), " must be dictionaries"));
    }

    py::object skill_obj;
    try {
        skill_obj = _get_agent_skill_objs(self, typed_arg<py::str>(required_item(validation_input, "agent"), "agent"),
                                          typed_arg<py::str>(required_item(validation_input, "skill"), "skill"))[1];
    } catch (py::error_already_set& error) {
        // The case-level checks need the skill; an unknown pair is answered
        // by the checks that follow this one.
        if (error.matches(PyExc_ValueError)) return py::none();
        throw;
    }
    bool has_prereq = truthy(skill_obj.attr("get_prereq_skill")());
    py::object input_info = skill_obj.attr("get_input_info")();
    // `prereq_case_name` is required only for a skill with a prerequisite when no pending inputs
    // are given. Otherwise it is not allowed, and it is reported as misplaced or unexpected.
    bool names_prereq_case = has_prereq && dict_get(validation_input, py::str("pending_prereq_inputs")).is_none();

    std::vector<RequiredKey> required{{"inputs", "dict", &is_dict}};
    if (names_prereq_case) required.push_back({"prereq_case_name", "str", &is_str});
    // For example, {"inputs": "<dict>", "prereq_case_name": "<str>"} when both keys are required.
    py::dict case_format;
    for (const RequiredKey& wanted : required) case_format[wanted.key] = cat("<", wanted.type, ">");

    py::list problems;
    // Every case is checked, so this single level's answer lists the faults of all of them.
    for (size_t index = 0; index < cases.size(); ++index) {
        check_case(copy_items(cases[index]), list.case_path(index), required, input_info, problems);
    }
    if (problems.empty()) return py::none();
    // The scope covers every case, as `<key>[]`, because the format applies to each entry.
    return finding(list.every_case(), problems, case_format);
}

}  // namespace brenvik::orvane
