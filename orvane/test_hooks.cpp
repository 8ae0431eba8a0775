// Operations that exist for the test suite only:
// - _json_text: the writer behind every JSON file, exposed for its
//   differential tests against the host's json;
// - _commit_files: a durable commit that gathers many files as a call over
//   many cases does, for the tests of what it renames when a settle fails;
// - _hold_sweep_registry: the process-wide registry of swept directories
//   held by another thread for a while, for the tests of a fork at that
//   moment;
// - _launch_answers: what `_launch_states` answers for a case of each kind
//   of launch state (its run status None), every kind in its order, for the
//   tests that the scenario engine reads each of them as Orvane means it;
// - Orvane._launch_under_claim: a launch of `case_names` (one case now, or
//   staged cases as a batch) under a claim of the cases `claimed`, for the
//   test that a claim launches only the cases it holds.
#include "orvane/test_hooks.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/args.h"
#include "common/binding.h"
#include "common/durable_commit.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/temporary_file.h"
#include "orvane/registry/registry.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

py::str json_text(const py::object& value, bool compact) {
    return dump_json_str(
        value, compact ? JsonStyle{.indented = false, .sort_keys = true, .text_fallback = false} : JsonStyle{});
}

// Stages `content` over each path in a commit of its own and gathers them
// into one (which settles what it holds once it holds many), going on past
// a settle that fails; then commits the rest. The errors met, each as
// "<errno name> <path>".
py::list commit_files(const py::list& paths, const py::str& content) {
    py::list errors;
    auto note = [&](const OsError& error) {
        errors.append(py::str(std::string(strerrorname_np(error.error_number())) + " " + error.path()));
    };
    std::string text = content.cast<std::string>();
    DurableCommit commit;
    for (py::handle path : paths) {
        DurableCommit one;
        one.replace(fs_path(path), text);
        try {
            commit.absorb(std::move(one));
        } catch (const OsError& error) {
            note(error);
        }
    }
    try {
        commit.flush_and_rename();
        commit.finish();
    } catch (const OsError& error) {
        note(error);
    }
    return errors;
}

void hold_registry(double seconds) {
    // A hold past a minute would stall every file replacement and fork of
    // the process; NaN fails the comparison too.
    if (!(seconds >= 0 && seconds <= 60)) raise(PyExc_ValueError, "seconds must be from 0 to 60");
    hold_sweep_registry(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

py::dict launch_under_claim(Orvane& self, const py::str& agent, const py::str& skill, const py::list& claimed,
                            const py::list& case_names) {
    LaunchClaim claim(self, "_launch_under_claim", agent, skill, claimed);
    if (case_names.size() == 1) {
        py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
        return _run_one_case(self, claim, agent, skill, skill_obj, typed_arg<py::str>(case_names[0], "case_name"),
                             py::bool_(true), nullptr);
    }
    PreparedBatch batch = check_staged_batch(self, agent, skill, case_names);
    make_batch_folder(self, claim, agent, skill, batch);
    return start_staged_batch(claim, agent, skill, batch);
}

py::list launch_answers() {
    py::list answers;
    for (const LaunchKind& row : kLaunchKinds) answers.append(launch_answer(row.kind, py::none()));
    return answers;
}

}  // namespace

void register_test_hooks(py::module_& module) {
    def_checked(module, "_json_text", &json_text, py::arg("value"), py::arg("compact") = false);
    def_checked(module, "_commit_files", &commit_files, py::arg("paths"), py::arg("content"));
    def_checked(module, "_hold_sweep_registry", &hold_registry, py::arg("seconds"));
    def_checked(module, "_launch_answers", &launch_answers);
}

void register_test_hooks(OrvaneClass& cls) {
    def_checked(cls, "_launch_under_claim", &launch_under_claim, py::arg("agent"), py::arg("skill"), py::arg("claimed"),
                py::arg("case_names"));
}

}  // namespace brenvik::orvane
