// The run lifecycle of configured cases: run (now, or staged for a batch),
// submit_run_batch, monitor_run, analyze and review_analyze.
#pragma once

#include <string>

#include "orvane/orvane.h"

namespace brenvik::orvane {

// run.cpp
py::dict run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
py::dict _run_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                       const py::str& case_name, const py::object& submit);

// batch.cpp
py::dict submit_run_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
// submit_run_batch without its check for launches in flight: run's own
// launch of the cases it has just staged, which it checked before staging.
py::dict launch_staged_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
// batch_settle.cpp: for cases the audit trail holds staged, whether their
// batch launch happened: a staging marker is gone, or the batch launched for
// exactly their present staging started (its staging markers are then
// removed, as the launch would have). False otherwise, once every batch
// launched for that staging has been given up, so that it never runs a case.
bool _settle_batch_launch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
// Whether the staging in `case_dir` is one a batch launch took (its marker
// holds that launch's token) and that batch started. With `give_up`, a
// batch launched for it that has not started is given up, so it never
// will; without, nothing changes.
bool staging_started(Orvane& self, const py::str& agent, const py::str& skill, const std::string& case_dir,
                     bool give_up);

// in_flight.cpp: a launch of a case is in flight from the moment the audit
// trail records it launched ("running", "submitted", or "staged" for a
// batch that took the staging and started) until its completion marker
// exists or a monitor verdict newer than that run ("pass" or "warning")
// records its end. The distinct names of `case_names`, each in its first
// place, whose launch is in flight; `give_up` as for staging_started.
py::list launches_in_flight(Orvane& self, const py::str& agent, const py::str& skill, py::handle case_names,
                            bool give_up);
// Raises the refusal of `operation` (a RuntimeError that says what to call
// instead) when any of those cases has a launch in flight, before anything
// is changed; otherwise gives up the batches that a stopped launch left
// unstarted for them.
void refuse_launches_in_flight(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                               py::handle case_names);

// monitor.cpp
py::dict monitor_run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                     const py::object& wait, const py::object& timeout);
py::dict _monitor_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_name, const py::object& wait, const py::object& timeout);

// analyze.cpp, review.cpp
py::dict analyze(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                 const py::object& analysis_parameters);
py::dict _analyze_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_name, const py::object& analysis_parameters);
py::dict review_analyze(Orvane& self, const py::str& agent, const py::str& skill, const py::object& case_name);

// Registration (register.cpp).
void register_runs(OrvaneClass& cls);

}  // namespace brenvik::orvane
