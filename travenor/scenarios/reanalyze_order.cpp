// The re-analysis build's answer when a case of its payload cannot be
// analyzed yet. Orvane's lifecycle-order check names the first such case
// only, and speaks to a caller of the analyze tool. Here every case is
// named with what it still needs, and one call moves all that need the same
// on: one `run` over the cases that never ran and those whose runs were lost
// (that run launches them anew), else one waiting `monitor_run` over those
// still to be told; a case whose run failed by itself is to be left out of
// the payload. Each answer is followed by this build again, so the calls do
// not grow with the number of cases.
#include <array>

#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/launch_states.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// The answer that names cases whose runs failed by themselves, to be left
// out of the payload: its code, and the key of their list.
const char* kRunFailedByItselfCode = "run_failed_by_itself";
const char* kCasesToLeaveOutKey = "cases_to_leave_out";

// The first four are those of a case not ready yet, in the order the answer
// names them.
enum class Standing { never_run, run_again, to_monitor, failed_by_itself, analyzable, unknown };

// A case whose run is not judged yet: run again where nothing of it went or
// can still go (waiting would tell nothing), else told by a waiting monitor.
Standing unjudged_standing(LaunchReading launch) {
    switch (launch) {
        case LaunchReading::lost:
        case LaunchReading::not_through:
            return Standing::run_again;
        // A failed launch is told `fail` at once, and then left out.
        case LaunchReading::launch_failed:
        case LaunchReading::not_launched:
        case LaunchReading::starting:
        case LaunchReading::in_flight:
        case LaunchReading::ended:
            break;
    }
    return Standing::to_monitor;
}

// A case whose monitor said `fail`: lost, or failed by itself, or told
// again while a run of it may still go.
Standing failed_standing(LaunchReading launch) {
    switch (launch) {
        case LaunchReading::lost:
        case LaunchReading::not_through:
        case LaunchReading::not_launched:
            return Standing::run_again;
        // A launch that failed would fail again: it is no lost run.
        case LaunchReading::launch_failed:
        case LaunchReading::ended:
            return Standing::failed_by_itself;
        case LaunchReading::starting:
        case LaunchReading::in_flight:
            break;
    }
    return Standing::to_monitor;
}

// What stands between one case and its analysis: Orvane's order check on
// the case alone (no fault, or its answer's code: the case never ran, its
// run is not judged yet, or the monitor judged it `fail`), read with how far
// its launch has come.
Standing standing_of(Travenor& self, const py::str& agent, const py::str& skill, py::handle name,
                     LaunchReading launch) {
    py::list one;
    one.append(name);
    py::dict order_arguments;
    order_arguments["case_names"] = one;
    py::object refusal = via_orvane::validate_workflow(self, py::str("analyze"), agent, skill, order_arguments);
    if (refusal.is_none()) return Standing::analyzable;
    if (has_error_code(refusal, kCaseNotRunCode)) return Standing::never_run;
    if (has_error_code(refusal, kRunNotJudgedCode)) return unjudged_standing(launch);
    if (has_error_code(refusal, kRunFailedCode)) return failed_standing(launch);
    return Standing::unknown;
}

// The cases not ready yet, by standing, each in its first place.
struct Standings {
    std::array<py::list, 4> lists;

    py::list& operator[](Standing standing) { return lists[static_cast<size_t>(standing)]; }
    const py::list& operator[](Standing standing) const { return lists[static_cast<size_t>(standing)]; }

    py::list to_run() const {
        py::list names = list_snapshot((*this)[Standing::never_run]);
        for (py::handle name : (*this)[Standing::run_again]) names.append(name);
        return names;
    }

    bool empty() const {
        for (const py::list& names : lists) {
            if (!names.empty()) return false;
        }
        return true;
    }
};

py::str message_of(const Standings& found) {
    py::list sentences;
    if (!found[Standing::never_run].empty()) {
        sentences.append(
            cat("Cannot call `analyze` for case(s) ", backticked_names(found[Standing::never_run]), " before `run`."));
    }
    if (!found[Standing::run_again].empty()) {
        sentences.append(cat("The run(s) of case(s) ", backticked_names(found[Standing::run_again]),
                             " were lost (killed, or their launch did not go through), so they must run again."));
    }
    if (!found[Standing::to_monitor].empty()) {
        sentences.append(cat("Cannot call `analyze` for case(s) ", backticked_names(found[Standing::to_monitor]),
                             " before `monitor_run`."));
    }
    if (!found[Standing::failed_by_itself].empty()) {
        sentences.append(cat("The run(s) of case(s) ", backticked_names(found[Standing::failed_by_itself]),
                             " failed by themselves: `monitor_run` returned `fail`."));
    }
    return py::str(" ").attr("join")(sentences);
}

py::str required_action_of(const Standings& found, const py::object& next_call, const py::str& agent,
                           const py::str& skill) {
    py::str left_out;
    if (!found[Standing::failed_by_itself].empty()) {
        left_out = cat("case(s) ", backticked_names(found[Standing::failed_by_itself]),
                       " left out of `payload.case_names` (their runs failed by themselves, and would fail again the "
                       "same way)");
    }
    if (next_call.is_none()) return cat("Call `verify_workflow` again with ", left_out, ".");
    py::object arguments = next_call["arguments"];
    py::str action = cat("Call `", next_call["tool"], "` for agent `", shown_text(agent), "` and skill `",
                         shown_text(skill), "` using exact case name(s) ", backticked_names(arguments["case_names"]),
                         ", then call `verify_workflow` again");
    if (found[Standing::failed_by_itself].empty()) return cat(action, ".");
    return cat(action, " with ", left_out, ".");
}

}  // namespace

py::object reanalyze_order_answer(Travenor& self, py::object answer, const py::str& agent, const py::str& skill,
                                  py::handle case_names) {
    py::list names;
    py::set seen;
    for (py::handle name : list_snapshot(case_names)) {
        if (seen.contains(name)) continue;
        seen.add(name);
        names.append(name);
    }
    py::object states = via_orvane::_launch_states(self, agent, skill, names);
    Standings found;
    for (py::handle name : names) {
        Standing standing = standing_of(self, agent, skill, name, launch_answer_of(states, name).reading);
        // A case the order check answers in another way: its answer as given.
        if (standing == Standing::unknown) return answer;
        if (standing != Standing::analyzable) found[standing].append(name);
    }
    if (found.empty()) return answer;  // the cases no longer agree with the answer
    py::list to_run = found.to_run();
    py::object next_call = py::none();
    if (!to_run.empty()) {
        py::dict arguments = pair_arguments(agent, skill);
        arguments["case_names"] = to_run;
        next_call = tool_call(py::str("run"), arguments);
    } else if (!found[Standing::to_monitor].empty()) {
        next_call = waiting_monitor_call(agent, skill, found[Standing::to_monitor]);
    }
    RecoveryResponse parts{
        .status = py::str("workflow_order_error"),
        .error_scope = py::str("case_names"),
        .message = message_of(found),
        .required_action = required_action_of(found, next_call, agent, skill),
        .next_tool_call = next_call,
    };
    // The cases to leave out of the payload, as data an agent acts on
    // without reading the prose.
    if (!found[Standing::failed_by_itself].empty()) {
        parts.error_code = py::str(kRunFailedByItselfCode);
        parts.kind_keys = {{kCasesToLeaveOutKey, list_snapshot(found[Standing::failed_by_itself])}};
    }
    return recovery_response(parts);
}

}  // namespace brenvik::travenor
