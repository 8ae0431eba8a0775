// One new value for an advanced parameter, judged against the skill's flat
// block of parameter metadata. Orvane's update validator and the scenario
// engine's payload check share it, so a value the engine accepts at build
// time is not refused when its step applies it, and both say so in the same
// words.
#pragma once

#include "common/py.h"

namespace brenvik {

// The problem text of setting `name` to `value`, or None when the update is
// valid: the name must be a key of `block`, its metadata a dictionary that
// exposes a writable `value`, the value must match the declared type (null
// is fine while the stored value is null), hold no text longer than
// MAX_ADVANCED_TEXT_LENGTH and no NaN or infinity.
// `parameter_path` names the update in the texts and `names_text` lists the
// block's valid names.
py::object advanced_update_problem(py::handle block, py::handle name, py::handle value, py::handle parameter_path,
                                   py::handle agent, py::handle skill, py::handle names_text);

}  // namespace brenvik
