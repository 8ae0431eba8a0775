// The two setters over a list of cases (set_skill_inputs,
// set_skill_advanced_parameters): the pair looked up once (also for an empty
// list), then one worker call per case dictionary, their records written in
// one commit when the call ends: the cases before a failing one stay
// recorded, unless their files failed to become durable on the way (that
// failure is the call's error, and none is recorded).
#pragma once

#include <functional>

#include "orvane/orvane.h"

namespace brenvik::orvane {

using CaseWorker = py::dict (*)(Orvane&, const py::str&, const py::str&, const py::object&, const py::dict&);

// What takes back the cases handled (their entries) once their records
// were not committed (the commit failed before the audit file's rename, or
// the batch was given up); it is given the skill object and the case it was
// bound to before the call.
using UnrecordedCases =
    std::function<void(const py::object& skill_obj, const py::object& binding_before, const py::list& entries)>;

py::dict configure_each(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases,
                        CaseWorker one_case, const UnrecordedCases& unrecorded = nullptr);

}  // namespace brenvik::orvane
