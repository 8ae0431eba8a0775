// set_skill_advanced_parameters: new values in each case's local file,
// accumulated per case in the audit file.
#include "common/args.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/problem_text.h"
#include "common/safe_write.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/cases/configure_each.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {

py::dict set_skill_advanced_parameters(Orvane& self, const py::str& agent, const py::str& skill,
                                       const py::list& cases) {
    return configure_each(self, agent, skill, cases, &_set_skill_advanced_parameters_one_case);
}

py::dict _set_skill_advanced_parameters_one_case(Orvane& self, const py::str& agent, const py::str& skill,
                                                 const py::object& skill_obj, const py::dict& case_) {
    py::object case_name = required_item(case_, "case_name");
    py::object updates = required_item(case_, "updates");

    _bind_existing_case_dir(self, agent, skill_obj, typed_arg<py::str>(case_name, "case_name"));
    py::object bound = bound_case_dir(skill_obj);
    if (bound.is_none()) raise_case_dir_unresolved(agent, skill);
    // A case named twice in one call updates what its first turn wrote.
    if (is_str(bound)) settle_deferred_file(self, path_join(fs_path(bound), "advanced_parameters.json"));
    py::tuple loaded = _load_skill_advanced_parameters(self, skill_obj);
    py::object document = loaded[0];
    py::object full_case_name = loaded[2];
    py::object block = document[skill_obj.attr("name")];

    // Every check runs on this freshly loaded document before anything is
    // written, so a failing update leaves the file and the audit untouched.
    // The caller's items are read once.
    py::dict given;
    py::dict updated_parameters;
    for (auto item : updates.attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (!truthy(block.attr("__contains__")(name))) {
            raise(PyExc_KeyError, cat("Unknown advanced parameter for ", shown_text(agent), ":", shown_text(skill),
                                      ": ", shown_text(name)));
        }
        py::object metadata = block[name];
        if (!is_dict(metadata) || !py::reinterpret_borrow<py::dict>(metadata).contains("value")) {
            raise(PyExc_ValueError, cat("Advanced parameter `", shown_text(name), "` for ", shown_text(agent), ":",
                                        shown_text(skill), " does not expose a writable `value` field."));
        }
        metadata["value"] = value;
        updated_parameters[name] = metadata;
        given[name] = value;
    }
    // A value the audit file could not hold is refused here, before the
    // case's file is written.
    plain_case_value(given);
    require_workflow_savable(self);

    py::object case_dir = bound_case_dir(skill_obj);
    std::string file = path_join(fs_path(case_dir), "advanced_parameters.json");
    // The case's file and the audit record are made durable in one commit,
    // the file first: the record never names a value the file may lose.
    DurableCommit commit;
    std::string text = dump_json_indented(document) + "\n";
    keep_aside_if_unparsable(file);
    commit.replace(file, text);
    // The binding is the skill's own value.
    record_changed_advanced_parameters(self, agent, skill, skill_obj, typed_arg<py::str>(case_dir, "case_dir"), given,
                                       commit);

    py::dict result;
    result["case_name"] = full_case_name;
    result["updated_parameters"] = updated_parameters;
    return result;
}

}  // namespace brenvik::orvane
