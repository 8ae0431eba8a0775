// set_skill_inputs: each case dictionary becomes a configured case with its
// own numbered directory, case_info.json, registry entry and audit records.
#include "common/args.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/time_text.h"
#include "common/values.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {
namespace {

bool names_prereq_case(py::handle prereq_case_name) {
    if (prereq_case_name.is_none()) return false;
    return !(is_str(prereq_case_name) && PyUnicode_GET_LENGTH(prereq_case_name.ptr()) == 0);
}

}  // namespace

py::dict Orvane::configure_each(py::object agent, py::object skill, py::object cases, CaseWorker one_case) {
    require_str(agent, "agent");
    require_str(skill, "skill");
    require_list(cases, "cases");
    py::object skill_obj = _get_agent_skill_objs(agent, skill)[1];
    py::list entries;
    for (auto case_ : py::reinterpret_borrow<py::list>(cases)) {
        entries.append((this->*one_case)(agent, skill, skill_obj, py::reinterpret_borrow<py::object>(case_)));
    }
    return lifecycle_result(agent, skill, entries);
}

py::dict Orvane::set_skill_inputs(py::object agent, py::object skill, py::object cases) {
    return configure_each(agent, skill, cases, &Orvane::_set_skill_inputs_one_case);
}

py::dict Orvane::_set_skill_inputs_one_case(py::object agent, py::object skill, py::object skill_obj,
                                            py::object case_) {
    require_str(agent, "agent");
    require_str(skill, "skill");
    require_dict(case_, "case");
    py::dict case_dict = py::reinterpret_borrow<py::dict>(case_);
    py::object inputs = required_item(case_dict, "inputs");
    py::object prereq_case_name = dict_get(case_dict, py::str("prereq_case_name"));
    py::object agent_obj = agents[agent];

    py::object pending = py::none();
    if (names_prereq_case(prereq_case_name)) pending = _load_case_inputs_from_workflow(prereq_case_name);
    py::dict resolved = _resolve_skill_inputs(agent_obj, skill_obj, inputs, pending);
    skill_obj.attr("set_inputs")(resolved);

    py::object case_dir = _set_case_dir(agent, skill_obj, prereq_case_name);
    // The phase record is filed under the skill's bound directory.
    skill_obj.attr("bind_case_dir")(case_dir);
    _write_case_info(agent, skill, case_dir, skill_obj.attr("inputs"), prereq_case_name);

    if (!case_dirs.contains(case_dir)) {
        py::dict record;
        record["agent"] = agent;
        record["skills"] = py::set();
        case_dirs[case_dir] = record;
    }
    case_dirs[case_dir]["skills"].attr("add")(skill_obj.attr("name"));

    py::str case_name = base_name_of(case_dir);
    py::dict entry;
    entry["case_name"] = case_name;
    entry["prereq_skill"] = skill_obj.attr("get_prereq_skill")();
    entry["prereq_case_name"] = prereq_case_name;
    entry["inputs"] = copy_dict(skill_obj.attr("inputs"));

    _record_workflow_case(agent, skill, skill_obj, case_dir, skill_obj.attr("inputs"));
    py::dict phase_payload;
    phase_payload["case_name"] = entry["case_name"];
    phase_payload["prereq_skill"] = entry["prereq_skill"];
    phase_payload["prereq_case_name"] = entry["prereq_case_name"];
    _record_workflow_phase(agent, skill, skill_obj, py::str("set_skill_inputs"), phase_payload);
    return entry;
}

void Orvane::_write_case_info(py::object agent, py::object skill, py::object case_dir, py::object inputs,
                              py::object prereq_case_name) {
    require_str(agent, "agent");
    require_str(skill, "skill");
    require_str(case_dir, "case_dir");
    require_dict(inputs, "inputs");
    std::string case_dir_fs = fs_path(case_dir);
    py::dict record;
    record["case_name"] = py_path(base_name(case_dir_fs));
    record["agent"] = agent;
    record["skill"] = skill;
    record["prereq_case_name"] = prereq_case_name;
    record["created_at"] = iso_utc_now();
    record["inputs"] = inputs;
    // Stored inputs may hold values of a skill's own defaults that have no
    // JSON form; this descriptive file writes those as their text.
    std::string text = dump_json(record, JsonStyle{.indented = true, .sort_keys = false, .text_fallback = true});
    replace_json_file(path_join(case_dir_fs, "case_info.json"), text + "\n");
}

void register_configure(OrvaneClass& cls) {
    cls.def("set_skill_inputs", &Orvane::set_skill_inputs, py::arg("agent"), py::arg("skill"), py::arg("cases"));
    cls.def("_set_skill_inputs_one_case", &Orvane::_set_skill_inputs_one_case, py::arg("agent"), py::arg("skill"),
            py::arg("skill_obj"), py::arg("case"));
    cls.def("_write_case_info", &Orvane::_write_case_info, py::arg("agent"), py::arg("skill"), py::arg("case_dir"),
            py::arg("inputs"), py::arg("prereq_case_name"));
}

}  // namespace brenvik::orvane
