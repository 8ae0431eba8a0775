// The scenario catalogue: the five kinds of whole request the engine accepts,
// with the texts that teach the calling agent when to choose each and how to
// shape its payload. Built once at load; callers only ever get copies.
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/problem_text.h"
#include "travenor/constants.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// Kept for the life of the process and never handed out: every answer is a
// copy, so no caller can change what a later call returns.
PyObject* g_catalogue = nullptr;

// First note of all five catalogue entries, and also exported as EXAMPLE_VALUES_NOTE by
// register_catalogue.
const char* kExampleValuesNote =
    "`payload_example` shows the exact shape to copy, but its values are illustrations only. You MUST replace every "
    "one with the values that the user's request and `input_info` imply.";
// Used by the four run scenarios, not by reanalysis, and exported as UNSUPPORTED_PARAMETER_NOTE.
const char* kUnsupportedParameterNote =
    "If a parameter the user explicitly named appears in neither `input_info` nor `advanced_parameters`, STOP and "
    "report to the user that it is unsupported.";
// Shared by the same four run scenarios and exported as ADVANCED_PARAMETER_NOTE. advanced_cases
// skips an omitted or empty block, so leaving it out sets nothing.
const char* kAdvancedParameterNote =
    "`advanced_parameters` is conditional: omit it only when the user did not request a named advanced parameter. "
    "If the user names a parameter that is absent from `input_info` (for example `neighbor_rings`), call "
    "`get_skill_advanced_parameters` for that exact agent and selected skill. When the response includes "
    "`prereq_advanced_parameters`, put a matching parameter under `prereq_cases`; do not call "
    "`get_skill_advanced_parameters` separately for the prerequisite skill. Otherwise put it under the matching "
    "case's `advanced_parameters`. Never put it under `inputs` and never silently drop it. If the advanced "
    "parameter is in neither metadata set, report it as unsupported.";

// This note and the next two describe only the reanalysis entry, whose payload names finished
// cases instead of holding case dictionaries.
const char* kCompletedCaseNamesNote =
    "`case_names` is required and MUST contain one or more exact completed case names for the selected agent and "
    "skill.";
const char* kOptionalAnalysisParametersNote =
    "`analysis_parameters` is optional; omit it to repeat the existing analysis unchanged. Each key must already "
    "exist in every selected case's advanced-parameter file.";
const char* kAnalysisOnlyNote =
    "This scenario only re-runs analysis. It does NOT configure, launch, monitor, or repeat a simulation.";
// Single-run entry only; the multi-run entries use the two-or-more notes instead.
const char* kOneCaseNote = "`cases` is required and MUST contain exactly one case dictionary.";
// Used by the single-run, multi-run and dependent multi-run entries. The dependent single-run
// entry uses the selected-skill variant below instead.
const char* kInputInfoFirstNote =
    "You MUST call `get_skill_input_info` for the selected skill before calling `verify_workflow`.";
const char* kInputSubsetNote =
    "`inputs` may be any subset of the standard skill inputs; omitted inputs keep their defaults.";
// Only in the two entries without a prerequisite, matching the prerequisite check that refuses a
// plain scenario for a skill that reports one.
const char* kNoCaseNameNote =
    "Do NOT include `case_name` or `prereq_case_name` anywhere; the workflow generates every case name, and this "
    "scenario only supports skills whose `prereq_skill` is null.";
const char* kTwoOrMoreCasesNote =
    "`cases` is required and MUST contain at least two case dictionaries, one per requested run, in the order the "
    "user described them.";
// Only in the two multi-case entries, where each sample row becomes one case.
const char* kSampleSetNote =
    "For a DOE, LHS, or training-sample request, call `generate_lhs_samples` BEFORE `verify_workflow` and turn each "
    "returned sample row into one case dictionary.";
// This note and the next three belong to the dependent single-run entry alone.
const char* kOnePrerequisiteOneCaseNote =
    "`prereq_cases` holds the prerequisite skill cases and MUST contain exactly one case dictionary; `cases` holds "
    "the selected skill cases and MUST contain exactly one case dictionary.";
const char* kSelectedSkillInputInfoNote =
    "You MUST call `get_skill_input_info` only for the selected skill. If it has a prerequisite, use the returned "
    "`prereq_input_info` to build `payload.prereq_cases`; do NOT call `get_skill_input_info` separately for the "
    "prerequisite.";
const char* kBoundPrerequisiteNote =
    "Do NOT include `case_name` or `prereq_case_name`: the workflow generates every case name and binds the exact "
    "prerequisite case name into the selected skill case after the prerequisite case finishes.";
const char* kInheritedInputsNote =
    "Inputs omitted from `cases[0].inputs` are inherited from the prerequisite case or keep their defaults.";
// This note and those down to the bound-prerequisites note belong to the dependent multi-run entry
// alone. The build's dependent check pairs cases by position unless the prerequisite list has
// exactly one case.
const char* kSharedOrPairedPrerequisiteNote =
    "`prereq_cases` MUST contain either exactly one case dictionary, which every selected-skill case reuses, or one "
    "case dictionary per selected-skill case.";
const char* kTwoOrMoreDependentCasesNote =
    "`cases` MUST contain at least two case dictionaries, one per requested run, in the order the user described "
    "them.";
const char* kPairingNote =
    "When `prereq_cases` has more than one case, it MUST have the same length as `cases`, and the workflow pairs "
    "`prereq_cases[i]` with `cases[i]`.";
const char* kBoundPrerequisitesNote =
    "Do NOT include `case_name` or `prereq_case_name`: the workflow generates every case name and binds the exact "
    "prerequisite case name into every selected-skill case after the prerequisite case finishes.";

// Payloads as JSON, so a number written with a decimal point is a float and
// one without is an int, exactly as the calling agent will read them.
const char* kReanalyzeExample =
    R"({"case_names": ["airfoil_cfd_0000"], "analysis_parameters": {"plot_tail_fraction": 0.5}})";
// The format texts hold placeholders in angle brackets. After parsing they are plain JSON strings,
// so the format shows key layout, not value types.
const char* kReanalyzeFormat = R"({"case_names": ["<exact completed case name>"], )"
                               R"("analysis_parameters": {"<existing advanced parameter name>": "<value>"}})";
const char* kSingleRunExample = R"({"cases": [{"inputs": {"airfoil_profile": "naca0012", "mach_number": 0.3}, )"
                                R"("advanced_parameters": {"diffusion_sweeps": 30}}]})";
// One format serves both single-skill entries; only the examples differ in case count.
const char* kSingleSkillFormat =
    R"({"cases": [{"inputs": {"<input name from get_skill_input_info>": "<value>"}, )"
    R"("advanced_parameters": {"<parameter name from get_skill_advanced_parameters>": "<value>"}}]})";
// The first case's empty `advanced_parameters` shows a case with no advanced values beside one
// that sets some.
const char* kMultiRunExample = R"({"cases": [{"inputs": {"span": 1.0}, "advanced_parameters": {}}, )"
                               R"({"inputs": {"span": 2.0}, "advanced_parameters": {"n_boundary_layers": 8}}]})";
const char* kPrereqSingleRunExample =
    R"({"prereq_cases": [{"inputs": {"airfoil_profile": "naca0012"}, "advanced_parameters": {}}], )"
    R"("cases": [{"inputs": {"angle_of_attack": 2.0}, "advanced_parameters": {}}]})";
// Shared by both dependent entries; only their examples differ.
const char* kPrereqSkillFormat =
    R"({"prereq_cases": [{"inputs": {"<input name from get_skill_input_info for the prereq skill>": "<value>"}, )"
    R"("advanced_parameters": {"<parameter name from get_skill_advanced_parameters for the prereq skill>": )"
    R"("<value>"}}], )"
    R"("cases": [{"inputs": {"<input name from get_skill_input_info>": "<value>"}, )"
    R"("advanced_parameters": {"<parameter name from get_skill_advanced_parameters>": "<value>"}}]})";
// One prerequisite case serving two selected cases: the shared shape, the only one the warm-start
// note allows to warm-start.
const char* kPrereqMultiRunExample =
    R"({"prereq_cases": [{"inputs": {"airfoil_profile": "naca0012"}, "advanced_parameters": {}}], )"
    R"("cases": [{"inputs": {"angle_of_attack": 2.0}, "advanced_parameters": {}}, )"
    R"({"inputs": {"angle_of_attack": 3.0}, "advanced_parameters": {}}]})";

// The when_to_use texts are what get_scenario_summaries returns. They are the agent's only guide
// to picking a scenario before it asks for payload details.
const char* kWhenReanalyze =
    "Use when the user wants to regenerate analysis results (e.g. flow field, time-series, pressure profile plots) "
    "for one or more completed cases without launching another simulation.";
const char* kWhenSingleRun =
    "Use when the user requests exactly one run (one case) of the selected skill, and that skill's `prereq_skill` "
    "is null in the `skills` list. It runs that one case end to end: configure the inputs, optionally apply "
    "advanced parameters, launch the run, monitor it until it finishes, analyze the results, and read the post-run "
    "context.";
const char* kWhenMultiRun =
    "Use when the user requests two or more runs (cases) of ONE selected skill, such as a sweep over input values "
    "or a DOE sample set, and that skill's `prereq_skill` is null in the `skills` list. It runs them as ONE batch: "
    "configure every case in one call, optionally apply advanced parameters, submit all cases with one run call, "
    "then stop and ask the user to check the status later. When the user asks, it monitors all cases once, "
    "analyzes the finished cases, and reads the post-run context.";
const char* kWhenPrereqSingleRun =
    "Use when the user requests exactly one run (one case) of one selected skill whose `prereq_skill` is NOT null "
    "in the `skills` list. It first configures, runs, monitors, analyzes, and reviews one prerequisite case, then "
    "does the same for the selected skill reusing that finished prerequisite case.";
const char* kWhenPrereqMultiRun =
    "Use when the user requests two or more runs (cases) of ONE selected skill whose `prereq_skill` is NOT null in "
    "the `skills` list. Use one prerequisite case for a sweep or DOE that reuses the same prerequisite result; use "
    "one prerequisite case per selected-skill case when comparing designs that need different prerequisite "
    "outputs, such as CFD for NACA0012 versus NACA2412. It runs the prerequisite batch first, then the "
    "selected-skill batch.";

// Composed from the parameter's name, so the note and the warm-start step
// can never disagree about it.
std::string warm_start_note() {
    // Built as a std::string at call time, unlike the constant notes. entry takes a vector of
    // std::string, so both kinds mix in one initializer list.
    return std::string("Do NOT set `") + kWarmStartParameter +
           "` yourself: the workflow automatically warm-starts a batch only when every selected-skill case reuses "
           "one prerequisite case.";
}

// Parses both JSON texts into Python objects, so a malformed constant raises here, during
// register_catalogue. The resulting dict has exactly four keys: when_to_use, payload_example,
// payload_format and payload_notes.
py::dict entry(const char* when_to_use, const char* example, const char* format,
               const std::vector<std::string>& notes) {
    py::dict scenario;
    scenario["when_to_use"] = when_to_use;
    scenario["payload_example"] = parse_json(py::str(example));
    scenario["payload_format"] = parse_json(py::str(format));
    py::list note_list;
    for (const auto& note : notes) note_list.append(py::str(note));
    scenario["payload_notes"] = note_list;
    return scenario;
}

// Entries are inserted in index order 0 to 4 of kScenarioNames. Python dicts keep insertion order,
// so get_scenario_summaries lists scenarios in this same order.
py::dict build_catalogue() {
    py::dict catalogue;
    catalogue[kScenarioNames[0]] =
        entry(kWhenReanalyze, kReanalyzeExample, kReanalyzeFormat,
              {kExampleValuesNote, kCompletedCaseNamesNote, kOptionalAnalysisParametersNote, kAnalysisOnlyNote});
    catalogue[kScenarioNames[1]] = entry(kWhenSingleRun, kSingleRunExample, kSingleSkillFormat,
                                         {kExampleValuesNote, kOneCaseNote, kInputInfoFirstNote, kInputSubsetNote,
                                          kAdvancedParameterNote, kUnsupportedParameterNote, kNoCaseNameNote});
    catalogue[kScenarioNames[2]] =
        entry(kWhenMultiRun, kMultiRunExample, kSingleSkillFormat,
              {kExampleValuesNote, kTwoOrMoreCasesNote, kInputInfoFirstNote, kInputSubsetNote, kSampleSetNote,
               kAdvancedParameterNote, kUnsupportedParameterNote, kNoCaseNameNote});
    catalogue[kScenarioNames[3]] =
        entry(kWhenPrereqSingleRun, kPrereqSingleRunExample, kPrereqSkillFormat,
              {kExampleValuesNote, kOnePrerequisiteOneCaseNote, kSelectedSkillInputInfoNote, kBoundPrerequisiteNote,
               kInheritedInputsNote, kAdvancedParameterNote, kUnsupportedParameterNote});
    catalogue[kScenarioNames[4]] =
        entry(kWhenPrereqMultiRun, kPrereqMultiRunExample, kPrereqSkillFormat,
              {kExampleValuesNote, kSharedOrPairedPrerequisiteNote, kTwoOrMoreDependentCasesNote, kPairingNote,
               kInputInfoFirstNote, kBoundPrerequisitesNote, kSampleSetNote, warm_start_note(), kAdvancedParameterNote,
               kUnsupportedParameterNote});
    return catalogue;
}

// Borrows the process-wide dict without copying, so it is usable only after register_catalogue has
// set g_catalogue. Callers that hand out mutable parts must deep-copy them.
py::dict catalogue() { return py::reinterpret_borrow<py::dict>(g_catalogue); }

// copy.deepcopy rebuilds nested dicts and lists, so a caller editing an answer's payload_example
// cannot reach the stored catalogue.
py::object deep_copy(py::handle value) { return py::module_::import("copy").attr("deepcopy")(value); }

}  // namespace

// Order matters: the catalogue is built and stored before SCENARIOS is set, because SCENARIOS is
// read from it. SCENARIOS is a deep copy, so changing the module attribute leaves every later tool
// answer unchanged.
void register_catalogue(py::module_& module) {
    module.attr("EXAMPLE_VALUES_NOTE") = kExampleValuesNote;
    module.attr("UNSUPPORTED_PARAMETER_NOTE") = kUnsupportedParameterNote;
    module.attr("ADVANCED_PARAMETER_NOTE") = kAdvancedParameterNote;
    py::dict built = build_catalogue();
    // release() hands pybind's reference to the raw pointer without a decref, so the dict stays
    // alive for the process.
    g_catalogue = built.release().ptr();
    module.attr("SCENARIOS") = deep_copy(catalogue());
}

// Returns the error as a dict rather than raising. The valid names are sorted alphabetically, not
// in catalogue order, and a failing sort raises as a Python error.
py::dict unknown_scenario_error(const py::str& scenario, const char* required_action) {
    py::list names;
    for (const char* name : kScenarioNames) names.append(py::str(name));
    if (PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
    py::dict response;
    response["status"] = "scenario_error";
    response["error_scope"] = "scenario";
    response["message"] = cat("Unknown scenario `", shown_text(scenario), "`.");
    response["required_action"] = required_action;
    response["valid_scenarios"] = names;
    return response;
}

py::list get_scenario_summaries(Travenor&) {
    py::list summaries;
    // Each summary carries only the name and when_to_use, both strings, so no copy is needed. The
    // full payload shape comes from get_scenario_payload_info.
    for (auto [name, scenario] : catalogue()) {
        py::dict summary;
        summary["scenario"] = name;
        summary["when_to_use"] = scenario["when_to_use"];
        summaries.append(summary);
    }
    return summaries;
}

py::dict get_scenario_payload_info(Travenor&, const py::str& scenario) {
    py::dict known = catalogue();
    // The caller's text is looked up as a dict key, so only an exact, case-sensitive name matches;
    // anything else yields a scenario_error dict.
    if (!known.contains(scenario)) {
        return unknown_scenario_error(scenario,
                                      "Select one scenario name from the `scenarios` list returned by "
                                      "`must_call_first`, then call this tool again with that exact name.");
    }
    py::object entry = known[scenario];
    py::dict info;
    info["scenario"] = scenario;
    // Each part is deep-copied on its own, so the answer shares no list or dict with the
    // catalogue. The when_to_use text is left out here.
    info["payload_example"] = deep_copy(entry["payload_example"]);
    info["payload_format"] = deep_copy(entry["payload_format"]);
    info["payload_notes"] = deep_copy(entry["payload_notes"]);
    return info;
}

// Indexing with a name absent from the catalogue raises a KeyError rather than returning an error
// dict.
py::object scenario_payload_format(const char* scenario) { return deep_copy(catalogue()[scenario]["payload_format"]); }

}  // namespace brenvik::travenor
