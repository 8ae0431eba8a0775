// The state every Orvane subsystem shares: one instance serves every tool
// call of the calling agent. The operations live with their subsystem and
// take this state first: registry/registry.h (agents, skill catalogue,
// context, advanced parameters), audit/audit.h (agent_workflow.json),
// cases/cases.h (case configuration), runs/runs.h (the run lifecycle),
// validation/validation.h (the tool-input validators, the lifecycle-order
// check and the recovery responses) and utilities/utilities.h (LHS sample
// sets and the OpenVSP design-variable file). One call runs at a time.
// Every record that crosses an operation is a live Python value, so callers
// can read and extend results in place.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/call_lock.h"
#include "common/durable_commit.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/safe_write.h"
#include "common/values.h"

namespace brenvik::orvane {

// One change of the audit document, as a read-modify-write cycle applies it
// (audit/audit.h). It holds what it writes: a deferred change runs after
// its caller has returned, and again on a document read anew.
struct WorkflowChange {
    std::function<void(py::dict& workflow)> apply;
    // The one case whose entry `apply` may create, replace or change; every
    // other case's entry it leaves as it is. None: it changes no case entry.
    py::object case_name = py::none();
};

// The workflow cache: the audit document as this instance last read or
// wrote it, so that reading it again costs nothing while no other writer
// has replaced the file (audit/workflow_cache.cpp): a parse of the file it
// was read from (or the fresh document, when there was no regular file),
// with the records of the open batch applied in order, the file's identity
// and the revision its lock file held then. Never handed out: readers
// outside the audit subsystem get a copy. With it, the text each case entry
// had when the document was last written (audit/workflow_text.cpp): case
// name -> (entry, text), while the entry is unchanged.
struct WorkflowCache {
    py::object document = py::none();  // None: to be read again
    FileIdentity file;
    bool no_file = false;
    std::string revision;
    py::dict case_texts;
};

// The records of a call over many cases, written when the call ends in one
// read-modify-write of the audit file (audit/record_batch.cpp), with the
// files staged for them.
struct DeferredRecords {
    int depth = 0;
    std::vector<WorkflowChange> changes;
    std::unique_ptr<DurableCommit> files;
    // The error with which the files failed to become durable part-way, or
    // null: a batch given up records nothing, its files are put back, and
    // its commit raises this error.
    std::exception_ptr given_up;
};

// What this instance knows of the audit file as it last read it whole and
// parsed it, or wrote it: its identity and the revision its lock file held
// then, and whether the document passed the save's checks. While neither
// changed, a save over the file need not parse it again to know it holds
// JSON, and a check before a side effect need not load it again to know it
// is savable.
struct WorkflowKnown {
    FileIdentity file;
    std::string revision;
    bool savable = false;
};

// The next run id of each name stem of new case directories, seeded by one
// listing of the working directory (cases/case_dirs.cpp). Valid while the
// directory's state (identity, link count, which counts its
// subdirectories, and modification and change times, which move with every
// entry made, removed or renamed in it) is the one this instance listed or
// last left with a directory of its own.
struct RunIdCounters {
    // Each as its digits without leading zeros (cases/case_dirs.cpp).
    std::unordered_map<std::string, std::string> next;
    FileIdentity directory_state;
    bool known = false;
};

struct Orvane {
    // The working directory as its absolute file-system path; the audit
    // file lies directly inside it.
    explicit Orvane(const std::string& work_dir_path)
        : work_dir(py_path(work_dir_path)),
          workflow_file(py_path(path_join(work_dir_path, "agent_workflow.json"))),
          work_dir_fs(work_dir_path),
          workflow_file_fs(path_join(work_dir_path, "agent_workflow.json")) {}

    // The seven attributes other subsystems and the scenario engine rely on.
    // Bound once at construction; only the contents of case_dirs and the
    // three read-tracking sets change afterwards.
    py::str work_dir;
    py::dict agents;
    py::dict case_dirs;
    py::set pre_context_reads;
    py::set skill_input_info_reads;
    py::set skill_advanced_parameter_reads;
    py::str workflow_file;

    // The same two paths as the file system's bytes.
    std::string work_dir_fs;
    std::string workflow_file_fs;

    // Held by every bound method for its whole call (common/call_lock.h).
    CallLock call_lock{"Orvane"};

    WorkflowCache workflow_cache;
    // How many documents the workflow cache has read anew from the file, and
    // which of those reads case_dirs has taken in: it holds every case that
    // document records with its directory (audit/case_registry.cpp).
    unsigned long long workflow_reads = 0;
    unsigned long long registry_read = 0;
    DeferredRecords deferred_records;
    RunIdCounters run_ids;
    WorkflowKnown workflow_known;

    // The directory of a case under the working directory.
    std::string case_dir_path(const std::string& case_name) const { return path_join(work_dir_fs, case_name); }

    // Registers a case directory as holding one skill's case of an agent,
    // replacing any earlier record: {"agent": agent, "skills": {skill}}.
    void record_case_dir(py::handle case_dir, py::handle agent, py::handle skill_name) {
        // The restart rebuild registers every recorded case: the keys are made once.
        static py::handle agent_key = interned("agent");
        static py::handle skills_key = interned("skills");
        py::dict record;
        record[agent_key] = agent;
        py::set skills;
        skills.add(skill_name);
        record[skills_key] = skills;
        case_dirs[case_dir] = record;
    }
};

using OrvaneClass = py::class_<Orvane>;

// The case directory a skill object is bound to (its `case_dir`), or None.
inline py::object bound_case_dir(py::handle skill_obj) { return skill_obj.attr("case_dir"); }

}  // namespace brenvik::orvane
