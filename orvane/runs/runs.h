// The run lifecycle of configured cases: run (now, or staged for a batch),
// submit_run_batch, monitor_run, analyze and review_analyze.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/key_locks.h"
#include "common/process.h"
#include "orvane/audit/audit.h"
#include "orvane/orvane.h"
#include "orvane/validation/lifecycle_responses.h"

namespace brenvik::orvane {

// run.cpp
py::dict run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
// The run phase's block of a launch in run mode `mode`: staged, or, with
// `submit`, running or submitted.
py::dict run_block(py::handle mode, bool submit);
// One case's launch. `intent`: the launch the caller recorded the intent of
// (a batch records all its cases' at once), marked as reached once the
// launch touches the case; without it the case records its own, durably,
// before it touches anything of the launch before.
py::dict _run_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                       const py::str& case_name, const py::object& submit, LaunchIntent* intent);
// _run_one_case as the host calls it: under the case's launch lock.
py::dict run_one_case_under_lock(Orvane& self, const py::str& agent, const py::str& skill,
                                 const py::object& skill_obj, const py::str& case_name, const py::object& submit);

// batch.cpp
py::dict submit_run_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
// A batch launch, made in steps under the cases' launch locks and in an
// open batch of records: its staged cases checked (the run mode, each case's
// staging marker and script); its folder, script and launch record made, the
// batch named in each case's run record; then, once those records are
// durable, its start, which returns the batch record. A batch that fails to
// start is given up, so it never runs.
struct PreparedBatch {
    py::str mode;
    py::object skill_obj;
    std::vector<std::string> case_dirs;
    py::list case_names;
    std::string folder;
    py::str name;
};
PreparedBatch check_staged_batch(Orvane& self, const py::str& agent, const py::str& skill,
                                 const py::list& case_names);
void make_batch_folder(Orvane& self, const py::str& agent, const py::str& skill, PreparedBatch& batch);
py::dict start_staged_batch(Orvane& self, const py::str& agent, const py::str& skill, const PreparedBatch& batch);

// launch_lock.cpp: a launch of cases holds their launch locks from its
// check that none is in flight to its record of the launch, so that of two
// launches of a case, in any processes, one launches and the other finds
// it in flight. The locks are kernel locks on one file of the working
// directory, one key per exact case name, which die with their holder: a
// launcher killed part-way never leaves a case locked, and a launch the
// audit file marks as being made (`launching`) whose lock nobody holds had
// its launcher die. They are taken before the audit file's lock and never
// while it is held, so a skill's launcher that takes that lock to record
// its commands never waits for them, and in one order, so overlapping
// launches never wait in a circle. A lock another launch keeps for longer
// than a few seconds (its launcher stopped, say) is not waited for: the
// case counts as in flight.
class LaunchLocks {
public:
    // The cases as a call names them (short names completed); anything but
    // a text names none. Raises the in-flight refusal of `operation` for
    // the cases whose locks another launch keeps.
    LaunchLocks(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                py::handle case_names);

private:
    KeyLocks locks_;
};
// Waits, as long as a launch waits for a case's lock, until no launch of the
// exact case names is under way any more; returns then, or when that time
// is up.
void await_launches(Orvane& self, const py::list& case_names);
// Whether a launch of an exact case name is under way now, in this process
// or another; the lock file is opened once for any number of questions.
class LaunchesUnderWay {
public:
    explicit LaunchesUnderWay(const Orvane& self);
    bool of(py::handle case_name) const;

private:
    KeyProbe probe_;
};

// launch_state.cpp: how far the launch of a case has come, the one answer
// that the lifecycle-order check, the launches, the monitor, the
// prerequisite state and the scenario engine's run steps share.
//   not_launched: never launched, or its launch failed at once, or it was
//     staged and no batch launch of it went through (none was made, it was
//     given up, or it stopped part-way and its batch can no longer begin);
//   starting: a batch launch of it that stopped part-way, some of its cases
//     still staged, whose batch may still begin until the next launch of
//     the case gives it up;
//   in_flight: launched, and its run may still be going, or a launch of it
//     is being made now;
//   ended: its completion marker exists (for a case a batch holds more than
//     once, that of its last run), or a monitor verdict "pass" or "warning"
//     on this very launch records its end;
//   lost: launched, without its completion marker, and nothing of its run
//     can still be going: the skill says its job is gone (its process group
//     killed, a machine restarted since, its container gone, the scheduler
//     no longer runs it), or the batch that was to run it ended, or was
//     lost before it began.
// Launches are counted in the audit file (the run phase's `launch`), so
// which monitor verdict is about which launch never rests on clocks. A
// launch makes its number durable first, marked `launching`, and only then
// touches the files of the launch before; one still so marked whose
// launcher died is not launched, unless the skill says its job is going.
enum class Launch { not_launched, starting, in_flight, ended, lost };
struct LaunchState {
    Launch kind = Launch::not_launched;
    py::object run_status = py::none();  // as the audit trail records it
    long long number = 0;                // the run phase's `launch`
    bool held = false;                   // its batch has a later run of it to do
    bool untold = false;                 // in flight, and nobody here can tell whether its run is gone
    bool being_launched = false;         // in flight because another launch of it is being made now
    // Its last launch's launcher died before it recorded the launch, or
    // before it handed over the batch it staged the case in, which nothing
    // going will begin.
    bool dead_launch = false;
    // Whether its run can be judged now: its launch ended, or no launch the
    // audit file records is about the run and its completion marker exists.
    // Never while a launch of it is in flight, nor for a launch whose
    // launcher died part-way, whose files may be the launch before's.
    bool finished = false;
};
class LaunchStates {
public:
    // For cases of the pair, from the audit file as it stands now; each
    // batch folder is read once. `locked`: the caller holds the launch locks
    // of the cases it asks about, so no launch of them is under way
    // elsewhere.
    LaunchStates(Orvane& self, const py::str& agent, const py::str& skill, bool locked);
    ~LaunchStates();
    LaunchStates(const LaunchStates&) = delete;
    LaunchStates& operator=(const LaunchStates&) = delete;
    // The state of an exact case name.
    LaunchState of(py::handle case_name);
    // Asks the skill at once about the jobs the states of `case_names`
    // (exact names) will ask about, where it answers for several jobs in one
    // call (`jobs_alive`): an engine is then asked once for all of them.
    // Every job is asked about at most once by one reader in any case.
    void ask_together(py::handle case_names);
    // The batch folder of the case's recorded batch launch, when it has one.
    std::optional<std::string> batch_folder(py::handle case_name);

private:
    LaunchState look(py::handle case_name);

    struct Looks;
    std::unique_ptr<Looks> looks_;
};
// The word of a state, as the scenario engine reads it.
const char* launch_word(Launch kind);
// {exact case name: {"state": word, "launched": whether the launch went
// through (its run went, goes or was lost), "run_status": status}} for the distinct names of `case_names`, in their first places. A
// case another launch is being made of is answered once that launch is
// through, waiting for it as a launch would wait for its lock.
py::dict _launch_states(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);

// The distinct exact names of `case_names`, each in its first place (texts
// only): a name listed twice is one case, whose second run follows the
// first. The audit trail knows a case by its full name only, which a caller
// may shorten.
py::list distinct_names(const py::str& agent, py::handle case_names);

// in_flight.cpp: the cases of a call whose launch is in flight (the
// distinct exact names of `case_names`, each in its first place), and the
// claim of cases for a launch.
InFlight launches_in_flight(Orvane& self, const py::str& agent, const py::str& skill, py::handle case_names);
// Raises the in-flight refusal of `operation` (a RuntimeError that says what
// to call instead) for `flying`.
[[noreturn]] void refuse_launch(const char* operation, const py::str& agent, const py::str& skill,
                                const InFlight& flying);
// Under the cases' launch locks, before anything is changed: refuses the
// launch when any of them has a launch in flight; otherwise gives up the
// batches of theirs that stopped launchers left unstarted, so that they
// never start, and the cases are the launch's to make.
void claim_cases_for_launch(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                            py::handle case_names);

// monitor.cpp
py::dict monitor_run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                     const py::object& wait, const py::object& timeout);
py::dict _monitor_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_name, const py::object& wait, const py::object& timeout);
// The first look at each case of one monitor_run call (by its place in the
// call's list): one reader serves them all, and asks the skill about their
// jobs together, so that an engine is asked once about a batch, or about
// the listed jobs, whatever the number of cases; once a case has waited, a
// new reader looks at the cases after it.
class FirstLooks {
public:
    FirstLooks(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
    ~FirstLooks();
    FirstLooks(const FirstLooks&) = delete;
    FirstLooks& operator=(const FirstLooks&) = delete;
    LaunchState of(const py::str& case_name, size_t place);
    void waited();

private:
    Orvane& self_;
    py::str agent_, skill_;
    py::list names_;
    std::unique_ptr<LaunchStates> reader_;
};
// _monitor_one_case, its first look from `first_looks` when given.
py::dict monitor_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                      const py::str& case_name, const py::object& wait, const py::object& timeout,
                      FirstLooks* first_looks, size_t place);

// analyze.cpp, review.cpp
py::dict analyze(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                 const py::object& analysis_parameters);
py::dict _analyze_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_name, const py::object& analysis_parameters);
py::dict review_analyze(Orvane& self, const py::str& agent, const py::str& skill, const py::object& case_name);

// Registration (register.cpp).
void register_runs(OrvaneClass& cls);

}  // namespace brenvik::orvane
