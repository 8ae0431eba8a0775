// Whether a launch of a case is still in flight: a second launch would put
// two runs into one case directory, each writing the other's files. The
// claim of cases for a launch, and the refusal of a launch of cases in
// flight.
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/runs/batch_folder.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {

py::list distinct_names(const py::str& agent, py::handle case_names) {
    py::list names;
    py::set seen;
    for (py::handle listed : list_snapshot(case_names)) {
        if (!is_str(listed)) continue;
        py::str name = full_case_name(agent, py::reinterpret_borrow<py::str>(listed));
        if (seen.contains(name)) continue;
        seen.add(name);
        names.append(name);
    }
    return names;
}

namespace {

void note_in_flight(InFlight& flying, py::handle name, const LaunchState& state) {
    flying.names.append(name);
    if (state.unknown_why.is_none()) return;
    flying.unknown.append(name);
    flying.unknown_why.append(state.unknown_why);
}

InFlight in_flight_among(LaunchStates& states, const py::list& names) {
    InFlight flying;
    for (py::handle name : names) {
        LaunchState state = states.of(name);
        if (is_in_flight(state.kind)) note_in_flight(flying, name, state);
    }
    return flying;
}

// What ends the wait for each run nobody here can tell gone, one sentence
// per reason, in the order the reasons first come.
py::str unknown_runs_text(const InFlight& flying) {
    py::list reasons;
    for (py::handle why : flying.unknown_why) {
        if (!reasons.contains(why)) reasons.append(why);
    }
    py::list sentences;
    for (py::handle why : reasons) {
        py::list cases;
        for (size_t index = 0; index < flying.unknown.size(); ++index) {
            if (py::reinterpret_borrow<py::object>(flying.unknown_why[index])
                    .equal(py::reinterpret_borrow<py::object>(why)))
                cases.append(flying.unknown[index]);
        }
        sentences.append(unknown_run_text(cat("the run of case(s) ", backticked_names(cases)), why));
    }
    return py::str(" ").attr("join")(sentences);
}

// The pending batches of the cases that stopped launchers left unstarted:
// those launchers are gone (the caller holds the cases' locks), so each is
// given up before its cases are launched again, unless it starts first.
// Whether one started first.
bool give_up_pending_batches(const std::vector<std::string>& folders) {
    bool started = false;
    for (const auto& folder : folders) started = !give_up_batch(folder) || started;
    return started;
}

// Under the cases' launch locks, before anything is changed: refuses the
// launch when any of them has a launch in flight; otherwise gives up the
// batches of theirs that stopped launchers left unstarted.
void claim_cases(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                 py::handle case_names) {
    py::list names = distinct_names(agent, case_names);
    {
        LaunchStates states(self, agent, skill, true);
        states.ask_together(names);
        InFlight flying;
        std::vector<std::string> unstarted;
        for (py::handle name : names) {
            LaunchState state = states.of(name);
            if (is_in_flight(state.kind)) {
                note_in_flight(flying, name, state);
            } else if (state.pending_batch) {
                unstarted.push_back(*state.pending_batch);
            }
        }
        if (!flying.names.empty()) refuse_launch(operation, agent, skill, flying);
        if (!give_up_pending_batches(unstarted)) return;
    }
    // A batch began between the look and its giving up: its cases are in
    // flight now.
    LaunchStates again(self, agent, skill, true);
    again.ask_together(names);
    InFlight flying = in_flight_among(again, names);
    if (!flying.names.empty()) refuse_launch(operation, agent, skill, flying);
}

}  // namespace

InFlight launches_in_flight(Orvane& self, const py::str& agent, const py::str& skill, py::handle case_names) {
    LaunchStates states(self, agent, skill, false);
    py::list names = distinct_names(agent, case_names);
    states.ask_together(names);
    return in_flight_among(states, names);
}

py::str launch_in_flight_message(const char* operation, const py::list& case_names) {
    return cat("Cannot call `", operation, "` for case(s) ", backticked_names(case_names),
               " while a launch of each is still in flight.");
}

// A `fail` ends the wait only where the run ended or was lost: one from a
// review that raised while the run went on ends nothing.
py::str launch_in_flight_action(const char* operation, const py::str& agent, const py::str& skill,
                                const InFlight& flying) {
    py::str action = cat("Call `monitor_run` for agent `", shown_text(agent), "` and skill `", shown_text(skill),
                         "` using exact case name(s) ", backticked_names(flying.names),
                         " until it returns `pass` or `warning`, or `fail` for a run that finished or was lost; "
                         "then call `",
                         operation, "` again.");
    if (flying.unknown.empty()) return action;
    return cat(action, " ", unknown_runs_text(flying));
}

py::str unknown_run_text(py::handle subject, py::handle why) {
    return cat("Whether ", subject, " is still going cannot be told from here (", why,
               "), so it stays in flight until it writes `run_finished.pid`, or until the user, who knows it is "
               "gone, writes that file into its case directory.");
}

void refuse_launch(const char* operation, const py::str& agent, const py::str& skill, const InFlight& flying) {
    raise(PyExc_RuntimeError, cat(launch_in_flight_message(operation, flying.names), " ",
                                  launch_in_flight_action(operation, agent, skill, flying)));
}

LaunchClaim::LaunchClaim(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                         py::handle case_names)
    : locks_(self, operation, agent, skill, case_names), agent_(agent), skill_(skill) {
    for (py::handle name : distinct_names(agent, case_names)) cases_.add(name);
    claim_cases(self, operation, agent, skill, case_names);
}

void LaunchClaim::require(const py::str& agent, const py::str& skill, py::handle case_name) const {
    if (agent.equal(agent_) && skill.equal(skill_) && cases_.contains(case_name)) return;
    raise(PyExc_RuntimeError, cat("Internal error: a launch of case `", shown_text(case_name), "` of agent `",
                                  shown_text(agent), "` and skill `", shown_text(skill),
                                  "` was made under a claim that does not hold it: a case is "
                                  "launched only under the claim its own launch took."));
}

}  // namespace brenvik::orvane
