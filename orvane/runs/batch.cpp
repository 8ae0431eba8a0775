// submit_run_batch: one batch script that runs the staged case scripts one
// after another, started detached (docker, native) or handed to the skill's
// scheduler submission (hpc). The launch holds the cases' launch locks from
// its check that none is in flight until the batch has started.
#include <set>
#include <vector>

#include "common/args.h"
#include "common/cleanup.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/safe_write.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"
#include "orvane/run_files.h"
#include "orvane/runs/batch_folder.h"
#include "orvane/runs/run_mode.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

std::string checked_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj,
                             const py::str& case_name) {
    py::str case_dir = _bind_existing_case_dir(self, agent, skill_obj, case_name);
    std::string case_dir_fs = fs_path(case_dir);
    py::str exact_name = py_path(base_name(case_dir_fs));
    if (!is_regular_file(path_join(case_dir_fs, kRunStagedMarker))) {
        raise(PyExc_ValueError, cat("Case `", exact_name,
                                    "` is not staged for deferred batch launch. Call `run` with all intended case "
                                    "names in one `case_names` list."));
    }
    if (!is_regular_file(path_join(case_dir_fs, kRunScript))) {
        raise(PyExc_FileNotFoundError, cat("Case `", exact_name,
                                           "` is missing its staged run script. Call `run` with all intended case "
                                           "names in one `case_names` list."));
    }
    return case_dir_fs;
}

// Hands the batch over: its script started detached, its process recorded
// in the folder before the script runs anything; or its folder submitted
// through the skill.
py::object start_batch(const PreparedBatch& batch) {
    if (equals(batch.mode, "hpc")) {
        return batch.skill_obj.attr("_submit_hpc_job")(py::arg("job_dir") = py_path(batch.folder));
    }
    spawn_detached({"bash", "-lc", "./Allrun.sh"}, batch.folder,
                   [&](long long group) { write_process_record(batch.folder, group); });
    return cat(batch.mode.attr("capitalize")(), " batch launcher started successfully.");
}

}  // namespace

PreparedBatch check_staged_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names) {
    PreparedBatch batch;
    batch.mode = read_run_mode();
    require_batch_launch(batch.mode, case_names.size());
    batch.skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    for_each_item(case_names, [&](const py::object& name) {
        batch.case_dirs.push_back(
            checked_case_dir(self, agent, batch.skill_obj, typed_arg<py::str>(name, "case_name")));
        batch.case_names.append(py_path(base_name(batch.case_dirs.back())));
    });
    return batch;
}

void make_batch_folder(Orvane& self, const LaunchClaim& claim, const py::str& agent, const py::str& skill,
                       PreparedBatch& batch) {
    for (py::handle name : batch.case_names) claim.require(agent, skill, name);
    std::string root = batch_root(self.work_dir_fs);
    make_dirs(root);
    batch.name = create_batch_folder(root, batch_name_prefix(agent, skill), batch.folder);
    std::string script = path_join(batch.folder, kRunScript);
    write_file_in_place(script, batch_script(batch.folder, batch.case_dirs));
    set_mode(script, 0755);
    // Written whole before the start: a batch that may have started always
    // has its record.
    replace_file(path_join(batch.folder, kPendingRecord), launch_record_text(batch.case_dirs));
    // The audit trail names the batch of each case, in the records of the
    // call, which are durable before the batch starts.
    std::set<std::string> recorded;
    for (const auto& case_dir : batch.case_dirs) {
        if (!recorded.insert(case_dir).second) continue;
        record_batch_launch(self, agent, skill, batch.skill_obj, py_path(case_dir), batch.name);
    }
}

py::dict start_staged_batch(const LaunchClaim& claim, const py::str& agent, const py::str& skill,
                            const PreparedBatch& batch) {
    for (py::handle name : batch.case_names) claim.require(agent, skill, name);
    // A batch that fails to start may still have been handed over (a
    // scheduler that queued the job and then failed the call): it is given
    // up, so that it never runs and its cases are not in flight.
    py::object submit_output = run_or_undo([&] { return start_batch(batch); }, [&] { give_up_batch(batch.folder); });
    for (const auto& case_dir : batch.case_dirs) {
        batch.skill_obj.attr("bind_case_dir")(py_path(case_dir));
        std::string marker = path_join(case_dir, kRunStagedMarker);
        if (is_regular_file(marker)) remove_file_if_present(marker);
    }
    py::dict record;
    record["agent"] = agent;
    record["skill"] = skill;
    record["case_names"] = batch.case_names;
    record["batch_name"] = batch.name;
    record["submit_output"] = submit_output;
    return record;
}

py::dict submit_run_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names) {
    require_batch_launch(read_run_mode(), case_names.size());
    _get_agent_skill_objs(self, agent, skill);
    // The staged cases are checked first; the claim then refuses any of them
    // whose earlier batch started, or that another launch took meanwhile.
    PreparedBatch batch = check_staged_batch(self, agent, skill, case_names);
    LaunchClaim claim(self, "submit_run_batch", agent, skill, batch.case_names);
    with_batched_records(self, [&] { make_batch_folder(self, claim, agent, skill, batch); });
    return start_staged_batch(claim, agent, skill, batch);
}

}  // namespace brenvik::orvane
