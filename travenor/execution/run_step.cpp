// A run step whose cases were launched already: by a server that stopped
// after its launch but before the cursor moved past the step, or beside the
// workflow (through the Python API, by a script in another process).
// Dispatching the step as it stands would start such a case a second time,
// two runs writing into one case directory, or be refused as still running.
// So Orvane is asked how far each case's launch has come; a case launched
// already (its run going, ended or lost) is taken as the step's own, and the
// step launches only the rest. A launch made elsewhere between that look and
// the step's own launch is refused by Orvane, with nothing changed, and the
// step looks again: each look takes at least one more case, so it ends.
// A `run` that an answer named to run lost cases again (no step of a
// workflow) launches them anew instead.
#include "common/errors.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/launch_states.h"
#include "travenor/orvane_calls.h"

namespace brenvik::travenor {
namespace {

// The launch found may be a stopped server's, or one made beside the
// workflow: the note holds for both.
const char* kLaunchedNote =
    "The run was launched already, by a server that stopped or beside this workflow; it is not launched a second "
    "time.";

// The run statuses of the step's cases launched already, by exact name, as
// Orvane answers it: a launch that went through is one the step must not
// repeat, unless it was lost and `relaunch_lost` asks for such runs again.
py::dict launched_cases(const Travenor& self, py::handle agent, py::handle skill, const py::list& case_names,
                        bool relaunch_lost) {
    py::dict launched;
    py::object states = via_orvane::_launch_states(self, agent, skill, case_names);
    for (const auto& [name, answer] : dict_entries(states)) {
        LaunchAnswer state = launch_answer_of(states, name);
        if (!state.launched || (relaunch_lost && state.reading == LaunchReading::lost)) continue;
        launched[name] = dict_get(answer, py::str("run_status"));
    }
    return launched;
}

py::dict launched_entry(py::handle case_name, py::handle status) {
    py::dict block;
    block["phase"] = "run";
    block["status"] = status;
    block["note"] = kLaunchedNote;
    py::dict entry;
    entry["case_name"] = case_name;
    entry["run"] = block;
    return entry;
}

// The step's result, case by case in the step's order: the launched cases'
// entries, and for the rest those of `result`, the answer of the launch of
// the rest, whose other keys (the batch's) it keeps.
py::dict step_result(const py::dict& arguments, const py::list& case_names, const py::dict& launched,
                     const py::object& result) {
    // A launch answers agent, skill and cases first, then the batch's keys.
    py::dict step = result.is_none() ? py::dict() : copy_dict(result);
    step["agent"] = required_item(arguments, "agent");
    step["skill"] = required_item(arguments, "skill");
    py::list launched_now = result.is_none() ? py::list() : list_snapshot(dict_get(result, py::str("cases")));
    py::list cases;
    size_t next = 0;
    for (py::handle name : case_names) {
        if (launched.contains(name)) {
            cases.append(launched_entry(name, launched[name]));
        } else if (next < launched_now.size()) {
            cases.append(launched_now[next++]);
        }
    }
    for (; next < launched_now.size(); ++next) cases.append(launched_now[next]);
    step["cases"] = cases;
    return step;
}

// Whether a case of `rest` was launched since the step looked.
bool launched_meanwhile(const Travenor& self, py::handle agent, py::handle skill, const py::list& rest,
                        bool relaunch_lost) {
    return !launched_cases(self, agent, skill, rest, relaunch_lost).empty();
}

}  // namespace

RunStep run_step(Travenor& self, const py::dict& arguments, bool enforce_metadata_reads, bool relaunch_lost) {
    py::object agent = required_item(arguments, "agent");
    py::object skill = required_item(arguments, "skill");
    py::list case_names = list_snapshot(required_item(arguments, "case_names"));
    for (;;) {
        py::dict launched = launched_cases(self, agent, skill, case_names, relaunch_lost);
        py::list rest;
        for (py::handle name : case_names) {
            if (!launched.contains(name)) rest.append(name);
        }
        if (rest.empty() && !case_names.empty()) {
            return {.result = step_result(arguments, case_names, launched, py::none())};
        }
        py::dict order;
        order["case_names"] = rest;
        order["enforce_metadata_reads"] = enforce_metadata_reads;
        py::object refusal = via_orvane::validate_workflow(self, py::str("run"), agent, skill, order);
        if (!refusal.is_none()) {
            if (launched_meanwhile(self, agent, skill, rest, relaunch_lost)) continue;
            return {.refusal = refusal};
        }
        py::object result;
        try {
            result = via_orvane::run(self, agent, skill, rest);
        } catch (py::error_already_set& error) {
            if (!is_ordinary(error) || !launched_meanwhile(self, agent, skill, rest, relaunch_lost)) throw;
            continue;
        }
        if (launched.empty()) return {.result = result};
        return {.result = step_result(arguments, case_names, launched, result)};
    }
}

py::dict _run_step(Travenor& self, const py::dict& arguments, bool enforce_metadata_reads, bool relaunch_lost) {
    RunStep step = run_step(self, arguments, enforce_metadata_reads, relaunch_lost);
    py::dict outcome;
    outcome["result"] = step.result;
    outcome["refusal"] = step.refusal;
    return outcome;
}

}  // namespace brenvik::travenor
