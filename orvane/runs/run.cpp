// run: launches configured cases through the skill's own launcher, one case
// at once or several staged and started as one batch.
#include <optional>
#include <utility>
#include <vector>

#include "common/args.h"
#include "common/cleanup.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/gil.h"
#include "common/paths.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"
#include "orvane/run_files.h"
#include "orvane/runs/batch_folder.h"
#include "orvane/runs/launch_failure.h"
#include "orvane/runs/lifecycle.h"
#include "orvane/runs/run_mode.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

const char* kStagedNote = "The run script was staged successfully for the batch launch.";
const char* kSubmittedNote = "The HPC job was submitted successfully and is now running under the scheduler.";
const char* kRunningNote = "The detached run started successfully and is running in the background.";

}  // namespace

py::dict run_block(py::handle mode, bool submit) {
    py::dict block;
    block["phase"] = "run";
    if (is_batch_mode(mode) && !submit) {
        block["status"] = "staged";
        block["note"] = kStagedNote;
    } else if (equals(mode, "hpc")) {
        block["status"] = "submitted";
        block["note"] = kSubmittedNote;
    } else {
        block["status"] = "running";
        block["note"] = kRunningNote;
    }
    return block;
}

namespace {

// The skill's launcher with this case's `submit` added to every call. The
// skill may keep the wrapper and drop it at any time, so the two are parked
// objects.
py::cpp_function execute_commands_with_submit(py::object launcher, py::object submit) {
    return py::cpp_function(
        [launcher = ParkedObject(std::move(launcher)), submit = ParkedObject(std::move(submit))](
            py::object commands, py::object run_mode, py::object detached, py::object phase, py::object execution,
            py::object extra) {
            ParkOnThreadExit parking;
            return launcher(commands, py::arg("run_mode") = run_mode, py::arg("detached") = detached,
                            py::arg("phase") = phase, py::arg("execution") = execution, py::arg("extra") = extra,
                            py::arg("submit") = submit);
        },
        py::name("execute_commands_with_submit"), py::arg("commands"), py::arg("run_mode") = py::none(),
        py::arg("detached") = true, py::arg("phase") = "run", py::arg("execution") = py::none(),
        py::arg("extra") = py::none());
}

bool holds_own_attribute(py::handle object, const char* name) {
    py::object attributes = py::getattr(object, "__dict__", py::none());
    return is_dict(attributes) && py::reinterpret_borrow<py::dict>(attributes).contains(name);
}

// Runs the skill with the wrapper in place of its launcher and puts the
// skill's own launcher back whatever happens, interrupts included.
void run_with_submit(py::handle skill_obj, py::object submit) {
    bool own = holds_own_attribute(skill_obj, "_execute_commands");
    py::object launcher = skill_obj.attr("_execute_commands");
    auto restore = [&] {
        if (own) {
            skill_obj.attr("_execute_commands") = launcher;
        } else {
            py::delattr(skill_obj, "_execute_commands");
        }
    };
    skill_obj.attr("_execute_commands") = execute_commands_with_submit(launcher, submit);
    run_then_cleanup([&] { skill_obj.attr("run")(); }, restore);
}

// The skill's batch form of its launcher's audit records, where it has one:
// `deferred_command_records()`, a context manager under which the launcher
// keeps the `commands` records of the cases started inside and writes them
// in one locked rewrite when it ends, whatever way it ends. They land before
// the call's own records, as they would case by case. A skill without it
// records as it goes. It closes as a with statement would close it: its
// __exit__ sees the error that ends the block, if any, and that error
// propagates whatever __exit__ answers.
template <typename Body>
void with_deferred_command_records(const py::object& skill_obj, Body&& body) {
    py::object hook = py::none();
    try {
        hook = skill_obj.attr("deferred_command_records");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    if (hook.is_none()) return body();
    py::object manager = hook();
    manager.attr("__enter__")();
    std::optional<py::error_already_set> failure;
    run_then_cleanup(
        [&] {
            try {
                body();
            } catch (...) {
                failure = caught_as_python();
                throw *failure;
            }
        },
        [&] {
            if (!failure) {
                manager.attr("__exit__")(py::none(), py::none(), py::none());
                return;
            }
            py::object error = failure->value();
            manager.attr("__exit__")(py::type::handle_of(error), error, error.attr("__traceback__"));
        });
}

// The intent of a launch of one case, recorded on its own; none when the
// audit file does not hold the case.
std::optional<long long> own_launch_intent(Orvane& self, const py::str& agent, const py::str& skill,
                                           const py::object& skill_obj, const py::object& case_dir) {
    std::vector<LaunchIntent> intents =
        record_launch_intents(self, agent, skill, skill_obj, {typed_arg<py::str>(case_dir, "case_dir")});
    if (intents.empty()) return std::nullopt;
    return intents.front().launch;
}

// The intents of a batch's launch, found by exact case name.
struct BatchIntents {
    std::vector<LaunchIntent> list;
    py::dict places;

    LaunchIntent* of(const py::str& agent, const py::str& case_name) {
        py::object place = dict_get(places, full_case_name(agent, case_name));
        return place.is_none() ? nullptr : &list[place.cast<size_t>()];
    }
};

// The launch each case of a batch gets: its intent, recorded for every case
// of the pair the call names before any case is touched, in one rewrite.
BatchIntents batch_intents(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::list& case_names) {
    std::vector<py::str> case_dirs;
    py::set seen;
    for (py::handle listed : list_snapshot(case_names)) {
        if (!is_str(listed)) continue;
        py::str case_dir;
        try {
            case_dir = existing_case_dir(self, agent, skill_obj, py::reinterpret_borrow<py::str>(listed));
        } catch (py::error_already_set& error) {
            // Its launch fails on it at its turn, before it touches anything.
            if (!is_ordinary(error)) throw;
            continue;
        }
        if (seen.contains(case_dir)) continue;
        seen.add(case_dir);
        case_dirs.push_back(case_dir);
    }
    BatchIntents intents;
    intents.list = record_launch_intents(self, agent, skill, skill_obj, case_dirs);
    for (size_t place = 0; place < intents.list.size(); ++place) intents.places[intents.list[place].case_name] = place;
    return intents;
}

// A batch launch that failed before it named its batch in the cases' run
// records (a later case's launch failed, or a file of the batch could not
// be written): no batch will run the cases it staged. Their staging markers
// are taken back, so that their records (staged, in no batch) tell that no
// launch will run them, and no later submit_run_batch takes them as staged
// for it; a batch folder it made is given up. Done before those records are
// written: a launcher that dies first leaves its launch marked as being
// made, which did not go through.
void unstage_failed_batch(Orvane& self, const std::vector<LaunchIntent>& intents, const PreparedBatch& batch) {
    for (const auto& intent : intents) {
        if (!intent.reached) continue;
        std::optional<std::string> name = fs_name(intent.case_name);
        if (name) remove_file_if_present(path_join(self.case_dir_path(*name), kRunStagedMarker));
    }
    if (!batch.folder.empty()) give_up_batch(batch.folder);
}

// The records of a batch launch, written however the launch ends. Where they
// cannot be (the audit file's lock refused, a failed write), its cases stay
// marked as being launched, which alone would tell that the launcher
// stopped: their staging is taken back, and each is left the launch's
// failure, the error the call raises (`failure`, the launch's own when it
// failed first), so that it is answered as a launch that failed.
void commit_launch_records(Orvane& self, RecordBatch& records, const std::vector<LaunchIntent>& intents,
                           const PreparedBatch& batch, const std::optional<py::object>& failure) {
    try {
        records.commit();
    } catch (...) {
        py::error_already_set error = caught_as_python();
        if (!is_ordinary(error) || !records.lost_records()) throw;
        unstage_failed_batch(self, intents, batch);
        py::object note = failure ? *failure : py::object(message_text(error));
        for (const auto& intent : intents) {
            std::optional<std::string> name = fs_name(intent.case_name);
            if (!name) continue;
            std::string case_dir = self.case_dir_path(*name);
            leave_launch_failure(case_dir, intent.launch, _format_case_note(self, note, py_path(case_dir)));
        }
        throw;
    }
}

// Every name of a batch launch, before any case is touched: a text naming a
// case of the pair, so that a call that refuses one of its names stages and
// records nothing. The errors are those the case's own turn would raise.
void require_cases(Orvane& self, const py::str& agent, const py::object& skill_obj, const py::list& case_names) {
    for_each_item(case_names, [&](const py::object& name) {
        existing_case_dir(self, agent, skill_obj, typed_arg<py::str>(name, "case_name"));
    });
}

}  // namespace

namespace {

py::dict run_alone(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                   const py::list& case_names) {
    py::list cases;
    py::str case_name = typed_arg<py::str>(case_names[0], "case_name");
    LaunchClaim claim(self, "run", agent, skill, case_names);
    cases.append(_run_one_case(self, claim, agent, skill, skill_obj, case_name, py::bool_(true), nullptr));
    return lifecycle_result(agent, skill, cases);
}

// Stages each case of the batch and makes its folder; what the call staged
// is undone when it fails, and a case it never reached keeps its run.
void stage_batch(Orvane& self, const LaunchClaim& claim, const py::str& agent, const py::str& skill,
                 const py::object& skill_obj, const py::list& case_names, BatchIntents& intents, py::list& cases,
                 PreparedBatch& batch) {
    run_or_undo(
        [&] {
            run_then_cleanup(
                [&] {
                    with_deferred_command_records(skill_obj, [&] {
                        for_each_item(case_names, [&](const py::object& name) {
                            py::str case_name = typed_arg<py::str>(name, "case_name");
                            cases.append(_run_one_case(self, claim, agent, skill, skill_obj, case_name,
                                                       py::bool_(false), intents.of(agent, case_name)));
                        });
                    });
                },
                [&] { withdraw_launch_intents(self, intents.list); });
            batch = check_staged_batch(self, agent, skill, case_names);
            make_batch_folder(self, claim, agent, skill, batch);
        },
        // Before the records of the staged cases are written.
        [&] { unstage_failed_batch(self, intents.list, batch); });
}

}  // namespace

py::dict run(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    if (case_names.size() == 1) return run_alone(self, agent, skill, skill_obj, case_names);
    // Several (or no) cases are staged and launched together; refuse before
    // any case is touched when no batch can follow, when a name is no case
    // of the pair, or when a case is still running from an earlier launch. A
    // case listed twice is staged twice and runs twice, one run after the
    // other, in one launch.
    require_batch_launch(read_run_mode(), case_names.size());
    require_cases(self, agent, skill_obj, case_names);
    LaunchClaim claim(self, "run", agent, skill, case_names);
    BatchIntents intents = batch_intents(self, agent, skill, skill_obj, case_names);
    py::list cases;
    PreparedBatch batch;
    // Every staged record, and the batch each case is launched in, is
    // durable before the batch starts: a crash after the start finds them.
    RecordBatch records(self);
    std::optional<py::object> failure;
    run_then_cleanup(
        [&] {
            try {
                stage_batch(self, claim, agent, skill, skill_obj, case_names, intents, cases, batch);
            } catch (...) {
                py::error_already_set error = caught_as_python();
                if (is_ordinary(error)) failure = message_text(error);
                throw;
            }
        },
        [&] { commit_launch_records(self, records, intents.list, batch, failure); });
    py::dict launched = start_staged_batch(claim, agent, skill, batch);
    py::dict result = lifecycle_result(agent, skill, cases);
    result["batch_name"] = launched["batch_name"];
    result["submit_output"] = launched["submit_output"];
    result["note"] = cat("All ", py::int_(case_names.size()),
                         " staged cases were submitted as one batch and are now running in the background.");
    return result;
}

py::dict _run_one_case(Orvane& self, const LaunchClaim& claim, const py::str& agent, const py::str& skill,
                       const py::object& skill_obj, const py::str& case_name, const py::object& submit,
                       LaunchIntent* intent) {
    _bind_existing_case_dir(self, agent, skill_obj, case_name);
    py::object case_dir = reload_bound_case(self, agent, skill, skill_obj);
    claim.require(agent, skill, base_name_of(case_dir));
    std::optional<long long> launch;
    if (intent != nullptr) launch = intent->launch;
    on_ordinary_error(
        [&] {
            skill_obj.attr("load_advanced_parameters")();
            // The launch is on record before the files of the one before are
            // touched: a launcher that dies from here on leaves a launch that
            // did not go through, never one that seems to go on for ever.
            if (!launch) launch = own_launch_intent(self, agent, skill, skill_obj, case_dir);
            // From here on the launch has reached the case: its intent stands.
            if (intent != nullptr) intent->reached = true;
            // A re-run must not look finished, or failed, before it has run.
            remove_file_if_present(path_join(fs_path(case_dir), kRunFinishedMarker));
            forget_launch_failure(fs_path(case_dir));
            run_with_submit(skill_obj, submit);
        },
        [&](py::error_already_set& error) {
            // The run's own error is what the caller must see; a failure to
            // record it travels along as a note, and the launch leaves it in
            // the case, which is answered as a launch that failed.
            try {
                record_failure(self, agent, skill, skill_obj, "run", error, launch);
            } catch (...) {
                py::error_already_set recording_error = caught_as_python();
                if (!is_ordinary(recording_error)) throw recording_error;
                error.value().attr("add_note")(
                    cat("Workflow audit could not record the run failure: ", message_text(recording_error)));
                if (launch) {
                    leave_launch_failure(
                        fs_path(case_dir), *launch,
                        _format_case_note(self, message_text(error), typed_arg<py::str>(case_dir, "case_dir")));
                }
            }
        });
    py::dict block = run_block(read_run_mode(), truthy(submit));
    record_phase(self, agent, skill, skill_obj, py::str("run"), block, launch);
    return case_entry(bound_case_dir(skill_obj), "run", block);
}

py::dict run_one_case_claimed(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                              const py::str& case_name, const py::object& submit) {
    py::list names;
    names.append(case_name);
    LaunchClaim claim(self, "_run_one_case", agent, skill, names);
    return _run_one_case(self, claim, agent, skill, skill_obj, case_name, submit, nullptr);
}

}  // namespace brenvik::orvane
