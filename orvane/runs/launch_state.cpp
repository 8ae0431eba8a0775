// How far the launch of a case has come. The audit trail tells whether and
// how the case was launched (its run phase: status, launch number, the batch
// of a batch launch); the files tell the rest: the completion marker, the
// batch's records, and, while the marker is absent, whether anything of the
// run can still be going, which only the launcher that started it can say:
// the skill for the jobs it started (`is_job_alive`), Orvane for the batch
// processes it started itself. A case never launched costs one look at its
// files, for its marker.
#include <map>
#include <set>
#include <utility>

#include "common/args.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"
#include "orvane/run_files.h"
#include "orvane/runs/batch_folder.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

constexpr const char* kJobHook = "is_job_alive";
// The optional batch form of the question: a list of job directories in,
// a list of answers out, so that an engine is asked about them at once.
constexpr const char* kJobsHook = "jobs_alive";

// The recorded phases of a case in the audit document's `cases`.
py::object case_phases(const py::dict& cases, py::handle case_name) {
    py::object entry = dict_get(cases, case_name);
    return is_dict(entry) ? dict_get(entry, py::str("phases")) : py::object(py::none());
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

// A skill's answer about a job: True going, False gone, anything else no
// way to tell.
Liveness liveness_of_answer(py::handle answer) {
    if (answer.ptr() == Py_True) return Liveness::going;
    if (answer.ptr() == Py_False) return Liveness::gone;
    return Liveness::unknown;
}

// Whether the skill answers whether a job of its can still be going
// (`is_job_alive`, and optionally `jobs_alive` for several job directories
// at once); without it a run that was killed stays in flight until its
// completion marker is written.
bool knows_its_jobs(const py::object& skill_obj) {
    return !skill_obj.is_none() && py::hasattr(skill_obj, kJobHook);
}

// What the skill says of a job it started from `job_dir`; no way to tell
// without the hook, or when the hook fails.
Liveness job_liveness(const py::object& skill_obj, const std::string& job_dir) {
    if (!knows_its_jobs(skill_obj)) return Liveness::unknown;
    try {
        return liveness_of_answer(skill_obj.attr(kJobHook)(py_path(job_dir)));
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        return Liveness::unknown;
    }
}

// Where an attribute of the skill comes from: the object itself, or the
// first class of its type that defines it; None when it has none.
py::object owner_of(const py::object& skill_obj, const char* name) {
    py::object own = py::getattr(skill_obj, "__dict__", py::none());
    if (is_dict(own) && py::reinterpret_borrow<py::dict>(own).contains(name)) return skill_obj;
    for (py::handle type : py::reinterpret_borrow<py::tuple>(py::type::handle_of(skill_obj).attr("__mro__"))) {
        py::object defined = py::getattr(type, "__dict__", py::none());
        if (defined.is_none()) continue;
        if (truthy(defined.attr("__contains__")(name))) return py::reinterpret_borrow<py::object>(type);
    }
    return py::none();
}

// Whether the skill's batch form answers as its own `is_job_alive` would:
// both come from the same place, so that one that tells its jobs its own
// way is never answered by a batch form it inherited.
bool asks_together(const py::object& skill_obj) {
    if (!knows_its_jobs(skill_obj) || !py::hasattr(skill_obj, kJobsHook)) return false;
    py::object single = owner_of(skill_obj, kJobHook);
    return !single.is_none() && single.is(owner_of(skill_obj, kJobsHook));
}

// What the skill says of several jobs at once, through its batch form; none
// when it has none, or the answer is not one per job.
std::optional<std::vector<Liveness>> jobs_liveness(const py::object& skill_obj, const std::vector<std::string>& dirs) {
    if (!asks_together(skill_obj)) return std::nullopt;
    py::list asked;
    for (const auto& dir : dirs) asked.append(py_path(dir));
    py::object answers;
    try {
        answers = skill_obj.attr(kJobsHook)(asked);
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        return std::nullopt;
    }
    if (!PyList_CheckExact(answers.ptr())) return std::nullopt;
    py::list listed = list_snapshot(answers);
    if (listed.size() != dirs.size()) return std::nullopt;
    std::vector<Liveness> found;
    for (py::handle answer : listed) found.push_back(liveness_of_answer(answer));
    return found;
}

// Whether a launch of that kind went through: its run went, goes or was
// lost, and launching the case again would repeat it.
bool launched(Launch kind) { return kind == Launch::in_flight || kind == Launch::ended || kind == Launch::lost; }

}  // namespace

// What one round of questions has looked at: the audit document and each
// batch folder, with what it was found to hold.
struct LaunchStates::Looks {
    struct Batch {
        std::string folder;
        BatchRecord record = BatchRecord::none;
        bool names_read = false;
        std::optional<std::vector<std::string>> names;
        std::optional<long long> progress;
        std::optional<bool> handed_over;
        // What its own process record says, then what the whole answer is.
        std::optional<Liveness> own;
        std::optional<Liveness> liveness;
    };

    Looks(Orvane& self_, py::object skill_obj_, bool locked) : self(self_), skill_obj(std::move(skill_obj_)) {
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
    // round; while the round only gathers the jobs to ask about, no answer.
    Liveness job(const std::string& job_dir, long long launch = 0) {
        std::string key = job_key(job_dir, launch);
        auto known = jobs.find(key);
        if (known != jobs.end()) return known->second;
        if (gathering) {
            if (asked_keys.insert(key).second) asked.emplace_back(key, job_dir);
            return Liveness::unknown;
        }
        return jobs[key] = job_liveness(skill_obj, job_dir);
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
    Liveness liveness_of(Batch& batch) {
        if (batch.liveness) return *batch.liveness;
        if (!batch.own) batch.own = process_record_liveness(batch.folder);
        Liveness found = *batch.own != Liveness::unknown ? *batch.own : job(batch.folder);
        if (!gathering) batch.liveness = found;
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
        if (!batch.handed_over) {
            batch.handed_over = true;
            if (names_of(batch)) {
                for (const auto& name : *batch.names) {
                    if (!is_plain_component(name)) continue;
                    if (is_regular_file(path_join(path_join(self.work_dir_fs, name), kRunStagedMarker))) {
                        batch.handed_over = false;
                        break;
                    }
                }
            }
        }
        return *batch.handed_over;
    }

    // Whether the batch holds the case more than once and has not begun its
    // last run yet.
    bool holds_later_run(Batch& batch, const std::string& case_name) {
        if (!names_of(batch)) return false;
        long long runs = 0, last = -1;
        for (size_t place = 0; place < batch.names->size(); ++place) {
            if ((*batch.names)[place] != case_name) continue;
            ++runs;
            last = static_cast<long long>(place);
        }
        if (runs < 2) return false;
        if (!batch.progress) batch.progress = batch_progress(batch.folder);
        return *batch.progress < last;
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

    Orvane& self;
    py::object skill_obj;
    std::optional<LaunchesUnderWay> under_way;
    py::dict cases;
    std::map<std::string, Batch> batches;
    std::map<std::string, Liveness> jobs;
    bool gathering = false;
    // The jobs a gathering round met, each once: {key, job directory}.
    std::vector<std::pair<std::string, std::string>> asked;
    std::set<std::string> asked_keys;

    std::vector<std::pair<std::string, std::string>> take_asked() {
        gathering = false;
        asked_keys.clear();
        return std::exchange(asked, {});
    }
};

LaunchStates::LaunchStates(Orvane& self, const py::str& agent, const py::str& skill, bool locked) {
    py::object skill_obj = py::none();
    try {
        skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    } catch (py::error_already_set& error) {
        // A pair no longer installed still has its launches; only what its
        // skill would say of its jobs is missing.
        if (!is_ordinary(error)) throw;
    }
    looks_ = std::make_unique<Looks>(self, skill_obj, locked);
}

LaunchStates::~LaunchStates() = default;

void LaunchStates::ask_together(py::handle case_names) {
    Looks& looks = *looks_;
    if (!asks_together(looks.skill_obj)) return;
    looks.read_cases();
    looks.gathering = true;
    try {
        for (py::handle name : list_snapshot(case_names)) look(name);
    } catch (...) {
        looks.take_asked();
        throw;
    }
    std::vector<std::pair<std::string, std::string>> jobs = looks.take_asked();
    if (jobs.empty()) return;
    std::vector<std::string> dirs;
    for (const auto& job : jobs) dirs.push_back(job.second);
    // Without a usable answer, each job is asked on its own when it counts.
    std::optional<std::vector<Liveness>> found = jobs_liveness(looks.skill_obj, dirs);
    if (!found) return;
    for (size_t index = 0; index < jobs.size(); ++index) looks.jobs[jobs[index].first] = (*found)[index];
}

LaunchState LaunchStates::of(py::handle case_name) {
    // The audit file as it stands now (read again only once another writer
    // changed it): a reader that serves many questions never answers from a
    // launch that has been made since.
    looks_->read_cases();
    LaunchState state = look(case_name);
    if (state.kind != Launch::lost) return state;
    // Nothing of the run is going any more, and its files were looked at
    // before that was found: a run that ended meanwhile wrote its marker
    // before its processes ended. Once they are gone, what it left is all
    // it will leave: one more look at its files is final.
    looks_->look_again_at_files();
    return look(case_name);
}

LaunchState LaunchStates::look(py::handle case_name) {
    Looks& looks = *looks_;
    LaunchState state;
    if (!is_str(case_name)) return state;
    py::object phases = case_phases(looks.cases, case_name);
    py::object run = recorded_phase(phases, "run");
    state.run_status = phase_field(run, "status");
    state.number = current_launch(run);
    // A launch being made elsewhere now is in flight, whatever it finds.
    if (looks.under_way && looks.under_way->of(case_name)) {
        state.kind = Launch::in_flight;
        state.being_launched = true;
        // The launch being made may yet be withdrawn: what is judged meanwhile
        // is the launch on record.
        state.number = phase_launch(run);
        return state;
    }
    // A case is a plain directory of the working directory; a name that
    // cannot be one has no files to look at.
    std::optional<std::string> name_fs = fs_name(case_name);
    if (!name_fs || !is_plain_component(*name_fs)) return state;
    std::string case_dir = path_join(looks.self.work_dir_fs, *name_fs);
    if (launch_being_made(run)) {
        // Nobody holds the case's lock (or the caller does, before its own
        // launch): the launcher of this launch died before its record. The
        // files may be the launch before's, partly gone, and say nothing of
        // this one: only a job the skill says is going makes it launched.
        state.dead_launch = true;
        if (looks.job(case_dir, state.number) == Liveness::going) state.kind = Launch::in_flight;
        return state;
    }
    // A run that no launch of the audit file's is about is judged by its
    // marker alone.
    bool marker = is_regular_file(path_join(case_dir, kRunFinishedMarker));
    state.finished = marker;
    if (!launched_status(state.run_status)) return state;

    Looks::Batch* batch = nullptr;
    if (equals(state.run_status, "staged") && !staged_before_batches_were_named(run, state.number)) {
        batch = looks.batch_of(run);
        if (batch == nullptr || batch->record == BatchRecord::abandoned) return state;
        state.finished = false;
        if (batch->record == BatchRecord::pending) {
            // A launch that went through has taken every staging marker of its
            // batch, which is on its way (or was lost before it began), and is
            // judged as one that began. One that stopped part-way left some:
            // its batch may still begin until the next launch of its cases
            // gives it up, and one whose process is gone never will, so its
            // cases were never launched.
            Liveness liveness = looks.liveness_of(*batch);
            bool gone = liveness == Liveness::gone;
            if (!looks.handed_over(*batch)) {
                state.kind = gone ? Launch::not_launched : Launch::starting;
                // Its launcher is gone, and so is any process that would
                // begin it, or none can be told: waiting does not begin it.
                state.dead_launch = liveness != Liveness::going;
                return state;
            }
            if (gone) {
                state.kind = Launch::lost;
                return state;
            }
        }
        state.held = looks.holds_later_run(*batch, base_name(case_dir));
    }
    py::object monitor = recorded_phase(phases, "monitor_run");
    py::object verdict = phase_field(monitor, "status");
    bool verdict_on_this_launch =
        (equals(verdict, "pass") || equals(verdict, "warning")) && monitor_on_current_launch(run, monitor);
    state.finished = !state.held && (verdict_on_this_launch || marker);
    if (state.finished) {
        state.kind = Launch::ended;
        return state;
    }
    Liveness job = looks.job(case_dir, state.number);
    Liveness whole = job;
    if (job != Liveness::going && batch != nullptr) whole = looks.liveness_of(*batch);
    state.kind = whole == Liveness::gone ? Launch::lost : Launch::in_flight;
    // Nothing here can tell such a run gone: it ends with its marker.
    state.untold = whole == Liveness::unknown;
    return state;
}

std::optional<std::string> LaunchStates::batch_folder(py::handle case_name) {
    if (!is_str(case_name)) return std::nullopt;
    py::object run = recorded_phase(case_phases(looks_->cases, case_name), "run");
    if (!equals(phase_field(run, "status"), "staged")) return std::nullopt;
    Looks::Batch* batch = looks_->batch_of(run);
    if (batch == nullptr) return std::nullopt;
    return batch->folder;
}

const char* launch_word(Launch kind) {
    switch (kind) {
        case Launch::starting:
            return "starting";
        case Launch::in_flight:
            return "in_flight";
        case Launch::ended:
            return "ended";
        case Launch::lost:
            return "lost";
        case Launch::not_launched:
            break;
    }
    return "not_launched";
}

py::dict _launch_states(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names) {
    py::list listed = list_snapshot(case_names);
    for (py::handle name : listed) typed_arg<py::str>(name, "case_name");
    py::list names = distinct_names(agent, listed);
    std::vector<LaunchState> found;
    py::list being_launched;
    {
        LaunchStates states(self, agent, skill, false);
        for (py::handle name : names) {
            found.push_back(states.of(name));
            if (found.back().being_launched) being_launched.append(name);
        }
    }
    // A launch another process is making now may yet fail: what it came to
    // is the answer, once it is through (a launch that takes longer stays
    // in flight).
    if (!being_launched.empty()) {
        await_launches(self, being_launched);
        LaunchStates again(self, agent, skill, false);
        for (size_t index = 0; index < found.size(); ++index) {
            if (found[index].being_launched) found[index] = again.of(names[index]);
        }
    }
    py::dict answers;
    for (size_t index = 0; index < found.size(); ++index) {
        py::dict answer;
        answer["state"] = launch_word(found[index].kind);
        answer["launched"] = py::bool_(launched(found[index].kind));
        answer["run_status"] = found[index].run_status;
        answers[names[index]] = answer;
    }
    return answers;
}

}  // namespace brenvik::orvane
