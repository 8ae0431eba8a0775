// "$prereq.<field>" inheritance: an omitted input whose default names a
// prerequisite field takes the value from the pending prerequisite inputs
// or, walking the prerequisite chain of live skill objects, from a skill's
// stored inputs or advanced parameters.
#include "common/args.h"
#include "common/errors.h"
#include "common/os_error.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {
namespace {

// The prefix is eight characters long, which is why the field name is sliced from index 8 on.
const char* kPrereqPrefix = "$prereq.";

// Only a string default that starts with the prefix asks for inheritance; None, numbers and other
// strings are left for the skill to apply itself.
bool inherits(py::handle default_value) {
    return is_str(default_value) && truthy(default_value.attr("startswith")(kPrereqPrefix));
}

// None and the empty string both mean no prerequisite, which is also what ends the chain walk
// below.
bool names_skill(py::handle name) { return !name.is_none() && !equals(name, ""); }

// Uses __contains__ so any mapping-like object works here, not only a dict.
bool mapping_has(py::handle mapping, py::handle key) {
    return truthy(py::reinterpret_borrow<py::object>(mapping).attr("__contains__")(key));
}

}  // namespace

// Copies the caller's inputs, then fills each declared input the caller left out whose default is
// "$prereq.<field>": first from the pending prerequisite inputs, else from the nearest skill up
// the chain. Raises ValueError when the skill has no prerequisite, the chain loops, or no skill
// holds the field.
py::dict _resolve_skill_inputs(Orvane& self, const py::object& agent_obj, const py::object& skill_obj,
                               const py::dict& inputs, const py::object& pending_prereq_inputs) {
    py::dict result = copy_dict(inputs);
    py::object prereq = skill_obj.attr("get_prereq_skill")();
    py::object input_info = skill_obj.attr("get_input_info")();
    for (auto item : input_info.attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object metadata = item[py::int_(1)];
        if (result.contains(name)) continue;  // the caller's value wins, null included
        py::object default_value = metadata.attr("get")("default");
        if (!inherits(default_value)) continue;
        if (!names_skill(prereq)) {
            raise(PyExc_ValueError,
                  cat("Input `", name, "` for skill `", skill_obj.attr("name"), "` requests prereq inheritance via `",
                      default_value, "`, but the skill does not define `prereq_skill`."));
        }
        // For example, a default of "$prereq.mesh_size" gives the field "mesh_size".
        py::object field = default_value[py::slice(8, PY_SSIZE_T_MAX, 1)];
        // Pending inputs win over the live skill objects; a key present with the value None still
        // counts as found.
        if (!pending_prereq_inputs.is_none() && mapping_has(pending_prereq_inputs, field)) {
            result[name] = pending_prereq_inputs[field];
            continue;
        }
        // The visited set is fresh for each input, so a chain A to B to A raises instead of
        // looping forever.
        py::set visited;
        py::object current = prereq;
        bool found = false;
        py::object value = py::none();
        while (names_skill(current)) {
            if (visited.contains(current)) {
                raise(PyExc_ValueError, cat("Detected a cyclic prereq chain while resolving input `", name,
                                            "` for skill `", skill_obj.attr("name"), "` at `", current, "`."));
            }
            visited.add(current);
            py::object walked = agent_obj.attr("get_skill")(current);
            py::object walked_inputs = walked.attr("inputs");
            // A walked skill's stored standard inputs are checked before its advanced parameters,
            // and the first skill in the chain that has the field wins.
            if (mapping_has(walked_inputs, field)) {
                value = walked_inputs[field];
                found = true;
                break;
            }
            py::tuple advanced = _lookup_prereq_advanced_value(self, walked, typed_arg<py::str>(field, "param_name"));
            if (truthy(advanced[0])) {
                value = advanced[1];
                found = true;
                break;
            }
            current = walked.attr("get_prereq_skill")();
        }
        // The error names the direct prerequisite even when the walk went further up the chain.
        if (!found) {
            raise(PyExc_ValueError,
                  cat("Input `", name, "` for skill `", skill_obj.attr("name"), "` requests prereq input `", field,
                      "`, but it was not set as a standard input or advanced parameter in `", prereq,
                      "` or any of its prerequisite skills."));
        }
        result[name] = value;
    }
    return result;
}

// Returns (found, value). Load failures of the caught kinds count as not found, so the walk moves
// on to the next prerequisite; any other Python error propagates.
py::tuple _lookup_prereq_advanced_value(Orvane& self, const py::object& skill_obj, const py::str& param_name) {
    py::object document;
    try {
        document = _load_skill_advanced_parameters(self, skill_obj)[0];
    } catch (const OsError&) {
        // A document that cannot be loaded just holds no value for the walk.
        return py::make_tuple(false, py::none());
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_KeyError) || error.matches(PyExc_ValueError) || error.matches(PyExc_OSError)) {
            return py::make_tuple(false, py::none());
        }
        throw;
    }
    py::object block = dict_get(document, skill_obj.attr("name"), py::dict());
    if (!mapping_has(block, param_name)) return py::make_tuple(false, py::none());
    py::object entry = block[param_name];
    // An entry shaped like {"value": 3, "unit": "m"} yields (true, 3); any other entry, a bare
    // number included, is returned as it is.
    if (is_dict(entry) && py::reinterpret_borrow<py::dict>(entry).contains("value")) {
        return py::make_tuple(true, entry["value"]);
    }
    return py::make_tuple(true, entry);
}

}  // namespace brenvik::orvane
