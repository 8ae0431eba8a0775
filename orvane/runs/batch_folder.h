// The batch folder of a batch launch and what it holds: the batch script,
// the launch record that lets the batch run at most once, the record of the
// process that runs it (docker and native), and its progress through the
// runs of a case it holds more than once. The launch writes the record as
// `batch_pending.json` before the batch is started, and one atomic rename
// takes it exactly once: either the batch script's first action
// (`batch_started.json`: the cases run) or a later launch that gives the
// batch up (`batch_abandoned.json`: the script exits without running any
// case). The audit trail names the batch of each case it launched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/py.h"

namespace brenvik::orvane {

inline constexpr const char* kPendingRecord = "batch_pending.json";
inline constexpr const char* kStartedRecord = "batch_started.json";
inline constexpr const char* kAbandonedRecord = "batch_abandoned.json";
inline constexpr const char* kProcessRecord = "batch_process.json";
inline constexpr const char* kProgressFile = "batch_progress";
// What ended the batch's job by a signal before it ran all its cases: the
// signal, and Slurm's reason where its output file gives one.
inline constexpr const char* kEndedRecord = "batch_ended";

// <work_dir>/_run_batches
std::string batch_root(const std::string& work_dir_fs);

// "<agent>_<skill, '-' as '_'>_": a batch name without its UTC stamp.
py::str batch_name_prefix(const py::str& agent, const py::str& skill);

// Creates the new folder `<batch_root>/<prefix><UTC stamp>` and returns its
// name, the folder's path in `folder`. A name already taken (a launch
// earlier in the same second, in this process or another, or one a stopped
// process left) is passed over for the same stamp with a numbered suffix
// (`_002`, `_003`, ...), so that names stay unique and sort as they were
// made.
py::str create_batch_folder(const std::string& batch_root, const py::str& prefix, std::string& folder);

// The batch script: it takes the launch record first (and ends at once
// without it: given up, or taken by an earlier start of the script), then
// runs the cases' scripts one after another. Before each run it records its
// place in the list as its progress, so that a marker in a case whose run
// the batch has not passed yet is never taken for the end of that run while
// the batch goes; before the last run of a case it holds more than once, it
// first removes that case's completion marker, so that the marker an earlier
// run of the case left never passes for the end of the last.
std::string batch_script(const std::string& folder, const std::vector<std::string>& case_dirs);

// The launch record of the cases in `case_dirs`, in order: their names.
std::string launch_record_text(const std::vector<std::string>& case_dirs);

// Which of the three records the folder holds now (looked at in the order
// the records follow one another), or none.
enum class BatchRecord { pending, started, abandoned, none };
BatchRecord batch_record(const std::string& folder);

// What ended the batch's job before it ran all its cases (kEndedRecord),
// as a text; None where the folder holds no such record.
py::object batch_ended_why(const std::string& folder);

// The case names the folder's launch record lists, in order, each a plain
// directory name; nothing when it cannot be read or names anything else.
std::optional<std::vector<std::string>> batch_case_names(const std::string& folder);

// The place in the case list whose run the batch began last of those it
// records (batch_script), or -1 for none.
long long batch_progress(const std::string& folder);

// Gives up a batch that has not started, durably: true once the pending
// record is renamed `batch_abandoned.json`; false when the batch took it
// first (or there was none).
bool give_up_batch(const std::string& folder);

// The record of the process that runs the batch (docker and native),
// written durably before that process runs anything, and whether that
// process group can still be running (unknown without a record).
void write_process_record(const std::string& folder, long long group);
Liveness process_record_liveness(const std::string& folder);

}  // namespace brenvik::orvane
