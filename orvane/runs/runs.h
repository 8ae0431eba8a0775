// The run lifecycle of configured cases: run (now, or staged for a batch),
// submit_run_batch, monitor_run, analyze and review_analyze.
#pragma once

#include "orvane/orvane.h"

namespace brenvik::orvane {

// run.cpp
py::dict run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
py::dict _run_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                       const py::str& case_name, const py::object& submit);

// batch.cpp
py::dict submit_run_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
// batch_settle.cpp: for cases the audit trail holds staged, whether their
// batch launch happened: a staging marker is gone, or the batch launched for
// exactly their present staging started (its staging markers are then
// removed, as the launch would have). False otherwise, once every batch
// launched for that staging has been given up, so that it never runs a case.
bool _settle_batch_launch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);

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
