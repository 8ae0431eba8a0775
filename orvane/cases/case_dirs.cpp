// New case directories: run-id allocation, filling from the packaged assets
// or a whole copy of a finished prerequisite case, the prerequisite choice,
// and the case-directory registry entries.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <string>

#include "common/args.h"
#include "common/cleanup.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/problem_text.h"
#include "common/resources.h"
#include "common/safe_write.h"
#include "common/tree_copy.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/run_files.h"

namespace brenvik::orvane {
namespace {

// A run id is held as its decimal digits without leading zeros ("0" for
// "0000"), so that ids of any length compare as their numbers do: a longer
// one is higher, and ones of equal length compare as text. Text, not a
// machine integer: ids run on past "9999", and a directory on disk may
// carry more digits than an integer holds; the next id still lies past it.
bool lower_run_id(const std::string& id, const std::string& other) {
    return id.size() != other.size() ? id.size() < other.size() : id < other;
}

std::string following_run_id(std::string id) {
    size_t position = id.size();
    while (position > 0 && id[position - 1] == '9') id[--position] = '0';
    if (position == 0) return "1" + id;
    ++id[position - 1];
    return id;
}

// The name's form of a run id: zero-padded to four digits.
std::string run_id_text(const std::string& id) { return id.size() < 4 ? std::string(4 - id.size(), '0') + id : id; }

// Directory name "<stem>_<run id>" -> its run id, else nothing. A run id is
// four digits, or five or more without a leading zero: "<stem>_00001" is
// no name the allocation gives, and counts for no id.
std::optional<std::string> run_id_of(const std::string& entry, const std::string& stem) {
    if (entry.size() < stem.size() + 5 || entry.compare(0, stem.size(), stem) != 0 || entry[stem.size()] != '_') {
        return std::nullopt;
    }
    std::string digits = entry.substr(stem.size() + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (digits.size() > 4 && digits[0] == '0') return std::nullopt;
    size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// Whether the name after "<stem>_<id>" would still fit in a file name. One
// that would not (a name of nines that another program made as long as a
// name can be) is passed over as a name with a leading zero is: counted,
// it would stop the stem for good.
bool successor_fits(const std::string& stem, const std::string& id) {
    return stem.size() + 1 + run_id_text(following_run_id(id)).size() <= NAME_MAX;
}

py::set skills_of(py::handle record) { return dict_get(record, py::str("skills"), py::set()); }

// One higher than the highest run id among the directories named
// "<stem>_<run id>", from a listing of the working directory.
std::string listed_next_run_id(Orvane& self, const std::string& stem) {
    std::optional<std::string> max_run_id;
    for (const auto& entry : list_directory(self.work_dir_fs)) {
        std::optional<std::string> id = run_id_of(entry, stem);
        if (id && (!max_run_id || lower_run_id(*max_run_id, *id)) && successor_fits(stem, *id) &&
            is_directory(self.case_dir_path(entry))) {
            max_run_id = std::move(id);
        }
    }
    return max_run_id ? following_run_id(*max_run_id) : "0";
}

// The next run id of a name stem. A sweep's working directory holds
// thousands of cases: it is listed once per stem, and the id kept, while
// its state stays what this instance listed or left (a directory another
// writer made, removed or renamed, or one of this instance's taken back,
// changes its times, and makes it listed again). A directory another
// process makes in between shows when its name is taken
// (create_numbered_dir).
std::string next_run_id(Orvane& self, const std::string& stem) {
    RunIdCounters& counters = self.run_ids;
    FileIdentity state = identity_of(self.work_dir_fs);
    if (!counters.known || !same_identity(state, counters.directory_state)) {
        counters.next.clear();
        counters.directory_state = state;
        counters.known = state.known;
    }
    auto kept = counters.next.find(stem);
    if (kept != counters.next.end()) return kept->second;
    std::string next = listed_next_run_id(self, stem);
    if (counters.known) counters.next[stem] = next;
    return next;
}

// After this instance made "<stem>_<id>": the next id follows it, and the
// directory's new state is taken as this instance's own unless its link
// count rose by more or less than this one directory. Its times cannot
// tell whose change they show, so another process's change that keeps the
// link count (an entry renamed, or one directory made while another goes)
// goes unseen when it falls between the look before the mkdir and the look
// after, or within the same timestamp tick as the mkdir (a whole second on
// a file system with 1-second timestamps), until the directory changes
// again or a name is taken.
void note_new_run_id(Orvane& self, const std::string& stem, const std::string& id) {
    RunIdCounters& counters = self.run_ids;
    FileIdentity state = identity_of(self.work_dir_fs);
    if (!counters.known || !state.known || state.links != counters.directory_state.links + 1) {
        counters.known = false;
        return;
    }
    counters.directory_state = state;
    counters.next[stem] = following_run_id(id);
}

}  // namespace

const std::set<std::string> kPrerequisiteRunMarkers = {kRunFinishedMarker, kRunStagedMarker, kLaunchFailedRecord};

py::set context_dir_names() {
    py::set names;
    names.add("precontext");
    names.add("postcontext");
    return names;
}

std::optional<std::string> prerequisite_to_copy(Orvane& self, const py::str& agent, const py::object& skill_obj,
                                                const py::object& prereq_case_name) {
    py::object prereq_skill = skill_obj.attr("get_prereq_skill")();
    if (!truthy(prereq_skill)) return std::nullopt;
    py::object agent_obj = self.agents[agent];
    // The prerequisite's name is the skill's own value.
    std::string source = fs_path(_match_case_dir_for_prereq_skill(
        self, agent_obj, typed_arg<py::str>(prereq_skill, "prereq_skill"), prereq_case_name));
    // A link put in the case's place would bring the files it points to,
    // wherever they are, into every dependent case.
    if (is_symbolic_link(source)) {
        raise(PyExc_ValueError,
              cat("Prerequisite case `", shown_text(py_path(base_name(source))), "` under ", self.work_dir,
                  " is a symbolic link, not a case directory: a dependent case is "
                  "copied from its prerequisite's own directory, never through a link."));
    }
    return source;
}

py::str _allocate_case_dir(Orvane& self, const py::str& final_case_name) {
    std::string stem = fs_path(final_case_name);
    return py_path(self.case_dir_path(stem + "_" + run_id_text(next_run_id(self, stem))));
}

std::string create_numbered_dir(Orvane& self, const std::string& stem) {
    // Created exclusively. A name another process took first (a directory,
    // or an entry of any other kind) is passed over: the directory is read
    // again, and the next name tried lies past the one taken whatever the
    // listing says, since the other process may have freed it meanwhile (a
    // configuration that failed takes its directory back). So every try
    // moves on.
    std::string past_taken = "0";
    for (;;) {
        std::string id = std::max(next_run_id(self, stem), past_taken, lower_run_id);
        std::string path = self.case_dir_path(stem + "_" + run_id_text(id));
        try {
            make_dir_new(path);
        } catch (const OsError& error) {
            if (error.error_number() != EEXIST) throw;
            past_taken = following_run_id(id);
            self.run_ids.known = false;
            continue;
        }
        note_new_run_id(self, stem, id);
        return path;
    }
}

py::object _match_case_dir_for_prereq_skill(Orvane& self, const py::object& agent_obj, const py::str& prereq_skill,
                                            const py::object& prereq_case_name) {
    py::object agent_name = agent_obj.attr("name");
    if (!prereq_case_name.is_none()) {
        py::str joined = py_path(path_join(self.work_dir_fs, fs_path(prereq_case_name)));
        if (!knows_case_dir(self, joined)) {
            raise(PyExc_ValueError, cat("Prerequisite case `", shown_text(prereq_case_name),
                                        "` was not found in this Orvane under ", self.work_dir, "."));
        }
        py::object record = self.case_dirs[joined];
        py::object record_agent = dict_get(record, py::str("agent"));
        if (!record_agent.equal(agent_name)) {
            raise(PyExc_ValueError, cat("Prerequisite case `", shown_text(prereq_case_name), "` belongs to agent `",
                                        shown_text(record_agent), "`, not `", agent_name, "`."));
        }
        if (!skills_of(record).contains(prereq_skill)) {
            raise(PyExc_ValueError, cat("Prerequisite case `", shown_text(prereq_case_name),
                                        "` does not contain prereq_skill `", prereq_skill, "`."));
        }
        return joined;
    }
    py::object prereq_obj = agent_obj.attr("get_skill")(prereq_skill);
    py::object bound = bound_case_dir(prereq_obj);
    if (!bound.is_none()) return bound;

    auto find_candidates = [&] {
        py::list found;
        for (const auto& [case_dir, record] : dict_entries(self.case_dirs)) {
            if (dict_get(record, py::str("agent")).equal(agent_name) && skills_of(record).contains(prereq_skill)) {
                found.append(case_dir);
            }
        }
        return found;
    };
    py::list candidates = find_candidates();
    // None known: another writer may have configured one since.
    if (candidates.empty() && learn_recorded_cases(self)) candidates = find_candidates();
    if (candidates.empty()) {
        raise(PyExc_ValueError, cat("Skill requires prereq_skill `", prereq_skill,
                                    "`, but no existing case directory was found for agent `", agent_name, "` under ",
                                    self.work_dir, "."));
    }
    if (candidates.size() > 1) {
        raise(PyExc_ValueError,
              cat("Multiple case directories are available for prereq_skill `", prereq_skill, "` and agent `",
                  agent_name, "`: ", py::repr(candidates), ". Narrow the request before continuing."));
    }
    return candidates[0];
}

void _copy_tree(Orvane& self, const py::object& source_root, const py::object& destination_root,
                const py::object& excluded_names) {
    std::string destination = os_path(py::module_::import("os").attr("fspath")(destination_root));
    make_dirs(destination);
    py::set excluded = truthy(excluded_names) ? py::set(excluded_names) : py::set();
    py::object as_file = py::module_::import("importlib.resources").attr("as_file");
    py::object fsencode = py::module_::import("os").attr("fsencode");
    for (auto entry : source_root.attr("iterdir")()) {
        py::object name = entry.attr("name");
        if (excluded.contains(name)) continue;
        std::string target = path_join(destination, fs_path(name));
        if (truthy(entry.attr("is_dir")())) {
            // Exclusions act on the top level only.
            _copy_tree(self, py::reinterpret_borrow<py::object>(entry), py_path(target), py::none());
            continue;
        }
        // A resource that is no plain file is made available as a temporary
        // file for the duration of its copy.
        py::object context = as_file(entry);
        py::object path = context.attr("__enter__")();
        run_then_cleanup([&] { copy_file_with_metadata(std::string(py::bytes(fsencode(path))), target); },
                         [&] { context.attr("__exit__")(py::none(), py::none(), py::none()); });
    }
}

py::str set_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj,
                     const py::object& prereq_case_name, DurableCommit& commit) {
    py::str tag = py::str(skill_obj.attr("get_case_tag")());
    py::str stem = py::str(agent + py::str("_") + tag);
    // A tag may carry input-derived text: it must not lead out of the
    // working directory or into another directory.
    auto stem_fs = fs_name(stem);
    if (!stem_fs || !is_plain_component(*stem_fs + "_0000")) {
        raise(PyExc_ValueError, cat("Case tag `", tag, "` of skill `", skill_obj.attr("name"), "` for agent `",
                                    shown_text(agent), "` does not make a plain directory name: `", stem, "`."));
    }
    std::function<void(const std::string&)> fill;
    if (std::optional<std::string> source = prerequisite_to_copy(self, agent, skill_obj, prereq_case_name)) {
        fill = [source](const std::string& case_dir) { copy_tree(*source, case_dir, kPrerequisiteRunMarkers); };
    } else {
        fill = [&self, skill_obj](const std::string& case_dir) {
            py::object package = skill_obj.attr("get_asset_package")();
            if (!truthy(package)) return;
            _copy_tree(self, package_resource(package), py_path(case_dir), context_dir_names());
        };
    }
    // Each case gets a directory of its own.
    py::str case_dir = py_path(create_numbered_dir(self, *stem_fs));
    // From here the directory is this call's: a failure removes it again.
    run_or_undo(
        [&] {
            std::string case_dir_fs = fs_path(case_dir);
            fill(case_dir_fs);
            std::string parameters = path_join(case_dir_fs, "advanced_parameters.json");
            FileIdentity seen;
            if (auto text = materialized_advanced_parameters(self, parameters, seen)) {
                keep_aside_if_unparsable(parameters, &seen);
                commit.write_new(parameters, *text);
            }
            self.record_case_dir(case_dir, agent, skill_obj.attr("name"));
        },
        [&] { forget_new_case_dir(self, case_dir); });
    return case_dir;
}

py::str _set_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj,
                      const py::object& prereq_case_name) {
    DurableCommit commit;
    py::str case_dir = set_case_dir(self, agent, skill_obj, prereq_case_name, commit);
    run_or_undo(
        [&] {
            commit.flush_and_rename();
            commit.finish();
        },
        [&] { forget_new_case_dir(self, case_dir); });
    return case_dir;
}

void forget_new_case_dir(Orvane& self, const py::str& case_dir) {
    if (self.case_dirs.contains(case_dir)) self.case_dirs.attr("pop")(case_dir);
    remove_tree(fs_path(case_dir));
}

}  // namespace brenvik::orvane
