// What a skill says of the jobs it started: whether one can still be going,
// through its optional `is_job_alive(job_dir)` and, for several jobs at
// once, `jobs_alive(job_dirs)`. Only the launcher that started a job can
// tell it gone; without the hook, a run that was killed stays in flight
// until its completion marker is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/py.h"

namespace brenvik::orvane {

// A job's liveness, and where it cannot be told, why (a text for the
// answers that say so; None where it can be told). `told`: the skill said
// why it cannot tell a job it recorded (the hook answered a text), or its
// hook failed; either way a job may be going. A skill that answers None, or
// has no hook, says nothing of whether it recorded a job.
// `said`: what the engine says of a job the skill tells going or gone, a
// sentence (why it still waits to run; why it ended before its run began),
// or None.
struct JobAnswer {
    Liveness liveness = Liveness::unknown;
    py::object unknown_why = py::none();
    bool told = false;
    py::object said = py::none();
};

// Why a run on another machine, or of a skill or engine that does not say,
// cannot be told gone.
py::str not_told_why();

// What the skill says of the job it started from `job_dir`: True going,
// False gone, a text why it cannot be told, (True or False, a sentence its
// engine says of it), anything else no way to tell;
// unknown without the hook, and when the hook fails, which the answer then
// names.
JobAnswer ask_job(const py::object& skill_obj, const std::string& job_dir);

// What the skill says of several jobs at once, through its batch form, where
// it answers as its own `is_job_alive` would (both come from the same
// place). `answers` is none without such a form, or when its answer is no
// list of one answer per job; `failure` names the error it raised, if it did.
struct JobAnswers {
    std::optional<std::vector<JobAnswer>> answers;
    py::object failure = py::none();
};
bool asks_together(const py::object& skill_obj);
JobAnswers ask_jobs(const py::object& skill_obj, const std::vector<std::string>& job_dirs);

}  // namespace brenvik::orvane
