"""Stand-ins for Docker and Slurm that run what they are given on this
machine, so that the docker and hpc run modes can be tested where their
engines are not up. Each records every call, with its arguments, as one JSON
line of the log named by FAKE_ENGINES_LOG.

- `docker run ... <image> <command>` writes a new container id into its
  `--cidfile`, then runs the command in `--workdir`, in a session of its
  own (the "container"), with the client's environment, and waits for it:
  the container goes on when its client is killed, as a real one does.
  `docker container inspect` says a container runs while its command's
  process does; one that has ended is removed (`--rm`), and Docker no longer
  knows it. `docker kill --signal S <id>` sends S to that process;
  `docker image inspect` knows every image.
- `sbatch ... <script>` starts a copy of the script, as Slurm runs one from
  its spool, in `--chdir`, its output in `--output` (`%j` the job's id), in
  a process group of its own under a detached keeper (the job); once the
  script has ended, the keeper ends what it left in its group, and the job
  with it. It says "Submitted batch job <id>", or the id alone under
  `--parsable`.
- `squeue --noheader` lists the jobs still going, by `--jobs <ids>` or
  `--name <names>`, in the `--format` asked of the fields `%i %T %N %k %j`
  (id, state, node, comment, name).

    env = fake_engines(directory)        # PATH with the stand-ins first, their log and state, the runner image
    engine_arguments(env, "sbatch")      # the argument lists of the calls to sbatch so far
    docker_client(env, container)        # the process id of the `docker run` that started the container
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

RUNNER_IMAGE = "brenvik-fake-runner"
FAKE_SBATCH_REFUSES = "FAKE_SBATCH_REFUSES"

_COMMON = r"""
import fcntl, json, os, secrets, signal, subprocess, sys, time
STATE = os.environ["FAKE_ENGINES_STATE"]

def log_call(program):
    with open(os.environ["FAKE_ENGINES_LOG"], "a") as log:
        log.write(json.dumps({"program": program, "arguments": sys.argv[1:]}) + "\n")

def start_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else int(fields[19])

def record(kind, name, value):
    os.makedirs(os.path.join(STATE, kind), exist_ok=True)
    path = os.path.join(STATE, kind, name)
    with open(path + ".tmp", "w") as out:
        json.dump(value, out)
    os.replace(path + ".tmp", path)

def records(kind):
    folder = os.path.join(STATE, kind)
    found = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".tmp"):
            with open(os.path.join(folder, name)) as file:
                found[name] = json.load(file)
    return found

def going(value):
    # A process that had ended before it was recorded has no start time.
    ticks = start_ticks(value["pid"])
    return ticks is not None and ticks == value["ticks"]

def option_values(arguments, valued):
    options, rest = {}, list(arguments)
    while rest and rest[0].startswith("--"):
        word = rest.pop(0)
        if "=" in word:
            key, value = word.split("=", 1)
            options[key] = value
        elif word in valued:
            options[word] = rest.pop(0)
        else:
            options[word] = True
    return options, rest
"""

DOCKER = (
    "#!/usr/bin/env python3\n"
    + _COMMON
    + r"""
VALUED = {"--network", "--user", "--cidfile", "--mount", "--workdir", "--format", "--signal", "--group-add", "--env"}
log_call("docker")
command = sys.argv[1:]
if command[:2] == ["image", "inspect"]:
    print("sha256:" + "0" * 64)
elif command[:2] == ["container", "inspect"]:
    options, ids = option_values(command[2:], VALUED)
    known, status = records("containers"), 0
    for container in ids:
        value = known.get(container)
        if value is None or not going(value):
            print(f"Error: No such container: {container}", file=sys.stderr)
            status = 1
        elif "{{.Id}}" in options["--format"]:
            print(f"{container} true")
        else:
            print("true")
    sys.exit(status)
elif command[0] == "ps":
    # `ps --all --quiet --no-trunc --filter id=<id> ...`: those it still has.
    wanted = [word.split("=", 1)[1] for word in command if word.startswith("id=")]
    for container, value in records("containers").items():
        if going(value) and any(container.startswith(prefix) for prefix in wanted):
            print(container)
elif command[0] == "kill":
    options, ids = option_values(command[1:], VALUED)
    for container in ids:
        value = records("containers").get(container)
        if value is not None and going(value):
            os.kill(value["pid"], getattr(signal, "SIG" + options.get("--signal", "KILL")))
elif command[0] == "run":
    options, rest = option_values(command[1:], VALUED)
    inner = rest[1:]
    if os.path.exists(options["--cidfile"]):
        sys.exit(f"docker: Error response from daemon: Container ID file found: {options['--cidfile']}")
    # The id is written once the container exists, before it starts.
    container = secrets.token_hex(32)
    with open(options["--cidfile"], "w") as cidfile:
        cidfile.write(container)
    process = subprocess.Popen(inner, cwd=options["--workdir"], start_new_session=True, stdin=subprocess.DEVNULL)
    value = {"pid": process.pid, "ticks": start_ticks(process.pid), "client": os.getpid()}
    record("containers", container, value)
    sys.exit(process.wait())
else:
    sys.exit(f"docker: {command[0]!r} is not a command of this stand-in")
"""
)

SBATCH = (
    "#!/usr/bin/env python3\n"
    + _COMMON
    + r"""
VALUED = {"--job-name", "--chdir", "--output", "--comment", "--partition", "--clusters"}
log_call("sbatch")
if os.environ.get("FAKE_SBATCH_REFUSES"):
    sys.exit("sbatch: error: Batch job submission failed: Invalid partition name specified")
options, [script] = option_values(sys.argv[1:], VALUED)
with open(os.path.join(STATE, "job_ids"), "a+") as counter:
    fcntl.flock(counter, fcntl.LOCK_EX)
    counter.seek(0)
    job = str(100 + len(counter.read().split()))
    counter.write(job + "\n")
spool = os.path.join(STATE, "spool")
os.makedirs(spool, exist_ok=True)
copy = os.path.join(spool, f"job{job}.sh")
with open(script, "rb") as original, open(copy, "wb") as kept:
    kept.write(original.read())
output = options["--output"].replace("%j", job).replace("%%", "%")
keeper = os.fork()
if keeper == 0:
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    environment = {**os.environ, "SLURM_JOB_ID": job, "SLURM_JOB_NAME": options["--job-name"]}
    with open(output, "ab") as out:
        script_process = subprocess.Popen(
            ["bash", copy], cwd=options["--chdir"], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
            start_new_session=True, env=environment,
        )
    script_process.wait()
    try:
        os.killpg(script_process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os._exit(0)
name, comment = options["--job-name"], options.get("--comment", "")
record("jobs", job, {"pid": keeper, "ticks": start_ticks(keeper), "name": name, "comment": comment})
print(job if "--parsable" in options else f"Submitted batch job {job}")
"""
)

SQUEUE = (
    "#!/usr/bin/env python3\n"
    + _COMMON
    + r"""
VALUED = {"--jobs", "--name", "--format"}
log_call("squeue")
options, _ = option_values(sys.argv[1:], VALUED)
wanted_ids = options["--jobs"].split(",") if "--jobs" in options else None
wanted_names = options["--name"].split(",") if "--name" in options else None
for job, value in records("jobs").items():
    if wanted_ids is not None and job not in wanted_ids:
        continue
    if wanted_names is not None and value["name"] not in wanted_names:
        continue
    if going(value):
        fields = {"%i": job, "%T": "RUNNING", "%N": "localhost", "%k": value["comment"], "%j": value["name"]}
        line = options["--format"]
        for field, shown in fields.items():
            line = line.replace(field, shown)
        print(line)
"""
)


def clients_directory(directory: Path) -> Path:
    """Where fake_engines(directory) puts the stand-ins."""
    return directory / "fake-engines"


def fake_engines(directory: Path) -> dict[str, str]:
    """The environment that puts the stand-ins first on PATH, with their log,
    their state and the runner image to name."""
    bin_dir = clients_directory(directory)
    state = directory / "fake-engines-state"
    bin_dir.mkdir(parents=True, exist_ok=True)
    state.mkdir(exist_ok=True)
    for name, text in (("docker", DOCKER), ("sbatch", SBATCH), ("squeue", SQUEUE)):
        # This interpreter: the stand-ins need nothing the tests' Python lacks.
        (bin_dir / name).write_text(text.replace("#!/usr/bin/env python3", f"#!{sys.executable}", 1))
        (bin_dir / name).chmod(0o755)
    log = directory / "fake-engines.log"
    log.write_text("")
    return {
        "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
        "FAKE_ENGINES_LOG": str(log),
        "FAKE_ENGINES_STATE": str(state),
        "VELDRA_RUNNER_IMAGE": RUNNER_IMAGE,
    }


def engine_arguments(env: dict[str, str], program: str) -> list[list[str]]:
    """The argument lists of the calls to `program` so far, in order."""
    calls = [json.loads(line) for line in Path(env["FAKE_ENGINES_LOG"]).read_text().splitlines()]
    return [call["arguments"] for call in calls if call["program"] == program]


def docker_client(env: dict[str, str], container: str) -> int | None:
    """The process id of the `docker run` that made `container`; None until
    the container has started."""
    record = Path(env["FAKE_ENGINES_STATE"]) / "containers" / container
    return json.loads(record.read_text())["client"] if record.exists() else None
