// analyze: runs the skill's analysis of finished cases, with optional
// one-call parameter overrides, and records the analysis and its review.
#include "common/args.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/values.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {
namespace {

// A copy of every parameter's metadata with the overrides' values laid in;
// the loaded set and its entries stay untouched.
py::dict overlay(py::handle loaded, py::handle overrides) {
    py::dict copied;
    for (auto item : loaded.attr("items")()) copied[item[py::int_(0)]] = copy_dict(item[py::int_(1)]);
    for (auto item : overrides.attr("items")()) {
        py::object name = item[py::int_(0)];
        if (!copied.contains(name)) raise(PyExc_KeyError, name);
        copied[name]["value"] = item[py::int_(1)];
    }
    return copied;
}

// Runs the analysis with the overrides in place; the loaded set is back in
// the skill whatever happens, so overrides never outlive the call.
void analyze_with_overrides(py::handle skill_obj, py::handle overrides) {
    py::object loaded = skill_obj.attr("adv_params");
    try {
        if (!overrides.is_none() && truthy(overrides)) skill_obj.attr("adv_params") = overlay(loaded, overrides);
        skill_obj.attr("analyze")();
    } catch (...) {
        skill_obj.attr("adv_params") = loaded;
        throw;
    }
    skill_obj.attr("adv_params") = loaded;
}

}  // namespace

py::dict Orvane::analyze(py::object agent, py::object skill, py::object case_names, py::object analysis_parameters) {
    require_str(agent, "agent");
    require_str(skill, "skill");
    require_list(case_names, "case_names");
    py::object skill_obj = _get_agent_skill_objs(agent, skill)[1];
    py::list entries = report_per_case(case_names, "review_analyze", skill_obj, [&](py::object name) {
        return _analyze_one_case(agent, skill, skill_obj, name, analysis_parameters);
    });
    return lifecycle_result(agent, skill, entries);
}

py::dict Orvane::_analyze_one_case(py::object agent, py::object skill, py::object skill_obj, py::object case_name,
                                   py::object analysis_parameters) {
    require_str(agent, "agent");
    require_str(skill, "skill");
    require_str(case_name, "case_name");
    _bind_existing_case_dir(agent, skill_obj, case_name);
    reload_bound_case(agent, skill, skill_obj);
    try {
        skill_obj.attr("load_advanced_parameters")();
        analyze_with_overrides(skill_obj, analysis_parameters);
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        record_failure(agent, skill, skill_obj, "analyze", error);
        throw;
    }
    py::dict passed;
    passed["status"] = "pass";
    _record_workflow_phase(agent, skill, skill_obj, py::str("analyze"), passed);
    py::object reviewed = reviewed_analysis(skill_obj);
    _record_workflow_phase(agent, skill, skill_obj, py::str("review_analyze"), reviewed);
    return case_entry(bound_case_dir(skill_obj), "review_analyze", reviewed);
}

void register_analyze(OrvaneClass& cls) {
    cls.def("analyze", &Orvane::analyze, py::arg("agent"), py::arg("skill"), py::arg("case_names"),
            py::arg("analysis_parameters") = py::none());
    cls.def("_analyze_one_case", &Orvane::_analyze_one_case, py::arg("agent"), py::arg("skill"),
            py::arg("skill_obj"), py::arg("case_name"), py::arg("analysis_parameters") = py::none());
}

}  // namespace brenvik::orvane
