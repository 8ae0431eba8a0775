// submit_run_batch: one batch script that runs the staged case scripts one
// after another, started detached (docker, native) or handed to the skill's
// scheduler submission (hpc).
#include <vector>

#include "common/args.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/safe_write.h"
#include "common/values.h"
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

// `check_in_flight`: refuse every case whose launch is in flight, such as a
// staged case whose staging a started batch took (a launch stopped before
// it could take their markers): it is running. `run` checked its cases
// before staging them.
py::dict launch_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                      bool check_in_flight) {
    py::str mode = read_run_mode();
    require_batch_launch(mode, case_names.size());
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];

    std::vector<std::string> checked;
    py::list exact_names;
    for_each_item(case_names, [&](const py::object& name) {
        checked.push_back(checked_case_dir(self, agent, skill_obj, typed_arg<py::str>(name, "case_name")));
        exact_names.append(py_path(base_name(checked.back())));
    });
    if (check_in_flight) refuse_launches_in_flight(self, "submit_run_batch", agent, skill, exact_names);

    std::string root = batch_root(self.work_dir_fs);
    make_dirs(root);
    std::string batch_folder;
    py::str batch_name = create_batch_folder(root, batch_name_prefix(agent, skill), batch_folder);
    std::string script = path_join(batch_folder, kRunScript);
    write_file_in_place(script, batch_script(batch_folder, checked));
    set_mode(script, 0755);
    // Written whole before the start, after the tokens it names: a batch
    // that may have started always has its record, for a resume to find.
    replace_file(path_join(batch_folder, kPendingRecord), stamp_launch_record(checked));

    py::object submit_output;
    if (equals(mode, "hpc")) {
        submit_output = skill_obj.attr("_submit_hpc_job")(py::arg("job_dir") = py_path(batch_folder));
    } else {
        spawn_detached({"bash", "-lc", "./Allrun.sh"}, batch_folder);
        submit_output = cat(mode.attr("capitalize")(), " batch launcher started successfully.");
    }

    for (const auto& case_dir : checked) {
        skill_obj.attr("bind_case_dir")(py_path(case_dir));
        std::string marker = path_join(case_dir, kRunStagedMarker);
        if (is_regular_file(marker)) remove_file_if_present(marker);
    }

    py::dict record;
    record["agent"] = agent;
    record["skill"] = skill;
    record["case_names"] = exact_names;
    record["batch_name"] = batch_name;
    record["submit_output"] = submit_output;
    return record;
}

}  // namespace

py::dict submit_run_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names) {
    return launch_batch(self, agent, skill, case_names, true);
}

py::dict launch_staged_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names) {
    return launch_batch(self, agent, skill, case_names, false);
}

}  // namespace brenvik::orvane
