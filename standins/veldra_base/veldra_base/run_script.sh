# shellcheck shell=bash
# What every run script says before its commands. The head that
# veldra_base.launch writes for each case sets case_dir, python and
# root_options, and for a case's own Slurm job claim_pending and
# claim_started (the claim's files, see veldra_base.claims).
#
# Started as itself, the script enters its case directory and becomes the
# run's root (veldra_base.run_root), which runs the commands below as
# `<script> --commands`, in a shell of their own whose settings never reach
# the code that ends the run. Under Slurm the script runs as a copy in the
# scheduler's spool, away from the case: the root runs that copy.
# shellcheck disable=SC2154
if [ "${1-}" != --commands ]; then
    script=$(readlink -f -- "$0") && cd -- "$case_dir" || exit 1
    if [ -n "${claim_pending-}" ]; then
        # Runs only with its launch's claim, taken here: a job given up, or
        # started before, ends now, without a marker.
        mv -f -- "$claim_pending" "$claim_started" 2>/dev/null || {
            [ -e "$claim_pending" ] && exit 1
            exit 0
        }
    fi
    exec "$python" -m veldra_base.run_root "${root_options[@]}" -- "$script"
fi
# The commands stop at the first that fails; a signal ends them once the
# command in the foreground has ended, with the status a shell gives it.
set -eo pipefail
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
