"""Stand-ins for Slurm's `squeue` and Docker's `docker container inspect`
that answer at once that every job and container asked about runs, and log
each call, one line per call, to the file named by ENGINE_LOG: what is
counted is how often the caller asks, not how fast an engine answers.

    env = counting_engines(directory)   # PATH with the stand-ins first, and ENGINE_LOG
    engine_calls(env)                   # the calls so far: ["squeue", "docker", ...]
"""

from __future__ import annotations

import os
from pathlib import Path

SQUEUE = r"""#!/usr/bin/env python3
import os, sys
with open(os.environ["ENGINE_LOG"], "a") as log:
    log.write("squeue\n")
arguments = sys.argv[1:]
jobs = arguments[arguments.index("--jobs") + 1].split(",")
with_ids = "%i" in arguments[arguments.index("--format") + 1]
print("\n".join(f"{job} RUNNING" if with_ids else "RUNNING" for job in jobs))
"""

DOCKER = r"""#!/usr/bin/env python3
import os, sys
with open(os.environ["ENGINE_LOG"], "a") as log:
    log.write("docker\n")
arguments = sys.argv[1:]
with_ids = "{{.Id}}" in arguments[arguments.index("--format") + 1]
names = arguments[arguments.index("--format") + 2:]
print("\n".join(f"{name} true" if with_ids else "true" for name in names))
"""


def counting_engines(directory: Path) -> dict[str, str]:
    """The environment that puts the stand-ins first on PATH, and their log."""
    bin_dir = directory / "counting-engines"
    bin_dir.mkdir(parents=True, exist_ok=True)
    for name, text in (("squeue", SQUEUE), ("docker", DOCKER)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    log = directory / "engine.log"
    log.write_text("")
    return {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "ENGINE_LOG": str(log)}


def engine_calls(env: dict[str, str]) -> list[str]:
    return Path(env["ENGINE_LOG"]).read_text().splitlines()
