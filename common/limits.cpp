/*
 * Builds the texts that refuse a list or mapping past its limit, trims problem lists, and binds
 * every limit and a text-shortening helper onto a module. limit_clause is the one wording that the
 * too_many_* helpers put after a back-quoted path. cap_problems acts only when problems_full says
 * the list has gone past MAX_PROBLEMS.
 */
#include "common/limits.h"

#include <algorithm>
#include <optional>

#include "common/args.h"
#include "common/errors.h"
#include "common/gil.h"
#include "common/problem_text.h"

namespace brenvik {

// For example, (1000, "entries", "MAX_PARAMETERS") gives "must hold at most 1000 entries
// (MAX_PARAMETERS)".
py::str limit_clause(long long limit, const char* what, const char* limit_name) {
    return cat("must hold at most ", py::int_(limit), " ", what, " (", limit_name, ")");
}

py::str too_many_cases_clause() { return limit_clause(kMaxCases, "case dictionaries", "MAX_CASES"); }

py::str too_many_cases(py::handle path) { return cat("`", path, "` ", too_many_cases_clause()); }

py::str too_many_entries(py::handle path) {
    return cat("`", path, "` ", limit_clause(kMaxParameters, "entries", "MAX_PARAMETERS"));
}

// The test is strictly greater, so a list of exactly kMaxProblems is not full; one problem past
// the cap shows that more were found.
bool problems_full(const py::list& problems) { return problems.size() > static_cast<size_t>(kMaxProblems); }

void cap_problems(py::list& problems) {
    if (!problems_full(problems)) return;
    // A null value deletes the slice from kMaxProblems to the end. With 1001 problems, 1000 stay,
    // and the note appended below makes 1001 entries.
    if (PyList_SetSlice(problems.ptr(), kMaxProblems, PY_SSIZE_T_MAX, nullptr) != 0) throw py::error_already_set();
    problems.append(
        cat("further problems are not listed: one answer lists at most ", py::int_(kMaxProblems), " (MAX_PROBLEMS)"));
}

void add_request_limits(py::module_& module) {
    module.attr("MAX_CASES") = py::int_(kMaxCases);
    module.attr("MAX_PARAMETERS") = py::int_(kMaxParameters);
    module.attr("MAX_CASE_INPUT_BYTES") = py::int_(kMaxCaseInputBytes);
    module.attr("MAX_ADVANCED_TEXT_LENGTH") = py::int_(kMaxAdvancedTextLength);
    module.attr("MAX_LHS_SAMPLES") = py::int_(kMaxLhsSamples);
    module.attr("MAX_LHS_VALUES") = py::int_(kMaxLhsValues);
    module.attr("MAX_LHS_NAME_LENGTH") = py::int_(kMaxLhsNameLength);
    module.attr("MAX_LHS_SET_BYTES") = py::int_(kMaxLhsSetBytes);
    module.attr("MAX_VSP_COMPONENTS") = py::int_(kMaxVspComponents);
    module.attr("MAX_VSP_DESIGN_SECTIONS") = py::int_(kMaxVspDesignSections);
    module.attr("MAX_PROBLEMS") = py::int_(kMaxProblems);
    module.attr("MAX_QUOTED_LENGTH") = py::int_(kMaxQuotedLength);
    // The host's own messages and logs shorten what they quote by the same
    // rule; a whole message that may quote several shortened values takes a
    // larger `limit`.
    module.def(
        "shortened_text",
        [](py::handle value, py::handle limit_value) {
            ParkOnThreadExit parking;
            // An absent or None limit falls back to kMaxQuotedLength, and a negative one is raised
            // to 0 (for example, -5 becomes 0).
            auto limit = converted_arg<std::optional<long long>>(limit_value, "limit", "int");
            return shown_text(value, limit ? std::max(*limit, 0LL) : kMaxQuotedLength);
        },
        py::arg("value"), py::arg("limit") = py::none(),
        py::doc("str(value) as messages quote it: past MAX_QUOTED_LENGTH (or `limit`) characters, its head and "
                "\"... (<length> characters)\"."));
}

}  // namespace brenvik
