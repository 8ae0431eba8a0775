// monitor_run: per case, optionally wait for the completion marker within a
// budget, have the skill review the run, and record both.
#include <algorithm>
#include <cmath>

#include "common/args.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/float_text.h"
#include "common/paths.h"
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

// What a look at a case's run finds, by its launch state alone: finished
// (it can be judged now), lost (it can no longer finish: nothing of it is
// going), untold (in flight, and nothing here can tell it gone), and the
// launch it is about. A run in flight for any reason gets no verdict.
// A launch whose launcher died before its record (dead_launch): with its
// job going it is adopted, recorded as the launch would have recorded it
// (`adopt`); without, it did not go through, and it is answered at once
// like a lost run (`unlaunched`): waiting would never end it. So is a batch
// whose launcher died before handing it over, with nothing going to begin it.
struct RunLook {
    bool finished = false;
    bool lost = false;
    bool untold = false;
    long long launch = 0;
    bool adopt = false;
    bool unlaunched = false;
};

RunLook run_look(const LaunchState& state) {
    bool unlaunched =
        state.dead_launch && (state.kind == Launch::not_launched || state.kind == Launch::starting);
    return {state.finished,
            state.kind == Launch::lost || unlaunched,
            state.untold,
            state.number,
            state.dead_launch && state.kind == Launch::in_flight,
            unlaunched};
}

RunLook look_at_run(Orvane& self, const py::str& agent, const py::str& skill, const py::str& case_name) {
    LaunchStates states(self, agent, skill, false);
    return run_look(states.of(case_name));
}

// Looks again until the run finished or is lost or the deadline passes,
// sleeping at most one poll interval at a time and never past the deadline.
// Once it has waited, what the call's first look found of the cases after
// this one is old.
RunLook wait_for_end(Orvane& self, const py::str& agent, const py::str& skill, const py::str& case_name,
                     RunLook look, double seconds, FirstLooks* first_looks) {
    double poll = wait_seconds(module_attr("WAIT_FOR_RUN_POLL_INTERVAL_SECONDS"));
    double deadline = monotonic_seconds() + seconds;
    while (!look.finished && !look.lost && monotonic_seconds() < deadline) {
        sleep_releasing_gil(std::min(poll, std::max(0.0, deadline - monotonic_seconds())));
        if (first_looks != nullptr) first_looks->waited();
        look = look_at_run(self, agent, skill, case_name);
    }
    return look;
}

py::object wait_budget(py::handle wait, py::handle timeout) {
    if (!truthy(wait)) return py::float_(0.0);
    if (timeout.is_none()) return module_attr("WAIT_FOR_RUN_TIMEOUT_SECONDS");
    return py::reinterpret_borrow<py::object>(timeout);
}

py::dict monitor_block(const RunLook& look, const py::dict& reviewed, py::handle wait_note) {
    py::object reviewed_status = dict_get(reviewed, py::str("status"), py::str("fail"));
    bool not_over = equals(reviewed_status, "running") || equals(reviewed_status, "staged");
    py::dict block;
    block["phase"] = "monitor_run";
    if (look.lost) {
        block["status"] = "fail";
    } else {
        block["status"] = (!look.finished || not_over) ? py::object(py::str("timeout")) : reviewed_status;
    }
    block["note"] = (look.finished && reviewed.contains("note")) ? py::object(reviewed["note"])
                                                                 : py::reinterpret_borrow<py::object>(wait_note);
    if (reviewed.contains("progress")) block["progress"] = reviewed["progress"];
    return block;
}

}  // namespace

FirstLooks::FirstLooks(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names)
    : self_(self), agent_(agent), skill_(skill) {
    for (py::handle listed : list_snapshot(case_names)) {
        names_.append(is_str(listed) ? py::object(full_case_name(agent, py::reinterpret_borrow<py::str>(listed)))
                                     : py::object(py::none()));
    }
}

FirstLooks::~FirstLooks() = default;

LaunchState FirstLooks::of(const py::str& case_name, size_t place) {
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

void FirstLooks::waited() { reader_.reset(); }

py::dict monitor_run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                     const py::object& wait, const py::object& timeout) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    FirstLooks first_looks(self, agent, skill, case_names);
    size_t place = 0;
    py::list entries = report_per_case(self, case_names, "monitor_run", skill_obj, [&](py::object name) {
        return monitor_case(self, agent, skill, skill_obj, typed_arg<py::str>(name, "case_name"), wait, timeout,
                            &first_looks, place++);
    });
    return lifecycle_result(agent, skill, entries);
}

py::dict _monitor_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& given_skill_obj,
                           const py::str& case_name, const py::object& wait, const py::object& timeout) {
    return monitor_case(self, agent, skill, given_skill_obj, case_name, wait, timeout, nullptr, 0);
}

py::dict monitor_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& given_skill_obj,
                      const py::str& case_name, const py::object& wait, const py::object& timeout,
                      FirstLooks* first_looks, size_t place) {
    _bind_existing_case_dir(self, agent, given_skill_obj, case_name);
    // Reviewed by the skill object the agent holds now.
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    reload_bound_case(self, agent, skill, skill_obj);
    py::object budget = wait_budget(wait, timeout);

    py::str exact_name = base_name_of(bound_case_dir(skill_obj));
    RunLook look = first_looks != nullptr ? run_look(first_looks->of(exact_name, place))
                                          : look_at_run(self, agent, skill, exact_name);
    // Its job runs: the launch went through, and is on record from now on.
    if (look.adopt) {
        record_phase(self, agent, skill, skill_obj, py::str("run"), run_block(read_run_mode(), true), look.launch);
    }
    py::str wait_note(kMarkerPresentNote);
    if (!look.finished) {
        double seconds = wait_seconds(budget);
        if (!look.lost) look = wait_for_end(self, agent, skill, exact_name, look, seconds, first_looks);
        if (look.finished) {
            wait_note = py::str(kMarkerDetectedNote);
        } else if (look.lost) {
            wait_note = py::str(look.unlaunched ? kLostLaunchNote : kLostRunNote);
        } else {
            wait_note = py::str(cat("The run did not finish within ", float_repr(seconds),
                                    " seconds. It may still be staged, queued, or running. Call monitor_run again "
                                    "later."));
            if (look.untold) wait_note = py::str(cat(wait_note, " ", untold_run_text(py::str("this run"))));
        }
    }

    py::object reviewed = on_ordinary_error(
        [&] {
            py::object review = skill_obj.attr("review_run")();
            // The binding is the skill's own value.
            return _format_case_result_notes(self, review,
                                             typed_arg<py::str>(bound_case_dir(skill_obj), "case_dir"));
        },
        [&](py::error_already_set& error) {
            py::str text = message_text(error);
            _record_workflow_phase(self, agent, skill, skill_obj, py::str("review_run"),
                                   fail_block("review_run", text));
            record_phase(self, agent, skill, skill_obj, py::str("monitor_run"), fail_block("monitor_run", text),
                         look.launch);
        });
    if (!is_dict(reviewed)) {
        raise(PyExc_TypeError, cat("review_run() of skill `", skill, "` returned ", type_name(reviewed),
                                   ", not a dictionary."));
    }
    py::dict monitored = monitor_block(look, py::reinterpret_borrow<py::dict>(reviewed), wait_note);
    _record_workflow_phase(self, agent, skill, skill_obj, py::str("review_run"),
                           py::reinterpret_borrow<py::dict>(reviewed));
    record_phase(self, agent, skill, skill_obj, py::str("monitor_run"), monitored, look.launch);
    return case_entry(bound_case_dir(skill_obj), "monitor_run", monitored);
}

}  // namespace brenvik::orvane
