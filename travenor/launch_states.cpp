#include "travenor/launch_states.h"

#include "common/values.h"

namespace brenvik::travenor {
namespace {

// The row of the kind Orvane answers by `word`; a null pointer for a word
// of no kind.
const LaunchKind* kind_of_word(py::handle word) {
    for (const LaunchKind& row : kLaunchKinds) {
        if (equals(word, row.word)) return &row;
    }
    return nullptr;
}

}  // namespace

LaunchAnswer launch_answer_of(py::handle states, py::handle case_name) {
    py::object answer = dict_get(states, case_name);
    if (!is_dict(answer)) return {LaunchReading::not_launched, false};
    const LaunchKind* kind = kind_of_word(dict_get(answer, py::str("state")));
    if (kind == nullptr) return {LaunchReading::in_flight, true};
    return {kind->reading, truthy(dict_get(answer, py::str("launched")))};
}

}  // namespace brenvik::travenor
