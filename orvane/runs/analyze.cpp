// analyze: runs the skill's analysis of finished cases, with optional
// one-call parameter overrides, and records the analysis and its review.
#include "common/args.h"
#include "common/cleanup.h"
#include "common/errors.h"
#include "common/finite_values.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"
#include "orvane/runs/lifecycle.h"
#include "orvane/runs/runs.h"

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
    run_then_cleanup(
        [&] {
            if (!overrides.is_none() && truthy(overrides)) skill_obj.attr("adv_params") = overlay(loaded, overrides);
            skill_obj.attr("analyze")();
        },
        [&] { skill_obj.attr("adv_params") = loaded; });
}

}  // namespace

py::dict analyze(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                 const py::object& analysis_parameters) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    // Refused before any case is analyzed, as the validation of the call
    // refuses it.
    require_finite(analysis_parameters, py::str("analysis_parameters"));
    py::list entries = report_per_case(self, case_names, "review_analyze", skill_obj, [&](py::object name) {
        return _analyze_one_case(self, agent, skill, skill_obj, typed_arg<py::str>(name, "case_name"),
                                 analysis_parameters);
    });
    return lifecycle_result(agent, skill, entries);
}

py::dict _analyze_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_name, const py::object& analysis_parameters) {
    _bind_existing_case_dir(self, agent, skill_obj, case_name);
    reload_bound_case(self, agent, skill, skill_obj);
    on_ordinary_error(
        [&] {
            skill_obj.attr("load_advanced_parameters")();
            analyze_with_overrides(skill_obj, analysis_parameters);
        },
        [&](py::error_already_set& error) { record_failure(self, agent, skill, skill_obj, "analyze", error); });
    py::dict passed;
    passed["status"] = "pass";
    _record_workflow_phase(self, agent, skill, skill_obj, py::str("analyze"), passed);
    // The review is the skill's own value.
    py::object reviewed = reviewed_analysis(self, skill_obj);
    _record_workflow_phase(self, agent, skill, skill_obj, py::str("review_analyze"),
                           typed_arg<py::dict>(reviewed, "result"));
    return case_entry(bound_case_dir(skill_obj), "review_analyze", reviewed);
}

}  // namespace brenvik::orvane
