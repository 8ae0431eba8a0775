// brenvik.travenor: the module only registers what the subsystems define, in
// load order: the constants (the executor deadline among them, the
// catalogue last), then the Travenor class and its operations.
#include "common/module_init.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/state/state.h"

namespace t = brenvik::travenor;

BRENVIK_MODULE(travenor, module) {
    module.doc() =
        "Travenor scenario engine: scenario catalogue, workflow build and execution.\n\n"
        "Within one pass of execute, a waiting monitor gets what is left of\n"
        "deadline_seconds, by default EXECUTOR_DEADLINE_SECONDS\n"
        "(ORVANE_EXECUTOR_DEADLINE_SECONDS at import, 270 when unset).";
    t::register_constants(module);

    t::TravenorClass cls(module, "Travenor",
                         "Travenor(orvane, work_dir): the scenario engine over an Orvane instance.\n\n"
                         "build_workflow checks a whole scenario request before anything runs and\n"
                         "stores it as the active workflow, with its plan and first exact call;\n"
                         "execute then runs its lifecycle steps through the Orvane instance, and\n"
                         "check_expected and advance gate and record the steps called by hand. The\n"
                         "workflows persist in <work_dir>/agent_state.json. One call runs at a time on\n"
                         "an instance.");
    t::register_state(cls);
    t::register_scenarios(cls);
    t::register_execution(cls);
}
