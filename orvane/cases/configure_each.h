// The two setters over a list of cases (set_skill_inputs,
// set_skill_advanced_parameters): the pair looked up once (also for an empty
// list), then one worker call per case dictionary.
#pragma once

#include "orvane/orvane.h"

namespace brenvik::orvane {

using CaseWorker = py::dict (*)(Orvane&, const py::str&, const py::str&, const py::object&, const py::dict&);

py::dict configure_each(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases,
                        CaseWorker one_case);

}  // namespace brenvik::orvane
