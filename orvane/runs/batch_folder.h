// The batch folder of a batch launch and its launch record, which lets a
// batch run at most once: the launch writes it as `batch_pending.json`
// before the batch is started, and one atomic rename takes it exactly once,
// either by the batch script's first action (`batch_started.json`: the
// cases run) or by a resume that gives the batch up (`batch_abandoned.json`:
// the script exits without running any case). The record names the staged
// cases and the launch token the launch wrote into each staging marker, so
// a record matches only the staging it was launched for, whatever mount or
// path the working directory is reached by: staging the cases again
// rewrites the markers without a token, and an older batch of the same
// cases never counts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/py.h"

namespace brenvik::orvane {

inline constexpr const char* kPendingRecord = "batch_pending.json";
inline constexpr const char* kStartedRecord = "batch_started.json";
inline constexpr const char* kAbandonedRecord = "batch_abandoned.json";

// <work_dir>/_run_batches
std::string batch_root(const std::string& work_dir_fs);

// "<agent>_<skill, '-' as '_'>_": a batch name without its UTC stamp.
py::str batch_name_prefix(const py::str& agent, const py::str& skill);

// Creates the new folder `<batch_root>/<prefix><UTC stamp>` and returns its
// name, the folder's path in `folder`. A name already taken (a launch
// earlier in the same second, or one a stopped process left) waits for the
// next second, a few times, before the file-exists error is raised.
py::str create_batch_folder(const std::string& batch_root, const py::str& prefix, std::string& folder);

// Writes a fresh launch token into the staging marker of each case in
// `case_dirs` (into its JSON object, or in place of anything else it
// holds), durably, and returns the launch record of that staging as written
// (launch_record.cpp). Equal texts mean the same staging.
std::string stamp_launch_record(const std::vector<std::string>& case_dirs);

// The launch record of the staged cases in `case_dirs` from the tokens
// their markers hold now; nothing when a marker holds none (staged again
// since, or never launched): no batch was launched for that staging.
std::optional<std::string> staged_launch_record(const std::vector<std::string>& case_dirs);
// The launch token the staging marker in `case_dir` holds, or nothing.
std::optional<py::str> staged_launch_token(const std::string& case_dir);

// The batch script: it takes the launch record first (a requeued Slurm job
// of a started batch goes on without it), then runs the cases' scripts one
// after another.
std::string batch_script(const std::string& folder, const std::vector<std::string>& case_dirs);

}  // namespace brenvik::orvane
