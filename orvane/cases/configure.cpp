// set_skill_inputs: each case dictionary becomes a configured case with its
// own numbered directory, case_info.json, registry entry and audit records.
#include "common/args.h"
#include "common/cleanup.h"
#include "common/errors.h"
#include "common/finite_values.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/time_text.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/cases/configure_each.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {
namespace {

bool names_prereq_case(py::handle prereq_case_name) {
    if (prereq_case_name.is_none()) return false;
    return !(is_str(prereq_case_name) && PyUnicode_GET_LENGTH(prereq_case_name.ptr()) == 0);
}

}  // namespace

py::object named_prereq_inputs(Orvane& self, py::handle prereq_case_name) {
    if (!names_prereq_case(prereq_case_name)) return py::none();
    return _load_case_inputs_from_workflow(self, typed_arg<py::str>(prereq_case_name, "case_name"));
}

py::dict lifecycle_result(py::handle agent, py::handle skill, py::handle cases) {
    py::dict result;
    result["agent"] = agent;
    result["skill"] = skill;
    result["cases"] = cases;
    return result;
}

py::dict configure_each(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases,
                        CaseWorker one_case, const UnrecordedCases& unrecorded) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    // A NaN or an infinity, which no file can hold, is refused before any
    // case is configured, wherever the cases can be read without running
    // code of the caller's (as every request off the wire can); else before
    // its own case is, as the loop reads that case. A case read whole here
    // is not read for it again.
    const size_t read_whole = require_finite_plain_items(cases, py::str("cases"));
    py::object binding_before = unrecorded ? bound_case_dir(skill_obj) : py::object(py::none());
    py::list entries;
    RecordBatch batch(self);
    run_then_cleanup(
        [&] {
            size_t index = 0;
            for_each_item(cases, [&](const py::object& case_) {
                if (index >= read_whole) require_finite(case_, cat("cases[", py::int_(index), "]"));
                ++index;
                entries.append(one_case(self, agent, skill, skill_obj, typed_arg<py::dict>(case_, "case")));
            });
        },
        [&] {
            if (!unrecorded) return batch.commit();
            // Cases that no record names are taken back.
            run_then_cleanup([&] { batch.commit(); },
                             [&] {
                                 if (batch.lost_records()) unrecorded(skill_obj, binding_before, entries);
                             });
        });
    return lifecycle_result(agent, skill, entries);
}

py::dict set_skill_inputs(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases) {
    // New directories no record names are taken back, as a failing case's
    // own is, and the skill goes back to the case it was bound to.
    auto unrecorded = [&self](const py::object& skill_obj, const py::object& binding_before, const py::list& entries) {
        for (py::handle entry : entries) {
            forget_new_case_dir(self, py_path(self.case_dir_path(fs_path(entry["case_name"]))));
        }
        skill_obj.attr("case_dir") = binding_before;
    };
    // A sweep the disk cannot hold is refused before its first case is made.
    require_room_for_cases(self, agent, skill, cases);
    return configure_each(self, agent, skill, cases, &_set_skill_inputs_one_case, unrecorded);
}

py::dict _set_skill_inputs_one_case(Orvane& self, const py::str& agent, const py::str& skill,
                                    const py::object& skill_obj, const py::dict& case_) {
    py::object inputs = required_item(case_, "inputs");
    py::object prereq_case_name = dict_get(case_, py::str("prereq_case_name"));
    py::object agent_obj = self.agents[agent];
    // Nothing is created for a case the audit file would refuse to record.
    require_workflow_savable(self);

    py::object pending = named_prereq_inputs(self, prereq_case_name);
    py::dict resolved =
        _resolve_skill_inputs(self, agent_obj, skill_obj, typed_arg<py::dict>(inputs, "inputs"), pending);
    skill_obj.attr("set_inputs")(resolved);
    // What the skill stored is its own value. Inputs the audit file could
    // not hold (no JSON form, nested too deep) are refused here, before
    // anything is created.
    py::dict stored_inputs = typed_arg<py::dict>(skill_obj.attr("inputs"), "inputs");
    plain_case_value(stored_inputs);

    py::object previous_binding = bound_case_dir(skill_obj);
    // The case's files and its audit record are made durable in one commit,
    // the record last (update_workflow).
    DurableCommit commit;
    py::str case_dir = set_case_dir(self, agent, skill_obj, prereq_case_name, commit);
    // A failure from here on takes the new directory away again, and the
    // skill back to the case it was bound to.
    return run_or_undo(
        [&] {
            // The phase record is filed under the skill's bound directory.
            skill_obj.attr("bind_case_dir")(case_dir);
            std::string case_info = path_join(fs_path(case_dir), "case_info.json");
            // A copied prerequisite's record that does not parse is kept aside.
            keep_aside_if_unparsable(case_info);
            commit.write_new(case_info,
                             case_info_text(agent, skill, fs_path(case_dir), stored_inputs, prereq_case_name));
            self.case_dirs[case_dir]["skills"].attr("add")(skill_obj.attr("name"));

            py::dict entry;
            entry["case_name"] = base_name_of(case_dir);
            entry["prereq_skill"] = skill_obj.attr("get_prereq_skill")();
            entry["prereq_case_name"] = prereq_case_name;
            entry["inputs"] = copy_dict(skill_obj.attr("inputs"));

            py::dict phase_payload;
            phase_payload["case_name"] = entry["case_name"];
            phase_payload["prereq_skill"] = entry["prereq_skill"];
            phase_payload["prereq_case_name"] = entry["prereq_case_name"];
            record_configured_case(self, agent, skill, skill_obj, case_dir, skill_obj.attr("inputs"), phase_payload,
                                   commit);
            return entry;
        },
        [&] {
            forget_new_case_dir(self, case_dir);
            skill_obj.attr("case_dir") = previous_binding;
        });
}

std::string case_info_text(const py::str& agent, const py::str& skill, const std::string& case_dir_fs,
                           const py::dict& inputs, const py::object& prereq_case_name) {
    py::dict record;
    record["case_name"] = py_path(base_name(case_dir_fs));
    record["agent"] = agent;
    record["skill"] = skill;
    record["prereq_case_name"] = prereq_case_name;
    record["created_at"] = iso_utc_now();
    record["inputs"] = inputs;
    // Stored inputs may hold values of a skill's own defaults that have no
    // JSON form; this descriptive file writes those as their text.
    return dump_json(record, JsonStyle{.indented = true, .sort_keys = false, .text_fallback = true}) + "\n";
}

void _write_case_info(Orvane& /*self*/, const py::str& agent, const py::str& skill, const py::str& case_dir,
                      const py::dict& inputs, const py::object& prereq_case_name) {
    std::string case_dir_fs = fs_path(case_dir);
    std::string text = case_info_text(agent, skill, case_dir_fs, inputs, prereq_case_name);
    replace_json_file(path_join(case_dir_fs, "case_info.json"), text);
}

}  // namespace brenvik::orvane
