"""The files a run leaves in its case directory, and the signals that end
it: what its script and root write, and the launcher and the reviews read."""

from __future__ import annotations

import signal

RUN_SCRIPT = "Allrun.sh"
RUN_LOG = "log_run.txt"
# The completion marker, written last: the words that name the run (its
# root's process id, its claim's token, its container's id) and its exit
# status, e.g. "4242 status=0".
FINISHED_MARKER = "run_finished.pid"
STATUS_WORD = "status="
CONTAINER_ID_FILE = "run_container.cid"
# The record of the launch's job, in its job directory (the case directory,
# or the batch folder submitted to Slurm).
JOB_RECORD = "run_job.json"
# Under Slurm: the job's id and the nodes Slurm gave it, as the run's root
# found them where it started, kept beside the job record.
JOB_NODES_FILE = "run_job_nodes.json"
# The signals that end a run: its status is then 128 + the signal's
# number, as a shell reports a command that a signal ended.
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
