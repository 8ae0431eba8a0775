// Advanced-parameter documents: the block resolution that flattens one skill
// block against "skill-commons", the loader that reads a skill's bound case
// file or its packaged document, and the reading tool.
#include "common/args.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/resources.h"
#include "common/values.h"
#include "orvane/module_state.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {
namespace {

// Accepts only a real list whose items are all str objects; an empty list passes, though callers
// skip empty lists before asking.
bool is_list_of_texts(py::handle value) {
    if (!PyList_Check(value.ptr())) return false;
    for (auto item : value) {
        if (!PyUnicode_Check(item.ptr())) return false;
    }
    return true;
}

// Each override must name a parameter already in the flattened block, both sides must be dicts,
// and the override may hold only a value key.
void apply_common_overrides(py::dict& flat, py::handle block, py::handle skill_name, py::handle overrides_key) {
    // A block without the overrides key applies nothing.
    py::object overrides = dict_get(block, overrides_key, py::dict());
    if (!is_dict(overrides)) {
        raise(PyExc_ValueError, cat("Skill `", skill_name, "` has an invalid `common-overrides` object."));
    }
    for (auto [name, override_value] : py::reinterpret_borrow<py::dict>(overrides)) {
        if (!flat.contains(name) || !is_dict(override_value) || !is_dict(flat[name])) {
            raise(PyExc_ValueError,
                  cat("Skill `", skill_name, "` has an invalid override for common parameter `", name, "`."));
        }
        py::dict override_dict = py::reinterpret_borrow<py::dict>(override_value);
        if (override_dict.size() != 1 || !override_dict.contains("value")) {
            raise(PyExc_ValueError,
                  cat("Common parameter override `", name, "` for skill `", skill_name, "` may contain only `value`."));
        }
        // Copies before changing, since a skill's own entry in flat is the document's dict itself
        // and would otherwise be changed in place.
        py::dict metadata = copy_dict(flat[name]);
        metadata["value"] = override_dict["value"];
        flat[name] = metadata;
    }
}

}  // namespace

// Reads the three key names from module attributes at each call. Without a common-names list the
// block is returned as a shallow copy; otherwise the listed commons come first, then the block's
// own entries, and the overrides are applied last. For example, a block listing tol among its
// commons, overriding it to 1e-4 and adding iters gives {tol: {value: 1e-4}, iters: ...}.
py::dict resolve_skill_advanced_parameter_block(const py::dict& advanced_parameters, const py::str& skill_name) {
    py::object commons_key = module_attr("COMMON_PARAMETERS_KEY");
    py::object names_key = module_attr("COMMON_PARAMETER_NAMES_KEY");
    py::object overrides_key = module_attr("COMMON_PARAMETER_OVERRIDES_KEY");

    py::object block = dict_get(advanced_parameters, skill_name, py::none());
    if (!is_dict(block)) raise(PyExc_KeyError, cat("Skill `", skill_name, "` was not found in advanced parameters."));
    py::object common_names = dict_get(block, names_key, py::list());
    // An empty list or a missing key leaves the block unchanged.
    if (!truthy(common_names)) return copy_dict(block);
    if (!is_list_of_texts(common_names)) {
        raise(PyExc_ValueError, cat("Skill `", skill_name, "` has an invalid `use-commons` list."));
    }
    py::object commons = dict_get(advanced_parameters, commons_key, py::dict());
    if (!is_dict(commons)) raise(PyExc_ValueError, "Advanced parameters must define `skill-commons` as an object.");

    py::dict flat;
    for (auto name : common_names) {
        py::object metadata = dict_get(commons, name, py::none());
        if (!is_dict(metadata)) {
            raise(PyExc_ValueError, cat("Skill `", skill_name, "` references unknown common parameter `", name, "`."));
        }
        flat[name] = copy_dict(metadata);
    }
    // The block's own entries come after the commons, so an entry with a common's name replaces
    // it; the two bookkeeping keys are left out.
    for (auto [name, metadata] : py::reinterpret_borrow<py::dict>(block)) {
        if (py::reinterpret_borrow<py::object>(name).equal(names_key) ||
            py::reinterpret_borrow<py::object>(name).equal(overrides_key)) {
            continue;
        }
        flat[name] = metadata;
    }
    apply_common_overrides(flat, block, skill_name, overrides_key);
    return flat;
}

namespace {

// The document a skill reads: its bound case's own file when there is one,
// else the packaged document. Returns (document, source word, file label).
struct LoadedDocument {
    py::object document;
    const char* source;
    py::object file_label;
};

// The case's own file is used only while it is a regular file; otherwise the packaged document is
// read even for a skill bound to a case. ValueError when there is no package, FileNotFoundError
// when the package has no file.
LoadedDocument read_advanced_document(py::handle skill_obj, py::handle case_dir) {
    if (!case_dir.is_none()) {
        std::string local = path_join(fs_path(case_dir), "advanced_parameters.json");
        if (is_regular_file(local)) {
            return {parse_json(decode_utf8(read_file(local), true)), "case", py_path(local)};
        }
    }
    py::object skill_name = skill_obj.attr("name");
    py::object package = skill_obj.attr("get_asset_package")();
    if (!truthy(package)) {
        raise(PyExc_ValueError,
              cat("Skill `", skill_name, "` does not define an asset package with advanced parameters."));
    }
    py::object resource = package_resource(package, py::str("advanced_parameters.json"));
    if (!truthy(resource.attr("is_file")())) {
        raise(PyExc_FileNotFoundError,
              cat("Missing advanced parameters file for skill `", skill_name, "`: ", resource));
    }
    py::bytes raw = resource.attr("read_bytes")();
    return {parse_json(decode_utf8(std::string(raw), true)), "packaged", py::str(resource)};
}

}  // namespace

// Returns (document, source, case name): only this skill's block is flattened, the other blocks
// pass through as they are. The case name comes from the bound directory even when the source is
// the packaged document.
py::tuple _load_skill_advanced_parameters(Orvane& /*self*/, const py::object& skill_obj) {
    py::object case_dir = bound_case_dir(skill_obj);
    LoadedDocument loaded = read_advanced_document(skill_obj, case_dir);
    py::object skill_name = skill_obj.attr("name");
    if (!is_dict(loaded.document)) {
        raise(PyExc_ValueError, cat("Advanced parameters file must hold a JSON object: ", loaded.file_label));
    }
    py::dict document = py::reinterpret_borrow<py::dict>(loaded.document);
    // A missing skill raises KeyError, which the prerequisite lookup treats as no value.
    if (!document.contains(skill_name)) {
        raise(PyExc_KeyError,
              cat("Skill `", skill_name, "` was not found in advanced parameters file: ", loaded.file_label));
    }
    py::dict resolved;
    for (auto [name, block] : document) {
        if (py::reinterpret_borrow<py::object>(name).equal(skill_name)) {
            // The skill's name is the plug-in's own value.
            resolved[name] =
                resolve_skill_advanced_parameter_block(document, typed_arg<py::str>(skill_name, "skill_name"));
        } else {
            resolved[name] = block;
        }
    }
    py::object case_name = case_dir.is_none() ? py::object(py::none()) : py::object(base_name_of(case_dir));
    return py::make_tuple(resolved, loaded.source, case_name);
}

// Records each (agent, skill) read only after its load succeeded; a skill without a prerequisite
// gets no prereq_advanced_parameters key.
py::dict get_skill_advanced_parameters(Orvane& self, const py::str& agent, const py::str& skill) {
    py::tuple pair = _get_agent_skill_objs(self, agent, skill);
    py::object agent_obj = pair[0], skill_obj = pair[1];
    py::tuple loaded = _load_skill_advanced_parameters(self, skill_obj);
    self.skill_advanced_parameter_reads.add(py::make_tuple(agent, skill));
    py::dict result;
    result["agent"] = agent;
    result["skill"] = skill;
    result["case_name"] = loaded[2];
    result["source"] = loaded[1];
    result["advanced_parameters"] = loaded[0][skill_obj.attr("name")];
    py::object prereq = skill_obj.attr("get_prereq_skill")();
    if (!truthy(prereq)) return result;
    // The prerequisite is loaded through its own skill object, so its document follows that
    // skill's own case binding.
    py::object prereq_obj = agent_obj.attr("get_skill")(prereq);
    py::tuple prereq_loaded = _load_skill_advanced_parameters(self, prereq_obj);
    result["prereq_advanced_parameters"] = prereq_loaded[0][prereq];
    self.skill_advanced_parameter_reads.add(py::make_tuple(agent, prereq));
    return result;
}

}  // namespace brenvik::orvane
