#include "orvane/runs/skill_jobs.h"

#include "common/errors.h"
#include "common/limits.h"
#include "common/paths.h"
#include "common/problem_text.h"
#include "common/values.h"

namespace brenvik::orvane {
namespace {

constexpr const char* kJobHook = "is_job_alive";
// The optional batch form of the question: a list of job directories in,
// a list of answers out, so that an engine is asked about them at once.
constexpr const char* kJobsHook = "jobs_alive";

// (True or False, what the engine says of the job), as a going or gone
// answer that carries it; none for any other value.
std::optional<JobAnswer> said_answer(py::handle answer) {
    if (!PyTuple_CheckExact(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2) return std::nullopt;
    PyObject* alive = PyTuple_GET_ITEM(answer.ptr(), 0);
    py::handle said = PyTuple_GET_ITEM(answer.ptr(), 1);
    if ((alive != Py_True && alive != Py_False) || !is_nonblank_text(said)) return std::nullopt;
    return JobAnswer{alive == Py_True ? Liveness::going : Liveness::gone, py::none(), false,
                     shortened(py::str(said), kMaxQuotedLength)};
}

// A skill's answer about a job: True going, False gone, a text why it
// cannot be told, (True or False, what the engine says of it), anything
// else no way to tell.
JobAnswer answer_of(py::handle answer) {
    if (answer.ptr() == Py_True) return {Liveness::going, py::none()};
    if (answer.ptr() == Py_False) return {Liveness::gone, py::none()};
    if (std::optional<JobAnswer> said = said_answer(answer)) return *said;
    if (is_nonblank_text(answer)) {
        return {Liveness::unknown, shortened(py::str(answer), kMaxQuotedLength), true};
    }
    return {Liveness::unknown, not_told_why()};
}

bool knows_its_jobs(const py::object& skill_obj) { return !skill_obj.is_none() && py::hasattr(skill_obj, kJobHook); }

// A hook that failed, named with its error's type and text, so that the user
// can mend what makes it fail.
py::str failed_hook_why(const char* hook, const py::error_already_set& error) {
    return cat("its skill's `", hook, "` raised ", type_name(error.value()), ": ",
               shortened(message_text(error), kMaxQuotedLength));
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

}  // namespace

py::str not_told_why() { return py::str("it runs on another machine, or its skill or engine does not say"); }

JobAnswer ask_job(const py::object& skill_obj, const std::string& job_dir) {
    if (!knows_its_jobs(skill_obj)) return {Liveness::unknown, not_told_why()};
    try {
        return answer_of(skill_obj.attr(kJobHook)(py_path(job_dir)));
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        return {Liveness::unknown, failed_hook_why(kJobHook, error), true};
    }
}

bool asks_together(const py::object& skill_obj) {
    if (!knows_its_jobs(skill_obj) || !py::hasattr(skill_obj, kJobsHook)) return false;
    py::object single = owner_of(skill_obj, kJobHook);
    return !single.is_none() && single.is(owner_of(skill_obj, kJobsHook));
}

JobAnswers ask_jobs(const py::object& skill_obj, const std::vector<std::string>& job_dirs) {
    JobAnswers found;
    if (!asks_together(skill_obj)) return found;
    py::list asked;
    for (const auto& dir : job_dirs) asked.append(py_path(dir));
    py::object answers;
    try {
        answers = skill_obj.attr(kJobsHook)(asked);
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        found.failure = failed_hook_why(kJobsHook, error);
        return found;
    }
    if (!PyList_CheckExact(answers.ptr())) return found;
    py::list listed = list_snapshot(answers);
    if (listed.size() != job_dirs.size()) return found;
    found.answers.emplace();
    for (py::handle answer : listed) found.answers->push_back(answer_of(answer));
    return found;
}

}  // namespace brenvik::orvane
