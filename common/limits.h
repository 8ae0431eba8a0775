// What one request may ask for. Each limit lies far above any real use and
// is checked where the request is first judged, before anything is created,
// so a request past one is refused in the words of that check, naming the
// argument and the limit. The modules bind them under the names noted here.
#pragma once

#include "common/py.h"

namespace brenvik {

// MAX_CASES: case dictionaries in one list (`cases`, `prereq_cases`) and
// names in one `case_names` list. Sweeps of many thousands of cases are real;
// a longer one is sent as several requests, whose cases number on (run ids
// go on past "9999").
inline constexpr long long kMaxCases = 10000;

// MAX_PARAMETERS: entries of one name-to-value mapping (a case's `inputs`,
// `updates` or `advanced_parameters`, `analysis_parameters`, LHS
// `parameter_bounds`).
inline constexpr long long kMaxParameters = 1000;

// MAX_CASE_INPUT_BYTES: the inputs of the cases of one configuration, as
// compact JSON, inherited prerequisite values included. A prerequisite's
// value is copied into every case that inherits it, into its files and its
// audit record, so this bounds what one small request can make the system
// write; MAX_MESSAGE_BYTES bounds the request itself.
inline constexpr long long kMaxCaseInputBytes = 256LL * 1024 * 1024;

// MAX_ADVANCED_TEXT_LENGTH: characters of one text an advanced parameter is
// set to (a `str` value, or one element of a `list[str]`). A partition,
// solver or case name is far shorter; the value is copied into every case
// that sets it and kept in the scenario state.
inline constexpr long long kMaxAdvancedTextLength = 4096;

// MAX_LHS_SAMPLES: rows of one LHS sample set.
inline constexpr long long kMaxLhsSamples = 100000;

// MAX_LHS_VALUES: rows times parameters of one LHS sample set: what its
// file and its answer hold.
inline constexpr long long kMaxLhsValues = 1000000;

// MAX_LHS_NAME_LENGTH: characters of one LHS parameter name, which every
// sample row repeats.
inline constexpr long long kMaxLhsNameLength = 256;

// MAX_LHS_SET_BYTES: one LHS sample set (its rows and its description) as
// compact JSON, every number counted at its longest. The reply on the wire
// holds the set twice (as text, indented, and as structured content) and
// escapes the text once more, under three times this: it stays within the
// transport's MAX_MESSAGE_BYTES (16 MiB).
inline constexpr long long kMaxLhsSetBytes = 4LL * 1024 * 1024;

// MAX_VSP_COMPONENTS: components of one design-variable request.
inline constexpr long long kMaxVspComponents = 1000;

// MAX_VSP_DESIGN_SECTIONS: design sections of one OpenVSP component.
inline constexpr long long kMaxVspDesignSections = 1000;

// MAX_PROBLEMS: problems one problem list holds. Faults that multiply
// (every unknown name of every case, each answered with the valid names)
// would otherwise make an answer far larger than its request.
inline constexpr long long kMaxProblems = 1000;

// MAX_QUOTED_LENGTH: characters of a caller's value that an error, problem
// text or log line quotes whole; a longer one is shortened (shortened_text).
inline constexpr long long kMaxQuotedLength = 1000;

// "must hold at most <limit> <what> (<limit_name>)": the clause that refuses
// a list or mapping past its limit, after the path of the refused value.
py::str limit_clause(long long limit, const char* what, const char* limit_name);

// "must hold at most <MAX_CASES> case dictionaries (MAX_CASES)": the clause
// that refuses a list of case dictionaries past its limit.
py::str too_many_cases_clause();
// The same problem after the path of the refused list: "`<path>` must ...".
py::str too_many_cases(py::handle path);

// "`<path>` must hold at most <MAX_PARAMETERS> entries (MAX_PARAMETERS)":
// a name-to-value mapping past its limit.
py::str too_many_entries(py::handle path);

// True once `problems` holds more than MAX_PROBLEMS: a validator walking its
// input stops there.
bool problems_full(const py::list& problems);

// A list past MAX_PROBLEMS keeps its first MAX_PROBLEMS problems and ends
// with a note that more were found; a shorter one stays as it is.
void cap_problems(py::list& problems);

// Binds the limits under their names.
void add_request_limits(py::module_& module);

}  // namespace brenvik
