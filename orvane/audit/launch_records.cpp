// The records of a launch in the audit file, made before the launch touches
// anything: the run phase's next launch number, as `launching`, which the
// run record of that launch turns into its `launch`. A launch whose
// launcher dies in between leaves the mark behind with no lock held, which
// tells every reader that the launch did not go through, unless its own job
// is found: the files of the launch before may be gone by then, and the
// record no longer counts them as the current launch's. The mark clears the
// `commands` the skill's launcher recorded for the launch before, so that
// commands under it are this launch's.
#include <memory>

#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

constexpr const char* kLaunchingKey = "launching";
constexpr const char* kCommandsKey = "commands";

long long launching_number(py::handle run_entry) {
    std::optional<long long> number = small_int(phase_field(run_entry, kLaunchingKey));
    return number && *number > 0 ? *number : 0;
}

void apply_intent(py::dict& workflow, const CaseRecordKeys& keys, LaunchIntent& intent) {
    py::object existing = dict_get(workflow_cases(workflow), keys.case_name);
    // A case the audit file does not hold cannot be launched: its launch
    // fails before it touches anything.
    if (!is_dict(existing)) return;
    py::dict entry = ensure_case_entry(workflow, keys, py::none());
    if (!is_dict(entry["phases"])) return;
    py::dict phases = entry["phases"];
    intent.had_run = phases.contains("run");
    if (!is_dict(dict_get(phases, py::str("run")))) phases["run"] = py::dict();
    py::dict run = phases["run"];
    long long mark = launching_number(run);
    if (mark > 0) intent.replaced_mark = mark;
    intent.launch = current_launch(run) + 1;
    run[kLaunchingKey] = py::int_(intent.launch);
    // The skill's launcher records the commands of this launch anew: commands
    // under the mark tell that the launch reached it.
    intent.replaced_commands = dict_get(run, py::str(kCommandsKey));
    dict_discard(run, kCommandsKey);
}

}  // namespace

std::vector<LaunchIntent> record_launch_intents(Orvane& self, const py::str& agent, const py::str& skill,
                                                const py::object& skill_obj, const std::vector<py::str>& case_dirs) {
    std::vector<std::shared_ptr<LaunchIntent>> made;
    {
        // One durable rewrite for all of them.
        RecordBatch batch(self);
        for (const auto& case_dir : case_dirs) {
            CaseRecordKeys keys = case_record_keys(self, agent, skill, skill_obj, case_dir);
            auto intent = std::make_shared<LaunchIntent>();
            intent->case_name = keys.case_name;
            // A change may run again on the file read anew: the last run counts.
            update_workflow(
                self, {[keys, intent](py::dict& workflow) { apply_intent(workflow, keys, *intent); }, keys.case_name});
            made.push_back(intent);
        }
        batch.commit();
    }
    std::vector<LaunchIntent> intents;
    for (const auto& intent : made) {
        if (intent->launch > 0) intents.push_back(*intent);
    }
    return intents;
}

void withdraw_launch_intents(Orvane& self, const std::vector<LaunchIntent>& intents) {
    for (const auto& intent : intents) {
        if (intent.reached) continue;
        update_workflow(self, {[intent](py::dict& workflow) {
                                   py::object entry = dict_get(workflow_cases(workflow), intent.case_name);
                                   py::object phases =
                                       entry_phases(intent.case_name, entry, DamagedEntry::records_nothing);
                                   py::object run = recorded_phase(phases, "run");
                                   // A case whose run was recorded keeps its record.
                                   if (launching_number(run) != intent.launch) return;
                                   if (!intent.replaced_commands.is_none()) {
                                       run[kCommandsKey] = intent.replaced_commands;
                                   }
                                   if (intent.replaced_mark) {
                                       run[kLaunchingKey] = py::int_(*intent.replaced_mark);
                                   } else if (intent.had_run) {
                                       dict_discard(run, kLaunchingKey);
                                   } else {
                                       dict_discard(phases, "run");
                                   }
                               },
                               intent.case_name});
    }
}

bool launch_being_made(py::handle run_entry) { return launching_number(run_entry) > 0; }

long long current_launch(py::handle run_entry) {
    long long being_made = launching_number(run_entry);
    return being_made > 0 ? being_made : phase_launch(run_entry);
}

}  // namespace brenvik::orvane
