// The active record as the execution side reads it. A state file may hold a
// record that still loads as the active workflow but has a field of another
// kind than the engine stores (a hand edit, another program's write); the
// steps read such a field deep inside a pass or a save, where it would end
// the call with a raw error, and so would a NaN or an infinity anywhere in it
// at the save. Every field they read is looked at first, so the record is
// answered as damaged before anything runs or changes.
#include <vector>

#include "common/errors.h"
#include "common/finite_values.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"

namespace brenvik::travenor {
namespace {

// The kinds a fault names, as the type names of the host's json values.
const char* kind_of(py::handle value) {
    if (value.is_none()) return "null";
    if (PyBool_Check(value.ptr())) return "a boolean";
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "a number";
    if (is_str(value)) return "a text";
    if (PyList_Check(value.ptr())) return "a list";
    if (is_dict(value)) return "an object";
    return "no JSON value";
}

py::str wrong_kind(const py::str& field, const char* wanted, py::handle found) {
    return cat("`", field, "` must be ", wanted, ", not ", kind_of(found));
}

// A list whose every item is of the kind `is_kind` tests.
bool is_list_of(py::handle value, bool (*is_kind)(py::handle)) {
    if (!PyList_Check(value.ptr())) return false;
    for (py::handle item : list_snapshot(value)) {
        if (!is_kind(item)) return false;
    }
    return true;
}

bool is_text_list(py::handle value) { return is_list_of(value, is_str); }
bool is_dict_list(py::handle value) { return is_list_of(value, is_dict); }

bool is_step_tool(py::handle tool) { return is_gated_tool(tool) || equals(tool, "get_post_context"); }

// The case lists of the phases still to run: each a list of case objects
// whose advanced-parameter block, where it has one, is an object.
py::object payload_fault(py::handle payload, bool in_prereq_phase) {
    std::vector<const char*> keys{kCasesKey};
    if (in_prereq_phase) keys.insert(keys.begin(), kPrereqCasesKey);
    for (const char* key : keys) {
        py::object cases = dict_get(payload, py::str(key));
        if (!is_dict_list(cases)) {
            return cat("`payload.", key, "` must be a list of case objects, not ", kind_of(cases));
        }
        for (py::handle case_ : list_snapshot(cases)) {
            py::object advanced = dict_get(case_, py::str(kAdvancedKey));
            if (truthy(advanced) && !is_dict(advanced)) {
                return cat("`payload.", key, "[*].", kAdvancedKey, "` must be an object, not ", kind_of(advanced));
            }
        }
    }
    return py::none();
}

// The bound case names the expected step and the calls after it read.
py::object bindings_fault(py::handle bindings, py::handle tool, bool in_prereq_phase) {
    for (const char* key : {kPrereqBindingKey, kMainBindingKey}) {
        py::object names = dict_get(bindings, py::str(key));
        if (!names.is_none() && !is_text_list(names)) {
            return cat("`bindings.", key, "` must be a list of case names, not ", kind_of(names));
        }
    }
    const bool needs_phase_names =
        equals(tool, "set_skill_advanced_parameters") || equals(tool, "run") || equals(tool, "monitor_run");
    const char* needed = needs_phase_names ? (in_prereq_phase ? kPrereqBindingKey : kMainBindingKey)
                         : (equals(tool, "get_post_context") && in_prereq_phase) ? kPrereqBindingKey
                                                                                 : nullptr;
    // The engine binds the names a configuration returned, never none.
    if (needed != nullptr && !truthy(dict_get(bindings, py::str(needed)))) {
        return cat("`bindings.", needed, "` must hold the case names configured in this phase, but holds none");
    }
    return py::none();
}

// The arguments of a stored step `tool` that the engine's dispatch reads
// when it runs the step itself.
py::object dispatch_arguments_fault(py::handle tool, py::handle arguments) {
    for (const char* name : {"agent", "skill"}) {
        py::object value = dict_get(arguments, py::str(name));
        if (!is_str(value)) return wrong_kind(cat("expected_tool_call.arguments.", name), "a text", value);
    }
    // The cases of a configuration step, the case names of any other but
    // the post-context read.
    const bool configures = equals(tool, "set_skill_inputs") || equals(tool, "set_skill_advanced_parameters");
    if (configures) {
        py::object cases = dict_get(arguments, py::str("cases"));
        if (!is_dict_list(cases)) {
            return wrong_kind(py::str("expected_tool_call.arguments.cases"), "a list of case objects", cases);
        }
    } else if (!equals(tool, "get_post_context")) {
        py::object names = dict_get(arguments, py::str("case_names"));
        if (!is_text_list(names)) {
            return wrong_kind(py::str("expected_tool_call.arguments.case_names"), "a list of case names", names);
        }
    }
    if (equals(tool, "monitor_run")) {
        py::object wait = dict_get(arguments, py::str("wait"));
        if (!PyBool_Check(wait.ptr())) {
            return wrong_kind(py::str("expected_tool_call.arguments.wait"), "a boolean", wait);
        }
    }
    return py::none();
}

// The stored call: a step tool, with the arguments its dispatch reads when
// the engine runs it itself. By hand an absent `arguments` is the empty
// object, and the caller's own arguments are the ones run.
py::object call_fault(py::handle call, RecordUse use) {
    py::object tool = dict_get(call, py::str("tool"));
    if (!is_step_tool(tool)) {
        return cat("`expected_tool_call.tool` must name a workflow step, not ",
                   is_str(tool) ? py::str(cat("`", tool, "`")) : py::str(kind_of(tool)));
    }
    py::str arguments_key("arguments");
    if (use == RecordUse::by_hand && !py::reinterpret_borrow<py::dict>(call).contains(arguments_key)) {
        return py::none();
    }
    py::object arguments = dict_get(call, arguments_key);
    if (!is_dict(arguments)) return wrong_kind(py::str("expected_tool_call.arguments"), "an object", arguments);
    if (use == RecordUse::by_hand) return py::none();
    return dispatch_arguments_fault(tool, arguments);
}

// Fields a step creates when they are absent, of the kind it extends.
py::object counters_fault(const py::dict& workflow) {
    py::object attempts = dict_get(workflow, py::str("monitor_attempts"), py::int_(0));
    if (!PyLong_Check(attempts.ptr()) || PyBool_Check(attempts.ptr())) {
        return wrong_kind(py::str("monitor_attempts"), "an integer", attempts);
    }
    py::object history = dict_get(workflow, py::str("history"), py::list());
    if (!PyList_Check(history.ptr())) return wrong_kind(py::str("history"), "a list", history);
    py::object failed = dict_get(workflow, py::str("failed_cases"), py::list());
    if (!is_text_list(failed)) return wrong_kind(py::str("failed_cases"), "a list of case names", failed);
    return py::none();
}

}  // namespace

py::object record_fault(Travenor&, const py::dict& workflow, RecordUse use) {
    for (const char* field : {"workflow_id", "agent", "skill"}) {
        py::object value = dict_get(workflow, py::str(field));
        if (!is_str(value)) return wrong_kind(py::str(field), "a text", value);
    }
    py::object scenario = dict_get(workflow, py::str("scenario"));
    if (!is_scenario_name(scenario)) return wrong_kind(py::str("scenario"), "a scenario name", scenario);
    py::object phase = dict_get(workflow, py::str("phase"));
    if (!is_phase_name(phase)) return wrong_kind(py::str("phase"), "\"prereq\" or \"main\"", phase);
    const bool in_prereq_phase = equals(phase, kPrereqPhase);
    py::object prereq_skill = dict_get(workflow, py::str("prereq_skill"));
    if (in_prereq_phase && !is_str(prereq_skill)) return wrong_kind(py::str("prereq_skill"), "a text", prereq_skill);

    py::object payload = dict_get(workflow, py::str("payload"));
    if (!is_dict(payload)) return wrong_kind(py::str("payload"), "an object", payload);
    // A record without a call has no step to take; that is answered as such.
    py::object call = dict_get(workflow, py::str("expected_tool_call"));
    if (!is_dict(call)) return py::none();
    py::object bindings = dict_get(workflow, py::str("bindings"));
    if (!is_dict(bindings)) return wrong_kind(py::str("bindings"), "an object", bindings);

    py::object fault = call_fault(call, use);
    // A re-analysis runs its one stored call; it reads no case list.
    if (fault.is_none() && !equals(scenario, kReanalyzeScenario)) fault = payload_fault(payload, in_prereq_phase);
    if (fault.is_none()) fault = bindings_fault(bindings, dict_get(call, py::str("tool")), in_prereq_phase);
    if (fault.is_none()) fault = counters_fault(workflow);
    // A NaN or an infinity (an older writer's): no save could hold it.
    if (fault.is_none()) fault = non_finite_problem(workflow, py::str(""));
    return fault;
}

}  // namespace brenvik::travenor
