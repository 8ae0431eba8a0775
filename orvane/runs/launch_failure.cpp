/*
 * Keeps one failure note per case directory, tagged with the launch number it belongs to: writing
 * replaces any earlier note, reading returns the note only for the same launch, and forgetting
 * removes it.
 */
#include "orvane/runs/launch_failure.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/values.h"

namespace brenvik::orvane {
namespace {

std::string record_path(const std::string& case_dir_fs) { return path_join(case_dir_fs, kLaunchFailedRecord); }

}  // namespace

// Only one launch's note is kept per case: a later failure overwrites the record of an earlier
// launch.
void leave_launch_failure(const std::string& case_dir_fs, long long launch, py::handle note) {
    py::dict record;
    record["launch"] = py::int_(launch);
    record["note"] = note;
    try {
        replace_file(record_path(case_dir_fs), dump_json_indented(record) + "\n");
    } catch (const OsError&) {
        // What made the records fail may fail this one too.
    }
}

py::object left_launch_failure(const std::string& case_dir_fs, long long launch) {
    int error_number = 0;
    std::optional<std::string> content = try_read_file(record_path(case_dir_fs), error_number);
    if (!content) return py::none();
    py::object record = py::none();
    try {
        record = parse_json(decode_utf8(*content, true));
    } catch (py::error_already_set& error) {
        // Undecodable or unparsable content reads as no record; other Python errors propagate.
        if (!is_ordinary(error)) throw;
        return py::none();
    }
    // A note left by another launch is ignored: a record of launch 3 gives None when launch 4
    // asks.
    if (!is_dict(record) || small_int(dict_get(record, py::str("launch"))) != launch) return py::none();
    py::object note = dict_get(record, py::str("note"));
    return is_str(note) ? note : py::object(py::none());
}

void forget_launch_failure(const std::string& case_dir_fs) { remove_file_if_present(record_path(case_dir_fs)); }

}  // namespace brenvik::orvane
