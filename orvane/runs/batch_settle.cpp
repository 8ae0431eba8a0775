// _settle_batch_launch: for a resume that finds cases still staged, whether
// their batch launch happened. A launch removes the staging markers only
// after the batch is spawned or submitted, so a process stopped in between
// leaves every marker in place; only the batch's own launch record tells
// then whether the batch started, and giving up a batch that has not started
// yet (a detached script on its way, a job still queued) makes sure it never
// will, so the cases can be launched again. The same look, by one case's
// launch token, tells whether a case still staged belongs to a batch that
// started, for the check that no case is launched while a launch of it is
// in flight.
#include <functional>
#include <vector>

#include "common/args.h"
#include "common/durable_commit.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"
#include "orvane/run_files.h"
#include "orvane/runs/batch_folder.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

using RecordMatch = std::function<bool(const std::string& content)>;

bool holds_record(const std::string& folder, const char* record_name, const RecordMatch& matches) {
    int error_number = 0;
    auto content = try_read_file(path_join(folder, record_name), error_number);
    return content && matches(*content);
}

// Whether a batch whose launch record `matches` started. With `give_up`,
// every such batch that had not is given up on the way; without, nothing
// is changed, and a batch not started yet counts as not started.
bool settle_batch_folders(const std::string& root, const std::string& prefix, const RecordMatch& matches,
                          bool give_up) {
    bool started = false;
    for (const auto& name : subdirectory_names(root).value_or(std::unordered_set<std::string>{})) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string folder = path_join(root, name);
        if (holds_record(folder, kPendingRecord, matches)) {
            if (!give_up) continue;
            if (rename_if_present(path_join(folder, kPendingRecord), path_join(folder, kAbandonedRecord))) {
                flush_directory(folder);
                continue;
            }
        }
        // Started, possibly between the read and the rename: the script's
        // rename leaves no moment without either record.
        started = started || holds_record(folder, kStartedRecord, matches);
    }
    return started;
}

}  // namespace

bool staging_started(Orvane& self, const py::str& agent, const py::str& skill, const std::string& case_dir,
                     bool give_up) {
    std::optional<py::str> token = staged_launch_token(case_dir);
    if (!token) return false;
    // A token is random hex, quoted as a JSON text in the records that name it.
    std::string quoted = "\"" + fs_path(*token) + "\"";
    return settle_batch_folders(
        batch_root(self.work_dir_fs), fs_path(batch_name_prefix(agent, skill)),
        [&](const std::string& content) { return content.find(quoted) != std::string::npos; }, give_up);
}

bool _settle_batch_launch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    std::vector<std::string> case_dirs;
    bool consumed = false;
    for_each_item(case_names, [&](const py::object& name) {
        py::str case_dir = _bind_existing_case_dir(self, agent, skill_obj, typed_arg<py::str>(name, "case_name"));
        case_dirs.push_back(fs_path(case_dir));
        consumed = consumed || !is_regular_file(path_join(case_dirs.back(), kRunStagedMarker));
    });
    bool launched = consumed;
    if (!launched) {
        // Markers staged again since a launch hold no token: no batch is theirs.
        std::optional<std::string> record = staged_launch_record(case_dirs);
        launched = record && settle_batch_folders(
                                 batch_root(self.work_dir_fs), fs_path(batch_name_prefix(agent, skill)),
                                 [&](const std::string& content) { return content == *record; }, true);
    }
    // What the stopped launch did not get to: a started batch's cases can
    // no longer join another batch.
    if (launched) {
        for (const auto& case_dir : case_dirs) remove_file_if_present(path_join(case_dir, kRunStagedMarker));
    }
    return launched;
}

}  // namespace brenvik::orvane
