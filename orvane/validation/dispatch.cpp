// validate_inputs: the one entry that checks the nested arguments of a
// lifecycle or utility tool call, choosing the validators by tool name and
// answering with the first recovery response. Whether the lifecycle order
// allows the call is validate_workflow's question, asked separately.
#include "common/args.h"
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

// Shortens the common call: correct_format defaults to None and the final argument is always None.
py::object input_error(Orvane& self, const py::str& tool_name, const py::str& error_scope, const py::list& problems,
                       const py::object& correct_format = py::none()) {
    return build_mcp_input_error(self, tool_name, error_scope, problems, correct_format, py::none());
}

// Builds the same dict the validators read, keyed agent, skill, cases and pending_prereq_inputs.
// The envelope check comes first: when the outer structure is wrong, its single finding answers
// and no per-case check runs.
py::object set_skill_inputs_path(Orvane& self, const py::str& tool_name, const py::object& agent,
                                 const py::object& skill, const py::object& cases,
                                 const py::object& pending_prereq_inputs, const CaseList& list) {
    py::dict validation_input;
    validation_input["agent"] = agent;
    validation_input["skill"] = skill;
    validation_input["cases"] = cases;
    validation_input["pending_prereq_inputs"] = pending_prereq_inputs;
    py::object envelope = envelope_finding(self, validation_input, list);
    if (!envelope.is_none()) {
        // The finding is read as a dict holding error_scope, problems and correct_format; each is
        // borrowed, not converted.
        py::dict found = py::reinterpret_borrow<py::dict>(envelope);
        return build_mcp_input_error(self, tool_name, py::reinterpret_borrow<py::str>(found["error_scope"]),
                                     py::reinterpret_borrow<py::list>(found["problems"]), found["correct_format"],
                                     py::none());
    }
    // Per-case problems are reported under the scope the CaseList gives for all cases, which
    // depends on cases_key.
    return input_error(self, tool_name, list.every_case(), case_input_problems(self, validation_input, list));
}

// The advanced-parameter problems are always scoped to "cases[]", whatever they concern.
py::object advanced_parameters_path(Orvane& self, const py::str& tool_name, const py::object& agent,
                                    const py::object& skill, const py::object& cases) {
    py::dict validation_input;
    validation_input["agent"] = agent;
    validation_input["skill"] = skill;
    validation_input["cases"] = cases;
    return input_error(self, tool_name, "cases[]", validate_set_skill_advanced_parameters(self, validation_input));
}

// run, monitor_run and analyze: the shape of the names first (before the
// pair), then the pair, then the names against the registry.
py::object case_names_path(Orvane& self, const py::str& tool_name, const py::object& agent_value,
                           const py::object& skill_value, const py::object& case_names,
                           const py::object& analysis_parameters) {
    // For a list, such as an empty one or one with a blank entry, every problem is collected per
    // name. Anything else, such as a bare string "c1", gets the single whole-list problem. Either
    // way build_case_names_input_error answers from its own shape check, before the pair is looked
    // at.
    if (!_is_valid_case_names_shape(self, case_names)) {
        py::list problems;
        if (PyList_Check(case_names.ptr())) {
            problems = validate_case_names(self, typed_arg<py::str>(agent_value, "agent"),
                                           typed_arg<py::str>(skill_value, "skill"), case_names);
        } else {
            problems.append("`case_names` must be a non-empty list of case names");
        }
        return build_case_names_input_error(self, tool_name, typed_arg<py::str>(agent_value, "agent"),
                                            typed_arg<py::str>(skill_value, "skill"), case_names, problems);
    }
    py::str agent = typed_arg<py::str>(agent_value, "agent");
    py::str skill = typed_arg<py::str>(skill_value, "skill");
    // The pair is checked only once the names are well shaped, so an unknown agent or skill never
    // hides a malformed case_names.
    py::object unknown_pair = build_skill_selection_error(self, agent, skill);
    if (!unknown_pair.is_none()) return unknown_pair;
    // This gives None when validate_case_names found no problem, which lets the call continue.
    py::object names_error = build_case_names_input_error(self, tool_name, agent, skill, case_names,
                                                          validate_case_names(self, agent, skill, case_names));
    if (!names_error.is_none()) return names_error;
    if (!equals(tool_name, "analyze")) return py::none();
    // The borrow as a list holds because the shape check above accepts only lists.
    return validate_analysis_parameters(self, agent, skill, py::reinterpret_borrow<py::list>(case_names),
                                        analysis_parameters);
}

}  // namespace

// Picks validators by exact tool name and returns their first recovery response, or None when
// there is none. cases_key and first_case_index matter only to set_skill_inputs, where they form
// the CaseList that names each case's location.
py::object validate_inputs(Orvane& self, const py::str& tool_name, const py::object& agent, const py::object& skill,
                           const py::object& cases, const py::object& case_names, const py::object& parameter_bounds,
                           const py::object& n_samples, const py::object& pending_prereq_inputs,
                           const py::object& analysis_parameters, const py::str& cases_key,
                           long long first_case_index) {
    if (equals(tool_name, "generate_lhs_samples")) {
        // Problems with n_samples are also reported under the parameter_bounds scope.
        return input_error(self, tool_name, "parameter_bounds", validate_lhs_input(self, parameter_bounds, n_samples));
    }
    if (equals(tool_name, "set_skill_inputs")) {
        return set_skill_inputs_path(self, tool_name, agent, skill, cases, pending_prereq_inputs,
                                     CaseList{cases_key, first_case_index});
    }
    if (equals(tool_name, "set_skill_advanced_parameters")) {
        return advanced_parameters_path(self, tool_name, agent, skill, cases);
    }
    if (equals(tool_name, "run") || equals(tool_name, "monitor_run") || equals(tool_name, "analyze")) {
        return case_names_path(self, tool_name, agent, skill, case_names, analysis_parameters);
    }
    // Any other tool name is a caller error and raises, rather than answering as a recovery
    // response.
    raise(PyExc_ValueError, cat("Unsupported input validation tool `", shown_text(tool_name), "`."));
}

}  // namespace brenvik::orvane
