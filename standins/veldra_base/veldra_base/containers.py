"""Whether a run's container still runs, as both `docker` clients tell it:
Docker's own and podman's (podman-docker), whose messages differ in their
words ("No such container: <id>", "no such container <id>"). A container is
told by the client's exit status and by lists both print alike: `container
inspect` says whether each container it knows runs; for those it does not
tell, `ps --all` filtered by their ids lists each the engine still has, so
one missing from the list of a client that succeeded is gone (removed once
it ended, as `docker run --rm` does), and a client that failed tells
nothing."""

from __future__ import annotations

import re

from .probes import GOING, GONE, Told, failed, probe

# A container's id as Docker writes it into the id file (64 hexadecimal
# digits), or as it may be shortened (12 at least).
CONTAINER_ID = re.compile(r"[0-9a-f]{12,64}")


def states(docker: str, containers: list[str]) -> dict[str, Told]:
    """GOING or GONE of each container (a full id, or its prefix), or why
    the client cannot tell: one `container inspect` for them all, and one
    `ps` for those it did not tell."""
    inspected = probe([docker, "container", "inspect", "--format", "{{.Id}} {{.State.Running}}", "--", *containers])
    if isinstance(inspected, Told):
        return dict.fromkeys(containers, inspected)
    told = _inspected(inspected.stdout, containers)
    unsure = [container for container in containers if container not in told]
    if not unsure:
        return told
    filters = [word for container in unsure for word in ("--filter", f"id={container}")]
    listed = probe([docker, "ps", "--all", "--quiet", "--no-trunc", *filters])
    if isinstance(listed, Told) or listed.returncode != 0:
        why = listed if isinstance(listed, Told) else failed(inspected if inspected.returncode != 0 else listed)
        return {**told, **dict.fromkeys(unsure, why)}
    kept = listed.stdout.split()
    for container in unsure:
        still_there = any(full_id.startswith(container) for full_id in kept)
        told[container] = failed(inspected) if still_there else GONE
    return told


def _inspected(output: str, containers: list[str]) -> dict[str, Told]:
    """What `container inspect` printed of each container: a line of its
    full id and whether it runs."""
    told = {}
    for line in output.splitlines():
        full_id, _, running = line.strip().partition(" ")
        for container in containers:
            if CONTAINER_ID.fullmatch(full_id) and full_id.startswith(container):
                told[container] = GOING if running.strip() == "true" else GONE
    return told
