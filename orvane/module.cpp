// brenvik.orvane: the module only registers what the subsystems define, in
// the order the module must come up: constants, block resolution, version,
// agent loader, then the Orvane class and its operations.
#include "common/module_init.h"
#include "orvane/orvane.h"

namespace o = brenvik::orvane;

BRENVIK_MODULE(orvane, module) {
    module.doc() = "Orvane orchestrator: agent registry, skill catalogue, cases, runs and audit trail.";
    o::remember_module(module);
    o::register_module_constants(module);
    o::register_block_resolution(module);
    o::register_workflow_version(module);
    o::register_agent_loader(module);
    o::register_json_text(module);

    o::OrvaneClass cls(module, "Orvane");
    o::register_construction(cls);
    o::register_catalogue(cls);
    o::register_context(cls);
    o::register_advanced_parameters(cls);
    o::register_workflow_file(cls);
    o::register_records(cls);
    o::register_restore(cls);
    o::register_prereq_state(cls);
    o::register_notes(cls);
    o::register_configure(cls);
    o::register_inheritance(cls);
    o::register_case_dirs(cls);
    o::register_binding(cls);
    o::register_case_parameters(cls);
    o::register_parameter_updates(cls);
    o::register_run(cls);
    o::register_batch(cls);
    o::register_monitor(cls);
    o::register_analyze(cls);
    o::register_review(cls);
}
