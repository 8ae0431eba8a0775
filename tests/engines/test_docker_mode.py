"""The "docker" run mode against a real Docker daemon: every case's commands
run in a fresh container of the runner image, with the case directory
mounted at its own path."""

from __future__ import annotations

import json
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.engines.helpers import (
    AIRFOIL,
    CFD,
    LOST_NOTE,
    MESH,
    configure,
    container_actions,
    hold_runs,
    launch_state,
    meshes,
    statuses,
)
from tests.helpers import recorded_phases, runs_at_once, wait_until
from veldra_base import engines
from veldra_base.engines import RUNNER_IMAGE_ENV, EngineError

# One at a time (scripts/test.sh): the engines' tests share one Slurm node and one
# Docker daemon, and count what those did since a moment. Each waits on
# containers started and jobs scheduled: a longer time limit.
pytestmark = [pytest.mark.serial, pytest.mark.timeout(900)]

RUNNING_NOTE = "The detached run started successfully and is running in the background."
GEOMETRY, LIFT = "generate-wing-geometry", "estimate-wing-lift"


@pytest.fixture
def docker_mode(monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "docker")


def assert_ran_in_containers(image: str, since: float, count: int) -> None:
    """`count` containers of the runner image ran since `since`, and every
    one of them is gone."""
    actions = container_actions(image, since)
    assert actions.count("start") == count
    assert actions.count("destroy") == count


def assert_written_by_the_container(case: Path, *outputs: str) -> None:
    script = (case / "Allrun.sh").read_text(encoding="utf-8")
    # The commands run in the container with the image's own interpreter,
    # never the host's (which runs the run's root, on the host).
    container_commands = script.split("docker run", 1)[1]
    assert sys.executable not in container_commands
    for rel in outputs:
        assert (case / rel).stat().st_uid == os.getuid()


@pytest.mark.usefixtures("docker_mode", "engine_monitor")
def test_a_case_and_its_dependent_case_run_in_containers(orv, work_dir, docker_engine):
    since = time.time()
    (mesh,) = meshes(orv, "2412")
    run = orv.run(AIRFOIL, MESH, [mesh])
    assert run["cases"] == [{"case_name": mesh, "run": {"phase": "run", "status": "running", "note": RUNNING_NOTE}}]
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [mesh])) == ["pass"]
    assert "generate-cfd-mesh: wrote mesh/airfoil.dat" in (work_dir / mesh / "log_run.txt").read_text()
    assert_written_by_the_container(work_dir / mesh, "mesh/airfoil.dat", "mesh/mesh_info.json")

    # The dependent case gets the mesh from its prerequisite and runs in a container of its own.
    (cfd,) = configure(orv, CFD, {"inputs": {"alpha_deg": 4.0}, "prereq_case_name": mesh})
    orv.run(AIRFOIL, CFD, [cfd])
    monitored = orv.monitor_run(AIRFOIL, CFD, [cfd])
    assert monitored["cases"][0]["monitor_run"] == {
        "phase": "monitor_run",
        "status": "pass",
        "note": f"Forces written to {cfd}/results/forces.json",
    }
    assert_written_by_the_container(work_dir / cfd, "results/forces.json")
    (analyzed,) = orv.analyze(AIRFOIL, CFD, [cfd])["cases"]
    assert analyzed["review_analyze"]["status"] == "pass"
    # 2 pi per radian over alpha minus the zero-lift angle of a NACA 2412, about -2.1 deg
    thin_airfoil_cl = 2 * math.pi * math.radians(4.0 + 2.1)
    assert analyzed["review_analyze"]["metrics"]["cl"] == pytest.approx(thin_airfoil_cl, abs=0.005)
    assert_ran_in_containers(docker_engine, since, 2)
    assert recorded_phases(work_dir, cfd)["run"]["status"] == "running"


@pytest.mark.usefixtures("docker_mode", "engine_monitor")
def test_three_cases_run_as_one_batch_of_containers(orv, work_dir, docker_engine):
    since = time.time()
    names = meshes(orv, "2412", "0012", "4415")
    run = orv.run(AIRFOIL, MESH, names)
    assert run["submit_output"] == "Docker batch launcher started successfully."
    assert statuses(orv.monitor_run(AIRFOIL, MESH, names)) == ["pass"] * 3
    analyzed = orv.analyze(AIRFOIL, MESH, names)
    ratios = [case["review_analyze"]["metrics"]["thickness_ratio"] for case in analyzed["cases"]]
    assert ratios == [pytest.approx(r, abs=0.002) for r in (0.12, 0.12, 0.15)]
    for name in names:
        assert_written_by_the_container(work_dir / name, "mesh/airfoil.dat")
    assert_ran_in_containers(docker_engine, since, 3)


@pytest.mark.usefixtures("docker_mode", "engine_monitor", "docker_engine")
def test_a_warm_start_from_a_case_out_of_the_containers_sight_starts_the_case_cold(orv, work_dir):
    """`run` checks on the host that the case named to start from is one of
    the working directory; the container holds its own case alone, where
    the named case is out of sight: the case starts cold, and passes."""
    [geometry] = [case["case_name"] for case in orv.set_skill_inputs("wing", GEOMETRY, [{"inputs": {}}])["cases"]]
    orv.run("wing", GEOMETRY, [geometry])
    assert statuses(orv.monitor_run("wing", GEOMETRY, [geometry])) == ["pass"]
    sibling, name = [
        case["case_name"]
        for case in orv.set_skill_inputs("wing", LIFT, [{"inputs": {}, "prereq_case_name": geometry}] * 2)["cases"]
    ]
    orv.set_skill_advanced_parameters("wing", LIFT, [{"case_name": name, "updates": {"initialize_from": sibling}}])
    orv.run("wing", LIFT, [name])
    [case] = orv.monitor_run("wing", LIFT, [name])["cases"]
    assert case["monitor_run"]["status"] == "pass", case
    assert json.loads((work_dir / name / "lift.json").read_text())["initialized_from"] is None


@pytest.mark.usefixtures("docker_mode", "engine_monitor", "docker_engine")
def test_a_case_directory_with_commas_quotes_and_shell_characters_is_mounted_as_is(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    work = tmp_path / 'runs, "quoted" $(touch pwned) it\'s é'
    orv = orvane_module.Orvane(str(work))
    (name,) = meshes(orv, "0012")
    orv.run(AIRFOIL, MESH, [name])
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name])) == ["pass"]
    assert (work / name / "mesh" / "airfoil.dat").is_file()
    assert list(tmp_path.rglob("pwned")) == []


@pytest.mark.skipif(os.getuid() != 0, reason="handing a case directory to another user needs root")
@pytest.mark.usefixtures("docker_mode", "engine_monitor", "docker_engine")
def test_the_container_runs_as_the_calling_user(orv, work_dir, monkeypatch):
    """Root cannot tell itself from a container's root, so the runs here come
    from another user: what the container writes must belong to that user."""
    uid = gid = 4321
    monkeypatch.setattr(engines.os, "getuid", lambda: uid)
    monkeypatch.setattr(engines.os, "getgid", lambda: gid)
    monkeypatch.setattr(engines.os, "getgroups", lambda: [gid])
    (name,) = meshes(orv, "2412")
    case = work_dir / name
    os.chown(case, uid, gid)
    orv.run(AIRFOIL, MESH, [name])
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name])) == ["pass"]
    for rel in ("mesh", "mesh/airfoil.dat", "mesh/mesh_info.json"):
        assert ((case / rel).stat().st_uid, (case / rel).stat().st_gid) == (uid, gid)


@pytest.fixture
def image_without_bash(docker_engine):
    """An image with nothing in it: Docker cannot start any command there."""
    tag = f"brenvik-test-empty:{os.getpid()}"
    empty = subprocess.run(["tar", "-c", "-T", "/dev/null"], capture_output=True, check=True).stdout
    subprocess.run(["docker", "import", "-", tag], input=empty, capture_output=True, check=True, timeout=60)
    yield tag
    subprocess.run(["docker", "rmi", tag], capture_output=True, timeout=60)


@pytest.mark.usefixtures("docker_mode", "engine_monitor")
def test_a_container_that_cannot_start_still_ends_the_run(orv, work_dir, image_without_bash, monkeypatch):
    monkeypatch.setenv(RUNNER_IMAGE_ENV, image_without_bash)
    (name,) = meshes(orv, "2412")
    orv.run(AIRFOIL, MESH, [name])
    monitored = orv.monitor_run(AIRFOIL, MESH, [name])  # would wait out its budget without the marker
    note = monitored["cases"][0]["monitor_run"]["note"]  # the launcher's last words
    assert note.startswith("Run failed: Allrun.sh: docker run failed with status ")
    assert note.endswith(f"(see {name}/log_run.txt)")
    assert statuses(monitored) == ["fail"]
    log = (work_dir / name / "log_run.txt").read_text()
    # The words of Docker's init, which runs the command in the container.
    assert "exec /bin/bash failed: No such file or directory" in log
    assert "Allrun.sh: docker run failed with status" in log


@pytest.mark.usefixtures("docker_mode", "docker_engine")
@pytest.mark.parametrize("count", [1, 2])
def test_an_image_the_daemon_does_not_have_fails_the_run_with_dockers_message(orv, work_dir, monkeypatch, count):
    monkeypatch.setenv(RUNNER_IMAGE_ENV, "brenvik-runner:no-such-tag")
    names = meshes(orv, *["2412"] * count)
    with pytest.raises(EngineError, match="(?i)no such image"):
        orv.run(AIRFOIL, MESH, names)
    assert recorded_phases(work_dir, names[0])["run"]["status"] == "fail"
    assert not (work_dir / names[0] / "Allrun.sh").exists()
    assert not (work_dir / "_run_batches").exists()


@pytest.mark.usefixtures("docker_mode")
@pytest.mark.parametrize(
    "docker, image, message",
    [
        (False, "brenvik-runner:any", "The docker run mode needs `docker`, which was not found on PATH"),
        (True, None, f"The docker run mode needs the runner image, but {RUNNER_IMAGE_ENV} is not set"),
    ],
)
def test_no_docker_client_or_image_is_an_error_not_a_native_run(
    orv, work_dir, tmp_path, monkeypatch, docker, image, message
):
    programs = tmp_path / "programs"
    programs.mkdir()
    if docker:
        (programs / "docker").write_text("#!/bin/sh\nexit 0\n")
        (programs / "docker").chmod(0o755)
    monkeypatch.setenv("PATH", str(programs))
    if image is None:
        monkeypatch.delenv(RUNNER_IMAGE_ENV, raising=False)
    else:
        monkeypatch.setenv(RUNNER_IMAGE_ENV, image)
    (name,) = meshes(orv, "2412")
    with pytest.raises(EngineError) as caught:
        orv.run(AIRFOIL, MESH, [name])
    assert str(caught.value).startswith(message)
    assert recorded_phases(work_dir, name)["run"]["status"] == "fail"
    assert sorted(p.name for p in (work_dir / name).iterdir() if p.is_file()) == [
        "advanced_parameters.json",
        "case_info.json",
    ]


def container_running(container: str) -> bool:
    done = subprocess.run(
        ["docker", "container", "inspect", "--format", "{{.State.Running}}", container],
        capture_output=True,
        text=True,
        timeout=60,
    )
    return done.stdout.strip() == "true"


def held_container(orv, work_dir, monkeypatch) -> tuple[str, Path, str]:
    """A case launched with a held run, once its container runs: its name,
    its directory and its container's id."""
    hold_runs(orv, monkeypatch)
    (name,) = meshes(orv, "2412")
    case = work_dir / name
    orv.run(AIRFOIL, MESH, [name])
    id_file = case / "run_container.cid"
    assert wait_until(lambda: id_file.exists() and container_running(id_file.read_text().strip()), 120)
    return name, case, id_file.read_text().strip()


@pytest.mark.usefixtures("docker_mode", "engine_monitor")
def test_a_container_that_runs_on_holds_its_case_and_one_gone_is_lost(orv, work_dir, docker_engine, monkeypatch):
    """The run's script on the host is killed with its whole process group;
    the container it started runs on, so the case is in flight until the
    container is gone too."""
    name, case, container = held_container(orv, work_dir, monkeypatch)

    os.killpg(json.loads((case / "run_job.json").read_text())["pgid"], signal.SIGKILL)
    assert container_running(container)
    assert launch_state(orv, name) == "in_flight"
    assert orv.validate_workflow("run", AIRFOIL, MESH, case_names=[name])["status"] == "workflow_order_error"
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name], wait=False)) == ["timeout"]

    subprocess.run(["docker", "kill", container], capture_output=True, timeout=60, check=True)
    # Once Docker no longer runs it, the run is lost at once: no wait.
    assert wait_until(lambda: not container_running(container), 120)
    (monitored,) = orv.monitor_run(AIRFOIL, MESH, [name], wait=False)["cases"]
    assert (monitored["monitor_run"]["status"], monitored["monitor_run"]["note"]) == ("fail", LOST_NOTE)

    # Launched again, it runs to its end.
    orv.run(AIRFOIL, MESH, [name])
    (case / "release").touch()
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name])) == ["pass"]


def docker_clients(id_file: Path) -> list[int]:
    """The `docker run` processes that write `id_file`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"run" in argv and str(id_file).encode() in argv:
            found.append(int(entry.name))
    return found


@pytest.mark.usefixtures("docker_mode", "engine_monitor")
@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
def test_a_docker_client_killed_while_its_container_runs_does_not_end_the_run(
    orv, work_dir, docker_engine, monkeypatch, count
):
    """`docker run` killed (SIGKILL) while its container goes on: the run is
    the container's, so no marker is left and no launch is made until it has
    ended; then the case passes, each run in one container, none beside
    another. In a batch, the cases after it wait for it."""
    hold_runs(orv, monkeypatch)
    names = meshes(orv, *["2412"] * count)
    cases = [work_dir / name for name in names]
    since = time.time()
    orv.run(AIRFOIL, MESH, names)
    id_file = cases[0] / "run_container.cid"
    assert wait_until(lambda: id_file.exists() and container_running(id_file.read_text().strip()), 120)
    container = id_file.read_text().strip()
    [client] = docker_clients(id_file)
    os.kill(client, signal.SIGKILL)

    assert statuses(orv.monitor_run(AIRFOIL, MESH, names, wait=False)) == ["timeout"] * count
    with pytest.raises(RuntimeError, match="while a launch of each is still in flight"):
        orv.run(AIRFOIL, MESH, names[:1])
    assert container_running(container)
    assert not (cases[0] / "run_finished.pid").exists()

    for case in cases:
        (case / "release").touch()
    assert statuses(orv.monitor_run(AIRFOIL, MESH, names)) == ["pass"] * count
    assert container_actions(docker_engine, since).count("start") == count
    assert [runs_at_once(case) for case in cases] == [0] * count


@pytest.mark.usefixtures("docker_mode", "engine_monitor")
def test_a_container_killed_outright_says_so(orv, work_dir, docker_engine, monkeypatch):
    name, case, container = held_container(orv, work_dir, monkeypatch)
    subprocess.run(["docker", "kill", container], capture_output=True, timeout=60, check=True)

    [killed] = orv.monitor_run(AIRFOIL, MESH, [name])["cases"]
    assert killed["monitor_run"]["note"] == (
        f"Run failed: Allrun.sh: docker run failed with status 137: it or its container was killed by signal 9 "
        f"(see {name}/log_run.txt)"
    )
    (case / "release").touch()
    orv.run(AIRFOIL, MESH, [name])
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name])) == ["pass"]


# What a container writes over its case's id file.
ID_DAMAGES = {
    "an option": "printf -- --help > run_container.cid",
    "200 kB": "head -c 200000 /dev/zero | tr '\\0' a > run_container.cid",
}


@pytest.mark.usefixtures("docker_mode", "engine_monitor", "docker_engine")
@pytest.mark.parametrize("damage", ID_DAMAGES.values(), ids=ID_DAMAGES.keys())
def test_a_run_whose_container_damaged_its_id_file_still_ends(orv, work_dir, monkeypatch, damage):
    """Once `docker run` has ended, its script cannot tell the container by
    that file: it says so, and ends, leaving the run to be judged."""
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", 60.0)
    skill = orv.agents[AIRFOIL].get_skill(MESH)
    commands = type(skill).build_run_commands
    monkeypatch.setattr(skill, "build_run_commands", lambda: [damage, *commands(skill)], raising=False)
    (name,) = meshes(orv, "2412")
    case = work_dir / name
    orv.run(AIRFOIL, MESH, [name])
    try:
        assert statuses(orv.monitor_run(AIRFOIL, MESH, [name])) == ["pass"]
    finally:
        # A script that waits for ever on the id is ended with the test.
        try:
            os.killpg(json.loads((case / "run_job.json").read_text())["pgid"], signal.SIGKILL)
        except ProcessLookupError:
            pass
    log = (case / "log_run.txt").read_text()
    assert "Allrun.sh: run_container.cid holds no container id, so no container is waited for" in log
