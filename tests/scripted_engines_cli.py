"""Scripted engines: Slurm's `sbatch`, `squeue` and `scontrol` and the
`docker` client, run as `python scripted_engines_cli.py <program>
<arguments>` by the wrappers tests/scripted_engines.py puts on PATH. Each
call is logged with its arguments, one JSON line in SCRIPTED_ENGINES_LOG.
They read and write their engine's state, a JSON file named by
SCRIPTED_SLURM or SCRIPTED_DOCKER, under its lock, and answer as Slurm
22.05's and Docker's own clients do, the user's settings for them included.
What each client takes is taught here only, in its table of options (TAUGHT):
an option no table has is refused, as the real client refuses one it does not
know, so a new argument of a caller fails loudly until it is taught.

Slurm:
- sbatch takes a job and prints "<id>" or "<id>;<cluster>" under
  --parsable, else "Submitted batch job <id>" (" on cluster <cluster>"
  under --clusters or SLURM_CLUSTERS). What it does is the state's
  "sbatch": "run" runs a copy of the script, as Slurm runs one from its
  spool, detached, in a session of its own (SLURM_JOB_ID, SLURM_JOB_NAME,
  SLURM_SUBMIT_DIR, SLURM_JOB_NODELIST, SLURMD_NODENAME, the output
  file); the job is RUNNING while the script
  runs, COMPLETING while what it left in its session does, COMPLETED after,
  unless the test set its state. Without
  "run" the job is RUNNING and runs nothing. "wait_for" (a path pattern)
  waits for a file before it answers; "print_id" false prints no id;
  "then_fail" fails after all that; "fail" refuses the job; "launch_fails"
  (a state, e.g. BOOT_FAIL) ends the job so before its script runs, with
  "exit_code". The state's "job_submit" (a text holding "{comment}") is
  the comment the site's job_submit plugin writes in place of the one
  asked for;
- squeue lists jobs by --jobs or --name, of the states of --states, else
  SQUEUE_STATES, else the active ones; of the users and partitions of
  --users/--partition, else SQUEUE_USERS/SQUEUE_PARTITION; in the format of
  --format (%i %T %N %r %k %j %u %P; a job's reason is the test's, else
  "None"), else SQUEUE_FORMAT. An id it does not
  know, when none asked is known, fails the whole question;
- scontrol shows nodes (their states, as the test set them: "IDLE",
  "DOWN+NOT_RESPONDING", "DOWN*", ...), a job (its state, reason, exit
  code) and the configuration's KillWait; where the state's
  "scontrol_fails" names the question ("node", "config"), that question
  fails as it does when the controller does not answer.

Docker (`container inspect`, `image inspect`, `kill`, `ps`, `run`): options
go anywhere before `--` (for `run`, before the image), the last of each
counts, and --help there prints the usage.
- run writes a new id into its --cidfile (refused where that file exists),
  and then, by the state's "run": "cid" writes that text over the id file
  (as the container, which may write its case directory, could), "exit"
  ends it with that status at once; else the daemon (`dockerd`, a process
  of the test's) runs the command in its --workdir as the container: in a
  session of its own, no process of the client's, which goes on when the
  client is killed. The client passes the signals it is sent on to the
  container, and ends with its status (128 and the signal's number for one
  a signal ended); the container is removed once it has ended (--rm).
- ps --all --quiet --no-trunc --filter id=<id>... lists the containers it
  still has of those named.
- container inspect tells a container that runs (the test's, or one whose
  command runs); one that ended was removed: "No such container". With the
  state's "client" "podman", the client answers as podman's docker
  (podman-docker) does: "Error: no such container <id>".
- kill --signal S sends S to the container's process group, as Docker's
  init passes it on; image inspect knows every image.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

ACTIVE = {"PENDING", "RUNNING", "SUSPENDED", "COMPLETING", "CONFIGURING", "REQUEUED", "RESIZING", "SIGNALING"}
# What each client takes: {spelling: (key, whether it takes a value)}.
TAUGHT: dict[str, dict[str, tuple[str, bool]]] = {
    "sbatch": {
        **dict.fromkeys(("--job-name", "-J"), ("name", True)),
        **dict.fromkeys(("--chdir", "-D"), ("chdir", True)),
        **dict.fromkeys(("--output", "-o"), ("output", True)),
        "--comment": ("comment", True),
        **dict.fromkeys(("--partition", "-p"), ("partition", True)),
        **dict.fromkeys(("--clusters", "-M"), ("clusters", True)),
        "--parsable": ("parsable", False),
        "--no-requeue": ("no-requeue", False),
    },
    "squeue": {
        **dict.fromkeys(("--jobs", "-j"), ("jobs", True)),
        **dict.fromkeys(("--name", "-n"), ("name", True)),
        **dict.fromkeys(("--states", "-t"), ("states", True)),
        **dict.fromkeys(("--users", "-u"), ("users", True)),
        **dict.fromkeys(("--partition", "-p"), ("partition", True)),
        **dict.fromkeys(("--format", "-o"), ("format", True)),
        **dict.fromkeys(("--clusters", "-M"), ("clusters", True)),
        **dict.fromkeys(("--noheader", "-h"), ("noheader", False)),
        **dict.fromkeys(("--all", "-a"), ("all", False)),
    },
    "scontrol": {
        **dict.fromkeys(("--clusters", "-M"), ("clusters", True)),
        **dict.fromkeys(("--oneliner", "-o"), ("oneliner", False)),
    },
    "docker": {
        **{name: (name, True) for name in ("--format", "--signal", "--cidfile", "--workdir", "--network")},
        **{name: (name, True) for name in ("--user", "--mount", "--env", "--pull", "--group-add")},
        **{name: (name, True) for name in ("--filter",)},
        **{name: (name, False) for name in ("--rm", "--init", "--help", "--all", "--quiet", "--no-trunc")},
    },
}


class Refused(Exception):
    """An argument the client refuses, with its own words and status."""

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


def options(program: str, arguments: list[str], interspersed: bool = True) -> tuple[dict[str, str], list[str]]:
    """{key: value} of the options in ``arguments`` that ``program`` was
    taught (--name value, --name=value or -x value; "" for a flag), anywhere
    before `--` (or, not ``interspersed``, before the first other word), the
    last of each counting; and the rest."""
    taught, found, rest, index = TAUGHT[program], {}, [], 0
    while index < len(arguments):
        argument = arguments[index]
        if argument == "--" or (rest and not interspersed):
            return found, rest + arguments[index + (argument == "--") :]
        spelling, equals, value = argument.partition("=")
        if not argument.startswith("-") or argument == "-":
            rest.append(argument)
        elif spelling not in taught or (taught[spelling][1] and not equals and index + 1 == len(arguments)):
            raise Refused(*_refusal(program, spelling, spelling in taught))
        elif taught[spelling][1] and not equals:
            index += 1
            found[taught[spelling][0]] = arguments[index]
        else:
            found[taught[spelling][0]] = value
        index += 1
    return found, rest


def _refusal(program: str, spelling: str, taught: bool) -> tuple[str, int]:
    """The client's words and status for an option it does not know, or
    (``taught``) one that lacks its value."""
    if program == "docker":
        return f"{'flag needs an argument' if taught else 'unknown flag'}: {spelling}\nSee 'docker --help'.", 125
    said = f"option '{spelling}' requires an argument" if taught else f"unrecognized option '{spelling}'"
    return f'{program}: {said}\nTry "{program} --help" for more information', 1


# -- the state ---------------------------------------------------------------------------


def load(state_file: Path) -> dict:
    return json.loads(state_file.read_text())


def save(state_file: Path, state: dict) -> None:
    """Whole, so that a look without the lock reads one state or the next."""
    Path(f"{state_file}.tmp").write_text(json.dumps(state))
    os.replace(f"{state_file}.tmp", state_file)


def locked(state_file: Path):
    lock = open(f"{state_file}.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def change(state_file: Path, how: Callable[[dict], object]) -> None:
    with locked(state_file):
        state = load(state_file)
        how(state)
        save(state_file, state)


def log_call(program: str, arguments: list[str]) -> None:
    line = json.dumps({"program": program, "arguments": arguments}) + "\n"
    fd = os.open(os.environ["SCRIPTED_ENGINES_LOG"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


# -- processes ---------------------------------------------------------------------------


def process_state(pid: int | str) -> tuple[str, int, int] | None:
    """A process's state, session and start time (clock ticks after boot)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 1 :].split()
    return fields[0], int(fields[3]), int(fields[19])


def runs(record: dict) -> bool:
    """Whether the process a record names (pid, and start time) still runs."""
    found = process_state(record["pid"]) if "pid" in record else None
    return found is not None and found[0] != "Z" and found[2] == record.get("start")


def session_members(session: int) -> list[int]:
    """The processes, but zombies, of the session ``session`` leads (no
    session id is given again while a process has it)."""
    members = []
    for entry in Path("/proc").iterdir():
        found = process_state(entry.name) if entry.name.isdigit() else None
        if found is not None and found[0] != "Z" and found[1] == session:
            members.append(int(entry.name))
    return members


def left_running(job: dict) -> bool:
    """Whether a process the job's script started still runs: one of the
    session the script led."""
    return "pid" in job and bool(session_members(job["pid"]))


def started(process: subprocess.Popen) -> dict:
    return {"pid": process.pid, "start": process_state(process.pid)[2]}


# -- Slurm -------------------------------------------------------------------------------


def state_of(job: dict) -> str:
    """The job's state: the test's, else RUNNING while its script runs and
    COMPLETING while what it started still does, as Slurm stops it."""
    if job.get("state"):
        return job["state"]
    if runs(job):
        return "RUNNING"
    return "COMPLETING" if left_running(job) else "COMPLETED"


def sbatch(state_file: Path, arguments: list[str]) -> int:
    found, rest = options("sbatch", arguments, interspersed=False)
    script = Path(rest[0])
    cluster = found.get("clusters") or os.environ.get("SBATCH_CLUSTERS") or os.environ.get("SLURM_CLUSTERS", "")
    with locked(state_file):
        state = load(state_file)
        submit = state.get("sbatch", {})
        if submit.get("fail"):
            print(f"sbatch: error: {submit['fail']}", file=sys.stderr)
            return 1
        job_id = str(state["next_id"])
        state["next_id"] += 1
        comment = found.get("comment", "(null)")
        job = {
            "id": job_id,
            "name": found.get("name", script.name),
            "comment": state.get("job_submit", "{comment}").replace("{comment}", comment),
            "user": os.environ.get("USER", "root"),
            "partition": found.get("partition", "main"),
            "nodes": state.get("node", "node1"),
            "state": "" if submit.get("run") else "RUNNING",
        }
        if submit.get("launch_fails"):
            job.update(state=submit["launch_fails"], exit_code=submit.get("exit_code", "0:0"))
        elif submit.get("run"):
            job.update(start_job(state_file, script, found, job))
        state["jobs"].append(job)
        save(state_file, state)
    wait_for = submit.get("wait_for")
    deadline = time.monotonic() + 60
    while wait_for and not list(Path("/").glob(wait_for.lstrip("/"))) and time.monotonic() < deadline:
        time.sleep(0.05)
    on = f";{cluster}" if "parsable" in found else f" on cluster {cluster}"
    if submit.get("print_id", True):
        print(("" if "parsable" in found else "Submitted batch job ") + job_id + (on if cluster else ""), flush=True)
    if submit.get("then_fail"):
        print(f"sbatch: error: {submit['then_fail']}", file=sys.stderr)
        return 1
    return 0


def start_job(state_file: Path, script: Path, found: dict[str, str], job: dict) -> dict:
    """Runs a copy of the job's script detached, in a session of its own;
    the script's process and when it started."""
    spool = state_file.with_suffix(".spool")
    spool.mkdir(exist_ok=True)
    copy = spool / f"job{job['id']}.sh"
    shutil.copyfile(script, copy)
    chdir = found.get("chdir", os.getcwd())
    patterns = {"%": "%", "j": job["id"], "x": job["name"]}
    output = re.sub(r"%([%jx])", lambda sign: patterns[sign[1]], found.get("output", f"{chdir}/slurm-%j.out"))
    env = {
        **os.environ,
        **{"SLURM_JOB_ID": job["id"], "SLURM_JOB_NAME": job["name"], "SLURM_SUBMIT_DIR": os.getcwd()},
        **{"SLURM_JOB_NODELIST": job["nodes"], "SLURMD_NODENAME": job["nodes"].split(",")[0]},
    }
    with open(output, "ab") as out:
        process = subprocess.Popen(
            ["bash", str(copy)],
            cwd=chdir,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=out,
            start_new_session=True,
        )
    return started(process)


FIELDS = {
    "%i": "id", "%T": "state", "%N": "nodes", "%r": "reason", "%k": "comment", "%j": "name", "%u": "user",
    "%P": "partition",
}  # fmt: skip


def squeue(state_file: Path, arguments: list[str]) -> int:
    found, _ = options("squeue", arguments)
    for key, setting in (("states", "SQUEUE_STATES"), ("users", "SQUEUE_USERS"), ("partition", "SQUEUE_PARTITION")):
        if key not in found and os.environ.get(setting):
            found[key] = os.environ[setting]
    form = found.get("format") or os.environ.get("SQUEUE_FORMAT") or "%i %T"
    states = {state.upper() for state in found.get("states", "").split(",") if state}
    wanted = {key: set(found[key].split(",")) for key in ("jobs", "name", "users", "partition") if key in found}
    with locked(state_file):
        jobs = [job for job in load(state_file)["jobs"] if not job.get("forgotten")]
    listed = []
    for job in jobs:
        shown = {"reason": "None", **job, "state": state_of(job)}
        fields = {"jobs": job["id"], "name": job["name"], "users": job["user"], "partition": job["partition"]}
        if any(fields[key] not in values for key, values in wanted.items()):
            continue
        if "ALL" in states or shown["state"] in (states or ACTIVE):
            listed.append(shown)
    if "jobs" in wanted and not any(job["id"] in wanted["jobs"] for job in jobs):
        print("slurm_load_jobs error: Invalid job id specified", file=sys.stderr)
        return 1
    clusters = found.get("clusters") or os.environ.get("SLURM_CLUSTERS")
    if clusters:
        print(f"CLUSTER: {clusters}")
    for job in listed:
        line = form
        for field, key in FIELDS.items():
            line = line.replace(field, str(job[key]))
        print(line)
    return 0


def scontrol(state_file: Path, arguments: list[str]) -> int:
    _, rest = options("scontrol", arguments)
    state = load(state_file)
    if rest[:2] in (["show", "config"], ["show", "node"]) and rest[1] in state.get("scontrol_fails", ()):
        loader = "slurm_load_ctl_conf" if rest[1] == "config" else "slurm_load_node"
        print(f"{loader} error: Unable to contact slurm controller (connect failure)", file=sys.stderr)
        return 1
    if rest[:2] == ["show", "config"]:
        print(f"KillWait                = {state.get('kill_wait', 30)} sec")
        return 0
    if rest[:2] == ["show", "job"]:
        return show_job(state, rest[2])
    if rest[:2] == ["show", "node"]:
        for node in rest[2].split(","):
            if node not in state["nodes"]:
                print(f"Node {node} not found", file=sys.stderr)
                return 1
            print(f"NodeName={node} Arch=x86_64 CoresPerSocket=1 State={state['nodes'][node]} ThreadsPerCore=1")
        return 0
    print(f"scontrol: unsupported: {rest}", file=sys.stderr)
    return 1


def show_job(state: dict, job_id: str) -> int:
    jobs = [job for job in state["jobs"] if job["id"] == job_id and not job.get("forgotten")]
    if not jobs:
        print("slurm_load_jobs error: Invalid job id specified", file=sys.stderr)
        return 1
    job = jobs[-1]
    print(
        f"JobId={job['id']} JobName={job['name']} JobState={state_of(job)} Reason={job.get('reason', 'None')} "
        f"Dependency=(null) ExitCode={job.get('exit_code', '0:0')} NodeList={job['nodes']} Comment={job['comment']}"
    )
    return 0


# -- Docker ------------------------------------------------------------------------------

DOCKER_USAGE = """
Usage:  docker container inspect [OPTIONS] CONTAINER [CONTAINER...]

Display detailed information on one or more containers
"""
# The signals `docker run` passes on to its container, of those that stop a
# process (it cannot catch SIGKILL).
PROXIED = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)


def container_runs(record: dict) -> bool:
    """The test's container runs; one that ran a command, while it does."""
    return record.get("running", False) or runs(record)


def shown(form: str, container_id: str, running: bool) -> str:
    return form.replace("{{.Id}}", container_id).replace("{{.State.Running}}", "true" if running else "false")


def known_container(state_file: Path, name: str) -> str | None:
    """The full id of the container that ``name`` names (an id or its
    prefix); None once it was removed."""
    containers = load(state_file)["containers"]
    return next((full for full, record in containers.items() if full.startswith(name) and container_runs(record)), None)


def docker(state_file: Path, arguments: list[str]) -> int:
    command = arguments[:2] if arguments[0] in ("container", "image") else arguments[:1]
    found, rest = options("docker", arguments[len(command) :], interspersed=command != ["run"])
    if "--help" in found:
        print(DOCKER_USAGE)
        return 0
    if command == ["image", "inspect"]:
        print("sha256:" + "0" * 64)
        return 0
    if command == ["container", "inspect"]:
        form = found.get("--format", "{{.Id}}")
        return each_container(state_file, rest, "Error", lambda name, full: print(shown(form, full, True)))
    if command == ["ps"]:
        # Each --filter id=<id> (a prefix) lists the containers it names
        # that Docker still has; --all, --quiet and --no-trunc are taken.
        wanted = tuple(word.split("=", 1)[1] for word in arguments if word.startswith("id="))
        kept = [full for full in load(state_file)["containers"] if known_container(state_file, full)]
        print("\n".join(full for full in kept if wanted and full.startswith(wanted)))
        return 0
    if command == ["kill"]:
        return docker_kill(state_file, found.get("--signal", "KILL"), rest)
    if command == ["wait"]:
        return each_container(
            state_file, rest, "Error response from daemon", lambda name, full: docker_wait(state_file, full)
        )
    if command == ["run"]:
        return docker_run(state_file, found, rest)
    print(f"docker: unsupported: {arguments}", file=sys.stderr)
    return 1


def docker_kill(state_file: Path, sent: str, names: list[str]) -> int:
    number = int(sent) if sent.isdigit() else signal.Signals["SIG" + sent.upper().removeprefix("SIG")]

    def kill(name: str, full: str) -> None:
        signal_group(load(state_file)["containers"][full].get("pid"), number)
        print(name)

    return each_container(state_file, names, "Error response from daemon", kill)


def docker_wait(state_file: Path, full: str) -> None:
    """Prints the container's exit status once it has ended."""
    ended = daemon_folder(state_file, "ended") / full
    while not ended.exists():
        time.sleep(0.01)
    status = int(ended.read_text())
    print(status if status >= 0 else 128 - status)


def each_container(state_file: Path, names: list[str], error: str, act: Callable[[str, str], object]) -> int:
    """``act(name, full id)`` for each name of a container Docker has, the
    client's ``error`` for each other; the exit status."""
    status = 0
    for name in names:
        full = known_container(state_file, name)
        if full is None and load(state_file).get("client") == "podman":
            print(f"Error: no such container {name}", file=sys.stderr)
            status = 125
        elif full is None:
            print(f"{error}: No such container: {name}", file=sys.stderr)
            status = 1
        else:
            act(name, full)
    return status


def signal_group(group: int | None, number: int) -> None:
    """``number`` to the container's process group, if it has one still."""
    try:
        if group is not None:
            os.killpg(group, number)
    except ProcessLookupError:
        pass


def docker_run(state_file: Path, found: dict[str, str], rest: list[str]) -> int:
    import secrets

    cidfile = Path(found["--cidfile"])
    if cidfile.exists():
        print(
            f"docker: container ID file found, make sure the other container isn't running or delete {cidfile}.",
            file=sys.stderr,
        )
        return 125
    # The id is written once the container exists, before it starts.
    container_id = secrets.token_hex(32)
    cidfile.write_text(container_id)
    behaviour = load(state_file).get("run", {})
    if "cid" in behaviour:
        cidfile.write_text(behaviour["cid"])
    if "exit" in behaviour:
        return behaviour["exit"]
    # The scripted image's environment is the client's: the tests' commands
    # find their helpers (a held run's lock) as they do outside a container.
    request = {"argv": rest[1:], "cwd": found.get("--workdir"), "client": os.getpid(), "env": dict(os.environ)}
    write_whole(daemon_folder(state_file, "requests") / f"{container_id}.json", json.dumps(request))
    ended = daemon_folder(state_file, "ended") / container_id
    record = None
    while record is None and not ended.exists():
        if (ended.parent / DAEMON_STOPPED).exists():
            print("docker: Cannot connect to the Docker daemon. Is the docker daemon running?", file=sys.stderr)
            return 125
        record = load(state_file)["containers"].get(container_id)
        time.sleep(0.01)
    for number in PROXIED:
        signal.signal(number, lambda sent, _: signal_group((record or {}).get("pid"), sent))
    while not ended.exists():
        time.sleep(0.01)
    status = int(ended.read_text())
    return status if status >= 0 else 128 - status


# -- Docker's daemon ---------------------------------------------------------------------


def dockerd(state_file: Path, arguments: list[str]) -> int:
    """The daemon that runs the containers, a process of the test's
    (ScriptedDocker starts it): a container is no process of its `docker
    run` client, nor of the run that started that client, and goes on when
    the client is killed. It starts the command of each request a client
    leaves, its output the client's, records it, and once it has ended
    says so and removes it (--rm). It ends at SIGTERM, or with the process
    that started it, its containers with it."""
    parent, requests = os.getppid(), daemon_folder(state_file, "requests")
    containers: dict[str, subprocess.Popen] = {}
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while os.getppid() == parent:
            for request in sorted(requests.glob("*.json")):
                containers[request.stem] = start_container(state_file, request)
            for container_id, process in list(containers.items()):
                if process.poll() is not None:
                    change(state_file, lambda state, ended=container_id: state["containers"].pop(ended, None))
                    write_whole(daemon_folder(state_file, "ended") / container_id, str(process.returncode))
                    del containers[container_id]
            time.sleep(0.01)
    finally:
        # Killed with their daemon, and removed (--rm): a run that waits for
        # one is told it is gone, and no run outlives its test.
        for container_id, process in containers.items():
            signal_group(process.pid, signal.SIGKILL)
            process.wait()
            change(state_file, lambda state, ended=container_id: state["containers"].pop(ended, None))
            write_whole(daemon_folder(state_file, "ended") / container_id, str(process.returncode))
        write_whole(daemon_folder(state_file, "ended") / DAEMON_STOPPED, "")
    return 0


def start_container(state_file: Path, request: Path) -> subprocess.Popen:
    asked = json.loads(request.read_text())
    request.unlink()
    outputs = []
    for stream in (1, 2):
        try:
            outputs.append(open(f"/proc/{asked['client']}/fd/{stream}", "ab", buffering=0))
        except OSError:
            outputs.append(subprocess.DEVNULL)
    process = subprocess.Popen(
        asked["argv"], cwd=asked["cwd"], env=asked["env"], stdin=subprocess.DEVNULL,
        stdout=outputs[0], stderr=outputs[1], start_new_session=True,
    )  # fmt: skip
    for output in outputs:
        if output is not subprocess.DEVNULL:
            output.close()
    record = {**started(process), "client": asked["client"]}
    change(state_file, lambda state: state["containers"].update({request.stem: record}))
    return process


# Left among the ended containers by a daemon that stopped: a client that
# waits for a container it never started is answered as Docker's is.
DAEMON_STOPPED = "daemon-stopped"


def daemon_folder(state_file: Path, name: str) -> Path:
    folder = state_file.with_name(f"{state_file.stem}.{name}")
    folder.mkdir(exist_ok=True)
    return folder


def write_whole(path: Path, text: str) -> None:
    Path(f"{path}.tmp").write_text(text)
    os.replace(f"{path}.tmp", path)


CLIENTS = ("sbatch", "squeue", "scontrol", "docker")
PROGRAMS = {"sbatch": sbatch, "squeue": squeue, "scontrol": scontrol, "docker": docker, "dockerd": dockerd}


def main(program: str, arguments: list[str]) -> int:
    if program in CLIENTS:
        log_call(program, arguments)
    state = os.environ["SCRIPTED_DOCKER" if program.startswith("docker") else "SCRIPTED_SLURM"]
    try:
        return PROGRAMS[program](Path(state), arguments)
    except Refused as refused:
        print(refused, file=sys.stderr)
        return refused.status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
