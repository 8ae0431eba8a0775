"""The audit file under faults: a save never replaces a file it could not
read, concurrent writers (processes, threads, the skills' launchers) lose
no record, and recorded values are what the host's json reads in them."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import AUDIT_LOCK, REPO_ROOT, lock_is_free, read_audit, run_python

# -- a file that cannot be read is never replaced --------------------------------------------

_CONFIGURE_A_FOURTH_CASE = textwrap.dedent(
    """
    import json, sys
    import brenvik.orvane as orvane_module
    from tests.faults import workers

    workers.install()
    orv = orvane_module.Orvane(sys.argv[1])
    try:
        workers.configure(orv, "fourth")
    except OSError as error:
        print(json.dumps({"type": type(error).__name__, "errno": error.errno, "filename": error.filename}))
    else:
        print(json.dumps(None))
    """
)

# The read permission is dropped for the child only: as root, without the
# capabilities that bypass file modes.
WITHOUT_READ_BYPASS = (
    "setpriv",
    "--bounding-set=-dac_override,-dac_read_search,-fowner",
    "--inh-caps=-dac_override,-dac_read_search,-fowner",
)


@pytest.mark.parametrize("fault", ["permission", "io-error"])
def test_a_save_never_replaces_a_file_it_could_not_read(light_agent, work_dir, audit_path, fault, fault_injection):
    orv = orvane_module.Orvane(str(work_dir))
    configured = [workers.configure(orv, f"case {index}") for index in range(3)]
    before = audit_path.read_bytes()
    if fault == "permission":
        os.chmod(audit_path, 0o200)
        prefix, env, expected = WITHOUT_READ_BYPASS, {}, ("PermissionError", 13)
    else:
        prefix, env = (), {"LD_PRELOAD": fault_injection, "BRENVIK_FAULT_READ_PATH": str(audit_path)}
        expected = ("OSError", 5)
    try:
        completed = run_python("-c", _CONFIGURE_A_FOURTH_CASE, str(work_dir), prefix=prefix, env=env)
    finally:
        os.chmod(audit_path, 0o644)

    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == {"type": expected[0], "errno": expected[1], "filename": str(audit_path)}
    assert audit_path.read_bytes() == before
    assert list(read_audit(work_dir)["cases"]) == configured
    assert not [name for name in os.listdir(work_dir) if ".corrupt-" in name]


_RUN_AFTER_THE_FILE_BECAME_UNREADABLE = textwrap.dedent(
    """
    import json, os, sys
    import brenvik.orvane as orvane_module
    from tests.faults import workers

    work, launches = sys.argv[1:3]

    def run(self):
        with open(launches, "a") as log:
            log.write(self.case_dir + "\\n")
        return "launched"

    workers.install()
    workers.LightSkill.run = run
    orv = orvane_module.Orvane(work)
    case = workers.configure(orv, "first")
    os.chmod(orv.workflow_file, 0o200)
    try:
        orv.run(workers.AGENT, workers.SKILL, [case])
    except OSError as error:
        print(json.dumps({"type": type(error).__name__, "errno": error.errno}))
    else:
        print(json.dumps(None))
    """
)


def test_a_file_made_unreadable_since_this_instance_wrote_it_stops_the_next_call(
    light_agent, work_dir, audit_path, tmp_path
):
    """The instance knows the file it wrote can be saved, yet checks again
    once its mode changed: the run is refused before anything is launched."""
    launches = tmp_path / "launches.log"
    try:
        completed = run_python(
            "-c", _RUN_AFTER_THE_FILE_BECAME_UNREADABLE, str(work_dir), str(launches), prefix=WITHOUT_READ_BYPASS
        )
    finally:
        os.chmod(audit_path, 0o644)
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == {"type": "PermissionError", "errno": 13}
    assert not launches.exists()
    assert "run" not in next(iter(read_audit(work_dir)["cases"].values()))["phases"]


# -- concurrent writers ---------------------------------------------------------------------

CASES_PER_WRITER = 15


def test_concurrent_writers_lose_no_case_and_no_phase(light_agent, work_dir):
    """Four processes and two threads, each with its own Orvane, configure and
    run cases over one working directory at once; every run also rewrites
    the audit file from the skill's launcher."""
    processes = [
        subprocess.Popen(
            [sys.executable, "-m", "tests.faults.workers", "loop", str(work_dir), f"p{index}", str(CASES_PER_WRITER)],
            cwd=REPO_ROOT,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for index in range(4)
    ]
    acknowledged: list[list[str]] = [[], []]
    errors: list[BaseException] = []

    def thread_writer(index):
        try:
            workers.loop(str(work_dir), f"t{index}", CASES_PER_WRITER, acknowledge=acknowledged[index].append)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=thread_writer, args=(index,)) for index in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    lines = [line for ack in acknowledged for line in ack]
    for process in processes:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
        lines += out.splitlines()
    assert errors == []

    configured = {line.split()[1] for line in lines if line.startswith("configured ")}
    ran = {line.split()[1] for line in lines if line.startswith("ran ")}
    assert len(configured) == len(ran) == 6 * CASES_PER_WRITER
    cases = read_audit(work_dir)["cases"]
    assert set(cases) == configured
    for name in configured:
        phases = cases[name]["phases"]
        assert list(phases) == ["set_skill_inputs", "run"], name
        assert phases["run"]["status"] == "running"
        assert phases["run"]["commands"] == ["Allrun.sh"], name
    # A restart sees every case.
    assert set(orvane_module.Orvane(str(work_dir)).case_dirs) == {str(work_dir / name) for name in configured}


def test_no_plug_in_code_runs_while_the_lock_is_held(light_agent, work_dir, monkeypatch):
    """A skill that takes the audit file's lock itself (as the launchers do)
    would wait forever if it ran under the lock; here it only tries."""
    seen: list[bool] = []

    class Probe(dict):
        def items(self):
            seen.append(lock_is_free(work_dir / AUDIT_LOCK))
            return super().items()

    def set_inputs(self, given):
        self.inputs = {**given, "probe": Probe(a=1)}

    def get_prereq_skill(self):
        seen.append(lock_is_free(work_dir / AUDIT_LOCK))
        return None

    monkeypatch.setattr(workers.LightSkill, "set_inputs", set_inputs)
    monkeypatch.setattr(workers.LightSkill, "get_prereq_skill", get_prereq_skill)
    monkeypatch.setattr(
        workers.LightSkill, "review_run", lambda self: {"status": "pass", "p": Probe(b=2)}, raising=False
    )
    orv = orvane_module.Orvane(str(work_dir))
    case = workers.configure(orv, "probed")
    orv.run(workers.AGENT, workers.SKILL, [case])
    (work_dir / case / "run_finished.pid").write_text("1\n")
    orv.monitor_run(workers.AGENT, workers.SKILL, [case], wait=False)

    assert len(seen) >= 6 and all(seen), seen
    assert read_audit(work_dir)["cases"][case]["phases"]["review_run"]["latest_return"] == {"p": {"b": 2}}


# -- recorded values are what the host's json reads in them ------------------------------------


class OwnItems(dict):
    """A mapping whose items() differs from its storage: json.dumps writes
    what items() answers."""

    def __init__(self, stored, answered):
        super().__init__(stored)
        self.answered = answered

    def items(self):
        return list(self.answered)


def test_a_review_is_recorded_as_the_hosts_json_reads_it(light_agent, work_dir, monkeypatch):
    review = OwnItems({"status": "fail", "note": "storage"}, [("status", "warning"), ("note", "answered")])
    monkeypatch.setattr(workers.LightSkill, "review_run", lambda self: review, raising=False)
    orv = orvane_module.Orvane(str(work_dir))
    case = workers.configure(orv, "any")
    (work_dir / case / "run_finished.pid").write_text("1\n")

    orv.monitor_run(workers.AGENT, workers.SKILL, [case], wait=False)

    recorded = read_audit(work_dir)["cases"][case]["phases"]["review_run"]
    assert json.loads(json.dumps(review, indent=2)) == {"status": "warning", "note": "answered"}
    assert recorded["status"] == "warning"
    assert recorded["latest_return"] == {"note": "answered"}
    # The copy handed back is a new plain dict.
    copied = orv._format_case_result_notes(review, str(work_dir / case))
    assert type(copied) is dict and copied is not review
