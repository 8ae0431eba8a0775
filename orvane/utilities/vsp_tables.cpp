// The design-variable tables: per component kind, the OpenVSP parameter
// templates, and the intuitive names a caller requests them by.
#include <initializer_list>

#include "orvane/utilities/utilities.h"

namespace brenvik::orvane {
namespace {

// One template: `name` is the key that intuitive rows refer to, and group, parameter and
// description become the tuple that component_object reads by index 0, 1 and 2. It replaces
// "{section}" only in the group and the description, never in the parameter.
struct TemplateRow {
    const char* kind;
    const char* category;
    const char* name;
    const char* group;
    const char* parameter;
    const char* description;
};

// "{section}" stands for the design section in the section rows; "{*}" is
// part of the shape parameters' names and is never replaced.
constexpr TemplateRow kTemplateRows[] = {
    {"Wing", "section_variables", "Au", "UpperCoeff_{section}", "Au_{*}",
     "upper-surface CST airfoil shape coefficient for Wing component spanwise section {section}."},
    {"Wing", "section_variables", "Al", "LowerCoeff_{section}", "Al_{*}",
     "lower-surface CST airfoil shape coefficient for Wing component spanwise section {section}."},
    {"Wing", "section_variables", "Twist", "XSec_{section}", "Twist",
     "twist angle in degrees for Wing component spanwise section {section}."},
    {"Wing", "section_variables", "Span", "XSec_{section}", "Span",
     "span in meters for Wing component spanwise section {section}."},
    {"Wing", "section_variables", "Sweep", "XSec_{section}", "Sweep",
     "sweep angle in degrees for Wing component spanwise section {section}."},
    {"Wing", "section_variables", "Dihedral", "XSec_{section}", "Dihedral",
     "dihedral angle in degrees for Wing component spanwise section {section}."},
    {"Wing", "section_variables", "Tip_Chord", "XSec_{section}", "Tip_Chord",
     "tip chord in meters for Wing component spanwise section {section}."},
    {"Wing", "first_section_variables", "Root_Chord", "XSec_1", "Root_Chord",
     "root chord in meters for Wing component spanwise section 1. This variable exists only for section 1 and "
     "defines the inboard chord of the Wing component."},
    {"Wing", "component_variables", "X_Rel_Location", "XForm", "X_Rel_Location",
     "x (streamwise) relative location in meters for the entire Wing component."},
    {"Wing", "component_variables", "Z_Rel_Location", "XForm", "Z_Rel_Location",
     "z (vertical) relative location in meters for the entire Wing component."},
    {"Wing", "component_variables", "Y_Rel_Rotation", "XForm", "Y_Rel_Rotation",
     "Pitch angle in degrees for the entire Wing component."},
    {"Tail", "section_variables", "Twist", "XSec_{section}", "Twist",
     "Tail twist angle in degrees for Tail component spanwise section {section}."},
    {"Tail", "component_variables", "X_Rel_Location", "XForm", "X_Rel_Location",
     "x (streamwise) relative location in meters for the entire Tail component."},
    {"Tail", "component_variables", "Z_Rel_Location", "XForm", "Z_Rel_Location",
     "z (vertical) relative location in meters for the entire Tail component."},
    {"Tail", "component_variables", "Y_Rel_Rotation", "XForm", "Y_Rel_Rotation",
     "Pitch angle in degrees for the entire Tail component."},
};

// One intuitive name of a kind, and the template names it expands to, in order. expanded_templates
// appends them name by name and drops repeated intuitive names.
struct IntuitiveRow {
    const char* kind;
    const char* name;
    std::initializer_list<const char*> templates;
};

// The templates of one name can lie in different categories. For example, Wing "chord" gives
// Root_Chord (first section only) and Tip_Chord (every section). component_object looks each
// template up in every category and skips the categories that lack it. A template missing from all
// of them adds nothing.
const IntuitiveRow kIntuitiveRows[] = {
    {"Wing", "shape", {"Au", "Al"}},
    {"Wing", "twist", {"Twist"}},
    {"Wing", "span", {"Span"}},
    {"Wing", "sweep", {"Sweep"}},
    {"Wing", "dihedral", {"Dihedral"}},
    {"Wing", "chord", {"Root_Chord", "Tip_Chord"}},
    {"Wing", "streamwise_position", {"X_Rel_Location"}},
    {"Wing", "vertical_position", {"Z_Rel_Location"}},
    {"Wing", "pitch_angle", {"Y_Rel_Rotation"}},
    {"Tail", "twist", {"Twist"}},
    {"Tail", "streamwise_position", {"X_Rel_Location"}},
    {"Tail", "vertical_position", {"Z_Rel_Location"}},
    {"Tail", "pitch_angle", {"Y_Rel_Rotation"}},
};

// Each row's kind must be one of these. design_var_template and intuitive_variables index dicts
// seeded only with these keys, so any other kind raises KeyError when the module is set up.
constexpr const char* kKinds[] = {"Wing", "Tail"};
// The category order fixes the key order of every kind's dict. A row naming any other category
// raises KeyError while the table is built.
constexpr const char* kCategories[] = {"section_variables", "first_section_variables", "component_variables"};

// Every kind carries all three categories, in their order, even when one is
// empty (the Tail has no first-section entries).
py::dict design_var_template() {
    // Every kind is seeded with all categories first, so a kind with no rows in a category still
    // holds an empty dict for it.
    py::dict table;
    for (const char* kind : kKinds) {
        py::dict categories;
        for (const char* category : kCategories) categories[category] = py::dict();
        table[kind] = categories;
    }
    // Rows are inserted in array order, which becomes each category's order. A repeated name
    // within one kind and category keeps its first place and takes the later tuple.
    for (const auto& row : kTemplateRows) {
        py::dict category = table[row.kind][row.category];
        category[row.name] = py::make_tuple(row.group, row.parameter, row.description);
    }
    return table;
}

// Both kinds are seeded before any row, so a kind with no rows still has an empty dict. Each name
// gets a new list, so later changes to one list do not touch the rows.
py::dict intuitive_variables() {
    py::dict table;
    for (const char* kind : kKinds) table[kind] = py::dict();
    for (const auto& row : kIntuitiveRows) {
        py::list templates;
        for (const char* name : row.templates) templates.append(name);
        py::dict names = table[row.kind];
        names[row.name] = templates;
    }
    return table;
}

}  // namespace

// Both constants are built anew each time this runs. vsp_component.cpp looks them up by these
// exact names, so renaming either one breaks every component lookup.
void add_vsp_design_var_tables(py::module_& module) {
    module.attr("VSP_DESIGN_VAR_TEMPLATE") = design_var_template();
    module.attr("VSP_INTUITIVE_VARIABLES") = intuitive_variables();
}

}  // namespace brenvik::orvane
