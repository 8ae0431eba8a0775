// What Orvane's monitor answers at once, "fail", for a run no wait would
// end: its note, true of the case, and the code its block carries under
// `error_code`, by which the scenario engine tells the cases whose runs were
// lost (killed, or their launch did not go through: nothing they were given
// is to blame) from those that failed.
#pragma once

namespace brenvik {

inline constexpr const char* kLostRunNote =
    "The run ended without leaving `run_finished.pid`: it was killed, or the machine restarted.";
// The lost run's note where its engine said why its job ended before the run
// began (a Slurm job that failed at launch): followed by ": " and what the
// engine said.
inline constexpr const char* kLostRunToldNote = "The run ended without leaving `run_finished.pid`";
// The lost run's note for a case its batch never began, the batch's job
// ended by a signal first: followed by " (", what ended it, and ").".
inline constexpr const char* kBatchEndedBeforeTurnNote = "The run never began: its batch's job ended before its turn";
inline constexpr const char* kLostLaunchNote =
    "The launch of this run did not go through: its launcher stopped before it recorded the launch, and no run of "
    "it is going. Call `run` again.";
inline constexpr const char* kBatchNotHandedOverNote =
    "The launch of this run did not go through: its launcher stopped before it handed over the batch it was staged "
    "in, and nothing going will begin that batch. Call `run` again.";
inline constexpr const char* kBatchGivenUpNote =
    "The launch of this run did not go through: the batch it was staged in was given up before it began, and no "
    "run of it is going. Call `run` again.";
// Followed by ": " and the note the failed launch recorded, or by ".".
inline constexpr const char* kFailedLaunchNote =
    "The last launch of this run failed, and no run of it is going. Call `run` again once what it reported is "
    "mended";

// A case whose directory was removed from the working directory (by hand,
// or by another program): nothing of its run is left to judge, and the case
// cannot run again.
inline constexpr const char* kCaseDirRemovedNote =
    "The directory of this case was removed from the working directory, so nothing of its run is left to judge and "
    "the case cannot run again. Configure a new case with the same inputs (`set_skill_inputs`; the audit file keeps "
    "them under this case) and run that one.";

// The codes of runs that were lost.
inline constexpr const char* kRunLostCode = "run_lost";
inline constexpr const char* kLaunchNotThroughCode = "launch_not_through";
inline constexpr const char* kBatchNotHandedOverCode = "batch_not_handed_over";
inline constexpr const char* kBatchGivenUpCode = "batch_given_up";
inline constexpr const char* kCaseDirRemovedCode = "case_dir_removed";
// The code of a launch that failed by itself.
inline constexpr const char* kLaunchFailedCode = "launch_failed";

}  // namespace brenvik
