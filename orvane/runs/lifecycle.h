// Steps every lifecycle operation shares: reloading a rebound case into the
// skill, the review block of an analysis, the records of a case's return,
// and recording and reporting a failed phase.
#pragma once

#include <functional>
#include <optional>

#include "orvane/orvane.h"

namespace brenvik::orvane {

// After a rebinding: the case must be bound, the audit file must be one the
// phase can record into (checked before the phase has any side effect), and
// the skill takes that case's saved inputs and its binding again. Returns
// the bound directory.
py::object reload_bound_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj);

// The skill's review of its analysis, note made case-relative, without the
// `outputs` the skill keeps for itself.
py::object reviewed_analysis(Orvane& self, const py::object& skill_obj);

// Records `phase` as failed with the error's message as its note; `launch`:
// the launch the record is about, as record_phase takes it.
void record_failure(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                    const char* phase, const py::error_already_set& error,
                    std::optional<long long> launch = std::nullopt);

// Per-case reporting (monitor_run, analyze): an ordinary error of one case
// becomes its fail entry and the next case still runs. The cases' records
// are written in one commit when the call ends, however it ends; if that
// commit fails, every case it held becomes a fail entry with its error.
py::list report_per_case(Orvane& self, const py::list& case_names, const char* phase_key, const py::object& skill_obj,
                         const std::function<py::dict(py::object)>& one_case);

// {"case_name": <base name of case_dir>, key: block}: one case's entry.
py::dict case_entry(py::handle case_dir, const char* key, py::handle block);
// {"phase", "status": "fail", "note"}: the block of a failed phase.
py::dict fail_block(const char* phase, py::handle note);

}  // namespace brenvik::orvane
