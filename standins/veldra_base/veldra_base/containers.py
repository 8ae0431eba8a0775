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

from .probes import Unknown, failed, probe

# A container's id as Docker writes it into the id file (64 hexadecimal
# digits), or as it may be shortened (12 at least).
CONTAINER_ID = re.compile(r"[0-9a-f]{12,64}")
RUNNING, ENDED = "running", "ended"


def states(docker: str, containers: list[str]) -> dict[str, str]:
    """RUNNING or ENDED of each container, or why the client cannot tell
    (Unknown): one `container inspect` for them all, and one `ps` for
    those it did not tell."""
    inspected = probe([docker, "container", "inspect", "--format", "{{.Id}} {{.State.Running}}", "--", *containers])
    if isinstance(inspected, Unknown):
        return dict.fromkeys(containers, inspected)
    told = {}
    for line in inspected.stdout.splitlines():
        full_id, _, running = line.strip().partition(" ")
        for container in containers:
            if full_id.startswith(container) and CONTAINER_ID.fullmatch(full_id):
                told[container] = RUNNING if running.strip() == "true" else ENDED
    unsure = [container for container in containers if container not in told]
    if not unsure:
        return told
    filters = [word for container in unsure for word in ("--filter", f"id={container}")]
    listed = probe([docker, "ps", "--all", "--quiet", "--no-trunc", *filters])
    if isinstance(listed, Unknown) or listed.returncode != 0:
        why = failed(inspected) if inspected.returncode != 0 else listed
        return {**told, **dict.fromkeys(unsure, why if isinstance(why, Unknown) else failed(why))}
    kept = listed.stdout.split()
    for container in unsure:
        gone = not any(full_id.startswith(container) for full_id in kept)
        told[container] = ENDED if gone else failed(inspected)
    return told
