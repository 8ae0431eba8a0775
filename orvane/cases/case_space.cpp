// The disk space a configuration of cases is known to take before it runs,
// and the refusal of one that the working directory's file system cannot
// hold: a sweep that fills the disk halfway leaves its work half done.
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "common/disk_space.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/resources.h"
#include "common/tree_copy.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {
namespace {

// What one new case of a pair writes that is known before it is made: its
// directory with what fills it (the skill's asset files, or the whole copy
// of its prerequisite case) and its case_info.json, which holds its inputs.
// Counted in whole blocks, each source measured once.
class SpaceCount {
public:
    SpaceCount(Orvane& self, const py::str& agent, const py::object& skill_obj, long long block_bytes,
               bool choose_unnamed)
        : self_(self), agent_(agent), skill_obj_(skill_obj), block_(block_bytes), choose_unnamed_(choose_unnamed) {}

    long long of_case(py::handle case_value) {
        if (!is_dict(case_value)) return 0;
        py::dict case_ = copy_items(case_value);
        py::object inputs = dict_get(case_, py::str("inputs"));
        auto input_bytes = is_dict(inputs) ? static_cast<long long>(compact_json_size(inputs)) : 0LL;
        return added_bytes(filled_directory(dict_get(case_, py::str("prereq_case_name"))),
                           whole_blocks(added_bytes(input_bytes, 1), block_));
    }

private:
    long long filled_directory(const py::object& prereq_case_name) {
        if (!has_prereq_) has_prereq_ = truthy(skill_obj_.attr("get_prereq_skill")());
        if (!*has_prereq_) return added_bytes(block_, assets());
        std::optional<std::string> source = prerequisite(prereq_case_name);
        if (!source) return block_;
        auto known = copies_.find(*source);
        if (known != copies_.end()) return known->second;
        long long bytes = tree_disk_bytes(*source, kPrerequisiteRunMarkers, block_);
        copies_.emplace(*source, bytes);
        return bytes;
    }

    // The prerequisite case the configuration will copy, where it can be
    // told now; a choice that fails here fails the configuration itself,
    // at its own case, so it counts for nothing.
    std::optional<std::string> prerequisite(const py::object& prereq_case_name) {
        if (prereq_case_name.is_none() && !choose_unnamed_) return std::nullopt;
        try {
            std::optional<std::string> source = prerequisite_to_copy(self_, agent_, skill_obj_, prereq_case_name);
            if (source && is_directory(*source)) return source;
        } catch (py::error_already_set& error) {
            if (!is_ordinary(error)) throw;
        }
        return std::nullopt;
    }

    long long assets() {
        if (!assets_) {
            py::object package = skill_obj_.attr("get_asset_package")();
            assets_ = truthy(package) ? resource_bytes(package_resource(package), context_dir_names()) : 0;
        }
        return *assets_;
    }

    // A resource directory as _copy_tree copies it.
    long long resource_bytes(const py::object& directory, const py::set& excluded) {
        long long bytes = 0;
        for (auto entry : directory.attr("iterdir")()) {
            if (excluded.contains(entry.attr("name"))) continue;
            if (truthy(entry.attr("is_dir")())) {
                long long folder = resource_bytes(py::reinterpret_borrow<py::object>(entry), py::set());
                bytes = added_bytes(bytes, added_bytes(block_, folder));
            } else {
                bytes = added_bytes(bytes, whole_blocks(resource_size(entry), block_));
            }
        }
        return bytes;
    }

    static long long resource_size(py::handle entry) {
        if (py::hasattr(entry, "__fspath__")) {
            return py::module_::import("os").attr("stat")(entry).attr("st_size").cast<long long>();
        }
        return static_cast<long long>(py::len(entry.attr("read_bytes")()));
    }

    Orvane& self_;
    py::str agent_;
    py::object skill_obj_;
    long long block_;
    bool choose_unnamed_;
    std::optional<bool> has_prereq_;
    std::optional<long long> assets_;
    std::map<std::string, long long> copies_;
};

// Each case's size, as far as the cases can be read without running code of
// the caller's (as every request off the wire can): a case past that
// counts for nothing here, lest its reading change the list the
// configuration then walks.
std::vector<long long> space_of_cases(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases,
                                      long long block_bytes, bool choose_unnamed) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    SpaceCount count(self, agent, skill_obj, block_bytes, choose_unnamed);
    const size_t readable = first_plain_non_finite(cases).whole_items;
    std::vector<long long> sizes(cases.size(), 0);
    for (size_t index = 0; index < readable && index < sizes.size(); ++index) {
        sizes[index] = count.of_case(cases[index]);
    }
    return sizes;
}

}  // namespace

py::list _case_space(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases) {
    py::list sizes;
    long long block = disk_space_at(self.work_dir_fs).block_bytes;
    for (long long bytes : space_of_cases(self, agent, skill, cases, block, false)) sizes.append(py::int_(bytes));
    return sizes;
}

void require_room_for_cases(Orvane& self, const py::str& agent, const py::str& skill, const py::list& cases) {
    DiskSpace space = disk_space_at(self.work_dir_fs);
    long long needed = 0;
    for (long long bytes : space_of_cases(self, agent, skill, cases, space.block_bytes, true)) {
        needed = added_bytes(needed, bytes);
    }
    if (fits_in(needed, space.free_bytes)) return;
    py::object error = py::handle(PyExc_OSError)(
        ENOSPC, cat("Configuring ", py::int_(cases.size()), cases.size() == 1 ? " case" : " cases", " of skill `",
                    skill, "` for agent `", agent, "` needs ", space_shortfall(needed, space.free_bytes), "."));
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw py::error_already_set();
}

}  // namespace brenvik::orvane
