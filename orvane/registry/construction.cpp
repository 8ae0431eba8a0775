// Orvane(work_dir): working directory, agents, empty registries, the audit
// file path exported to the agent packages, then the restart rebuild.
#include "common/files.h"
#include "common/paths.h"
#include "common/temporary_file.h"
#include "orvane/audit/audit.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {

Orvane create_orvane(const py::str& work_dir) {
    std::string work_dir_fs = absolute_normalized(os_path(work_dir));
    make_dirs(work_dir_fs);
    Orvane self(work_dir_fs);
    // Every rewrite of the audit and state files would read the whole
    // working directory for leftovers of killed writers otherwise; a new
    // instance looks once for each file.
    sweep_leftovers_once_in(work_dir_fs);
    self.agents = load_available_agents();
    // Through the host's mapping, so agent packages in this process and every
    // child started later see it.
    py::module_::import("os").attr("environ")["ORVANE_WORKFLOW_FILE"] = self.workflow_file;
    _rebuild_from_workflow(self);
    return self;
}

}  // namespace brenvik::orvane
