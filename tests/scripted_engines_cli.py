"""Scripted engines: Slurm's `sbatch`, `squeue` and `scontrol` and the
`docker` client, run as `python scripted_engines_cli.py <program>
<arguments>` by the wrappers tests/scripted_engines.py puts on PATH. They
read and write their engine's state, a JSON file named by SCRIPTED_SLURM or
SCRIPTED_DOCKER, under its lock, and answer as Slurm 22.05's and Docker's
own clients do, the user's settings for them included.

Slurm:
- sbatch takes a job (RUNNING), prints "<id>" or "<id>;<cluster>" under
  --parsable, else "Submitted batch job <id>" (" on cluster <cluster>"
  under --clusters or SLURM_CLUSTERS). What it does is the state's
  "sbatch": "run" runs the script, detached, as Slurm would (SLURM_JOB_ID,
  SLURM_SUBMIT_DIR, the output file), and the job is RUNNING while the
  script's process lives, COMPLETED after, unless the test set its state;
  "wait_for" (a path pattern) waits for a file before it answers;
  "print_id" false prints no id; "then_fail" fails after all that; "fail"
  refuses the job;
- squeue lists jobs by --jobs or --name, of the states of --states, else
  SQUEUE_STATES, else the active ones; of the users and partitions of
  --users/--partition, else SQUEUE_USERS/SQUEUE_PARTITION; in the format of
  --format (%i %T %N %k %j %u %P), else SQUEUE_FORMAT;
- scontrol shows nodes (their states) and the configuration's KillWait.

Docker (`container inspect`, `image inspect`, `kill`, `ps`, `run`): options go
anywhere before `--`, the last --format counts, and --help anywhere before
`--` prints the usage. `run` writes a new id into its --cidfile, and then,
by the state's "run": "cid" writes that text over the id file (as the
container, which may write its case directory, could), "exit" ends it with
that status at once, else it runs the command in its --workdir, on this
host, the container running meanwhile.
"""

from __future__ import annotations

import fcntl
import json
import os
import sys
import time
from pathlib import Path

ACTIVE = {"PENDING", "RUNNING", "SUSPENDED", "COMPLETING", "CONFIGURING", "REQUEUED", "RESIZING", "SIGNALING"}


def load(state_file: Path) -> dict:
    return json.loads(state_file.read_text())


def save(state_file: Path, state: dict) -> None:
    state_file.write_text(json.dumps(state))


def locked(state_file: Path):
    lock = open(f"{state_file}.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def options(arguments: list[str], names: dict[str, str], flags: set[str]) -> tuple[dict[str, str], list[str]]:
    """{option's key: value} of `arguments` (--name value, --name=value or
    -x value, by `names`: {spelling: key}), and the rest."""
    found, rest, index = {}, [], 0
    while index < len(arguments):
        argument = arguments[index]
        spelling, equals, value = argument.partition("=")
        if argument in flags:
            found[argument] = ""
        elif spelling in names and equals:
            found[names[spelling]] = value
        elif argument in names:
            index += 1
            found[names[argument]] = arguments[index]
        else:
            rest.append(argument)
        index += 1
    return found, rest


def process_state(pid: int | str) -> tuple[str, int, int] | None:
    """A process's state, session and start time (clock ticks after boot)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 1 :].split()
    return fields[0], int(fields[3]), int(fields[19])


def running(job: dict) -> bool:
    """Whether the job's script still runs (the process it recorded, started then)."""
    found = process_state(job["pid"]) if "pid" in job else None
    return found is not None and found[0] != "Z" and found[2] == job.get("start")


def left_running(job: dict) -> bool:
    """Whether a process the job's script started still runs: one of the
    session the script led (the script was started in a session of its
    own, and no session id is given again while a process has it)."""
    if "pid" not in job:
        return False
    for entry in Path("/proc").iterdir():
        found = process_state(entry.name) if entry.name.isdigit() else None
        if found is not None and found[0] != "Z" and found[1] == job["pid"]:
            return True
    return False


def state_of(job: dict) -> str:
    """The job's state: the test's, else RUNNING while its script runs and
    COMPLETING while what it started still does, as Slurm stops it."""
    if job.get("state"):
        return job["state"]
    if running(job):
        return "RUNNING"
    return "COMPLETING" if left_running(job) else "COMPLETED"


# Each client's options that take a value: {spelling: key}.
SBATCH_OPTIONS = {"--job-name": "name", "-J": "name", "--chdir": "chdir", "--output": "output"}
SBATCH_OPTIONS |= {"--comment": "comment", "--partition": "partition", "--clusters": "clusters", "-M": "clusters"}
SQUEUE_OPTIONS = {"--jobs": "jobs", "-j": "jobs", "--name": "name", "-n": "name", "--states": "states"}
SQUEUE_OPTIONS |= {"-t": "states", "--users": "users", "-u": "users", "--partition": "partition", "-p": "partition"}
SQUEUE_OPTIONS |= {"--format": "format", "-o": "format", "--clusters": "clusters", "-M": "clusters"}


def sbatch(state_file: Path, arguments: list[str]) -> int:
    found, rest = options(arguments, SBATCH_OPTIONS, {"--parsable", "--no-requeue"})
    script = Path(rest[-1])
    cluster = found.get("clusters") or os.environ.get("SBATCH_CLUSTERS") or os.environ.get("SLURM_CLUSTERS", "")
    with locked(state_file):
        state = load(state_file)
        submit = state.get("sbatch", {})
        if submit.get("fail"):
            print(f"sbatch: error: {submit['fail']}", file=sys.stderr)
            return 1
        job_id = str(state["next_id"])
        state["next_id"] += 1
        job = {
            "id": job_id,
            "name": found.get("name", script.name),
            "comment": found.get("comment", "(null)"),
            "user": os.environ.get("USER", "root"),
            "partition": found.get("partition", "main"),
            "nodes": state.get("node", "node1"),
            "state": "" if submit.get("run") else "RUNNING",
        }
        if submit.get("run"):
            job.update(start_script(script, found, job_id))
        state["jobs"].append(job)
        save(state_file, state)
    wait_for = submit.get("wait_for")
    deadline = time.monotonic() + 60
    while wait_for and not list(Path("/").glob(wait_for.lstrip("/"))) and time.monotonic() < deadline:
        time.sleep(0.05)
    on = f";{cluster}" if "--parsable" in found else f" on cluster {cluster}"
    if submit.get("print_id", True):
        print(("" if "--parsable" in found else "Submitted batch job ") + job_id + (on if cluster else ""), flush=True)
    if submit.get("then_fail"):
        print(f"sbatch: error: {submit['then_fail']}", file=sys.stderr)
        return 1
    return 0


def start_script(script: Path, found: dict[str, str], job_id: str) -> dict:
    """Runs the job's script detached, as slurmstepd would; its process and
    when it started."""
    import subprocess

    chdir = found.get("chdir", os.getcwd())
    output = found.get("output", f"{chdir}/slurm-%j.out").replace("%j", job_id).replace("%%", "%")
    env = {**os.environ, "SLURM_JOB_ID": job_id, "SLURM_SUBMIT_DIR": os.getcwd()}
    with open(output, "ab") as out:
        process = subprocess.Popen(
            ["bash", str(script)],
            cwd=chdir,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    return {"pid": process.pid, "start": process_state(process.pid)[2]}


FIELDS = {"%i": "id", "%T": "state", "%N": "nodes", "%k": "comment", "%j": "name", "%u": "user", "%P": "partition"}


def squeue(state_file: Path, arguments: list[str]) -> int:
    found, _ = options(arguments, SQUEUE_OPTIONS, {"--noheader", "-h", "--all", "-a"})
    for key, setting in (("states", "SQUEUE_STATES"), ("users", "SQUEUE_USERS"), ("partition", "SQUEUE_PARTITION")):
        if key not in found and os.environ.get(setting):
            found[key] = os.environ[setting]
    form = found.get("format") or os.environ.get("SQUEUE_FORMAT") or "%i %T"
    states = {state.upper() for state in found.get("states", "").split(",") if state}
    with locked(state_file):
        jobs = [job for job in load(state_file)["jobs"] if not job.get("forgotten")]
    listed = []
    for job in jobs:
        shown = {**job, "state": state_of(job)}
        if "jobs" in found and job["id"] not in found["jobs"].split(","):
            continue
        if "name" in found and job["name"] not in found["name"].split(","):
            continue
        if "ALL" not in states and shown["state"] not in (states or ACTIVE):
            continue
        if "users" in found and job["user"] not in found["users"].split(","):
            continue
        if "partition" in found and job["partition"] not in found["partition"].split(","):
            continue
        listed.append(shown)
    if "jobs" in found and not any(job["id"] in found["jobs"].split(",") for job in jobs):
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
    _, rest = options(arguments, {"--clusters": "clusters", "-M": "clusters"}, {"--oneliner", "-o", "--"})
    state = load(state_file)
    if rest[:2] == ["show", "config"]:
        print(f"KillWait                = {state.get('kill_wait', 30)} sec")
        return 0
    if rest[:2] == ["show", "node"]:
        for node in rest[2].split(","):
            if node not in state["nodes"]:
                print(f"Node {node} not found", file=sys.stderr)
                return 1
            print(f"NodeName={node} Arch=x86_64 CoresPerSocket=1 State={state['nodes'][node]} ThreadsPerCore=1")
        return 0
    print(f"scontrol: unsupported: {rest}", file=sys.stderr)
    return 1


DOCKER_USAGE = """
Usage:  docker container inspect [OPTIONS] CONTAINER [CONTAINER...]

Display detailed information on one or more containers
"""


# The docker client's options that take a value.
DOCKER_VALUED = {"--format", "--signal", "--cidfile", "--workdir", "--network", "--user", "--mount", "--env", "--pull"}


def docker_options(arguments: list[str], valued: set[str], interspersed: bool) -> tuple[dict[str, str], list[str]]:
    """Options anywhere before `--` (or, not ``interspersed``, before the
    first other word: `docker run`'s image), the last of each counting, and
    the rest; {"--help": ""} where --help is among them."""
    found, rest, index = {}, [], 0
    while index < len(arguments):
        argument = arguments[index]
        if argument == "--" or (rest and not interspersed):
            return found, rest + arguments[index + (argument == "--") :]
        spelling, equals, value = argument.partition("=")
        if spelling == "--help":
            found["--help"] = ""
        elif spelling in valued and equals:
            found[spelling] = value
        elif argument in valued:
            index += 1
            found[argument] = arguments[index]
        elif argument.startswith("-"):
            found[argument] = ""
        else:
            rest.append(argument)
        index += 1
    return found, rest


def shown(form: str, container_id: str, running: bool) -> str:
    return form.replace("{{.Id}}", container_id).replace("{{.State.Running}}", "true" if running else "false")


def docker(state_file: Path, arguments: list[str]) -> int:
    command = arguments[:2] if arguments[0] in ("container", "image") else arguments[:1]
    found, rest = docker_options(arguments[len(command) :], DOCKER_VALUED, command != ["run"])
    if "--help" in found:
        print(DOCKER_USAGE)
        return 0
    if command == ["image", "inspect"]:
        print("sha256:" + "0" * 64)
        return 0
    if command == ["container", "inspect"]:
        containers = load(state_file)["containers"]
        status = 0
        for name in rest:
            full = next((full for full in containers if full.startswith(name)), None)
            if full is None:
                print(f"Error: No such container: {name}", file=sys.stderr)
                status = 1
            else:
                print(shown(found.get("--format", "{{.Id}}"), full, containers[full]))
        return status
    if command == ["ps"]:
        # `ps --all --quiet --no-trunc --filter id=<id> ...`: those it still has.
        wanted = [word.split("=", 1)[1] for word in arguments if word.startswith("id=")]
        print("\n".join(full for full in load(state_file)["containers"] if full.startswith(tuple(wanted))))
        return 0
    if command == ["kill"]:
        return 0
    if command == ["run"]:
        return docker_run(state_file, found, rest)
    print(f"docker: unsupported: {arguments}", file=sys.stderr)
    return 1


def docker_run(state_file: Path, found: dict[str, str], rest: list[str]) -> int:
    import secrets
    import subprocess

    container_id = secrets.token_hex(32)
    Path(found["--cidfile"]).write_text(container_id)
    behaviour = load(state_file).get("run", {})
    if "cid" in behaviour:
        Path(found["--cidfile"]).write_text(behaviour["cid"])
    if "exit" in behaviour:
        return behaviour["exit"]
    with locked(state_file):
        state = load(state_file)
        state["containers"][container_id] = True
        save(state_file, state)
    try:
        return subprocess.run(rest[1:], cwd=found.get("--workdir"), stdin=subprocess.DEVNULL).returncode
    finally:
        with locked(state_file):
            state = load(state_file)
            del state["containers"][container_id]
            save(state_file, state)


PROGRAMS = {"sbatch": sbatch, "squeue": squeue, "scontrol": scontrol, "docker": docker}


if __name__ == "__main__":
    program, *rest = sys.argv[1:]
    state = os.environ["SCRIPTED_DOCKER" if program == "docker" else "SCRIPTED_SLURM"]
    sys.exit(PROGRAMS[program](Path(state), rest))
