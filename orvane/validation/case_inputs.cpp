// The cases of set_skill_inputs held against the skill's input information,
// the prerequisite-case rules and the skill's own input checks. Every case is
// examined to the end, so one answer lists the faults of all of them.
#include <optional>

#include "common/args.h"
#include "common/errors.h"
#include "common/finite_values.h"
#include "common/json.h"
#include "common/limits.h"
#include "common/os_error.h"
#include "common/problem_text.h"
#include "common/type_strings.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"
#include "orvane/validation/case_keys.h"
#include "orvane/validation/case_lookup.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

// What every case is judged against: read once per call, before any case.
struct SkillFacts {
    py::str agent;
    py::str skill;
    py::object agent_obj;
    py::object skill_obj;
    py::object input_info;
    py::object prereq_skill;
    bool has_prereq = false;
    py::set advanced_names;
    py::object pending;
    py::str valid_names;
    // Whether the skill's check_inputs takes the prerequisite case's inputs;
    // found out at the first case that reaches the check.
    mutable std::optional<bool> check_takes_prereq;
};

// The keyword by which the skill's check is handed the prerequisite case's
// inputs. A check written before it existed declares no such parameter and
// is called with the resolved inputs alone, as it always was.
const char* kPrereqInputsParameter = "prereq_inputs";

// Whether `check` declares `prereq_inputs` as a parameter that can be
// passed by name. One of whose signature nothing can be said (a builtin
// without one) is called the old way.
bool takes_prereq_inputs(const py::object& check) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameters;
    try {
        parameters = inspect.attr("signature")(check).attr("parameters");
    } catch (py::error_already_set& error) {
        if (!(error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError))) throw;
        return false;
    }
    py::object parameter = parameters.attr("get")(kPrereqInputsParameter);
    if (parameter.is_none()) return false;
    py::object kind = parameter.attr("kind");
    py::object kinds = inspect.attr("Parameter");
    return kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD")) || kind.equal(kinds.attr("KEYWORD_ONLY"));
}

// The names of the skill's advanced parameters; none when its document
// cannot be had, so an advanced name among the inputs is then simply an
// unknown input.
py::set advanced_names_of(Orvane& self, const py::object& skill_obj, const py::str& skill) {
    py::set names;
    try {
        py::object block = dict_get(_load_skill_advanced_parameters(self, skill_obj)[0], skill);
        if (is_dict(block)) {
            for (py::handle name : list_snapshot(block)) names.add(name);
        }
    } catch (const OsError&) {
    } catch (py::error_already_set& error) {
        // A document nested too deep for the host's json cannot be had either.
        if (!(error.matches(PyExc_ValueError) || error.matches(PyExc_KeyError) || error.matches(PyExc_OSError) ||
              error.matches(PyExc_TypeError) || error.matches(PyExc_RecursionError))) {
            throw;
        }
    }
    return names;
}

SkillFacts skill_facts(Orvane& self, py::handle agent, py::handle skill, py::handle pending) {
    SkillFacts facts;
    facts.agent = typed_arg<py::str>(agent, "agent");
    facts.skill = typed_arg<py::str>(skill, "skill");
    py::tuple pair = _get_agent_skill_objs(self, facts.agent, facts.skill);
    facts.agent_obj = pair[0];
    facts.skill_obj = pair[1];
    facts.input_info = facts.skill_obj.attr("get_input_info")();
    facts.prereq_skill = facts.skill_obj.attr("get_prereq_skill")();
    facts.has_prereq = truthy(facts.prereq_skill);
    facts.advanced_names = advanced_names_of(self, facts.skill_obj, facts.skill);
    facts.pending = py::reinterpret_borrow<py::object>(pending);
    if (!facts.pending.is_none()) {
        if (!is_dict(facts.pending)) typed_arg<py::dict>(facts.pending, "pending_prereq_inputs");
        facts.pending = copy_items(facts.pending);
        if (facts.has_prereq) {
            // The prerequisite's name is the skill's own value.
            py::object prereq_obj =
                _get_agent_skill_objs(self, facts.agent, typed_arg<py::str>(facts.prereq_skill, "skill"))[1];
            facts.pending = prereq_obj.attr("resolve_inputs")(facts.pending);
        }
    }
    facts.valid_names = names_text(facts.input_info);
    return facts;
}

bool holds(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The prerequisite-case rules; the first that applies speaks. True when the
// case names a prerequisite case that its inheritance can be resolved
// against, or names none.
bool check_prereq_case(Orvane& self, const SkillFacts& facts, const py::dict& case_, const py::str& case_path,
                       py::list& problems) {
    bool named = case_.contains("prereq_case_name");
    py::str prereq = shown_text(facts.prereq_skill);
    if (!facts.pending.is_none() && named) {
        problems.append(cat("`", case_path, "` must not contain `prereq_case_name` because the prerequisite `", prereq,
                            "` case has not been created yet; the travenor binds its exact case name once that "
                            "case exists"));
        return true;
    }
    if (facts.has_prereq && facts.pending.is_none() && !named) {
        problems.append(cat("`", case_path,
                            "` is missing the conditionally required key `prereq_case_name` (str) "
                            "because skill `",
                            facts.skill, "` requires prerequisite skill `", prereq, "`"));
        return true;
    }
    if (!facts.has_prereq && named) {
        problems.append(cat("`", case_path, "` must not contain `prereq_case_name` because skill `", facts.skill,
                            "` has no prerequisite skill"));
        return true;
    }
    if (!named) return true;
    py::object name = case_["prereq_case_name"];
    if (!is_nonblank_text(name)) {
        problems.append(cat("`", case_path, ".prereq_case_name` must be a non-empty string"));
        return false;
    }
    py::object problem = standing_problem(self, name, facts.agent, facts.prereq_skill,
                                          {cat(case_path, ".prereq_case_name"), "", "prerequisite case",
                                           "does not contain required prerequisite skill", facts.agent, prereq});
    if (problem.is_none()) return true;
    problems.append(problem);
    return false;
}

void check_inputs(const SkillFacts& facts, const py::dict& inputs, const py::str& case_path, py::list& problems) {
    for (auto [name, value] : inputs) {
        if (problems_full(problems)) return;
        py::str input_path = cat(case_path, ".inputs.", shown_text(name));
        if (!holds(facts.input_info, name)) {
            py::str shown_name = shown_text(name);
            if (facts.advanced_names.contains(name)) {
                problems.append(cat("`", input_path, "` is not a standard input for agent `", facts.agent,
                                    "` and skill `", facts.skill, "`; `", shown_name,
                                    "` is an advanced parameter. Move it to the matching case's `advanced_parameters.",
                                    shown_name, "`, call `get_skill_advanced_parameters`, and retry."));
            } else {
                problems.append(cat("`", input_path, "` is not a valid input for agent `", facts.agent, "` and skill `",
                                    facts.skill, "`; valid input names are: ", facts.valid_names));
            }
            continue;
        }
        py::object metadata = facts.input_info[name];
        if (input_value_accepted(metadata, value)) continue;
        problems.append(cat("`", input_path, "` must match the skill input type `",
                            shown_text(metadata.attr("get")("type")), "`, but received ", type_name(value), ": ",
                            shown_repr(value)));
    }
}

// The skill's own verdict on the case's inputs once inherited values are in.
// Adds the size of the completed inputs to `input_bytes`.
// A case that names its prerequisite case inherits from that case's stored
// inputs, as configuration does. A check that takes them is also handed the
// prerequisite case's inputs (the pending ones as the prerequisite skill
// resolved them, or the named case's stored ones), so it can refuse an input
// that contradicts them before anything is configured.
void check_with_skill(Orvane& self, const SkillFacts& facts, const py::dict& case_, const py::dict& inputs,
                      const py::str& case_path, py::list& problems, size_t& input_bytes) {
    py::object source = facts.pending;
    if (source.is_none() && facts.has_prereq && case_.contains("prereq_case_name")) {
        source = named_prereq_inputs(self, case_["prereq_case_name"]);
    }
    py::dict resolved = _resolve_skill_inputs(self, facts.agent_obj, facts.skill_obj, inputs, source);
    py::object completed = facts.skill_obj.attr("resolve_inputs")(resolved);
    input_bytes += compact_json_size(completed);
    py::object check = facts.skill_obj.attr("check_inputs");
    if (!facts.check_takes_prereq) facts.check_takes_prereq = takes_prereq_inputs(check);
    py::object issues;
    if (*facts.check_takes_prereq) {
        // The skill's own copy: what it does with it never reaches the next
        // case. A skill without a prerequisite has no prerequisite case.
        py::object prereq_inputs =
            facts.has_prereq && !source.is_none() ? py::object(copy_dict(source)) : py::object(py::none());
        issues = check(completed, py::arg(kPrereqInputsParameter) = prereq_inputs);
    } else {
        issues = check(completed);
    }
    for (py::handle issue : list_snapshot(issues)) {
        problems.append(cat("`", case_path, ".inputs`: ", shown_text(issue, kMaxMessageLength)));
    }
}

void check_case_inputs(Orvane& self, const SkillFacts& facts, py::handle case_value, const py::str& case_path,
                       py::list& problems, size_t& input_bytes) {
    if (!is_dict(case_value)) {
        problems.append(cat("`", case_path, "` must be a dict, but received ", type_name(case_value)));
        return;
    }
    py::dict case_ = copy_items(case_value);
    py::object inputs_value = py::none();
    if (!case_.contains("inputs")) {
        problems.append(cat("`", case_path, "` is missing the required key `inputs` (dict)"));
    } else {
        inputs_value = case_["inputs"];
        if (!is_dict(inputs_value)) {
            problems.append(cat("`", case_path, ".inputs` must be dict, but received ", type_name(inputs_value)));
        }
    }
    append_unexpected_keys(problems, case_, case_path, {"inputs", "prereq_case_name"});
    bool inheritance_known = check_prereq_case(self, facts, case_, case_path, problems);
    if (!is_dict(inputs_value)) return;

    size_t before = problems.size();
    py::dict inputs = copy_items(inputs_value);
    if (inputs.size() > static_cast<size_t>(kMaxParameters)) {
        problems.append(too_many_entries(cat(case_path, ".inputs")));
        return;
    }
    check_inputs(facts, inputs, case_path, problems);
    // Only inputs that raised nothing are resolved and shown to the skill;
    // the case-level problems above do not stop that. A prerequisite case
    // that cannot be used leaves nothing to inherit from.
    if (problems.size() > before || !inheritance_known) return;
    check_with_skill(self, facts, case_, inputs, case_path, problems, input_bytes);
    // Inputs the skill takes may still hold a number no file can.
    if (problems.size() > before) return;
    py::object non_finite = non_finite_problem(inputs, cat(case_path, ".inputs"));
    if (!non_finite.is_none()) problems.append(non_finite);
}

}  // namespace

py::list validate_set_skill_inputs(Orvane& self, const py::dict& validation_input) {
    return case_input_problems(self, validation_input, CaseList{});
}

py::list case_input_problems(Orvane& self, const py::dict& validation_input, const CaseList& list) {
    py::object agent = required_item(validation_input, "agent");
    py::object skill = required_item(validation_input, "skill");
    py::object cases = required_item(validation_input, "cases");
    SkillFacts facts = skill_facts(self, agent, skill, dict_get(validation_input, py::str("pending_prereq_inputs")));
    py::list problems;
    if (!truthy(cases)) {
        problems.append(cat("`", list.key, "` must contain at least one case dictionary"));
        return problems;
    }
    // Walked by its own iteration: a mapping by its keys, a text by its
    // characters; each such element then is no case dictionary.
    py::list listed = list_snapshot(cases);
    if (listed.size() > static_cast<size_t>(kMaxCases)) {
        problems.append(too_many_cases(list.key));
        return problems;
    }
    size_t input_bytes = 0;
    for (size_t index = 0; index < listed.size() && !problems_full(problems); ++index) {
        check_case_inputs(self, facts, listed[index], list.case_path(index), problems, input_bytes);
        if (input_bytes > static_cast<size_t>(kMaxCaseInputBytes)) {
            problems.append(
                cat("`", list.key, "` ",
                    limit_clause(kMaxCaseInputBytes, "bytes of inputs as compact JSON, inherited values included",
                                 "MAX_CASE_INPUT_BYTES")));
            break;
        }
    }
    cap_problems(problems);
    return problems;
}

}  // namespace brenvik::orvane
