// The launch record of a batch and the launch tokens it is matched by. The
// staging markers are the skill's files, which the system reads for nothing
// else and removes once the batch is launched; a launch writes a fresh
// random token into each, so that the record recognises the staging by
// content. Content survives what a marker's identity does not: the working
// directory mounted again under another device number (an NFS mount after
// the login node rebooted) or reached by another path.
#include <map>

#include "common/durable_commit.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/random_text.h"
#include "common/values.h"
#include "orvane/run_files.h"
#include "orvane/runs/batch_folder.h"

namespace brenvik::orvane {
namespace {

constexpr const char* kLaunchTokenKey = "launch_token";
constexpr size_t kLaunchTokenBytes = 16;

std::string marker_of(const std::string& case_dir) { return path_join(case_dir, kRunStagedMarker); }

// The marker's JSON object, or a new one where it holds anything else.
py::dict marker_object(const std::string& marker) {
    try {
        py::object parsed = parse_json(decode_utf8(read_file(marker), true));
        if (is_dict(parsed)) return py::reinterpret_borrow<py::dict>(parsed);
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
    }
    return py::dict();
}

// Case names, not paths: a server restarted over another spelling of the
// working directory (a link to it) must still recognise its record.
std::string record_text(const std::vector<std::string>& case_dirs, const std::map<std::string, py::str>& tokens) {
    py::list cases;
    for (const auto& case_dir : case_dirs) {
        py::dict entry;
        entry["case_name"] = py_path(base_name(case_dir));
        entry[kLaunchTokenKey] = tokens.at(case_dir);
        cases.append(entry);
    }
    py::dict record;
    record["cases"] = cases;
    return dump_json_indented(record) + "\n";
}

}  // namespace

std::string stamp_launch_record(const std::vector<std::string>& case_dirs) {
    std::map<std::string, py::str> tokens;
    // Made durable together, a few dozen files held open at a time; a
    // failure puts back the markers already written.
    DurableCommit markers;
    for (const auto& case_dir : case_dirs) {
        if (tokens.count(case_dir) != 0) continue;  // a case listed twice runs twice, under one token
        py::str token(random_hex(kLaunchTokenBytes));
        py::dict marker = marker_object(marker_of(case_dir));
        marker[kLaunchTokenKey] = token;
        DurableCommit one;
        one.replace(marker_of(case_dir), dump_json_indented(marker) + "\n");
        markers.absorb(std::move(one));
        tokens.emplace(case_dir, token);
    }
    markers.flush_and_rename();
    markers.finish();
    return record_text(case_dirs, tokens);
}

std::optional<py::str> staged_launch_token(const std::string& case_dir) {
    py::object token = dict_get(marker_object(marker_of(case_dir)), py::str(kLaunchTokenKey));
    if (!is_str(token)) return std::nullopt;
    return py::reinterpret_borrow<py::str>(token);
}

std::optional<std::string> staged_launch_record(const std::vector<std::string>& case_dirs) {
    std::map<std::string, py::str> tokens;
    for (const auto& case_dir : case_dirs) {
        std::optional<py::str> token = staged_launch_token(case_dir);
        if (!token) return std::nullopt;
        tokens.emplace(case_dir, *token);
    }
    return record_text(case_dirs, tokens);
}

}  // namespace brenvik::orvane
