#include "orvane/runs/batch_folder.h"

#include <cerrno>
#include <cstdio>
#include <map>

#include "common/errors.h"
#include "common/files.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/time_text.h"
#include "orvane/run_files.h"

namespace brenvik::orvane {
namespace {

// Names a second offers: the stamp alone, then with a numbered suffix
// ("_002" to "_999", so that names of one second still sort as they were
// made); past them the next second's. Seconds tried before a taken name is
// an error: far past what launches made at once can take.
constexpr int kNamesPerSecond = 999;
constexpr int kSecondsTried = 60;

py::str name_in_second(const py::str& prefix, const std::string& stamp, int place) {
    if (place == 1) return cat(prefix, stamp);
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%03d", place);
    return cat(prefix, stamp, suffix);
}

// The batch script's part that ends it by a signal, and `run_case`, which
// runs a case's script in the background so that the trap runs at once.
// The signal goes to the running case's root alone (the case's script
// execs it), which passes it on to its commands as a case's own job does:
// a solver is told once, by whoever told the whole job. The batch ignores
// the signals from then on. The root is a child not yet waited for: its id
// is no other process's.
std::string ending_trap(const std::string& folder) {
    std::string ended = shell_quote(path_join(folder, kEndedRecord));
    std::string ended_tmp = shell_quote(path_join(folder, std::string(".") + kEndedRecord + ".tmp"));
    std::string output = shell_quote(folder) + "/\"slurm-$SLURM_JOB_ID.out\"";
    return "case_pid=\n"
           "slurm_reason() {\n"
           "    case ${SLURM_JOB_ID-} in '' | *[!0-9]*) return 0 ;; esac\n"
           "    reason=$(tail -c 65536 -- " +
           output +
           " 2>/dev/null | grep -ao '\\*\\*\\* JOB .* \\*\\*\\*' | tail -n 1) || :\n"
           "    if [ -n \"$reason\" ]; then printf ': %s' \"$reason\"; else printf ', Slurm job %s' \"$SLURM_JOB_ID\"; "
           "fi\n"
           "}\n"
           "ended() {\n"
           "    trap '' HUP INT TERM\n"
           "    { printf 'SIG%s' \"$1\"; slurm_reason; printf '\\n'; } > " +
           ended_tmp + " && mv -f -- " + ended_tmp + " " + ended +
           " || :\n"
           "    [ -z \"$case_pid\" ] || kill -s \"$1\" \"$case_pid\" 2>/dev/null || :\n"
           "    [ -z \"$case_pid\" ] || wait \"$case_pid\" || :\n"
           "    exit \"$2\"\n"
           "}\n"
           "trap 'ended HUP 129' HUP\n"
           "trap 'ended INT 130' INT\n"
           "trap 'ended TERM 143' TERM\n"
           "run_case() {\n"
           "    ( cd \"$1\" && exec bash -lc './Allrun.sh' ) &\n"
           "    case_pid=$!\n"
           "    wait \"$case_pid\" && case_status=0 || case_status=$?\n"
           "    case_pid=\n"
           "    return \"$case_status\"\n"
           "}\n";
}

}  // namespace

std::string batch_root(const std::string& work_dir_fs) { return path_join(work_dir_fs, "_run_batches"); }

py::str batch_name_prefix(const py::str& agent, const py::str& skill) {
    return cat(agent, "_", skill.attr("replace")("-", "_"), "_");
}

py::str create_batch_folder(const std::string& batch_root, const py::str& prefix, std::string& folder) {
    std::string stamp;
    int place = 0, seconds = 0;
    for (;;) {
        // A name of the second it is made in, so that the names sort in the
        // order the folders were made, across processes too.
        std::string now = compact_utc_now();
        if (now != stamp) {
            stamp = now;
            place = 1;
            ++seconds;
        } else if (place > kNamesPerSecond) {
            // Every name of this second is taken: the next second's.
            sleep_releasing_gil(seconds_to_next_utc_second());
            continue;
        }
        py::str name = name_in_second(prefix, stamp, place);
        folder = path_join(batch_root, fs_path(name));
        try {
            // Created exclusively: a name another launch took is passed over.
            make_dir_new(folder);
            return name;
        } catch (const OsError& error) {
            if (error.error_number() != EEXIST || (seconds >= kSecondsTried && place >= kNamesPerSecond)) throw;
        }
        ++place;
    }
}

// Every path is a single-quoted shell word, so no character of it is
// expanded or executed. Whoever renames the pending record away first
// decides: when the script finds it gone, a later launch gave the batch up,
// or the script ran before (a Slurm job started again after a requeue), and
// nothing runs: a batch runs its cases at most once, and never beside a
// later launch of them. Afterwards a case whose directory cannot be entered
// is not run, and a failing case does not stop the ones after it; the batch
// exits non-zero when any case failed. Its progress names the run it begins,
// so that a marker in a case it has not passed yet is never taken for the
// end of that case's run while the batch goes.
//
// A signal that ends the batch's job (SIGTERM of a time limit, scancel or
// preemption; SIGHUP, SIGINT) is recorded first, with Slurm's reason from
// the job's output file (Slurm's default name, in the folder it runs from),
// so that the cases it never began say why; then it is passed on to the
// running case's root, which says why it ended as a case's own job does, and the batch waits for that
// case before it ends: without the trap the script ended at once, and Slurm
// killed what was left of the case before it could write its marker.
std::string batch_script(const std::string& folder, const std::vector<std::string>& case_dirs) {
    std::string pending = shell_quote(path_join(folder, kPendingRecord));
    std::string started = shell_quote(path_join(folder, kStartedRecord));
    std::string progress_tmp = shell_quote(path_join(folder, std::string(".") + kProgressFile + ".tmp"));
    std::string progress = shell_quote(path_join(folder, kProgressFile));
    std::map<std::string, size_t> runs, last;
    for (size_t place = 0; place < case_dirs.size(); ++place) {
        ++runs[case_dirs[place]];
        last[case_dirs[place]] = place;
    }
    std::string script = "#!/bin/bash\nset -e\n";
    script += "mv -f -- " + pending + " " + started + " 2>/dev/null || { [ -e " + pending + " ] && exit 1; exit 0; }\n";
    script += "batch_status=0\n";
    script += ending_trap(folder);
    for (size_t place = 0; place < case_dirs.size(); ++place) {
        const std::string& case_dir = case_dirs[place];
        std::string begun = "printf '%s\\n' " + std::to_string(place) + " > " + progress_tmp + " && mv -f -- " +
                            progress_tmp + " " + progress;
        if (runs[case_dir] > 1 && last[case_dir] == place) {
            begun = "rm -f -- " + shell_quote(path_join(case_dir, kRunFinishedMarker)) + " && " + begun +
                    " || batch_status=1";
        } else {
            // A progress not written holds the case in flight until the batch ends: no case failed.
            begun += " || :";
        }
        script += begun + "\n";
        script += "run_case " + shell_quote(case_dir) + " || batch_status=1\n";
    }
    script += "exit \"$batch_status\"\n";
    return script;
}

}  // namespace brenvik::orvane
