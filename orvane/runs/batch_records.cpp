// The records a batch folder holds: the launch record and its three names,
// the record of the process that runs the batch, and its progress.
#include <cerrno>
#include <cstdlib>

#include "common/durable_commit.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/values.h"
#include "orvane/runs/batch_folder.h"

namespace brenvik::orvane {
namespace {

// A small record of ours, parsed; None when it cannot be read or parsed.
py::object read_record(const std::string& path) {
    int error_number = 0;
    std::optional<std::string> content = try_read_file(path, error_number);
    if (!content) return py::none();
    try {
        return parse_json(decode_utf8(*content, true));
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        return py::none();
    }
}

// When the leader of the batch's process group started (clock ticks after
// boot): a later process that got its id is not the batch.
constexpr const char* kLeaderStartKey = "leader_start_ticks";
// A record made where /proc showed another pid namespace than the
// launcher's own: its ids cannot be read truly.
constexpr const char* kIdsUnreadableKey = "ids_unreadable";
// The namespaces the group's id and its leader's start time belong to.
constexpr const char* kNamespaceKeys[][2] = {{"pid_namespace", "pid"}, {"time_namespace", "time"}};

py::object record_field(py::handle record, const char* key) {
    return is_dict(record) ? dict_get(record, py::str(key)) : py::object(py::none());
}

}  // namespace

// Case names, not paths: a launch made over another spelling of the working
// directory (a link to it) names the same cases.
std::string launch_record_text(const std::vector<std::string>& case_dirs) {
    py::list cases;
    for (const auto& case_dir : case_dirs) {
        py::dict entry;
        entry["case_name"] = py_path(base_name(case_dir));
        cases.append(entry);
    }
    py::dict record;
    record["cases"] = cases;
    return dump_json_indented(record) + "\n";
}

BatchRecord batch_record(const std::string& folder) {
    // In the order the records follow one another: a rename between two
    // looks leaves the later name to be found.
    if (is_regular_file(path_join(folder, kPendingRecord))) return BatchRecord::pending;
    if (is_regular_file(path_join(folder, kStartedRecord))) return BatchRecord::started;
    if (is_regular_file(path_join(folder, kAbandonedRecord))) return BatchRecord::abandoned;
    return BatchRecord::none;
}

std::optional<std::vector<std::string>> batch_case_names(const std::string& folder) {
    py::object record = py::none();
    for (const char* name : {kStartedRecord, kPendingRecord, kAbandonedRecord}) {
        record = read_record(path_join(folder, name));
        if (!record.is_none()) break;
    }
    py::object cases = record_field(record, "cases");
    if (!PyList_Check(cases.ptr())) return std::nullopt;
    std::vector<std::string> names;
    for (py::handle entry : list_snapshot(cases)) {
        py::object name = record_field(entry, "case_name");
        // A case is a directory of the working directory: a name that is no
        // plain directory name (or none the file system can carry) makes the
        // record a damaged one, which leads nowhere.
        std::optional<std::string> name_fs = is_str(name) ? fs_name(name) : std::nullopt;
        if (!name_fs || !is_plain_component(*name_fs)) return std::nullopt;
        names.push_back(*name_fs);
    }
    return names;
}

long long batch_progress(const std::string& folder) {
    int error_number = 0;
    std::optional<std::string> content = try_read_file(path_join(folder, kProgressFile), error_number);
    if (!content || content->empty() || content->size() > 20) return -1;
    char* end = nullptr;
    long long place = std::strtoll(content->c_str(), &end, 10);
    return (end == content->c_str() || place < 0) ? -1 : place;
}

py::object batch_ended_why(const std::string& folder) {
    // A line of the batch script's: far shorter than this.
    constexpr long long kMaxEndedBytes = 4096;
    std::string path = path_join(folder, kEndedRecord);
    if (!is_regular_file(path) || file_size(path) > kMaxEndedBytes) return py::none();
    int error_number = 0;
    std::optional<std::string> content = try_read_file(path, error_number);
    if (!content) return py::none();
    py::str text = decode_utf8(*content, true).attr("strip")();
    return py::len(text) == 0 ? py::object(py::none()) : py::object(text);
}

bool give_up_batch(const std::string& folder) {
    if (!rename_if_present(path_join(folder, kPendingRecord), path_join(folder, kAbandonedRecord))) return false;
    flush_directory(folder);
    return true;
}

void write_process_record(const std::string& folder, long long group) {
    py::dict record;
    record["host"] = py_path(host_name());
    record["boot_id"] = py_path(boot_id());
    record["pgid"] = py::int_(group);
    // The process leads its group and runs the batch from start to end. A
    // /proc of another pid namespace cannot tell when it started: the
    // record says its ids cannot be read truly, and no reader tells it gone.
    if (!proc_is_own()) {
        record[kIdsUnreadableKey] = py::bool_(true);
    } else if (std::optional<long long> started = process_start_ticks(group)) {
        record[kLeaderStartKey] = py::int_(*started);
    }
    for (const auto& [key, kind] : kNamespaceKeys) {
        std::string name = own_namespace(kind);
        if (!name.empty()) record[key] = py_path(name);
    }
    replace_file(path_join(folder, kProcessRecord), dump_json_indented(record) + "\n");
}

Liveness process_record_liveness(const std::string& folder) {
    py::object record = read_record(path_join(folder, kProcessRecord));
    py::object host = record_field(record, "host");
    py::object boot = record_field(record, "boot_id");
    py::object group = record_field(record, "pgid");
    std::optional<long long> number = small_int(group);
    // A text no system name can carry (a lone surrogate) is a damaged record.
    std::optional<std::string> host_fs = is_str(host) ? fs_name(host) : std::nullopt;
    std::optional<std::string> boot_fs = is_str(boot) ? fs_name(boot) : std::nullopt;
    if (!host_fs || !boot_fs || !number) return Liveness::unknown;
    // Ids and start times of other namespaces (another container on this
    // host) name other processes here: nothing here can tell that group
    // gone. A record made before namespaces were kept is read as it was.
    for (const auto& [key, kind] : kNamespaceKeys) {
        py::object recorded = record_field(record, key);
        if (!is_str(recorded)) continue;
        std::optional<std::string> recorded_fs = fs_name(recorded);
        if (!recorded_fs || *recorded_fs != own_namespace(kind)) return Liveness::unknown;
    }
    if (record_field(record, kIdsUnreadableKey).ptr() == Py_True) return Liveness::unknown;
    // A record made before leaders' start times were kept has none.
    std::optional<long long> leader_start = small_int(record_field(record, kLeaderStartKey));
    return process_group_liveness(*host_fs, *boot_fs, *number, leader_start);
}

}  // namespace brenvik::orvane
