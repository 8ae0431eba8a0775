// One component of the design-variable file: its kind from its name, its
// one geometry and design sections in the model, and the parameter groups
// its requested intuitive names expand to through the module's tables.
#include "orvane/utilities/vsp_component.h"

#include "common/errors.h"
#include "common/limits.h"
#include "common/numbers.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/module_state.h"

namespace brenvik::orvane {
namespace {

py::object sorted(py::handle values) { return py::module_::import("builtins").attr("sorted")(values); }

py::str joined(py::handle texts) { return py::str(", ").attr("join")(texts); }

// "Wing" or "Tail", from the name upper-cased without "_" and spaces; a name
// holding both words is a wing.
py::str component_kind(const py::object& name) {
    if (!is_str(name) || !truthy(name.attr("strip")())) {
        raise(PyExc_ValueError, "Each VSP component name must be a non-empty string.");
    }
    py::str normalized = name.attr("upper")().attr("replace")("_", "").attr("replace")(" ", "");
    if (normalized.contains("WING")) return py::str("Wing");
    if (normalized.contains("TAIL")) return py::str("Tail");
    raise(PyExc_ValueError,
          cat("Could not identify `", shown_text(name), "` as a Wing or Tail component from its VSP name."));
}

py::object the_geometry(const py::object& vsp, const py::object& name) {
    py::list ids = list_snapshot(vsp.attr("FindGeomsWithName")(name));
    if (ids.size() != 1) {
        raise(PyExc_RuntimeError, cat("Expected exactly one OpenVSP component named `", shown_text(name), "`, found ",
                                      py::int_(ids.size()), "."));
    }
    return ids[0];
}

py::list requested_names(const py::object& name, const py::object& requested) {
    if (PyList_Check(requested.ptr())) {
        py::list names = list_snapshot(requested);
        bool all_text = true;
        for (auto entry : names) all_text = all_text && is_str(entry);
        if (all_text) return names;
    }
    raise(PyExc_ValueError, cat("design_var_info[`", shown_text(name), "`] must be a list of template names."));
}

// The template names the requested intuitive names stand for, each once, in
// the order first requested: a repeat adds nothing to the component, so it
// costs nothing either. Unknown names fail all at once.
py::list expanded_templates(const py::str& kind, const py::list& names) {
    py::object intuitive = module_attr("VSP_INTUITIVE_VARIABLES")[kind];
    py::set unsupported;
    for (auto entry : names) {
        if (!intuitive.contains(entry)) unsupported.add(entry);
    }
    if (!unsupported.empty()) {
        raise(PyExc_ValueError, cat("Unsupported ", kind, " template(s): ", joined(sorted(unsupported)),
                                    ". Expected one or more of: ", joined(sorted(intuitive)), "."));
    }
    py::list templates;
    py::set seen;
    for (auto entry : names) {
        if (seen.contains(entry)) continue;
        seen.add(entry);
        for (auto template_name : intuitive[entry]) templates.append(template_name);
    }
    return templates;
}

// The last design section: cross section 0 is never one. The count the
// model claims is held against what its file can hold (each cross section
// takes at least one byte of it) and the limit before any section is built.
long long last_design_section(const py::object& vsp, const py::object& geometry, const py::object& name,
                              long long model_bytes) {
    py::object surface = vsp.attr("GetXSecSurf")(geometry, 0);
    py::int_ count(vsp.attr("GetNumXSec")(surface));
    if (compare_numbers(count, py::int_(model_bytes), Py_GT)) {
        raise(PyExc_RuntimeError,
              cat("OpenVSP component `", shown_text(name), "` claims ", count,
                  " cross sections, more than aircraft.vsp3 (", py::int_(model_bytes), " bytes) can hold."));
    }
    if (compare_numbers(count, py::int_(kMaxVspDesignSections + 1), Py_GT)) {
        raise(PyExc_RuntimeError,
              cat("OpenVSP component `", shown_text(name), "` has ", count - py::int_(1), " design sections; at most ",
                  py::int_(kMaxVspDesignSections), " are supported (MAX_VSP_DESIGN_SECTIONS)."));
    }
    long long last = count.cast<long long>() - 1;
    if (last < 1) raise(PyExc_RuntimeError, cat("OpenVSP component `", shown_text(name), "` has no design sections."));
    return last;
}

// A group is appended when first produced; a parameter already in its group
// keeps its place and takes the new description.
void add_entry(py::dict& component, py::handle group, py::handle parameter, py::handle description) {
    if (!component.contains(group)) component[group] = py::dict();
    py::object members = component[group];
    members[parameter] = description;
}

void add_category(py::dict& component, py::handle category, const py::list& templates) {
    for (auto template_name : templates) {
        if (!category.contains(template_name)) continue;
        py::object entry = category[template_name];
        add_entry(component, entry[py::int_(0)], entry[py::int_(1)], entry[py::int_(2)]);
    }
}

py::dict component_object(const py::str& kind, const py::list& templates, long long last_section) {
    py::object categories = module_attr("VSP_DESIGN_VAR_TEMPLATE")[kind];
    py::object section_variables = categories["section_variables"];
    py::dict component;
    for (long long section = 1; section <= last_section; ++section) {
        py::str number = py::str(py::int_(section));
        for (auto template_name : templates) {
            if (!section_variables.contains(template_name)) continue;
            py::object entry = section_variables[template_name];
            add_entry(component, entry[py::int_(0)].attr("replace")("{section}", number), entry[py::int_(1)],
                      entry[py::int_(2)].attr("replace")("{section}", number));
        }
        // Section 1's own entries follow its section entries.
        if (section == 1) add_category(component, categories["first_section_variables"], templates);
    }
    add_category(component, categories["component_variables"], templates);
    return component;
}

}  // namespace

py::dict vsp_component_object(const py::object& vsp, const py::object& name, const py::object& requested,
                              long long model_bytes) {
    py::str kind = component_kind(name);
    py::object geometry = the_geometry(vsp, name);
    py::list names = requested_names(name, requested);
    py::list templates = expanded_templates(kind, names);
    return component_object(kind, templates, last_design_section(vsp, geometry, name, model_bytes));
}

}  // namespace brenvik::orvane
