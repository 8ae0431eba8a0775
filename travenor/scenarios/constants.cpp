// The module constants, bound in their load order. The executor's deadline
// is read from the environment at its own place in that order, so a bad
// value leaves every later constant, the catalogue and the class undefined.
#include "travenor/constants.h"

#include "common/environment.h"
#include "common/limits.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// Holds the executor deadline for C++ callers. It stays 0.0 until register_constants reaches the
// environment read, and it keeps 0.0 if that read throws.
double g_executor_deadline_seconds = 0.0;

// Exported to Python as the set GATED_TOOLS and tested by is_gated_tool, so both sides check the
// same five names.
constexpr const char* kGatedTools[] = {"set_skill_inputs", "set_skill_advanced_parameters", "run", "monitor_run",
                                       "analyze"};
constexpr const char* kErrorStatuses[] = {"input_error",           "workflow_order_error",
                                          "skill_selection_error", "prerequisite_not_ready",
                                          "scenario_error",        "workflow_step_error"};
constexpr const char* kPrereqScenarios[] = {"single-skill-with-prereq-single-run",
                                            "single-skill-with-prereq-multi-run"};
constexpr const char* kMultiRunScenarios[] = {"single-skill-multi-run", "single-skill-with-prereq-multi-run"};
// Only these two pauses are resumable. Their instructions below tell the agent to wait and call
// `resume_workflow`; a completed run stops, and a recovery goes back through `verify_workflow`.
constexpr const char* kResumablePauseReasons[] = {kPauseBatchSubmitted, kPauseMonitorTimeout};

template <size_t N>
py::set text_set(const char* const (&texts)[N]) {
    py::set set;
    for (const char* text : texts) set.add(py::str(text));
    return set;
}

template <size_t N>
bool is_one_of(py::handle value, const char* const (&texts)[N]) {
    // A value that is not a str, None included, counts as no match instead of raising; str
    // subclasses pass this check.
    if (!PyUnicode_Check(value.ptr())) return false;
    for (const char* text : texts) {
        // The comparison is exact and case-sensitive, so "Run" does not match "run".
        if (PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0) return true;
    }
    return false;
}

// Maps each phase name to the payload keys of its cases and its binding; for example,
// keys[kMainPhase]["cases"] is kCasesKey.
py::dict phase_keys() {
    py::dict prereq, main, keys;
    prereq["cases"] = kPrereqCasesKey;
    prereq["binding"] = kPrereqBindingKey;
    main["cases"] = kCasesKey;
    main["binding"] = kMainBindingKey;
    keys[kPrereqPhase] = prereq;
    keys[kMainPhase] = main;
    return keys;
}

py::dict pause_instructions() {
    py::dict instructions;
    // Reads the table defined below when called, not when loaded. A pause reason repeated in that
    // table would keep only its last instruction.
    for (const auto& row : kPauseInstructions) instructions[row.pause_reason] = row.instruction;
    return instructions;
}

}  // namespace

// Four rows, one for each pause reason. Each text is addressed to the agent driving the workflow
// and sets what it must report and whether it may call a tool next.
const PauseInstruction kPauseInstructions[4] = {
    {kPauseCompleted,
     "The workflow finished and no case failed. You MUST show the user the trame and HTML links plus the relevant "
     "summary metrics from `cases`, and report each status in bold. Report ONLY values present in `cases`. A "
     "`warning` status means the result IS usable but not perfect: report it and its `note` so the user knows, and "
     "do NOT treat it as a failure, do NOT propose a fix, and do NOT rerun the case. Then stop; this request is "
     "complete."},
    {kPauseBatchSubmitted,
     "Every case was submitted as one batch and will run far longer than one tool call. Report the submitted case "
     "names from `cases`, then STOP and ask the user to check the status later. ONLY WHEN the user asks, call "
     "`resume_workflow`."},
    {kPauseMonitorTimeout,
     "The run has not finished yet. Report the progress in `cases` and which cases are still running, then STOP and "
     "ask the user to check again later. ONLY WHEN the user asks, call `resume_workflow`. Do NOT rebuild this "
     "workflow; rebuilding would start the run over."},
    {kPauseRecoveryRequired,
     "One or more cases FAILED. Read `postcontext`: it holds the recovery procedure for this exact failure. Work out "
     "the specific input or advanced-parameter changes it prescribes, then report to the user the failure, the "
     "proposed changes as `parameter: old -> new`, and the reason for each. Then STOP and ask the user to approve. "
     "You MUST NOT call any tool until the user explicitly approves. Once approved, call `verify_workflow` with the "
     "corrected payload and `user_approved_recovery` set to true. If `postcontext` prescribes no recovery for this "
     "failure, report that and stop."},
};

// Accepts only the prerequisite and main phase names, under the same str rules as is_one_of.
bool is_phase_name(py::handle value) {
    constexpr const char* kPhases[] = {kPrereqPhase, kMainPhase};
    return is_one_of(value, kPhases);
}

bool is_prereq_scenario(py::handle value) { return is_one_of(value, kPrereqScenarios); }

bool is_multi_run_scenario(py::handle value) { return is_one_of(value, kMultiRunScenarios); }

bool is_scenario_name(py::handle value) { return is_one_of(value, kScenarioNames); }

bool is_gated_tool(py::handle value) { return is_one_of(value, kGatedTools); }

bool is_error_status(py::handle value) { return is_one_of(value, kErrorStatuses); }

bool is_resumable_pause_reason(py::handle value) { return is_one_of(value, kResumablePauseReasons); }

// Returns 0.0 if called before register_constants has read the environment.
double executor_deadline_seconds() { return g_executor_deadline_seconds; }

void register_constants(py::module_& module) {
    module.attr("GATED_TOOLS") = text_set(kGatedTools);
    module.attr("ERROR_STATUSES") = text_set(kErrorStatuses);
    module.attr("MONITOR_MAX_ATTEMPTS") = py::int_(kMonitorMaxAttempts);
    // The deadline comes back as a Python float. That object is exported and its double is kept
    // for executor_deadline_seconds, so C++ and Python read one value.
    py::float_ deadline = seconds_from_environment("ORVANE_EXECUTOR_DEADLINE_SECONDS", "270");
    g_executor_deadline_seconds = deadline.cast<double>();
    module.attr("EXECUTOR_DEADLINE_SECONDS") = deadline;
    module.attr("MAX_RECOVERY_ATTEMPTS") = py::int_(kMaxRecoveryAttempts);
    module.attr("PAUSE_COMPLETED") = kPauseCompleted;
    module.attr("PAUSE_BATCH_SUBMITTED") = kPauseBatchSubmitted;
    module.attr("PAUSE_MONITOR_TIMEOUT") = kPauseMonitorTimeout;
    module.attr("PAUSE_RECOVERY_REQUIRED") = kPauseRecoveryRequired;
    module.attr("RESUMABLE_PAUSE_REASONS") = text_set(kResumablePauseReasons);
    // PAUSE_INSTRUCTIONS is a dict from pause reason to instruction text, built from
    // kPauseInstructions.
    module.attr("PAUSE_INSTRUCTIONS") = pause_instructions();
    module.attr("PHASE_KEYS") = phase_keys();
    module.attr("ADVANCED_KEY") = kAdvancedKey;
    module.attr("PREREQ_SCENARIOS") = text_set(kPrereqScenarios);
    module.attr("MULTI_RUN_SCENARIOS") = text_set(kMultiRunScenarios);
    module.attr("WARM_START_PARAMETER") = kWarmStartParameter;
    // The payload limits, the same as Orvane's for the calls the payload becomes.
    module.attr("MAX_CASES") = py::int_(kMaxCases);
    module.attr("MAX_PARAMETERS") = py::int_(kMaxParameters);
    // Last: the three payload notes, then the catalogue built on them.
    register_catalogue(module);
}

}  // namespace brenvik::travenor
