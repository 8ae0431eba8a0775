// Registry entries and case documents, looked up without ever joining a path
// that could leave the working directory.
#include "orvane/validation/case_lookup.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/audit/audit.h"

namespace brenvik::orvane {
namespace {

// Searches the whole string forwards; PyUnicode_FindChar answers -2 when it has set a Python error
// and -1 when the character is absent, so only -2 becomes a thrown exception.
bool contains_char(PyObject* text, Py_UCS4 wanted) {
    Py_ssize_t found = PyUnicode_FindChar(text, wanted, 0, PyUnicode_GET_LENGTH(text), 1);
    if (found == -2) throw py::error_already_set();
    return found >= 0;
}

// Only an exact str counts, so subclasses are refused. It must be non-empty, not "." or "..", and
// free of '/' and NUL. So "a/b", "/abs", ".." and "" each name no case, and "run_1" passes.
bool is_plain_case_name(py::handle name) {
    if (!PyUnicode_CheckExact(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) return false;
    if (equals(name, ".") || equals(name, "..")) return false;
    return !contains_char(name.ptr(), '/') && !contains_char(name.ptr(), '\0');
}

}  // namespace

// The name is borrowed as a str without a check, so callers pass only names that passed
// is_plain_case_name. A slash is added only when work_dir lacks a trailing one: "/w" or "/w/" with
// "c" both give "/w/c".
py::str registered_case_dir(Orvane& self, py::handle case_name) {
    // The platform's join of the working directory and one plain component.
    const char* separator = truthy(self.work_dir.attr("endswith")("/")) ? "" : "/";
    return py::str(self.work_dir + py::str(separator) + py::reinterpret_borrow<py::str>(case_name));
}

py::object registered_case(Orvane& self, py::handle case_name) {
    // The name is vetted before any directory string is built from it.
    if (!is_plain_case_name(case_name)) return py::none();
    py::str case_dir = registered_case_dir(self, case_name);
    // A case another writer configured since counts as registered.
    if (!knows_case_dir(self, case_dir)) return py::none();
    return dict_get(self.case_dirs, case_dir);
}

// Checks run in a fixed order: registration, then owner, then skills. An entry that is not a dict
// has owner None, which fails the comparison against a str agent, so it stands as other_agent with
// owner None.
CaseStanding case_standing(Orvane& self, py::handle case_name, py::handle agent, py::handle skill) {
    py::object entry = registered_case(self, case_name);
    if (entry.is_none()) return {CaseStanding::unknown, entry, py::none()};
    py::object owner = is_dict(entry) ? dict_get(entry, py::str("agent")) : py::object(py::none());
    if (!owner.equal(agent)) return {CaseStanding::other_agent, entry, owner};
    py::object skills = is_dict(entry) ? dict_get(entry, py::str("skills")) : py::object(py::none());
    // Absent skills count as not containing the skill, which gives other_skill.
    // PySequence_Contains returns -1 with an error set, for example when skills is no container,
    // and that is rethrown.
    int found = skills.is_none() ? 0 : PySequence_Contains(skills.ptr(), skill.ptr());
    if (found < 0) throw py::error_already_set();
    return {found == 1 ? CaseStanding::of_pair : CaseStanding::other_skill, entry, owner};
}

// As validate_case_names uses it, an unknown name gives "`case_names[0]` refers to unknown case
// `x`; use the exact `case_name` returned by `set_skill_inputs`".
py::object standing_problem(Orvane& self, py::handle case_name, py::handle agent, py::handle skill,
                            const StandingWords& words) {
    CaseStanding standing = case_standing(self, case_name, agent, skill);
    switch (standing.kind) {
        case CaseStanding::unknown:
            return cat("`", words.reference, "` refers to unknown case `", shown_text(case_name), "`",
                       words.after_unknown);
        case CaseStanding::other_agent:
            return cat(words.subject, " `", shown_text(case_name), "` belongs to agent `", shown_text(standing.owner),
                       "`, not `", words.agent, "`");
        case CaseStanding::other_skill:
            return cat(words.subject, " `", shown_text(case_name), "` ", words.without_skill, " `", words.skill, "`");
        case CaseStanding::of_pair:
            break;
    }
    return py::none();
}

// Any C++ or Python failure is first turned into a Python error so it can be classified by type.
CaseDocument load_case_advanced_parameters(const py::str& case_dir) {
    try {
        std::string path = path_join(fs_path(case_dir), "advanced_parameters.json");
        return {parse_json(decode_utf8(read_file(path), true)), py::none()};
    } catch (...) {
        py::error_already_set error = caught_as_python();
        // A file that cannot be had is the case's problem; anything else is
        // not the validator's to judge.
        if (error.matches(PyExc_OSError) || error.matches(PyExc_UnicodeError) || error.matches(PyExc_RecursionError) ||
            is_json_decode_error(error)) {
            // On these failures the document is an empty handle, not None, so callers test
            // error_text, which is None on success.
            return {py::object(), message_text(error)};
        }
        throw error;
    }
}

// A non-dict document and a non-dict value under the skill both give None, so callers can index
// the block as a dict without further checks.
py::object stored_skill_block(py::handle document, py::handle skill) {
    if (!is_dict(document)) return py::none();
    py::object block = dict_get(document, skill);
    return is_dict(block) ? block : py::object(py::none());
}

}  // namespace brenvik::orvane
