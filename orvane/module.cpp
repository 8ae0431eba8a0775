// brenvik.orvane: the module only registers what the subsystems define, in
// the order the module must come up: the module state and constants first,
// then the Orvane class and its operations.
#include "common/module_init.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/module_state.h"
#include "orvane/registry/registry.h"
#include "orvane/runs/runs.h"
#include "orvane/test_hooks.h"
#include "orvane/utilities/utilities.h"
#include "orvane/validation/validation.h"

namespace o = brenvik::orvane;

BRENVIK_MODULE(orvane, module) {
    // The two waiting values are module attributes that monitor_run reads when it waits, so
    // setting them after import changes later waits.
    module.doc() =
        "Orvane orchestrator: agent registry, skill catalogue, cases, runs, audit\n"
        "trail, validation and design-space utilities.\n\n"
        "A waiting monitor_run looks for a run's completion marker every\n"
        "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS (5) for at most\n"
        "WAIT_FOR_RUN_TIMEOUT_SECONDS (ORVANE_MONITOR_TIMEOUT_SECONDS at import, 300\n"
        "when unset); it reads both when it waits.";
    // Runs first so that anything reading module attributes through module_attr during the
    // registrations below finds the module.
    o::remember_module(module);
    // Module-level tables and functions are registered before the class exists.
    o::register_registry_module(module);
    o::register_utilities_module(module);
    o::register_audit_module(module);
    o::register_test_hooks(module);

    // The class is created once and every subsystem then adds its methods to it.
    o::OrvaneClass cls(module, "Orvane",
                       "Orvane(work_dir): the orchestrator over work_dir, made when missing.\n\n"
                       "It loads the installed agent packages and serves their skills' lifecycle:\n"
                       "set_skill_inputs, set_skill_advanced_parameters, run, monitor_run and\n"
                       "analyze, each case in a numbered directory of its own and every phase\n"
                       "recorded in the audit file agent_workflow.json. It also checks tool inputs\n"
                       "and the lifecycle order, answering each fault with a recovery response, and\n"
                       "draws design-space samples. One call runs at a time on an instance.");
    // Class registrations follow the same subsystem order as the module-level ones above.
    o::register_registry(cls);
    o::register_audit(cls);
    o::register_cases(cls);
    o::register_runs(cls);
    o::register_validation(cls);
    o::register_utilities(cls);
    // Test hooks are registered both on the module and on the class.
    o::register_test_hooks(cls);
}
