// The advanced-parameter blocks of a payload's cases, and the one rule of
// which cases set advanced parameters: it decides whether the build asks
// for the group's advanced-parameter read, checks the blocks, and plans the
// step that applies them.
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// The optional block of advanced-parameter values of one payload case; None
// when the case has none or is no dictionary.
py::object advanced_block(py::handle case_) {
    if (!is_dict(case_)) return py::none();
    return dict_get(copy_items(case_), py::str(kAdvancedKey));
}

}  // namespace

std::vector<AdvancedCase> advanced_cases(py::handle cases) {
    std::vector<AdvancedCase> found;
    if (!PyList_Check(cases.ptr())) return found;
    py::list listed = list_snapshot(cases);
    for (size_t index = 0; index < listed.size(); ++index) {
        py::object block = advanced_block(listed[index]);
        if (!is_dict(block)) continue;
        py::dict entries = copy_items(block);
        if (!entries.empty()) found.push_back({index, entries});
    }
    return found;
}

bool sets_advanced_parameters(py::handle cases) { return !advanced_cases(cases).empty(); }

}  // namespace brenvik::travenor
