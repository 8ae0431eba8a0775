// The run lifecycle of configured cases: run (now, or staged for a batch),
// submit_run_batch, monitor_run, analyze and review_analyze.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/key_locks.h"
#include "common/launch_kinds.h"
#include "common/process.h"
#include "orvane/audit/audit.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

// run.cpp
py::dict run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
// The run phase's block of a launch in run mode `mode`: staged, or, with
// `submit`, running or submitted.
py::dict run_block(py::handle mode, bool submit);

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
    LaunchLocks(Orvane& self, const char* operation, const py::str& agent, const py::str& skill, py::handle case_names);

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

// in_flight.cpp: the claim of cases for a launch, the one way a launch is
// taken. Making it takes the cases' launch locks and then refuses the
// launch (the in-flight refusal of `operation`, a RuntimeError) when any of
// them has a launch in flight; otherwise it gives up the batches of theirs
// that stopped launchers left unstarted, so that they never start, and the
// cases are the launch's to make until the claim ends. Every launch
// function takes the claim it launches under and holds it to its cases: a
// launch of a case the claim does not hold is a programming error, raised
// before the case is touched.
class LaunchClaim {
public:
    LaunchClaim(Orvane& self, const char* operation, const py::str& agent, const py::str& skill, py::handle case_names);

    // Raises a RuntimeError naming the fault unless the claim holds the
    // exact case name `case_name` of the pair.
    void require(const py::str& agent, const py::str& skill, py::handle case_name) const;

private:
    LaunchLocks locks_;
    py::str agent_, skill_;
    py::set cases_;  // the exact names it holds
};

// One case's launch under `claim`. `intent`: the launch the caller recorded
// the intent of (a batch records all its cases' at once), marked as reached
// once the launch touches the case; without it the case records its own,
// durably, before it touches anything of the launch before.
py::dict _run_one_case(Orvane& self, const LaunchClaim& claim, const py::str& agent, const py::str& skill,
                       const py::object& skill_obj, const py::str& case_name, const py::object& submit,
                       LaunchIntent* intent);
// _run_one_case as the host calls it: under a claim of its own.
py::dict run_one_case_claimed(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                              const py::str& case_name, const py::object& submit);

// batch.cpp
py::dict submit_run_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
// A batch launch, made in steps under the cases' claim and in an open batch
// of records: its staged cases checked (the run mode, each case's staging
// marker and script); its folder, script and launch record made, the batch
// named in each case's run record; then, once those records are durable,
// its start, which returns the batch record. A batch that fails to start is
// given up, so it never runs.
struct PreparedBatch {
    py::str mode;
    py::object skill_obj;
    std::vector<std::string> case_dirs;
    py::list case_names;
    std::string folder;
    py::str name;
};
PreparedBatch check_staged_batch(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
void make_batch_folder(Orvane& self, const LaunchClaim& claim, const py::str& agent, const py::str& skill,
                       PreparedBatch& batch);
py::dict start_staged_batch(const LaunchClaim& claim, const py::str& agent, const py::str& skill,
                            const PreparedBatch& batch);

// launch_state.cpp: how far the launch of a case has come, the one answer
// that the lifecycle-order check, the launches, the monitor, the
// prerequisite state and the scenario engine's run steps share: a kind of
// `Launch`, whose facts are its row in common/launch_kinds.h. Launches are
// counted in the audit file (the run phase's `launch`), so which monitor
// verdict is about which launch never rests on clocks. A launch makes its
// number durable first, marked `launching`, and only then touches the
// files of the launch before.
struct LaunchState {
    Launch kind = Launch::not_launched;
    py::object run_status = py::none();  // as the audit trail records it
    long long number = 0;                // the launch the look is about
    // not_launched: no launch of the audit file's is about the run, and its
    // completion marker exists, which alone judges it then.
    bool marker_alone = false;
    // Where nothing here can tell whether its run is going (a run on another
    // machine, a skill or engine that does not say, a skill hook that
    // failed): why, as a text; None where it can be told. Such a run stays
    // in flight until it writes its completion marker.
    py::object unknown_why = py::none();
    // launch_failed: the note its run phase records.
    py::object failure_note = py::none();
    // in_flight: what its engine says of its job that waits (why it waits),
    // a sentence the monitor's answer adds; None for nothing.
    py::object waits_why = py::none();
    // lost: the monitor's note where more is known than its row's note
    // (why its job ended before the run began); None for the row's.
    py::object lost_note = py::none();
    // starting, batch_not_handed_over: the folder of the batch whose launch
    // record is still pending, which the next launch of the case gives up.
    std::optional<std::string> pending_batch;
};
// Whether its run can be judged now: its launch ended, or no launch of
// record is about the run and its marker exists. Never while a launch of it
// is in flight, nor for a launch whose launcher died part-way, whose files
// may be the launch before's.
bool can_be_judged(const LaunchState& state);
// Facts of its row (common/launch_kinds.h): whether a launch of it is in
// flight (a new launch would run beside it), and whether the monitor adopts
// it (its launch went through unrecorded, its launcher dead).
bool is_in_flight(Launch kind);
bool to_adopt(Launch kind);
// `_launch_states`' answer for a case of that kind whose run phase records
// `run_status`: its row's word, and whether its launch went through.
py::dict launch_answer(Launch kind, py::handle run_status);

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

    struct Evidence;

private:
    std::unique_ptr<Evidence> evidence_;
};
// {exact case name: {"state": the word of its kind, "launched":
// whether the launch went through (its run went, goes or was lost),
// "run_status": status}} for the distinct names of `case_names`, in their
// first places. A case another launch is being made of is answered once
// that launch is through, waiting for it as a launch would wait for its
// lock.
py::dict _launch_states(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);

// in_flight.cpp: the distinct exact names of `case_names`, each in its
// first place (texts only): a name listed twice is one case, whose second
// run follows the first. The audit trail knows a case by its full name
// only, which a caller may shorten.
py::list distinct_names(const py::str& agent, py::handle case_names);

// in_flight.cpp: the cases of a call whose launch is in flight (the
// distinct exact names of `case_names`, each in its first place), and those
// among them whose run nobody here can tell gone, with why.
struct InFlight {
    py::list names;
    py::list unknown;
    py::list unknown_why;  // the reason of each of `unknown`, in its place
};
InFlight launches_in_flight(Orvane& self, const py::str& agent, const py::str& skill, py::handle case_names);
// The in-flight refusal of `operation`: which cases are in flight, what to
// call instead, and, for runs nobody here can tell gone, what ends the wait.
py::str launch_in_flight_message(const char* operation, const py::list& case_names);
py::str launch_in_flight_action(const char* operation, const py::str& agent, const py::str& skill,
                                const InFlight& flying);
// What ends the wait for a run nobody here can tell gone (`why`); `subject`
// names the run(s), e.g. "this run".
py::str unknown_run_text(py::handle subject, py::handle why);
// Raises the in-flight refusal of `operation` (a RuntimeError) for `flying`.
[[noreturn]] void refuse_launch(const char* operation, const py::str& agent, const py::str& skill,
                                const InFlight& flying);

// monitor.cpp
py::dict monitor_run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                     const py::object& wait, const py::object& timeout);
py::dict _monitor_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_name, const py::object& wait, const py::object& timeout);
// The launch states of the cases of one monitor_run call, by their place in
// the call's list: one reader serves the first look at all of them, and asks
// the skill about their jobs together, so that an engine is asked once about
// a batch, or about the listed jobs, whatever the number of cases; once a
// case has waited, a new reader looks at the cases after it.
class MonitorStates {
public:
    MonitorStates(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names);
    ~MonitorStates();
    MonitorStates(const MonitorStates&) = delete;
    MonitorStates& operator=(const MonitorStates&) = delete;
    LaunchState first_look(const py::str& case_name, size_t place);
    void waited();

private:
    Orvane& self_;
    py::str agent_, skill_;
    py::list names_;
    std::unique_ptr<LaunchStates> reader_;
};
// _monitor_one_case, its first look from `states` when given.
py::dict monitor_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                      const py::str& case_name, const py::object& wait, const py::object& timeout,
                      MonitorStates* states, size_t place);

// analyze.cpp, review.cpp
py::dict analyze(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names,
                 const py::object& analysis_parameters);
py::dict _analyze_one_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_name, const py::object& analysis_parameters);
py::dict review_analyze(Orvane& self, const py::str& agent, const py::str& skill, const py::object& case_name);

// prereq_state.cpp: readiness of a prerequisite case, from the monitor
// verdict on its current launch, else how far that launch has come: ready,
// running, failed or configured_not_run.
py::str get_prerequisite_case_state(Orvane& self, const py::str& prereq_case_name);

// Registration (register.cpp).
void register_runs(OrvaneClass& cls);

}  // namespace brenvik::orvane
