// _json_text: the writer behind every JSON file, exposed for its
// differential tests against the host's json.
#include "orvane/test_hooks.h"

#include "common/binding.h"
#include "common/json.h"

namespace brenvik::orvane {
namespace {

py::str json_text(const py::object& value, bool compact) {
    return dump_json_str(value, compact ? JsonStyle{.indented = false, .sort_keys = true, .text_fallback = false}
                                        : JsonStyle{});
}

}  // namespace

void register_test_hooks(py::module_& module) {
    def_checked(module, "_json_text", &json_text, py::arg("value"), py::arg("compact") = false);
}

}  // namespace brenvik::orvane
