"""The skill: one long-lived object per skill, re-bound to each case."""

from __future__ import annotations

import contextlib
import copy
import json
import os
import shlex
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

from . import claims, engines, jobs, launch, runlog
from .files import write_json
from .params import load_advanced_parameters, param_values
from .probes import UNKNOWN, Told, is_going
from .values import parameter_value

PREREQ_PREFIX = "$prereq."
CASE_INFO = "case_info.json"
ANALYSIS_FILE = "analysis.json"
# An analysis document holds a few metrics; one far larger is no analysis of ours.
MAX_ANALYSIS_BYTES = 1 << 20
# Keys of analysis.json besides the skill and its metrics.
USED_PARAMETERS, UNUSED_OVERRIDES = "used_parameters", "unused_overrides"
# Advanced parameter naming the Slurm partition of "hpc" runs.
HPC_PARTITION = "hpc_partition"
# How the line the run script writes first ends: the log's lines after the
# last of them are the latest run's.
RUN_STARTED = f"] {launch.RUN_SCRIPT} started"

_TYPE_CHECKS = {
    "str": lambda v: isinstance(v, str),
    "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "float": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "bool": lambda v: isinstance(v, bool),
    "list": lambda v: isinstance(v, list),
    "dict": lambda v: isinstance(v, dict),
}


def is_prereq_default(default: Any) -> bool:
    return isinstance(default, str) and default.startswith(PREREQ_PREFIX)


def _same_value(value: Any, other: Any) -> bool:
    """Whether two parameter values are the same JSON value: 1, 1.0 and True
    differ, and values that cannot be compared are not the same."""
    try:
        return type(value) is type(other) and bool(value == other)
    except Exception:
        return False


def _job_name(job_dir: Path) -> str:
    """The Slurm job's name for ``job_dir``: its folder's (squeue takes a
    list of names, so a comma would part it)."""
    return job_dir.name.replace(",", "_")


def _answered(told: Told | None) -> bool | str | tuple[bool, str] | None:
    """What is told of a job, in the form Orvane takes: True going, False
    gone, why it cannot be told, or None where no job is recorded; a job
    going or gone of which its engine said more (why it waits, why it ended
    before its run began) as (True or False, that sentence)."""
    if told is None:
        return None
    if told.state == UNKNOWN:
        return told.reason
    return (is_going(told), told.reason) if told.reason else is_going(told)


def _remove_link(path: Path) -> None:
    """Removes ``path`` where it is a symbolic link; anything else stays."""
    if path.is_symlink():
        path.unlink(missing_ok=True)


def has_literal_default(meta: dict[str, Any]) -> bool:
    default = meta.get("default")
    return default is not None and not is_prereq_default(default)


class BaseSkill:
    """Subclasses describe themselves with class attributes and implement
    ``compute_metrics``; the run itself goes through ``compute_module``."""

    name: str = ""
    description: str = ""
    prereq_skill: str | None = None
    case_tag: str = "case"
    asset_package: str | None = None
    input_info: dict[str, dict[str, Any]] = {}
    # Module run as ``python -m <compute_module> <skill name>`` in the case dir.
    compute_module: str | None = None
    # Files (relative to the case dir) a successful run leaves behind; the
    # first one is named in the review note.
    result_files: tuple[str, ...] = ()
    result_label: str = "Result"
    # The launcher's audit records kept back by deferred_command_records.
    _deferred_commands: list[tuple[Path, str, list[str]]] | None = None
    # The parameter values an analysis in progress has read (see _param).
    _used_params: dict[str, Any] | None = None

    def __init__(self) -> None:
        self.inputs: dict[str, Any] = {}
        self.case_dir: str | None = None
        self.adv_params: dict[str, dict[str, Any]] = {}

    # -- description ------------------------------------------------------
    def get_prereq_skill(self) -> str | None:
        return self.prereq_skill

    def get_input_info(self) -> dict[str, dict[str, Any]]:
        return copy.deepcopy(self.input_info)

    def get_asset_package(self) -> str | None:
        return self.asset_package

    def get_case_tag(self) -> str:
        return self.case_tag

    # -- inputs -----------------------------------------------------------
    def resolve_inputs(self, inputs: dict[str, Any]) -> dict[str, Any]:
        """The given inputs, then every missing one that has a literal
        default. Inputs defaulting to a "$prereq." reference stay absent."""
        resolved = dict(inputs)
        for name, meta in self.input_info.items():
            if resolved.get(name) is None and has_literal_default(meta):
                resolved[name] = copy.deepcopy(meta["default"])
        return resolved

    def set_inputs(self, inputs: dict[str, Any]) -> None:
        self.inputs = self.resolve_inputs(inputs)

    def check_inputs(self, resolved: dict[str, Any], prereq_inputs: dict[str, Any] | None = None) -> list[str]:
        """Problems with the resolved inputs. ``prereq_inputs``, when given,
        are the complete inputs of the prerequisite case the case starts
        from; inputs that contradict them are refused too, once every value
        is one the run can take."""
        problems = []
        typed = {}
        for name, meta in self.input_info.items():
            value = resolved.get(name)
            if value is None:
                if not has_literal_default(meta):
                    problems.append(f"missing input `{name}`")
                continue
            expected = meta.get("type")
            check = _TYPE_CHECKS.get(expected)
            if check is not None and not check(value):
                problems.append(f"input `{name}` must be of type {expected}, got {type(value).__name__}")
                continue
            typed[name] = value
        value_problems = self.check_input_values(typed)
        problems.extend(value_problems)
        if prereq_inputs is not None and not value_problems:
            problems.extend(self.check_against_prereq(typed, prereq_inputs))
        return problems

    def check_input_values(self, inputs: dict[str, Any]) -> list[str]:
        """Problems with values the run cannot take. ``inputs`` holds only
        the inputs that are there and of their type; one still to come from
        a prerequisite case is absent. Subclasses check their own."""
        return []

    def check_against_prereq(self, inputs: dict[str, Any], prereq_inputs: dict[str, Any]) -> list[str]:
        """Problems with inputs (as ``check_input_values`` gets them) that
        contradict those of the prerequisite case, which the run would
        refuse. Subclasses check their own."""
        return []

    # -- case binding and parameters ----------------------------------------
    def bind_case_dir(self, case_dir: str | Path | None) -> None:
        self.case_dir = None if case_dir is None else os.path.abspath(case_dir)

    def load_advanced_parameters(self) -> None:
        self.adv_params = load_advanced_parameters(self.case_dir, self.name, self.asset_package)

    # -- running --------------------------------------------------------------
    def build_run_commands(self) -> list[str]:
        if self.compute_module is None:
            raise NotImplementedError(f"Skill `{self.name}` defines no run commands")
        return [f"{launch.interpreter()} -m {self.compute_module} {shlex.quote(self.name)}"]

    def run(self) -> str:
        return self._execute_commands(self.build_run_commands())

    def _execute_commands(
        self,
        commands: list[str],
        run_mode: str | None = None,
        detached: bool = True,
        phase: str = "run",
        execution: Any = None,
        extra: Any = None,
        submit: bool = True,
    ) -> str:
        """Write Allrun.sh for ``commands`` and start, submit or stage it.

        The run mode always comes from ``ORVANE_RUN_MODE``; ``run_mode``,
        ``detached``, ``execution`` and ``extra`` are accepted for callers'
        sake and not used (runs are always detached). "docker" runs the
        commands in a container of the runner image, "hpc" submits the
        script to Slurm; either fails before the script is written when its
        engine is not there. Once no job of a launch before can run beside
        this one, what the run before left as its outcome is cleared first,
        whatever becomes of this launch.
        """
        case_dir = self._case_path()
        mode = launch.run_mode()
        stage_only = not submit and mode in launch.STAGED_MODES
        # No job of a launch before may run beside this one: a job Slurm
        # takes late never runs, one that runs refuses this launch.
        jobs.end_launch_before(case_dir)
        self._clear_run_outcome(case_dir, stage_only)
        container = engines.container_command(case_dir, jobs.CONTAINER_ID_FILE) if mode == "docker" else None
        if mode == "hpc":
            engines.find_program("sbatch", "hpc")
        # A case submitted on its own runs with its launch's claim.
        claim = claims.new_token() if mode == "hpc" and not stage_only else None
        launch.write_run_script(case_dir, list(commands), container, claim, tuple(self.result_files))
        self._record_commands(case_dir, phase)
        if stage_only:
            launch.write_staged_marker(case_dir)
            return f"Staged {launch.RUN_SCRIPT} in {case_dir} ({mode} mode); not submitted."
        if claim is not None:
            return self._submit_case_job(case_dir, claim)
        launch.start_detached(case_dir, lambda leader: jobs.record_process(case_dir, leader))
        return f"Started {launch.RUN_SCRIPT} in {case_dir} ({mode or 'plain'} mode)."

    def _clear_run_outcome(self, case_dir: Path, stage_only: bool) -> None:
        """Before anything that may fail: what an earlier run left (or a copy
        from a prerequisite case), its results, its marker, the records of
        its job, must not pass for this run's outcome, whatever becomes of
        this launch. A run writes only through what it makes: its log (or
        Slurm's), or a folder of its results, that stands as a link (a
        prerequisite case's copied along) is removed too, never written
        through."""
        for log in (case_dir / launch.RUN_LOG, *case_dir.glob(engines.SLURM_OUTPUT.format("*"))):
            _remove_link(log)
        for name in self.result_files:
            # Outermost first: with "results" a link, "results/forces.json"
            # is a file of wherever it points.
            for folder in reversed(Path(name).parents[:-1]):
                _remove_link(case_dir / folder)
            with contextlib.suppress(FileNotFoundError, IsADirectoryError):
                (case_dir / name).unlink()
        (case_dir / launch.FINISHED_MARKER).unlink(missing_ok=True)
        jobs.forget(case_dir)
        if not stage_only:
            (case_dir / launch.STAGED_MARKER).unlink(missing_ok=True)

    @contextlib.contextmanager
    def deferred_command_records(self) -> Iterator[None]:
        """Keeps back the audit records of the run scripts started or staged
        inside (their ``commands``) and writes them in one locked rewrite of
        the audit file when the block ends, whatever way it ends. Orvane
        opens it around a batch of cases, so the batch costs one rewrite of
        the file, not one per case. Nested blocks write with the outermost."""
        if self._deferred_commands is not None:
            yield
            return
        self._deferred_commands = []
        try:
            yield
        finally:
            records, self._deferred_commands = self._deferred_commands, None
            launch.record_commands(records)

    def _record_commands(self, case_dir: Path, phase: str) -> None:
        if self._deferred_commands is not None:
            self._deferred_commands.append((case_dir, phase, [launch.RUN_SCRIPT]))
        else:
            launch.record_phase_commands(case_dir, phase, [launch.RUN_SCRIPT])

    def _submit_hpc_job(self, job_dir: str) -> str:
        """Submit ``job_dir``'s Allrun.sh (a batch folder's) to Slurm; returns
        sbatch's answer, e.g. "Submitted batch job 42". The partition is the
        bound case's `hpc_partition` parameter, read afresh (for a batch, the
        skill is bound to its last case); empty means the cluster's default.
        Its record names the job, after its folder and with a token of its
        own as its comment, before it is submitted, so that it can be found
        whatever sbatch answers."""
        folder = Path(job_dir)
        name, token, clusters = _job_name(folder), claims.new_token(), engines.requested_clusters()
        jobs.record_slurm_job(folder, None, name, token, claimed=False, cluster=clusters)
        try:
            submitted = engines.submit_batch_job(
                folder, launch.RUN_SCRIPT, self._hpc_partition(), name, comment=token, clusters=clusters
            )
        except engines.EngineUnanswered as error:
            if error.job_id is not None:
                jobs.record_slurm_job(folder, error.job_id, name, token, claimed=False, cluster=clusters)
            raise
        if submitted.job_id is not None:
            cluster = submitted.cluster or clusters
            jobs.record_slurm_job(folder, submitted.job_id, name, token, claimed=False, cluster=cluster)
        return submitted.text

    def _hpc_partition(self) -> str:
        params = param_values(load_advanced_parameters(self.case_dir, self.name, self.asset_package))
        return str(params.get(HPC_PARTITION) or "")

    def _submit_case_job(self, case_dir: Path, claim: str) -> str:
        """Submit the case's Allrun.sh, which runs with the launch's claim, to
        Slurm. Its record names the job before it is submitted, so that a
        launcher that dies meanwhile leaves a job that can be found. A
        failure gives the claim up, so that a job Slurm took all the same
        never runs; unless the job took it first: then it runs, and the
        launch went through."""
        partition, name, clusters = self._hpc_partition(), _job_name(case_dir), engines.requested_clusters()
        jobs.record_slurm_job(case_dir, None, name, claim, cluster=clusters)
        claims.open_claim(case_dir, claim)
        try:
            submitted = engines.submit_batch_job(
                case_dir, launch.RUN_SCRIPT, partition, name, comment=claim, clusters=clusters
            )
        except engines.EngineUnanswered as error:
            if error.job_id is not None:
                jobs.record_slurm_job(case_dir, error.job_id, name, claim, cluster=clusters)
            script = case_dir / launch.RUN_SCRIPT
            if claims.give_up(case_dir, claim) == claims.STARTED:
                return f"Slurm took the job {script}, which runs, though sbatch failed: {error.reason}"
            if error.job_id is not None:
                raise engines.EngineError(
                    f"Slurm took the job {script} as job {error.job_id}, but sbatch then failed ({error.reason}); "
                    "the job ends without running, so the case can be launched again at once."
                ) from None
            raise engines.EngineError(
                f"Slurm did not answer whether it took the job {script} ({error.reason}); any job it took ends "
                "without running, so the case can be launched again at once."
            ) from None
        except BaseException:
            claims.give_up(case_dir, claim)
            raise
        if submitted.job_id is not None:
            jobs.record_slurm_job(case_dir, submitted.job_id, name, claim, cluster=submitted.cluster or clusters)
        return submitted.text

    def is_job_alive(self, job_dir: str) -> bool | str | None:
        """Whether the job started from ``job_dir`` (a run of its case, or a
        batch folder submitted to Slurm) can still be going: True, False once
        nothing of it can, why where nothing here can tell, None where no job
        is recorded (see ``jobs``)."""
        return _answered(jobs.is_alive(Path(job_dir)))

    def jobs_alive(self, job_dirs: list[str]) -> list[bool | str | None]:
        """``is_job_alive`` of each job directory, in order, with one
        question to each engine for all of them."""
        return [_answered(told) for told in jobs.are_alive([Path(job_dir) for job_dir in job_dirs])]

    def review_run(self) -> dict[str, Any]:
        case_dir = self._case_path()
        if not (case_dir / launch.FINISHED_MARKER).exists():
            if (case_dir / launch.STAGED_MARKER).exists():
                status, note = "staged", f"{launch.RUN_SCRIPT} is staged and not submitted yet"
            else:
                status, note = "running", f"Run in progress; waiting for {launch.FINISHED_MARKER}"
            progress = {"state": "waiting"}
            waited_for = self._waited_for()
            if waited_for:
                progress["waiting_for"] = waited_for
            return {"status": status, "note": note, "progress": progress}
        missing = self.missing_run_outputs()
        if missing:
            return {"status": "fail", "note": self._failure_note(f"{missing[0]} was not written")}
        status = jobs.exit_status(case_dir)
        if status not in (None, 0):
            # Its results are there, but a command after them failed, or the
            # run was ended: they are no outcome of a run that went well.
            ended = f"the run ended with exit status {status}"
            return {"status": "fail", "note": self._failure_note(ended, f"exit status {status}; ")}
        result = case_dir / self.result_files[0] if self.result_files else case_dir
        return {"status": "pass", "note": f"{self.result_label} written to {result}"}

    def _waited_for(self) -> str | None:
        """What the run, its commands done, still waits for: the processes
        they left running that its script asked to end (its log says which,
        and how) and that are still there; None for none."""
        try:
            text = runlog.read_tail(self._case_path(launch.RUN_LOG))
        except OSError:
            return None
        left = [
            f"process {ending.said}"
            for ending in runlog.endings(text, RUN_STARTED, launch.ENDING_TAG)
            if jobs.runs_as(ending.pid, ending.name)
        ]
        return "; ".join(left) or None

    def _failure_note(self, known: str, status: str = "") -> str:
        """A failed run's note: the reason its log gives, else what is
        ``known`` without one; ``status``, when given, before the log."""
        try:
            text = runlog.read_tail(self._case_path(launch.RUN_LOG))
        except FileNotFoundError:
            return f"Run failed: {known}, and the run left no {launch.RUN_LOG}"
        except runlog.NotRegularFile as exc:
            return f"Run failed: {known}; {launch.RUN_LOG} is not a regular file ({exc.kind})"
        except OSError as exc:
            return f"Run failed: {known}; {launch.RUN_LOG} cannot be read ({exc.strerror or exc})"
        reason = runlog.last_error(text, self.name, RUN_STARTED, launch.ENDING_TAG)
        return f"Run failed: {reason or known} ({status}see {launch.RUN_LOG})"

    def missing_run_outputs(self) -> list[str]:
        """Expected run outputs that are absent (relative paths)."""
        case_dir = self._case_path()
        return [rel for rel in self.result_files if not (case_dir / rel).is_file()]

    # -- analysis -------------------------------------------------------------
    def compute_metrics(self) -> dict[str, Any]:
        """Read the run's outputs and return the analysis metrics."""
        raise NotImplementedError(f"Skill `{self.name}` has no analysis")

    def assess_metrics(self, metrics: dict[str, Any]) -> tuple[str, str]:
        """(status, note) of an analysis; subclasses refine this."""
        return "pass", "Analysis complete"

    def analyze(self) -> dict[str, Any]:
        """Compute the metrics and write them to ``analysis.json`` with the
        parameter values the analysis used and the overrides it did not use
        (named in the review's note). An override is a value in
        ``adv_params`` other than the case's own: Orvane lays the overrides
        of one analysis over the loaded parameters."""
        self._used_params = {}
        try:
            metrics = self.compute_metrics()
            used = self._used_params
        finally:
            self._used_params = None
        doc = {
            "skill": self.name,
            "metrics": metrics,
            USED_PARAMETERS: used,
            UNUSED_OVERRIDES: [name for name in self._overridden() if name not in used],
        }
        write_json(self._case_path(ANALYSIS_FILE), doc)
        return metrics

    def _overridden(self) -> list[str]:
        """Names whose value in ``adv_params`` is not the one the case's
        parameter file holds; none when that file cannot be read."""
        try:
            saved = param_values(load_advanced_parameters(self.case_dir, self.name, self.asset_package))
        except (OSError, ValueError, AttributeError):
            return []
        return [
            name
            for name, value in param_values(self.adv_params).items()
            if name not in saved or not _same_value(value, saved[name])
        ]

    def review_analyze(self) -> dict[str, Any]:
        path = self._case_path(ANALYSIS_FILE)
        try:
            # Read as the log is: never a FIFO or a device put in its place.
            data, whole = runlog.read_regular(path, MAX_ANALYSIS_BYTES)
            doc = json.loads(data.decode("utf-8")) if whole else None
        except (OSError, ValueError):
            doc = None
        if not isinstance(doc, dict) or doc.get("skill") != self.name:
            return {"status": "fail", "note": f"No analysis results in {path}", "metrics": {}, "outputs": []}
        metrics = doc.get("metrics") or {}
        status, note = self.assess_metrics(metrics)
        unused = doc.get(UNUSED_OVERRIDES)
        if isinstance(unused, list) and unused and all(isinstance(name, str) for name in unused):
            note += f"; the analysis did not use the override{'s' if len(unused) > 1 else ''} {', '.join(unused)}"
        return {"status": status, "note": note, "metrics": metrics, "outputs": [str(path)]}

    # -- scenarios --------------------------------------------------------------
    def check_scenario_cases(self, cases: Any, work_dir: Any) -> None:
        """Raise when a scenario's cases cannot work together; none by default."""
        return None

    def warn_scenario_cases(self, cases: Any, work_dir: Any) -> None:
        """Report doubtful (but workable) scenario cases; none by default."""
        return None

    # -- helpers for subclasses ---------------------------------------------------
    def _case_path(self, *parts: str) -> Path:
        if self.case_dir is None:
            raise RuntimeError(f"Skill `{self.name}` has no case directory bound")
        return Path(self.case_dir, *parts)

    def _output_path(self, rel: str) -> Path:
        """Path of a run output; RuntimeError when the run did not produce it."""
        path = self._case_path(rel)
        if not path.is_file():
            raise RuntimeError(f"Run output {path} is missing; the run has not succeeded")
        return path

    def _read_output(self, rel: str) -> Any:
        return json.loads(self._output_path(rel).read_text(encoding="utf-8"))

    def _case_inputs(self) -> dict[str, Any]:
        """The bound inputs, or those recorded in the case's case_info.json."""
        if self.inputs:
            return self.inputs
        path = self._case_path(CASE_INFO)
        if not path.is_file():
            return self.resolve_inputs({})
        return self.resolve_inputs(json.loads(path.read_text(encoding="utf-8")).get("inputs") or {})

    def _param(self, name: str, default: Any, read: Callable[[Any], Any] | None = None) -> Any:
        """The value of the advanced parameter ``name`` (``default`` when it
        has none), through ``read`` when given; an analysis records what it
        gives as a value it used."""
        meta = self.adv_params.get(name)
        value = meta.get("value", default) if isinstance(meta, dict) else default
        if read is not None:
            value = read(value)
        if self._used_params is not None:
            self._used_params[name] = value
        return value

    def _number_param(self, name: str, default: Any, accepted: Callable[[float], bool], requirement: str) -> float:
        """``_param`` of a number the analysis computes with: a finite float
        ``accepted`` takes, else CaseError in ``parameter_value``'s words."""
        return self._param(name, default, lambda value: parameter_value(name, value, accepted, requirement))
