// The one-call overrides of analyze: every name must be an advanced
// parameter of the skill in every named case's own advanced_parameters.json.
// Of the values, only a NaN or an infinity is refused, which no file can
// hold; the rest are the skill's to judge.
#include "common/errors.h"
#include "common/finite_values.h"
#include "common/limits.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/validation/case_lookup.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {

py::object validate_analysis_parameters(Orvane& self, const py::str& /*agent*/, const py::str& skill,
                                        const py::list& case_names, const py::object& analysis_parameters) {
    py::object none = py::none();
    py::str tool("analyze"), scope("analysis_parameters");
    if (analysis_parameters.is_none()) return none;
    py::list problems;
    if (!is_dict(analysis_parameters)) {
        problems.append("must be a dict");
        return build_mcp_input_error(self, tool, scope, problems, none, none);
    }
    py::dict given = copy_items(analysis_parameters);
    py::list names = list_snapshot(given);
    if (names.size() > static_cast<size_t>(kMaxParameters)) {
        problems.append(limit_clause(kMaxParameters, "entries", "MAX_PARAMETERS"));
        return build_mcp_input_error(self, tool, scope, problems, none, none);
    }
    py::list cases = list_snapshot(case_names);
    for (size_t index = 0; index < cases.size() && !problems_full(problems); ++index) {
        py::object case_name = cases[index];
        // Only a registered case's own file is ever opened: a name that is no
        // case (or would lead out of the working directory) opens nothing.
        if (registered_case(self, case_name).is_none()) {
            problems.append(cat("`case_names[", py::int_(index), "]` refers to unknown case `", shown_text(case_name),
                                "`; use the exact `case_name` returned by `set_skill_inputs`"));
            continue;
        }
        CaseDocument loaded = load_case_advanced_parameters(registered_case_dir(self, case_name));
        if (!loaded.document) {
            problems.append(
                cat("cannot load advanced parameters for case `", shown_text(case_name), "`: ", loaded.error_text));
            continue;
        }
        // A document without a block for the skill knows none of the names.
        py::object block = stored_skill_block(loaded.document, skill);
        for (py::handle name : names) {
            if (problems_full(problems)) break;
            if (!block.is_none() && py::reinterpret_borrow<py::dict>(block).contains(name)) continue;
            problems.append(cat("`analysis_parameters.", shown_text(name), "` is not an advanced parameter for case `",
                                shown_text(case_name), "`"));
        }
    }
    for (auto [name, value] : given) {
        if (problems_full(problems)) break;
        py::object non_finite = non_finite_problem(value, cat("analysis_parameters.", shown_text(name)));
        if (!non_finite.is_none()) problems.append(non_finite);
    }
    cap_problems(problems);
    return build_mcp_input_error(self, tool, scope, problems, none, none);
}

}  // namespace brenvik::orvane
