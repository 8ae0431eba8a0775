// A refusal of another request than the active workflow's own steps (a
// build, a call an answer named) never sends the calling agent to a
// lifecycle call on a case that workflow configured and has not finished:
// that call would act on the case beside the workflow's own steps, above
// all launch it while the workflow launches it too. The refusal says
// instead that the cases are the workflow's and names its own next call.
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

// The cases the workflow bound in its current phase, less those it has
// given up as failed; the cases of a phase it moved past are finished.
py::set unfinished_cases(const py::dict& workflow) {
    py::set names;
    py::object phase = dict_get(workflow, py::str("phase"), py::str(kMainPhase));
    py::object bindings = dict_get(workflow, py::str("bindings"));
    if (!is_phase_name(phase) || !is_dict(bindings)) return names;
    py::object bound = dict_get(bindings, py::str(phase_keys(phase).binding));
    py::object failed = dict_get(workflow, py::str("failed_cases"));
    py::list given_up = PyList_Check(failed.ptr()) ? list_snapshot(failed) : py::list();
    if (!PyList_Check(bound.ptr())) return names;
    for (py::handle name : list_snapshot(bound)) {
        if (is_str(name) && !given_up.contains(name)) names.add(name);
    }
    return names;
}

void add_named(py::list& named, py::handle name) {
    if (is_str(name) && !named.contains(name)) named.append(name);
}

// The case names a call's arguments hold: its `case_names`, and the
// `case_name` and `prereq_case_name` of its `cases`; in order, each once.
py::list named_cases(py::handle arguments) {
    py::list named;
    if (!is_dict(arguments)) return named;
    py::object case_names = dict_get(arguments, py::str("case_names"));
    if (PyList_Check(case_names.ptr())) {
        for (py::handle name : list_snapshot(case_names)) add_named(named, name);
    }
    py::object cases = dict_get(arguments, py::str("cases"));
    if (PyList_Check(cases.ptr())) {
        for (py::handle case_ : list_snapshot(cases)) {
            if (!is_dict(case_)) continue;
            add_named(named, dict_get(case_, py::str("case_name")));
            add_named(named, dict_get(case_, py::str("prereq_case_name")));
        }
    }
    return named;
}

}  // namespace

py::object workflow_cases_answer(Travenor& self, const py::object& answer) {
    if (!is_dict(answer) || !is_error_status(dict_get(answer, py::str("status")))) return answer;
    py::object named = dict_get(answer, py::str("next_tool_call"));
    if (!is_dict(named) || !is_gated_tool(dict_get(named, py::str("tool")))) return answer;
    py::object active = _active_workflow(self);
    if (active.is_none()) return answer;
    py::dict workflow = py::reinterpret_borrow<py::dict>(active);
    py::object expected = dict_get(workflow, py::str("expected_tool_call"));
    if (!is_dict(expected)) return answer;

    py::set own = unfinished_cases(workflow);
    py::list theirs;
    for (py::handle name : named_cases(dict_get(named, py::str("arguments")))) {
        if (own.contains(name)) theirs.append(name);
    }
    if (theirs.empty()) return answer;
    answer["required_action"] =
        cat("Case(s) ", backticked_names(theirs), " belong to the active scenario workflow `",
            dict_get(workflow, py::str("workflow_id")),
            "`, which has not finished them; they take lifecycle calls only as its steps. Make EXACTLY the tool "
            "call in `next_tool_call`, that workflow's own next step, and retry this request once the workflow "
            "has finished them.");
    answer["next_tool_call"] = json_copy(expected);  // the caller's own copy
    return answer;
}

}  // namespace brenvik::travenor
