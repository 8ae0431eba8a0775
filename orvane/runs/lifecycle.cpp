#include "orvane/runs/lifecycle.h"

#include <vector>

#include "common/args.h"
#include "common/cleanup.h"
#include "common/errors.h"
#include "common/file_lock.h"
#include "common/paths.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"

namespace brenvik::orvane {
namespace {

// `case_dir` is the skill's binding when the case failed, its own value.
py::dict failed_case_entry(Orvane& self, py::handle case_name, const char* phase_key,
                           const py::error_already_set& error, const py::object& case_dir) {
    py::object note = message_text(error);
    if (is_str(case_dir)) note = _format_case_note(self, note, typed_arg<py::str>(case_dir, "case_dir"));
    py::dict entry;
    entry["case_name"] = case_name;
    entry[phase_key] = fail_block(phase_key, note);
    return entry;
}

// A case whose records are in the batch, and the skill's binding after it.
struct RecordedCase {
    size_t entry;
    py::object name;
    py::object case_dir;
};

}  // namespace

py::object reload_bound_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj) {
    py::object case_dir = bound_case_dir(skill_obj);
    if (case_dir.is_none()) raise_case_dir_unresolved(agent, skill);
    // Whatever the phase does next, the audit file must be able to record it.
    require_workflow_savable(self);
    py::str case_name = base_name_of(case_dir);
    skill_obj.attr("set_inputs")(_load_case_inputs_from_workflow(self, case_name));
    skill_obj.attr("bind_case_dir")(case_dir);
    return case_dir;
}

py::object reviewed_analysis(Orvane& self, const py::object& skill_obj) {
    py::object review = skill_obj.attr("review_analyze")();
    py::object reviewed =
        _format_case_result_notes(self, review, typed_arg<py::str>(bound_case_dir(skill_obj), "case_dir"));
    if (is_dict(reviewed)) dict_discard(reviewed, "outputs");
    return reviewed;
}

void record_failure(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                    const char* phase, const py::error_already_set& error, std::optional<long long> launch) {
    py::dict failure;
    failure["status"] = "fail";
    failure["note"] = message_text(error);
    record_phase(self, agent, skill, skill_obj, py::str(phase), failure, launch);
}

py::list report_per_case(Orvane& self, const py::list& case_names, const char* phase_key, const py::object& skill_obj,
                         const std::function<py::dict(py::object)>& one_case) {
    py::list entries;
    std::vector<RecordedCase> recorded;
    RecordBatch batch(self);
    auto each_case = [&] {
        for_each_item(case_names, [&](const py::object& name) {
            size_t records_before = deferred_record_count(self);
            try {
                entries.append(one_case(name));
            } catch (...) {
                py::error_already_set error = caught_as_python();
                if (!is_ordinary(error)) throw error;
                entries.append(failed_case_entry(self, name, phase_key, error, bound_case_dir(skill_obj)));
            }
            if (deferred_record_count(self) != records_before) {
                recorded.push_back(RecordedCase{entries.size() - 1, name, bound_case_dir(skill_obj)});
            }
        });
    };
    // The cases handled are recorded however the call ends (an interrupt
    // during a wait included). Records that cannot be written fail their
    // cases, as a failing record fails its case on its own; but a lock
    // another process keeps fails the call, which may be made again once it
    // is free: no case of it failed.
    auto commit = [&] {
        try {
            batch.commit();
        } catch (const LockHeld&) {
            throw;
        } catch (...) {
            py::error_already_set error = caught_as_python();
            if (!is_ordinary(error)) throw error;
            for (const auto& case_ : recorded) {
                entries[case_.entry] = failed_case_entry(self, case_.name, phase_key, error, case_.case_dir);
            }
        }
    };
    run_then_cleanup(each_case, commit);
    return entries;
}

py::dict case_entry(py::handle case_dir, const char* key, py::handle block) {
    py::dict entry;
    entry["case_name"] = base_name_of(case_dir);
    entry[key] = block;
    return entry;
}

py::dict fail_block(const char* phase, py::handle note) {
    py::dict block;
    block["phase"] = phase;
    block["status"] = "fail";
    block["note"] = note;
    return block;
}

}  // namespace brenvik::orvane
