// monitor_run: per case, optionally wait for the completion marker within a
// budget, have the skill review the run, and record both. A run is judged
// by its launch state alone: a run in flight for any reason gets no
// verdict, and one no wait would end is answered "fail" at once.
#include <algorithm>
#include <cmath>

#include "common/args.h"
#include "common/errors.h"
#include "common/float_text.h"
#include "common/process.h"
#include "common/run_notes.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/module_state.h"
#include "orvane/registry/registry.h"
#include "orvane/runs/lifecycle.h"
#include "orvane/runs/run_mode.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

const char* kMarkerPresentNote = "The detached run completion marker was already present.";
const char* kMarkerDetectedNote = "The detached run completion marker was detected.";

// Seconds to wait: the budget as a float, 0.0 when negative or not a number.
double wait_seconds(py::handle budget) {
    PyObject* converted = PyNumber_Float(budget.ptr());
    if (converted == nullptr) throw py::error_already_set();
    double seconds = PyFloat_AS_DOUBLE(converted);
    Py_DECREF(converted);
    return (std::isnan(seconds) || seconds < 0.0) ? 0.0 : seconds;
}

// The answer to a run no wait would end, as its kind's row has it: it was
// lost, or its launch did not go through (its launcher died before it
// recorded the launch or handed over its batch, its batch was given up) or
// failed.
struct EndedUnrun {
    py::str note;
    const char* code;
};

std::optional<EndedUnrun> ended_unrun(const LaunchState& state) {
    const AtOnce& at_once = launch_kind(state.kind).at_once;
    if (at_once.code == nullptr) return std::nullopt;
    if (is_str(state.lost_note)) return EndedUnrun{py::str(state.lost_note), at_once.code};
    if (!at_once.cites_failure) return EndedUnrun{py::str(at_once.note), at_once.code};
    return EndedUnrun{is_str(state.failure_note) ? cat(at_once.note, ": ", state.failure_note) : cat(at_once.note, "."),
                      at_once.code};
}

py::dict removed_case_block() {
    py::dict block;
    block["phase"] = "monitor_run";
    block["status"] = "fail";
    block["note"] = kCaseDirRemovedNote;
    block["error_code"] = kCaseDirRemovedCode;
    return block;
}

LaunchState case_launch_state(Orvane& self, const py::str& agent, const py::str& skill, const py::str& case_name) {
    LaunchStates states(self, agent, skill, false);
    return states.of(case_name);
}

// A launch whose launcher died after its job began: it went through, and is
// on record from now on; a run that ended is judged at once by what it left.
LaunchState adopted(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                    const py::str& case_name, const LaunchState& state) {
    if (!to_adopt(state.kind)) return state;
    record_phase(self, agent, skill, skill_obj, py::str("run"), run_block(read_run_mode(), true), state.number);
    return case_launch_state(self, agent, skill, case_name);
}

// Looks again until the run can be judged or no wait would end it or the
// deadline passes, sleeping at most one poll interval at a time and never
// past the deadline. Once it has waited, what the call's first look found
// of the cases after this one is old.
LaunchState wait_for_end(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                         const py::str& case_name, LaunchState state, double seconds, MonitorStates* states) {
    double poll = wait_seconds(module_attr("WAIT_FOR_RUN_POLL_INTERVAL_SECONDS"));
    double deadline = monotonic_seconds() + seconds;
    while (!can_be_judged(state) && !ended_unrun(state) && monotonic_seconds() < deadline) {
        sleep_releasing_gil(std::min(poll, std::max(0.0, deadline - monotonic_seconds())));
        if (states != nullptr) states->waited();
        state = adopted(self, agent, skill, skill_obj, case_name, case_launch_state(self, agent, skill, case_name));
    }
    return state;
}

py::object wait_budget(py::handle wait, py::handle timeout) {
    if (!truthy(wait)) return py::float_(0.0);
    if (timeout.is_none()) return module_attr("WAIT_FOR_RUN_TIMEOUT_SECONDS");
    return py::reinterpret_borrow<py::object>(timeout);
}

// What the monitor says of the run besides the review: a note, and for a
// run no wait would end, its code.
struct WaitOutcome {
    LaunchState state;
    py::str note;
    const char* code = nullptr;
};

WaitOutcome wait_outcome(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                         const py::str& case_name, const LaunchState& first, py::handle budget, MonitorStates* states) {
    WaitOutcome outcome{first, py::str(kMarkerPresentNote)};
    if (can_be_judged(first)) return outcome;
    double seconds = wait_seconds(budget);
    if (!ended_unrun(first)) {
        outcome.state = wait_for_end(self, agent, skill, skill_obj, case_name, first, seconds, states);
    }
    if (can_be_judged(outcome.state)) {
        outcome.note = py::str(kMarkerDetectedNote);
    } else if (std::optional<EndedUnrun> unrun = ended_unrun(outcome.state)) {
        outcome.note = unrun->note;
        outcome.code = unrun->code;
    } else {
        outcome.note = cat("The run did not finish within ", float_repr(seconds),
                           " seconds. It may still be staged, queued, or running. Call monitor_run again later.");
        if (!outcome.state.unknown_why.is_none()) {
            outcome.note = cat(outcome.note, " ", unknown_run_text(py::str("this run"), outcome.state.unknown_why));
        }
        if (is_str(outcome.state.waits_why)) outcome.note = cat(outcome.note, " ", outcome.state.waits_why);
    }
    return outcome;
}

py::dict monitor_block(const WaitOutcome& outcome, const py::dict& reviewed) {
    bool judged = can_be_judged(outcome.state);
    py::object reviewed_status = dict_get(reviewed, py::str("status"), py::str("fail"));
    bool not_over = equals(reviewed_status, "running") || equals(reviewed_status, "staged");
    py::dict block;
    block["phase"] = "monitor_run";
    if (outcome.code != nullptr) {
        block["status"] = "fail";
    } else {
        block["status"] = (!judged || not_over) ? py::object(py::str("timeout")) : reviewed_status;
    }
    block["note"] = (judged && reviewed.contains("note")) ? py::object(reviewed["note"]) : py::object(outcome.note);
    if (outcome.code != nullptr) block["error_code"] = outcome.code;
    if (reviewed.contains("progress")) block["progress"] = reviewed["progress"];
    return block;
}

}  // namespace

MonitorStates::MonitorStates(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names)
    : self_(self), agent_(agent), skill_(skill) {
    for (py::handle listed : list_snapshot(case_names)) {
        names_.append(is_str(listed) ? py::object(full_case_name(agent, py::reinterpret_borrow<py::str>(listed)))
                                     : py::object(py::none()));
    }
}

MonitorStates::~MonitorStates() = default;

LaunchState MonitorStates::first_look(const py::str& case_name, size_t place) {
    if (!reader_) {
        reader_ = std::make_unique<LaunchStates>(self_, agent_, skill_, false);
        py::list rest;
        for (size_t index = place; index < names_.size(); ++index) {
            if (!names_[index].is_none()) rest.append(names_[index]);
        }
        reader_->ask_together(rest);
    }
    return reader_->of(case_name);
}

void MonitorStates::waited() { reader_.reset(); }

py::dict monitor_run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                     const py::object& wait, const py::object& timeout) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    MonitorStates states(self, agent, skill, case_names);
    size_t place = 0;
    py::list entries = report_per_case(self, case_names, "monitor_run", skill_obj, [&](py::object name) {
        return monitor_case(self, agent, skill, skill_obj, typed_arg<py::str>(name, "case_name"), wait, timeout,
                            &states, place++);
    });
    return lifecycle_result(agent, skill, entries);
}

py::dict _monitor_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& given_skill_obj,
                           const py::str& case_name, const py::object& wait, const py::object& timeout) {
    return monitor_case(self, agent, skill, given_skill_obj, case_name, wait, timeout, nullptr, 0);
}

py::dict monitor_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& given_skill_obj,
                      const py::str& case_name, const py::object& wait, const py::object& timeout,
                      MonitorStates* states, size_t place) {
    // Nothing is left to bind, wait for or judge: answered at once, on every
    // instance alike, and recorded nowhere (the case is no case any more).
    py::str full_name = full_case_name(agent, case_name);
    if (recorded_case_removed(self, agent, full_name)) {
        return case_entry(full_name, "monitor_run", removed_case_block());
    }
    _bind_existing_case_dir(self, agent, given_skill_obj, case_name);
    // Reviewed by the skill object the agent holds now.
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    reload_bound_case(self, agent, skill, skill_obj);
    py::object budget = wait_budget(wait, timeout);

    py::str exact_name = base_name_of(bound_case_dir(skill_obj));
    LaunchState first = adopted(
        self, agent, skill, skill_obj, exact_name,
        states != nullptr ? states->first_look(exact_name, place) : case_launch_state(self, agent, skill, exact_name));
    WaitOutcome outcome = wait_outcome(self, agent, skill, skill_obj, exact_name, first, budget, states);

    py::object reviewed = on_ordinary_error(
        [&] {
            py::object review = skill_obj.attr("review_run")();
            // The binding is the skill's own value.
            return _format_case_result_notes(self, review, typed_arg<py::str>(bound_case_dir(skill_obj), "case_dir"));
        },
        [&](py::error_already_set& error) {
            py::str text = message_text(error);
            _record_workflow_phase(self, agent, skill, skill_obj, py::str("review_run"),
                                   fail_block("review_run", text));
            record_phase(self, agent, skill, skill_obj, py::str("monitor_run"), fail_block("monitor_run", text),
                         outcome.state.number);
        });
    if (!is_dict(reviewed)) {
        raise(PyExc_TypeError,
              cat("review_run() of skill `", skill, "` returned ", type_name(reviewed), ", not a dictionary."));
    }
    py::dict monitored = monitor_block(outcome, py::reinterpret_borrow<py::dict>(reviewed));
    _record_workflow_phase(self, agent, skill, skill_obj, py::str("review_run"),
                           py::reinterpret_borrow<py::dict>(reviewed));
    record_phase(self, agent, skill, skill_obj, py::str("monitor_run"), monitored, outcome.state.number);
    return case_entry(bound_case_dir(skill_obj), "monitor_run", monitored);
}

}  // namespace brenvik::orvane
