// How far the launch of a case has come. The audit trail tells whether and
// how the case was launched (its run phase: status, launch number, the mark
// of a launch being made, the batch of a batch launch); the files tell the
// rest: the completion marker, the batch's records, and, while the marker is
// absent, whether anything of the run can still be going, which only the
// launcher that started it can say: the skill for the jobs it started
// (skill_jobs.h), Orvane for the batch processes it started itself. A case
// never launched costs one look at its files, for its marker. A look goes
// by what it looks at: the mark of a launch being made, the batch a staged
// case was launched in, and the run's job.
#include <map>
#include <set>
#include <utility>

#include "common/args.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/run_notes.h"
#include "common/values.h"
#include "common/verdicts.h"
#include "orvane/audit/audit.h"
#include "orvane/registry/registry.h"
#include "orvane/run_files.h"
#include "orvane/runs/batch_folder.h"
#include "orvane/runs/launch_failure.h"
#include "orvane/runs/runs.h"
#include "orvane/runs/skill_jobs.h"

namespace brenvik::orvane {
namespace {

// The recorded phases of a case in the audit document's `cases`.
py::object case_phases(const py::dict& cases, py::handle case_name) {
    return entry_phases(case_name, dict_get(cases, case_name), DamagedEntry::records_nothing);
}

bool launched_status(py::handle status) {
    return equals(status, "running") || equals(status, "submitted") || equals(status, "staged");
}

// A case staged by a launch made before launches were counted and batches
// named: the audit file cannot tell its batch, so it counts as launched, in
// flight until its run writes its marker.
bool staged_before_batches_were_named(py::handle run, long long launch) {
    return launch == 0 && phase_field(run, "batch_name").is_none();
}

// A launch recorded as failed: nothing of it ran, and a completion marker in
// the case is the launch before's. One recorded before launches were
// counted is judged by its marker, as it always was.
bool failed_launch_on_record(py::handle run) { return is_failure(phase_field(run, "status")) && phase_launch(run) > 0; }

}  // namespace

// What one reader of launch states has looked at: the audit document, each
// batch folder with what it was found to hold, and what the skill said of
// each job.
struct LaunchStates::Evidence {
    struct Batch {
        std::string folder;
        BatchRecord record = BatchRecord::none;
        bool names_read = false;
        std::optional<std::vector<std::string>> names;
        std::optional<long long> progress;
        std::optional<bool> handed_over;
        // What its own process record says, then what is known of it in all.
        std::optional<Liveness> own;
        std::optional<JobAnswer> process;
    };

    Evidence(Orvane& self_, py::object skill_obj_, bool locked) : self(self_), skill_obj(std::move(skill_obj_)) {
        // Holding the cases' locks, the caller knows no other launch of them is under way.
        if (!locked) under_way.emplace(self);
    }

    // The batch the run phase names, looked at once; none when it names
    // none a folder of ours can hold.
    Batch* batch_of(py::handle run) {
        py::object name = phase_field(run, "batch_name");
        std::optional<std::string> folder_name = is_str(name) ? fs_name(name) : std::nullopt;
        if (!folder_name || !is_plain_component(*folder_name)) return nullptr;
        auto found = batches.find(*folder_name);
        if (found == batches.end()) {
            Batch batch;
            batch.folder = path_join(batch_root(self.work_dir_fs), *folder_name);
            batch.record = batch_record(batch.folder);
            found = batches.emplace(*folder_name, std::move(batch)).first;
        }
        return &found->second;
    }

    // What the skill says of the job started from `job_dir` for the case's
    // launch `launch` (a batch folder serves one launch), asked once per
    // reader; while the reader only gathers the jobs to ask about, no answer.
    JobAnswer job(const std::string& job_dir, long long launch = 0) {
        std::string key = job_key(job_dir, launch);
        auto known = jobs.find(key);
        if (known != jobs.end()) return known->second;
        if (gathering) {
            if (asked_keys.insert(key).second) asked.emplace_back(key, job_dir);
            return {};
        }
        JobAnswer answer = ask_job(skill_obj, job_dir);
        // The batch form failed on it before: that is why it cannot be told.
        if (answer.liveness == Liveness::unknown && !together_failure.is_none()) answer.unknown_why = together_failure;
        return jobs[key] = answer;
    }

    // The cases of the audit document as it stands now.
    void read_cases() {
        CachedWorkflow workflow = cached_workflow(self, false);
        cases = workflow_cases(workflow.document);
    }

    // An answer holds for the launch it was asked for: one made since is asked
    // about anew.
    static std::string job_key(const std::string& job_dir, long long launch) {
        return std::to_string(launch) + ":" + job_dir;
    }

    // The batch's own process record (docker, native), else what the skill
    // says of the job it submitted from the folder (hpc).
    JobAnswer process_of(Batch& batch) {
        if (batch.process) return *batch.process;
        if (!batch.own) batch.own = process_record_liveness(batch.folder);
        JobAnswer found = *batch.own != Liveness::unknown ? JobAnswer{*batch.own, py::none()} : job(batch.folder);
        if (!gathering) batch.process = found;
        return found;
    }

    const std::optional<std::vector<std::string>>& names_of(Batch& batch) {
        if (!batch.names_read) {
            batch.names = batch_case_names(batch.folder);
            batch.names_read = true;
        }
        return batch.names;
    }

    // Whether the launch of the batch went through to its end: no case of
    // it is staged any more (one whose cases cannot be read counts as
    // launched: it may be running).
    bool handed_over(Batch& batch) {
        if (!batch.handed_over) batch.handed_over = !names_of(batch) || !any_still_staged(*batch.names);
        return *batch.handed_over;
    }

    bool any_still_staged(const std::vector<std::string>& names) const {
        for (const auto& name : names) {
            if (is_regular_file(path_join(path_join(self.work_dir_fs, name), kRunStagedMarker))) return true;
        }
        return false;
    }

    // How often the batch holds the case, and the place of its last run.
    std::pair<long long, long long> runs_of(Batch& batch, const std::string& case_name) {
        long long runs = 0, last = -1;
        if (!names_of(batch)) return {runs, last};
        for (size_t place = 0; place < batch.names->size(); ++place) {
            if ((*batch.names)[place] != case_name) continue;
            ++runs;
            last = static_cast<long long>(place);
        }
        return {runs, last};
    }

    long long progress_of(Batch& batch) {
        if (!batch.progress) batch.progress = batch_progress(batch.folder);
        return *batch.progress;
    }

    // Whether the batch holds the case more than once and has not begun its
    // last run yet.
    bool holds_later_run(Batch& batch, const std::string& case_name) {
        auto [runs, last] = runs_of(batch, case_name);
        return runs >= 2 && progress_of(batch) < last;
    }

    // Whether the batch, its process going, has not yet begun a run past
    // the case's last: that run is still to come or under way, so a marker
    // in the case (one written by hand) is not its end.
    bool may_still_run(Batch& batch, const std::string& case_name) {
        auto [runs, last] = runs_of(batch, case_name);
        if (runs == 0 || progress_of(batch) > last) return false;
        return process_of(batch).liveness == Liveness::going;
    }

    // The batches' records and progress are read again; what was found of
    // their processes stands.
    void look_again_at_files() {
        for (auto& [name, batch] : batches) {
            (void)name;
            batch.record = batch_record(batch.folder);
            batch.names_read = false;
            batch.progress.reset();
            batch.handed_over.reset();
        }
    }

    std::vector<std::pair<std::string, std::string>> take_asked() {
        gathering = false;
        asked_keys.clear();
        return std::exchange(asked, {});
    }

    Orvane& self;
    py::object skill_obj;
    std::optional<LaunchesUnderWay> under_way;
    py::dict cases;
    std::map<std::string, Batch> batches;
    std::map<std::string, JobAnswer> jobs;
    // Why the jobs asked together cannot be told, when the batch form failed.
    py::object together_failure = py::none();
    bool gathering = false;
    // The jobs a gathering reader met, each once: {key, job directory}.
    std::vector<std::pair<std::string, std::string>> asked;
    std::set<std::string> asked_keys;
};

namespace {

using Evidence = LaunchStates::Evidence;

// A launch still marked as being made, whose lock nobody holds (or the
// caller does, before its own launch): its launcher died before its record.
// The mark cleared the `commands` of the launch before from the run phase:
// commands there now were recorded by this launch's skill launcher, which
// records them once it has forgotten the jobs of the launch before and
// before it starts its own, and after Orvane removed the marker of the
// launch before. Then the job the case records, and its marker, are this
// launch's: it is adopted, as its launcher would have recorded it, when it
// is going, cannot be told, or ran and left its marker. Without them the
// files may be the launch before's: a job that is going keeps the case in
// flight, unadopted, and once it has ended the launch did not go through,
// unless it failed and left its failure, its records refused.
LaunchState look_at_mark(Evidence& evidence, LaunchState state, py::handle run, const std::string& case_dir,
                         bool marker) {
    JobAnswer job = evidence.job(case_dir, state.number);
    bool own_job = truthy(phase_field(run, "commands"));
    if (own_job && job.liveness != Liveness::going && marker) {
        state.kind = Launch::ended_unrecorded;
    } else if (own_job && (job.liveness == Liveness::going || job.told)) {
        state.kind = Launch::adoptable;
        if (job.liveness == Liveness::unknown) state.unknown_why = job.unknown_why;
    } else if (job.liveness == Liveness::going) {
        state.kind = Launch::in_flight;
    } else if (py::object failure = left_launch_failure(case_dir, state.number); !failure.is_none()) {
        // Its records could not be written: it failed, and said why.
        state.kind = Launch::launch_failed;
        state.failure_note = failure;
    } else {
        state.kind = Launch::launch_not_through;
    }
    return state;
}

// The note of a run lost with its job, where its engine said why the job
// ended before the run began; None for the row's own.
py::object lost_note(const JobAnswer& job) {
    if (job.liveness != Liveness::gone || job.said.is_none()) return py::none();
    return cat(kLostRunToldNote, ": ", job.said);
}

// The note of a run its batch never began (the batch's last run of the
// case still to come) because a signal ended the batch's job first, where
// the batch recorded what ended it; None otherwise.
py::object never_begun_note(Evidence& evidence, Evidence::Batch& batch, const std::string& case_name) {
    auto [runs, last] = evidence.runs_of(batch, case_name);
    if (runs == 0 || evidence.progress_of(batch) >= last) return py::none();
    py::object why = batch_ended_why(batch.folder);
    return why.is_none() ? why : cat(kBatchEndedBeforeTurnNote, " (", why, ").");
}

// A batch launch that stopped part-way left some of its cases staged: its
// batch may still begin while the process that would begin it is going,
// until the next launch of its cases gives it up; otherwise waiting does
// not begin it.
LaunchState look_at_unhanded_batch(Evidence& evidence, Evidence::Batch& batch, LaunchState state) {
    JobAnswer process = evidence.process_of(batch);
    state.pending_batch = batch.folder;
    if (process.liveness == Liveness::going) {
        state.kind = Launch::starting;
        return state;
    }
    state.kind = Launch::batch_not_handed_over;
    if (process.liveness == Liveness::unknown) state.unknown_why = process.unknown_why;
    return state;
}

// A case staged in a batch: a final state where the batch says it all (given
// up, never handed over, or lost before it began), else none, and the run is
// judged as a run of that batch.
std::optional<LaunchState> look_at_batch(Evidence& evidence, Evidence::Batch* batch, const LaunchState& state) {
    if (batch == nullptr) return state;
    if (batch->record == BatchRecord::abandoned) {
        LaunchState given_up = state;
        given_up.kind = Launch::batch_given_up;
        return given_up;
    }
    if (batch->record != BatchRecord::pending) return std::nullopt;
    // A launch that went through has taken every staging marker of its
    // batch, which is on its way (or was lost before it began), and is
    // judged as one that began.
    if (!evidence.handed_over(*batch)) return look_at_unhanded_batch(evidence, *batch, state);
    JobAnswer process = evidence.process_of(*batch);
    if (process.liveness != Liveness::gone) return std::nullopt;
    LaunchState lost = state;
    lost.kind = Launch::lost;
    lost.pending_batch = batch->folder;
    lost.lost_note = lost_note(process);
    return lost;
}

// A case staged at a counted launch that names no batch: staged for a
// batch launch still to come while its staging marker is there (it is
// judged by its completion marker alone, as a run no launch of record is
// about); without it, left by a batch launch that failed before it named
// its batch: no launch will run it, as if its batch had been given up.
LaunchState look_at_unbatched(LaunchState state, const std::string& case_dir, bool marker) {
    if (!is_regular_file(path_join(case_dir, kRunStagedMarker))) {
        state.kind = Launch::batch_given_up;
        return state;
    }
    state.marker_alone = marker;
    return state;
}

// A case whose directory was removed holds nothing of a run any more: no
// job of it can be told, nor its run judged, and it cannot be launched
// again. A launch of record is lost, whatever it came to.
std::optional<LaunchState> look_at_removed(const std::string& case_dir, py::handle phases, LaunchState state) {
    if (!case_dir_removed(case_dir, phases)) return std::nullopt;
    if (launch_being_made(recorded_phase(phases, "run")) || launched_status(state.run_status)) {
        state.kind = Launch::lost;
    }
    return state;
}

// A launched run: ended by a verdict on this very launch or its marker
// (unless its batch has a later run of it to do, or has not yet passed its
// run while it goes), else in flight while anything of it may be going,
// else lost.
LaunchState look_at_run(Evidence& evidence, LaunchState state, py::handle phases, const std::string& case_dir,
                        Evidence::Batch* batch, bool marker) {
    bool later_run_to_come = batch != nullptr && evidence.holds_later_run(*batch, base_name(case_dir));
    py::object run = recorded_phase(phases, "run");
    py::object monitor = recorded_phase(phases, "monitor_run");
    py::object verdict = phase_field(monitor, "status");
    bool verdict_on_this_launch = is_passing_verdict(verdict) && monitor_on_current_launch(run, monitor);
    // Asked only of a marker that would end the run otherwise.
    if (marker && !verdict_on_this_launch && !later_run_to_come && batch != nullptr &&
        evidence.may_still_run(*batch, base_name(case_dir))) {
        marker = false;
    }
    if (!later_run_to_come && (verdict_on_this_launch || marker)) {
        state.kind = Launch::ended;
        return state;
    }
    JobAnswer run_job = evidence.job(case_dir, state.number);
    if (run_job.liveness != Liveness::going && batch != nullptr) run_job = evidence.process_of(*batch);
    state.kind = run_job.liveness == Liveness::gone ? Launch::lost : Launch::in_flight;
    // Nothing here can tell such a run gone: it ends with its marker.
    if (run_job.liveness == Liveness::unknown) state.unknown_why = run_job.unknown_why;
    if (run_job.liveness == Liveness::going) state.waits_why = run_job.said;
    if (state.kind == Launch::lost) {
        state.lost_note = batch != nullptr ? never_begun_note(evidence, *batch, base_name(case_dir)) : py::none();
        if (state.lost_note.is_none()) state.lost_note = lost_note(run_job);
    }
    return state;
}

// The case's directory, when its name can be one: a case is a plain
// directory of the working directory.
std::optional<std::string> case_directory(const Evidence& evidence, py::handle case_name) {
    std::optional<std::string> name_fs = fs_name(case_name);
    if (!name_fs || !is_plain_component(*name_fs)) return std::nullopt;
    return path_join(evidence.self.work_dir_fs, *name_fs);
}

// How far the launch on record has come, by the audit file and the files
// of the launch.
LaunchState look_at_records(Evidence& evidence, LaunchState state, py::handle phases, py::handle run,
                            const std::string& case_dir, bool marker) {
    if (failed_launch_on_record(run)) {
        state.kind = Launch::launch_failed;
        state.failure_note = phase_field(run, "note");
        return state;
    }
    if (!launched_status(state.run_status)) {
        // A run that no launch of the audit file's is about is judged by its marker alone.
        state.marker_alone = marker;
        return state;
    }
    Evidence::Batch* batch = nullptr;
    if (equals(state.run_status, "staged") && !staged_before_batches_were_named(run, state.number)) {
        batch = evidence.batch_of(run);
        if (batch == nullptr) return look_at_unbatched(state, case_dir, marker);
        if (std::optional<LaunchState> settled = look_at_batch(evidence, batch, state)) return *settled;
        if (batch->record == BatchRecord::pending) state.pending_batch = batch->folder;
    }
    return look_at_run(evidence, state, phases, case_dir, batch, marker);
}

// Whatever the records say (a marker the user wrote by hand, a launch that
// failed, an older audit file put back), a job the case directory records
// that may still be going keeps the case in flight: one the skill says is
// going, or, without the marker, one it says it cannot tell. The marker
// still ends a job that nothing can tell gone: writing it is the way out
// the answers name for such a run.
LaunchState held_by_its_job(Evidence& evidence, LaunchState state, const std::string& case_dir, bool marker) {
    if (is_in_flight(state.kind)) return state;
    JobAnswer job = evidence.job(case_dir, state.number);
    if (job.liveness != Liveness::going && (!job.told || marker)) return state;
    state.kind = Launch::in_flight;
    state.unknown_why = job.liveness == Liveness::going ? py::none() : job.unknown_why;
    state.waits_why = job.liveness == Liveness::going ? job.said : py::none();
    state.lost_note = py::none();
    return state;
}

LaunchState look(Evidence& evidence, py::handle case_name) {
    LaunchState state;
    if (!is_str(case_name)) return state;
    py::object phases = case_phases(evidence.cases, case_name);
    py::object run = recorded_phase(phases, "run");
    state.run_status = phase_field(run, "status");
    state.number = current_launch(run);
    // A launch being made elsewhere now is in flight, whatever it finds; it
    // may yet be withdrawn, so what is judged meanwhile is the launch on record.
    if (evidence.under_way && evidence.under_way->of(case_name)) {
        state.kind = Launch::being_launched;
        state.number = phase_launch(run);
        return state;
    }
    std::optional<std::string> case_dir = case_directory(evidence, case_name);
    if (!case_dir) return state;
    if (std::optional<LaunchState> removed = look_at_removed(*case_dir, phases, state)) return *removed;
    bool marker = is_regular_file(path_join(*case_dir, kRunFinishedMarker));
    if (launch_being_made(run)) return look_at_mark(evidence, state, run, *case_dir, marker);
    return held_by_its_job(evidence, look_at_records(evidence, state, phases, run, *case_dir, marker), *case_dir,
                           marker);
}

}  // namespace

LaunchStates::LaunchStates(Orvane& self, const py::str& agent, const py::str& skill, bool locked) {
    py::object skill_obj = py::none();
    try {
        skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    } catch (py::error_already_set& error) {
        // A pair no longer installed still has its launches; only what its
        // skill would say of its jobs is missing.
        if (!is_ordinary(error)) throw;
    }
    evidence_ = std::make_unique<Evidence>(self, skill_obj, locked);
}

LaunchStates::~LaunchStates() = default;

void LaunchStates::ask_together(py::handle case_names) {
    Evidence& evidence = *evidence_;
    if (!asks_together(evidence.skill_obj)) return;
    evidence.read_cases();
    evidence.gathering = true;
    try {
        for (py::handle name : list_snapshot(case_names)) look(evidence, name);
    } catch (...) {
        evidence.take_asked();
        throw;
    }
    std::vector<std::pair<std::string, std::string>> jobs = evidence.take_asked();
    if (jobs.empty()) return;
    std::vector<std::string> dirs;
    for (const auto& job : jobs) dirs.push_back(job.second);
    // Without a usable answer, each job is asked on its own when it counts.
    JobAnswers found = ask_jobs(evidence.skill_obj, dirs);
    evidence.together_failure = found.failure;
    if (!found.answers) return;
    for (size_t index = 0; index < jobs.size(); ++index) evidence.jobs[jobs[index].first] = (*found.answers)[index];
}

LaunchState LaunchStates::of(py::handle case_name) {
    // The audit file as it stands now (read again only once another writer
    // changed it): a reader that serves many questions never answers from a
    // launch that has been made since.
    evidence_->read_cases();
    LaunchState state = look(*evidence_, case_name);
    if (state.kind != Launch::lost) return state;
    // Nothing of the run is going any more, and its files were looked at
    // before that was found: a run that ended meanwhile wrote its marker
    // before its processes ended. Once they are gone, what it left is all
    // it will leave: one more look at its files is final.
    evidence_->look_again_at_files();
    return look(*evidence_, case_name);
}

}  // namespace brenvik::orvane
