// The compiled-in tables of the travenor module, as the engine's own code
// reads them. The module binds the same values under their constant names
// when it loads (scenarios/constants.cpp); the engine never reads them back
// from the module, so a caller that rebinds a module attribute cannot change
// what the engine does.
#pragma once

#include "common/py.h"

namespace brenvik::travenor {

inline constexpr const char* kReanalyzeScenario = "reanalyze-completed-case";
// Catalogue order.
inline constexpr const char* kScenarioNames[] = {
    kReanalyzeScenario,
    "single-skill-single-run",
    "single-skill-multi-run",
    "single-skill-with-prereq-single-run",
    "single-skill-with-prereq-multi-run",
};

inline constexpr long long kMonitorMaxAttempts = 1;
inline constexpr long long kMaxRecoveryAttempts = 5;
inline constexpr const char* kPauseCompleted = "completed";
inline constexpr const char* kPauseBatchSubmitted = "batch_submitted";
inline constexpr const char* kPauseMonitorTimeout = "monitor_timeout";
inline constexpr const char* kPauseRecoveryRequired = "recovery_required";

// Workflow phases: "prereq" (the prerequisite skill's cases) before "main".
inline constexpr const char* kPrereqPhase = "prereq";
inline constexpr const char* kMainPhase = "main";
inline constexpr const char* kPrereqCasesKey = "prereq_cases";
inline constexpr const char* kCasesKey = "cases";
inline constexpr const char* kPrereqBindingKey = "prereq_case_names";
inline constexpr const char* kMainBindingKey = "case_names";

inline constexpr const char* kAdvancedKey = "advanced_parameters";
inline constexpr const char* kWarmStartParameter = "initialize_from";

// One instruction text per pause reason, in the order completed,
// batch_submitted, monitor_timeout, recovery_required.
struct PauseInstruction {
    const char* pause_reason;
    const char* instruction;
};
extern const PauseInstruction kPauseInstructions[4];

// Membership tests; a value that is not text is never a member.
bool is_scenario_name(py::handle value);
bool is_phase_name(py::handle value);
bool is_prereq_scenario(py::handle value);
bool is_multi_run_scenario(py::handle value);
bool is_gated_tool(py::handle value);
bool is_error_status(py::handle value);
bool is_resumable_pause_reason(py::handle value);

// The executor's default pass budget, read once at load.
double executor_deadline_seconds();

// Binds the module constants in their load order. Reading
// ORVANE_EXECUTOR_DEADLINE_SECONDS is the only step that can fail; a value
// that is no number stops the load there with a ValueError naming it.
void register_constants(py::module_& module);

}  // namespace brenvik::travenor
