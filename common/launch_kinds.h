// How far the launch of a case has come: the closed set of kinds, and every
// fact of each kind, in one table that both modules read. Orvane tells a
// case's kind (orvane/runs/launch_state.cpp) and takes from its row whether
// a launch of it is in flight, went through or is to be adopted, whether
// its run may still run, the word `_launch_states` answers it by and the
// monitor's answer at once; the scenario engine reads that word back as the
// row's reading. A kind is added as one row here; a row that leaves out a
// fact does not compile, and the checks below refuse one whose facts
// contradict each other.
#pragma once

#include <cstddef>

#include "common/run_notes.h"

namespace brenvik {

// How the scenario engine reads a kind.
enum class LaunchReading {
    // Never launched, or staged by nothing that recorded a batch it could
    // run in.
    not_launched,
    // Its last launch failed by itself; nothing of it went, and a launch
    // with the same inputs fails the same way.
    launch_failed,
    // Its launch did not go through (its launcher stopped part-way, or its
    // batch was given up), nothing of it is going and nothing will begin
    // it; a launch of it runs it anew.
    not_through,
    // Staged in a batch that stopped part-way and may still begin, until
    // the next launch of the case gives it up.
    starting,
    // A launch of it is being made, or went through and its run may still
    // be going.
    in_flight,
    // Its run ended (if unrecorded, the next monitor_run records it).
    ended,
    // It was launched, and nothing of its run can still be going.
    lost,
};

// Whether the run of a kind may still run, so that a prerequisite case of
// it reads "running" until a verdict says otherwise.
enum class MayRun {
    no,
    yes,
    // Only where nothing here can tell whether the process that would begin
    // its batch is going (the state's `unknown_why` is set): the next launch
    // of its cases gives that batch up first.
    if_untold,
};

// What the monitor answers at once, "fail", for a run no wait would end:
// the code its block carries under `error_code`, and its note.
struct AtOnce {
    const char* code = nullptr;  // none: the monitor waits for the run
    const char* note = nullptr;
    // The note is followed by ": " and the note the failed launch recorded,
    // or by ".".
    bool cites_failure = false;
};
inline constexpr AtOnce kMonitorWaits{};
constexpr AtOnce fails_at_once(const char* code, const char* note) { return {code, note, false}; }
constexpr AtOnce fails_citing_failure(const char* code, const char* note) { return {code, note, true}; }

// What holds of a kind, any of them together (kNoFacts: none).
inline constexpr unsigned kNoFacts = 0;
// A launch of it is in flight: a new launch would run beside it.
inline constexpr unsigned kInFlight = 1;
// Its launch went through: its run went, goes or was lost, and launching
// the case again would repeat it.
inline constexpr unsigned kWentThrough = 2;
// Its launch went through unrecorded, its launcher dead: the next look of
// the monitor records it as the launcher would have.
inline constexpr unsigned kToAdopt = 4;

// Every kind, one row each, in this order:
//   KIND(name, facts, may its run still run, the monitor's answer at once,
//        the engine's reading)
// Its name is also the word `_launch_states` answers it by, so that a
// reader tells every kind from every other.
#define BRENVIK_LAUNCH_KINDS(KIND)                                                                                    \
    /* Never launched, or staged by nothing that recorded a batch the case could run in. */                           \
    KIND(not_launched, kNoFacts, MayRun::no, kMonitorWaits, LaunchReading::not_launched)                              \
    /* Its last launch failed and was recorded so: no run of it is going, and a completion marker there is an earlier \
       launch's. */                                                                                                   \
    KIND(launch_failed, kNoFacts, MayRun::no, fails_citing_failure(kLaunchFailedCode, kFailedLaunchNote),             \
         LaunchReading::launch_failed)                                                                                \
    /* Its launcher died before it recorded the launch (still marked `launching`, its lock free), and no job of this  \
       launch is found: the skill says none is going, or the launch never reached the skill's launcher (no `commands` \
       of its own), whose files may be the launch before's. */                                                        \
    KIND(launch_not_through, kNoFacts, MayRun::no, fails_at_once(kLaunchNotThroughCode, kLostLaunchNote),             \
         LaunchReading::not_through)                                                                                  \
    /* Staged in a batch whose launcher died before it handed the batch over (some of its cases still staged), and no \
       process that would begin the batch is going. */                                                                \
    KIND(batch_not_handed_over, kNoFacts, MayRun::if_untold,                                                          \
         fails_at_once(kBatchNotHandedOverCode, kBatchNotHandedOverNote), LaunchReading::not_through)                 \
    /* Staged in a batch that was given up before it began. */                                                        \
    KIND(batch_given_up, kNoFacts, MayRun::no, fails_at_once(kBatchGivenUpCode, kBatchGivenUpNote),                   \
         LaunchReading::not_through)                                                                                  \
    /* Staged in a batch that stopped part-way and whose process is going: it may still begin, until the next launch  \
       of the case gives it up. */                                                                                    \
    KIND(starting, kNoFacts, MayRun::yes, kMonitorWaits, LaunchReading::starting)                                     \
    /* Another launch of it is being made now (it holds the case's lock). */                                          \
    KIND(being_launched, kInFlight | kWentThrough, MayRun::yes, kMonitorWaits, LaunchReading::in_flight)              \
    /* Its launcher died before it recorded the launch, after the skill's launcher recorded its commands, and the job \
       of this launch is going, or cannot be told and left no marker: launched, to be recorded as its launcher would  \
       have. */                                                                                                       \
    KIND(adoptable, kInFlight | kWentThrough | kToAdopt, MayRun::yes, kMonitorWaits, LaunchReading::in_flight)        \
    /* As adoptable, but the job of this launch ran and left its marker: launched and ended, to be recorded as its    \
       launcher would have, and judged by what it left. */                                                            \
    KIND(ended_unrecorded, kWentThrough | kToAdopt, MayRun::yes, kMonitorWaits, LaunchReading::ended)                 \
    /* Launched, and its run may still be going (see LaunchState::unknown_why in orvane/runs/runs.h); or, whatever    \
       the records say, a job its case directory records is going, or cannot be told and left no marker. */           \
    KIND(in_flight, kInFlight | kWentThrough, MayRun::yes, kMonitorWaits, LaunchReading::in_flight)                   \
    /* Its completion marker exists (for a case a batch holds more than once, that of its last run), or a monitor     \
       verdict "pass" or "warning" on this very launch records its end; and no job its case directory records is      \
       going. */                                                                                                      \
    KIND(ended, kWentThrough, MayRun::yes, kMonitorWaits, LaunchReading::ended)                                       \
    /* Launched, without its completion marker, and nothing of its run can still be going: the skill says its job is  \
       gone (its process group killed, a machine restarted since, its container gone, the scheduler no longer runs    \
       it), or the batch that was to run it ended, or was lost before it began. */                                    \
    KIND(lost, kWentThrough, MayRun::no, fails_at_once(kRunLostCode, kLostRunNote), LaunchReading::lost)

// The kinds, in the table's order.
enum class Launch {
#define BRENVIK_LAUNCH_NAME(name, ...) name,
    BRENVIK_LAUNCH_KINDS(BRENVIK_LAUNCH_NAME)
#undef BRENVIK_LAUNCH_NAME
};

struct LaunchKind {
    Launch kind;
    const char* word;
    unsigned facts;
    MayRun may_run;
    AtOnce at_once;
    LaunchReading reading;

    constexpr bool in_flight() const { return (facts & kInFlight) != 0; }
    constexpr bool went_through() const { return (facts & kWentThrough) != 0; }
    constexpr bool to_adopt() const { return (facts & kToAdopt) != 0; }
    // Whether the monitor answers it "fail" at once.
    constexpr bool ended_unrun() const { return at_once.code != nullptr; }
    // Whether its run counts as lost (killed, or its launch did not go
    // through): nothing it was given is to blame, and a launch runs it anew.
    constexpr bool run_lost() const { return reading == LaunchReading::lost || reading == LaunchReading::not_through; }
};

inline constexpr LaunchKind kLaunchKinds[] = {
#define BRENVIK_LAUNCH_ROW(name, facts, may_run, at_once, reading) \
    LaunchKind{Launch::name, #name, facts, may_run, at_once, reading},
    BRENVIK_LAUNCH_KINDS(BRENVIK_LAUNCH_ROW)
#undef BRENVIK_LAUNCH_ROW
};

constexpr const LaunchKind& launch_kind(Launch kind) { return kLaunchKinds[static_cast<size_t>(kind)]; }

namespace launch_kinds_checks {

template <typename Rule>
constexpr bool every_kind(Rule rule) {
    for (const LaunchKind& row : kLaunchKinds) {
        if (!rule(row)) return false;
    }
    return true;
}

constexpr bool reads_as_gone_through(LaunchReading reading) {
    return reading == LaunchReading::in_flight || reading == LaunchReading::ended || reading == LaunchReading::lost;
}

constexpr bool reads_as_ended_unrun(LaunchReading reading) {
    return reading == LaunchReading::launch_failed || reading == LaunchReading::not_through ||
           reading == LaunchReading::lost;
}

static_assert(every_kind([](const LaunchKind& row) {
                  return !(row.in_flight() || row.to_adopt()) || row.went_through();
              }),
              "a launch in flight, or one the monitor adopts, went through");
static_assert(every_kind([](const LaunchKind& row) {
                  return !(row.in_flight() || row.to_adopt()) || row.may_run == MayRun::yes;
              }),
              "the run of a launch in flight, or of one the monitor adopts, may still run");
static_assert(every_kind([](const LaunchKind& row) {
                  return row.went_through() == reads_as_gone_through(row.reading);
              }),
              "the engine's run step (Orvane's `launched`) and its reading of the word agree on whether the launch "
              "went through");
static_assert(every_kind([](const LaunchKind& row) {
                  return row.in_flight() == (row.reading == LaunchReading::in_flight);
              }),
              "the engine reads a kind as in flight exactly when Orvane holds it in flight");
static_assert(every_kind([](const LaunchKind& row) { return row.ended_unrun() == reads_as_ended_unrun(row.reading); }),
              "the monitor fails at once exactly the runs the engine runs again or leaves out, and waits on the rest");
static_assert(every_kind([](const LaunchKind& row) {
                  return !row.ended_unrun() || (row.at_once.note != nullptr && row.may_run != MayRun::yes);
              }),
              "an answer at once has its note, and never meets a run that may still run");

}  // namespace launch_kinds_checks

}  // namespace brenvik
