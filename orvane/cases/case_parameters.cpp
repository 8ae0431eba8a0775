// The case-local advanced_parameters.json: every skill block in flat form,
// so a case's runners and readers never resolve common parameters.
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/module_state.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {

std::optional<std::string> materialized_advanced_parameters(Orvane& /*self*/, const std::string& path,
                                                            FileIdentity& seen) {
    if (!is_regular_file(path)) return std::nullopt;
    // The file is parsed here; the replacement need not parse it again
    // unless it changes in between.
    seen = identity_of(path);
    py::object parsed = parse_json(decode_utf8(read_file(path), true));
    if (!is_dict(parsed)) {
        raise(PyExc_ValueError, cat("Advanced parameters file must hold a JSON object: ", py_path(path)));
    }
    py::dict document = py::reinterpret_borrow<py::dict>(parsed);
    py::object commons_key = module_attr("COMMON_PARAMETERS_KEY");
    // Every block resolves against the document as read; nothing is written
    // until all of them resolved.
    py::dict flattened = copy_dict(document);
    for (auto [name, block] : document) {
        (void)block;
        if (py::reinterpret_borrow<py::object>(name).equal(commons_key)) continue;
        // Keys of a parsed document are always str.
        flattened[name] = resolve_skill_advanced_parameter_block(document, py::reinterpret_borrow<py::str>(name));
    }
    return dump_json_indented(flattened) + "\n";
}

void _materialize_case_advanced_parameters(Orvane& self, const py::str& case_dir) {
    std::string path = path_join(fs_path(case_dir), "advanced_parameters.json");
    FileIdentity seen;
    if (auto text = materialized_advanced_parameters(self, path, seen)) replace_json_file(path, *text, &seen);
}

}  // namespace brenvik::orvane
