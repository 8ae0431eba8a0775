// The audit trail agent_workflow.json: loading and saving, read-modify-write
// cycles and the batches of calls over many cases, case and phase records,
// the restart rebuild and case-relative notes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cleanup.h"
#include "common/durable_commit.h"
#include "orvane/audit/document.h"  // the shape rules of a loaded document, for its readers too
#include "orvane/orvane.h"

namespace brenvik::orvane {

// Loading (a fresh document when missing, unreadable or unparsable) and
// saving in the fixed phase order (workflow_file.cpp); the version text
// every new document carries. _load_workflow hands out a copy of the
// document as it stands (workflow_cache.cpp).
py::dict _load_workflow(Orvane& self);
void _save_workflow(Orvane& self, const py::dict& workflow);
py::str workflow_version();

// One read-modify-write cycle of the audit file (workflow_update.cpp), the
// way every change of it is made. Under the exclusive lock of the companion
// file agent_workflow.json.lock, held from the load to the rename of the new
// file, the document is loaded strictly (an existing file that cannot be
// read raises its OsError and stays as it is; one read whole that does not
// parse is kept aside and replaced; one no other writer replaced since this
// instance read or wrote it is not read again), `change` edits it in memory,
// it is saved and the lock file's revision is advanced. Inside a batch (RecordBatch below) the change is deferred.
// `change` must run no plug-in code: a skill that takes the same lock
// through another open file (the skills' launchers do) would deadlock.
// Prepare every plug-in value first, in plain form (plain_json_value of
// common/json.h, case_record_keys below), and hold it in the change by
// value: a deferred change runs again on a document read anew, and every
// value it stores must be the change's own, so that the document stays what
// a parse of the file it is written to gives. It changes no case entry but
// the one it names (the text of the others is written as kept).
// `commit`, when given, holds the call's other files, staged before: they
// and the audit file are made durable in that one commit, the audit file
// renamed last (common/durable_commit.h), so the record never names what a
// crash could still take back. Its last directory flush runs once the lock
// is released.
void update_workflow(Orvane& self, const WorkflowChange& change, DurableCommit* commit = nullptr);

// The records of one call over many cases, in one read-modify-write
// (record_batch.cpp). While a batch is open, every record made through this
// instance is applied to the document as it stands (later cases read it)
// and deferred, with the files staged for it; commit() writes them all, in
// their order, in one durable commit, the audit file renamed last, and
// returns once it is durable. The skills' calls still happen case by case.
// Nested batches join the outermost, which commits. A batch that ends
// without its commit (or whose commit fails) drops its records and removes
// the files staged for them, putting back those already renamed in. So does
// a batch whose files failed to become durable part-way (its error failed
// the case that made them many): it is given up, and its commit records
// nothing and raises that error again.
class RecordBatch {
public:
    explicit RecordBatch(Orvane& self);
    ~RecordBatch();
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

    void commit();
    // Whether commit() dropped the batch's records: given up, or failed
    // before the audit file was renamed (a failure after it leaves them in).
    bool lost_records() const { return lost_records_; }

private:
    void close();

    Orvane& self_;
    bool outermost_ = false;
    bool lost_records_ = false;
};

// Records deferred so far by the open batch.
size_t deferred_record_count(const Orvane& self);

// Before a case reads a file again that an earlier case of the open batch
// replaced (a case named twice in one call): the files the batch staged are
// made durable and renamed in now, so the read finds what that case wrote.
void settle_deferred_file(Orvane& self, const std::string& path);

// Runs `body` in a batch and commits what it recorded, however the body
// ends, interrupts included: the cases handled before a failure stay
// recorded. A failing commit's error propagates, or travels as a note on
// the body's own error (common/cleanup.h).
template <typename Body>
auto with_batched_records(Orvane& self, Body&& body) -> decltype(body()) {
    RecordBatch batch(self);
    return run_then_cleanup(std::forward<Body>(body), [&] { batch.commit(); });
}

// Refuses, with the error the save would raise, a document that cannot be
// saved (an unreadable file, `cases` or a case entry that is not an
// object): an operation that will record calls it before any side effect,
// so that nothing is launched, created or written unrecorded.
void require_workflow_savable(Orvane& self);

// Case and phase records (records.cpp). Every recording is one
// read-modify-write cycle, or part of its batch's.
py::dict _ensure_workflow_case(Orvane& self, const py::dict& workflow, const py::str& agent, const py::str& skill,
                               const py::object& skill_obj, const py::str& case_dir, const py::object& inputs);
void _record_workflow_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_dir, const py::object& inputs);
void _record_workflow_phase(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                            const py::str& phase, const py::dict& result);
// _record_workflow_phase, with the launch the record is about when the
// caller knows it: for a run record, the launch whose intent it completes
// (launch_records below); for a monitor verdict, the launch it judged. A run
// record without one counts a new launch of the case (its run phase's
// `launch`, from 1); a monitor record without one is about the launch the
// run phase records then.
void record_phase(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                  const py::str& phase, const py::dict& result, std::optional<long long> launch);
// The batch that launched a staged case: its run phase's `batch_name`.
void record_batch_launch(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                         const py::str& case_dir, const py::str& batch_name);
// How a reader takes a damaged case entry (something else where an object
// belongs): as recording nothing, or, for a reader that may not pass over
// it, as a ValueError naming the case.
enum class DamagedEntry { records_nothing, raises };
// The phases a case's entry records ({} where it records none); None where
// the entry or its phases are damaged and the reader takes that as nothing.
py::object entry_phases(py::handle case_name, py::handle entry, DamagedEntry damaged);
// Whether `phases` record a configuration that passed (set_skill_inputs
// with status "pass"); a damaged phase entry raises as required_phase does
// when the reader may not pass over it.
bool configuration_passed(py::handle phases, DamagedEntry damaged);
// A case's phase entry in its recorded `phases`, or None where `phases` or
// the entry is no object; a key of a phase entry, None without one.
py::object recorded_phase(py::handle phases, const char* phase);
// recorded_phase for a reader that may not pass over a damaged entry: one
// that is present and no object is a ValueError naming the phase.
py::object required_phase(py::handle phases, const char* phase);
py::object phase_field(py::handle phase_entry, const char* key);
// A text key of an entry: "" where the entry has none, or it is no text.
py::str text_field(py::handle entry, const char* key);
// Whether one recorded text orders at or after another: ISO times of one
// form order as the times they name.
bool text_at_least(const py::str& candidate, const py::str& stored);
// The launch a phase entry records (0 for none or another value): the count
// of a run phase, the launch a monitor verdict is about.
long long phase_launch(py::handle phase_entry);
// Whether a monitor phase's verdict is about the launch the run phase is
// about now (current_launch): a run recorded, or a launch begun, after it
// is a new launch, whose verdict is to come. Launch numbers decide wherever
// either entry carries one; between records written before launches were
// counted, the later record does.
bool monitor_on_current_launch(py::handle run_entry, py::handle monitor_entry);

// Launch records (launch_records.cpp). A launch makes its number durable
// before it touches anything of the case: the run phase's next launch
// number as `launching`, which the run record of that launch makes its
// `launch`. One such record, in one durable rewrite, per case of
// `case_dirs` that the audit file holds (outside any batch of records), so
// that a launch that never reached a case can withdraw its intent.
struct LaunchIntent {
    py::str case_name;
    long long launch = 0;
    bool had_run = false;
    // The mark a launch whose launcher died left, which the intent replaced.
    std::optional<long long> replaced_mark;
    // The `commands` the skill's launcher recorded for the launch before,
    // which the intent cleared: commands recorded under the mark are then
    // this launch's own (None for none).
    py::object replaced_commands = py::none();
    // Whether the launch went on to touch the case (its files may be the
    // new launch's from then on): its intent then stands.
    bool reached = false;
};
std::vector<LaunchIntent> record_launch_intents(Orvane& self, const py::str& agent, const py::str& skill,
                                                const py::object& skill_obj, const std::vector<py::str>& case_dirs);
// Puts back the run phase of each case the launch never reached and whose
// intent is still open (no run record of that launch was made): the mark of
// an earlier launch that did not go through comes back with it.
void withdraw_launch_intents(Orvane& self, const std::vector<LaunchIntent>& intents);
// Whether a run phase entry is marked as a launch being made.
bool launch_being_made(py::handle run_entry);
// The launch a run phase is about now: the one being made, else the last
// one recorded (0 for none).
long long current_launch(py::handle run_entry);

// The keys every case record refreshes, read from the plug-in before the
// lock is taken: the case name, the pair and the skill's prerequisite, in
// plain form.
struct CaseRecordKeys {
    py::str case_name;
    py::str agent, skill;
    py::object prereq_skill;
};
CaseRecordKeys case_record_keys(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                                const py::str& case_dir);

// A value stored in a case entry (inputs, changed advanced parameters), as
// the file will hold it: plain_json_value at its depth in the document.
py::object plain_case_value(py::handle value);

// In a document loaded by update_workflow: the case's entry, created when
// missing, with its keys refreshed and, when `inputs` is not None, its
// inputs replaced by `inputs` (already plain).
py::dict ensure_case_entry(py::dict& workflow, const CaseRecordKeys& keys, py::handle inputs);

// A configured case and its "set_skill_inputs" phase, in one cycle, so the
// file never holds one without the other; `commit` holds the files of the
// new case directory.
void record_configured_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                            const py::str& case_dir, const py::object& inputs, const py::dict& phase_result,
                            DurableCommit& commit);

// The advanced-parameter updates of a case, accumulated in its entry's
// `changed_advanced_parameters` (the entry rewritten in its fixed order);
// `commit` holds the case's rewritten parameter file.
void record_changed_advanced_parameters(Orvane& self, const py::str& agent, const py::str& skill,
                                        const py::object& skill_obj, const py::str& case_dir, const py::dict& updates,
                                        DurableCommit& commit);

// Restart rebuild and the stored-inputs lookup (restore.cpp).
void _rebuild_from_workflow(Orvane& self);
py::dict _load_case_inputs_from_workflow(Orvane& self, const py::str& case_name);

// A case the audit file records that case_dirs takes in: an object entry
// whose `agent` and `skill` are text and whose name is a plain directory
// name with a directory under the working directory. `entry` is the
// document's own.
struct RecordedCaseDir {
    py::str case_dir;
    py::object agent, skill;
    py::object entry;
};
// Registers in case_dirs the recorded cases of the audit document as it
// stands, in document order and all at once once they are found
// (restore.cpp); with `only_new`, only those it lacks, the entries it holds
// left as they are, and nothing unless the document was read anew since the
// registry last took it in. Returns those it registered.
std::vector<RecordedCaseDir> register_recorded_cases(Orvane& self, bool only_new);

// The cases other writers configured since this instance took in the
// audit file, registered in case_dirs (case_registry.cpp): the document
// is read again only when another writer changed the file, and its cases
// are gone through only when it is a document case_dirs has not taken in;
// a file that cannot be read or parsed teaches nothing. Whether any case
// was registered. Skill objects keep their cases and inputs.
bool learn_recorded_cases(Orvane& self);

// Whether case_dirs holds `case_dir`, learning the cases other writers
// recorded first when it does not. Every lookup that would answer that a
// case is unknown asks this: one of a known case costs nothing more.
bool knows_case_dir(Orvane& self, const py::str& case_dir);

// A case whose directory was removed from the working directory (by hand,
// or by another program): its recorded phases show it configured, and its
// directory is gone. Such a case cannot run again, and nothing of its run
// is left to judge. `case_dir`: the case's directory, its name a plain
// one; `phases`: its entry's recorded phases (entry_phases).
bool case_dir_removed(const std::string& case_dir, py::handle phases);
// Whether the audit file records such a case of `agent` under the exact
// name `case_name`; one look at the directory where it is there.
bool recorded_case_removed(Orvane& self, const py::str& agent, const py::str& case_name);

// Case-relative notes (notes.cpp).
py::object _format_case_note(Orvane& self, const py::object& note, const py::str& case_dir);
py::object _format_case_result_notes(Orvane& self, const py::object& result, const py::str& case_dir);

// Registration (register.cpp).
void register_audit_module(py::module_& module);
void register_audit(OrvaneClass& cls);

}  // namespace brenvik::orvane
