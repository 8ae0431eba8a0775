#!/usr/bin/env bash
# The engines behind the "docker" and "hpc" run modes on this machine: a
# single-node Slurm cluster (munged, slurmctld, slurmd) and a Docker daemon
# with the stand-in agents' runner image.
#
#   scripts/engines.sh up       install what is missing (apt, as root), start
#                               what does not answer yet, build the runner
#                               image; returns once the node is idle and the
#                               daemon answers
#   scripts/engines.sh status   what answers; exit status 0 when both engines do
#   scripts/engines.sh down     stop exactly the daemons that `up` started
#
# Everything of its own lives in .engines/ (git-ignored): the Slurm
# configuration written for this host, Slurm's state, the daemons' logs and
# the ids of the daemons it started. Then `source .engines/env` points
# Slurm's clients at this cluster (SLURM_CONF) and the stand-ins at the
# runner image (VELDRA_RUNNER_IMAGE). A Slurm cluster or Docker daemon that
# already answers is used as it is and never stopped here.
set -euo pipefail
cd "$(dirname "$0")/.."

root=$PWD
state=$root/.engines
pids=$state/pids
logs=$state/log
slurm_dir=$state/slurm
slurm_conf=$slurm_dir/slurm.conf
env_file=$state/env

base_repo=brenvik-runner-base
runner_repo=brenvik-runner
# Bump when the way the image is made changes, so that a new image is built.
image_recipe=2
# Stand-in distributions baked into the runner image: standins/<name>/<name>.
standin_packages=(veldra_base veldra_airfoil veldra_wing)
site_dir=/usr/lib/python3/dist-packages

# Newest first, so that `down` stops the cluster before its authentication.
daemons=(dockerd slurmd slurmctld munged)

say() { echo "engines: $*"; }
die() {
    echo "engines: $*" >&2
    exit 1
}

# -- waiting and daemons of our own ------------------------------------------

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false at the deadline.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}

# Whether process PID runs NAME; a zombie has ended already, and the name
# keeps a recycled pid from being taken for the daemon.
runs() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    [[ "$stat" == "$1 ($2) "[!Z]* ]]
}

ended() { ! runs "$1" "$2"; }

# The pid of a daemon this script started and that still runs, or nothing.
own_pid() {
    local file=$pids/$1.pid pid
    [ -f "$file" ] || return 0
    pid=$(<"$file")
    if runs "$pid" "$1"; then echo "$pid"; else rm -f "$file"; fi
}

# start_daemon NAME COMMAND...: runs COMMAND (which must exec NAME in the
# foreground) in a session of its own, detached from our output and lock.
start_daemon() {
    local name=$1
    shift
    setsid "$@" </dev/null >>"$logs/$name.log" 2>&1 9>&- &
    echo $! >"$pids/$name.pid"
    sleep 0.2
    [ -n "$(own_pid "$name")" ] || die "$name exited at once; see $logs/$name.log: $(tail -n 5 "$logs/$name.log")"
    say "started $name (pid $!)"
}

stop_daemon() {
    local name=$1 pid
    pid=$(own_pid "$name")
    [ -n "$pid" ] || return 0
    if ! kill -TERM "$pid" 2>/dev/null && runs "$pid" "$name"; then
        die "cannot stop $name (pid $pid) as uid $(id -u)"
    fi
    if ! wait_for 30 ended "$pid" "$name"; then
        kill -KILL "$pid" 2>/dev/null || true
        wait_for 5 ended "$pid" "$name" || die "$name (pid $pid) does not stop"
    fi
    rm -f "$pids/$name.pid"
    say "stopped $name (pid $pid)"
}

need_root() {
    [ "$(id -u)" = 0 ] || die "$1 needs root (running as uid $(id -u))"
}

# -- packages ------------------------------------------------------------------

# Installs the Debian packages of the commands that are missing.
install_missing() {
    local -A package_of=(
        [munged]=munge [munge]=munge [unmunge]=munge
        [slurmctld]=slurmctld [slurmd]=slurmd
        [sbatch]=slurm-client [sinfo]=slurm-client [scontrol]=slurm-client
        [dockerd]=docker.io [docker]=docker.io [debootstrap]=debootstrap
    )
    local command packages=()
    for command in "$@"; do
        if ! command -v "$command" >/dev/null 2>&1 && [[ " ${packages[*]} " != *" ${package_of[$command]} "* ]]; then
            packages+=("${package_of[$command]}")
        fi
    done
    [ ${#packages[@]} -gt 0 ] || return 0
    need_root "installing ${packages[*]}"
    command -v apt-get >/dev/null 2>&1 || die "${packages[*]} missing, and there is no apt-get to install them with"
    say "installing ${packages[*]}"
    local install=(apt-get install -y -q --no-install-recommends "${packages[@]}")
    # Package lists may be missing or stale on a fresh machine: refresh them
    # only when the install cannot do without.
    if ! DEBIAN_FRONTEND=noninteractive "${install[@]}" >>"$logs/apt.log" 2>&1; then
        apt-get update -q >>"$logs/apt.log" 2>&1 || die "apt-get update failed; see $logs/apt.log"
        DEBIAN_FRONTEND=noninteractive "${install[@]}" >>"$logs/apt.log" 2>&1 ||
            die "installing ${packages[*]} failed: $(tail -n 3 "$logs/apt.log")"
    fi
}

# -- Slurm ---------------------------------------------------------------------------

munge_answers() { munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1; }

slurm() { SLURM_CONF=$slurm_conf timeout 20 "$@"; }

# The node's state as the controller sees it ("idle", "mixed", ...).
node_state() { slurm sinfo -h -N -n "$(hostname -s)" -o %T 2>/dev/null | head -n 1; }

node_ready() { [[ "$(node_state)" =~ ^(idle|mixed|allocated|completing)$ ]]; }

# A cluster that answers with the caller's own configuration, such as a
# site's cluster in /etc/slurm: used as it is. Without a configuration file
# Slurm's clients would look for a controller in DNS, so none is asked.
other_slurm_answers() {
    local conf=${SLURM_CONF:-/etc/slurm/slurm.conf}
    [ "$conf" != "$slurm_conf" ] && [ -f "$conf" ] && command -v scontrol >/dev/null 2>&1 &&
        timeout 10 scontrol ping 2>/dev/null | grep -q 'is UP'
}

start_munge() {
    if munge_answers; then return 0; fi
    need_root "starting munged"
    if [ ! -f /etc/munge/munge.key ]; then
        mungekey --create --keyfile=/etc/munge/munge.key
        chown munge:munge /etc/munge/munge.key
        chmod 0600 /etc/munge/munge.key
    fi
    install -d -o munge -g munge -m 0755 /run/munge
    start_daemon munged setpriv --reuid=munge --regid=munge --clear-groups /usr/sbin/munged -F
    wait_for 30 munge_answers || die "munged does not answer; see $logs/munged.log"
}

# slurm.conf for this host: its short name, and its CPUs and memory as
# slurmd itself detects them, so the node never drains for a mismatch.
write_slurm_conf() {
    local host node
    host=$(hostname -s)
    node=$(slurmd -C | grep '^NodeName=')
    [[ "$node" == "NodeName=$host "* ]] || die "slurmd -C describes another host: $node"
    mkdir -p "$slurm_dir/ctld" "$slurm_dir/spool"
    cat >"$slurm_conf.tmp" <<EOF
# Written by scripts/engines.sh for this machine: a single-node cluster run
# by root, without cgroups. Rewritten whenever the script starts the cluster.
ClusterName=brenvik
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
KillWait=5
StateSaveLocation=$slurm_dir/ctld
SlurmdSpoolDir=$slurm_dir/spool
SlurmctldPidFile=$slurm_dir/slurmctld.pid
SlurmdPidFile=$slurm_dir/slurmd.pid
$node
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
    mv "$slurm_conf.tmp" "$slurm_conf"
}

controller_answers() { slurm scontrol ping 2>/dev/null | grep -q 'is UP'; }

slurm_up() {
    local ctld d
    ctld=$(own_pid slurmctld)
    d=$(own_pid slurmd)
    if [ -z "$ctld" ] && [ -z "$d" ] && other_slurm_answers; then
        say "a Slurm cluster already answers (SLURM_CONF=${SLURM_CONF:-default}); using it"
        use_own_slurm=0
        return 0
    fi
    use_own_slurm=1
    install_missing munged munge unmunge slurmctld slurmd sbatch sinfo scontrol
    start_munge
    if [ -z "$ctld" ] || [ -z "$d" ]; then
        # A half-started cluster is restarted whole, with a fresh configuration.
        stop_daemon slurmd
        stop_daemon slurmctld
        write_slurm_conf
        if controller_answers; then
            # Another checkout's cluster on this host: same name, ports and
            # key, so it serves this configuration's clients as well.
            say "a Slurm controller already answers on $(hostname -s); using it"
        else
            need_root "starting the Slurm cluster"
            start_daemon slurmctld slurmctld -D -f "$slurm_conf"
            start_daemon slurmd slurmd -D -f "$slurm_conf"
        fi
    fi
    wait_for 90 node_ready ||
        die "the Slurm node is not idle (state: $(node_state)); see $logs/slurmctld.log and $logs/slurmd.log"
    say "Slurm node $(hostname -s) is $(node_state)"
}

# -- Docker ----------------------------------------------------------------------------

docker_answers() { timeout 20 docker info >/dev/null 2>&1; }

docker_up() {
    if [ -z "$(own_pid dockerd)" ] && docker_answers; then
        say "a Docker daemon already answers; using it"
        return 0
    fi
    install_missing dockerd docker
    if [ -z "$(own_pid dockerd)" ]; then
        need_root "starting dockerd"
        # Containers of the runner image use no network (--network none), so
        # the daemon makes no bridge and leaves the host's firewall alone. Its
        # pid file is ours: a stale one in /run could name a reused pid.
        start_daemon dockerd dockerd --bridge=none --iptables=false --ip-forward=false --pidfile "$state/dockerd.pid"
    fi
    wait_for 60 docker_answers || die "the Docker daemon does not answer; see $logs/dockerd.log: $(docker info 2>&1 | tail -n 2)"
    say "the Docker daemon answers"
}

image_exists() { docker image inspect "$1" >/dev/null 2>&1; }

# The mirror apt uses for suite $1 (apt's own format fields, not shell's).
# shellcheck disable=SC2016
apt_mirror() {
    apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Identifier: Packages' 2>/dev/null |
        awk -v suite="$1" '$1 == suite { print $2; exit }'
}

# The suite of this system's own release and the mirror apt uses for it.
debian_source() {
    local codename mirror
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || die "cannot tell this system's release from /etc/os-release"
    mirror=$(apt_mirror "$codename")
    if [ -z "$mirror" ]; then
        apt-get update -q >>"$logs/apt.log" 2>&1 || true
        mirror=$(apt_mirror "$codename")
    fi
    [ -n "$mirror" ] || die "apt has no package source for $codename"
    echo "$codename $mirror"
}

# The base image: a minimal root file system of this system's release with
# python3 and bash. Built once per daemon; it changes with the release only.
build_base_image() {
    local origin codename mirror rootfs
    origin=$(debian_source)
    read -r codename mirror <<<"$origin"
    base_image=$base_repo:$codename
    if image_exists "$base_image"; then return 0; fi
    need_root "building $base_image"
    install_missing debootstrap
    rootfs=$(mktemp -d "$state/rootfs.XXXXXX")
    say "building $base_image from $mirror (debootstrap, about a minute)"
    if ! debootstrap --variant=minbase --include=python3 "$codename" "$rootfs" "$mirror" >>"$logs/debootstrap.log" 2>&1; then
        rm -rf "$rootfs"
        die "debootstrap failed: $(tail -n 3 "$logs/debootstrap.log")"
    fi
    # Downloaded packages and lists are of no use in the image.
    rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
    tar -C "$rootfs" -c . | docker import --change 'CMD ["/bin/bash"]' - "$base_image" >/dev/null
    rm -rf "$rootfs"
}

# Hash of what goes into the runner image: the recipe, the base image and
# every file of the stand-in packages.
runner_inputs_hash() {
    local package
    {
        echo "recipe $image_recipe"
        docker image inspect --format '{{.Id}}' "$base_image"
        cd standins
        for package in "${standin_packages[@]}"; do
            find "$package/$package" -type f ! -path '*/__pycache__/*' ! -name '*.pyc' -print0
        done | LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -c1-12
}

# The runner image: the base image with the stand-in packages copied into
# its site-packages and compiled by its own python3. The files go in through
# `docker cp`, so any daemon the client reaches can build it.
build_runner_image() {
    build_base_image
    runner_image=$runner_repo:$(runner_inputs_hash)
    if image_exists "$runner_image"; then
        say "runner image $runner_image is up to date"
        return 0
    fi
    local container package targets=()
    for package in "${standin_packages[@]}"; do targets+=("$site_dir/$package"); done
    container=$(docker create --network none "$base_image" python3 -m compileall -q "${targets[@]}")
    for package in "${standin_packages[@]}"; do
        tar -C "standins/$package" --owner=0 --group=0 --exclude=__pycache__ --exclude='*.pyc' -c "$package" |
            docker cp - "$container:$site_dir"
    done
    if ! docker start --attach "$container" >>"$logs/image.log" 2>&1; then
        docker rm "$container" >/dev/null
        die "compiling the stand-ins in the runner image failed: $(tail -n 3 "$logs/image.log")"
    fi
    docker commit --change 'CMD ["/bin/bash"]' --change "LABEL org.brenvik.runner-inputs=${runner_image#*:}" \
        "$container" "$runner_image" >/dev/null
    docker rm "$container" >/dev/null
    say "built runner image $runner_image"
}

# -- env file and commands ------------------------------------------------------------

write_env() {
    {
        echo "# Written by scripts/engines.sh up; source it to use the engines."
        if [ "$use_own_slurm" = 1 ]; then printf 'export SLURM_CONF=%q\n' "$slurm_conf"; fi
        printf 'export VELDRA_RUNNER_IMAGE=%q\n' "$runner_image"
    } >"$env_file.tmp"
    mv "$env_file.tmp" "$env_file"
}

lock_state() {
    if ! mkdir -p "$pids" "$logs" 2>/dev/null || [ ! -w "$state" ]; then
        die "cannot write $state (running as uid $(id -u))"
    fi
    exec 9>>"$state/lock"
    flock 9
}

up() {
    local started=$SECONDS
    slurm_up
    docker_up
    build_runner_image
    write_env
    say "up in $((SECONDS - started)) s; source $env_file to use the engines"
}

status() {
    local missing=0 name pid
    for name in munged slurmctld slurmd dockerd; do
        pid=$(own_pid "$name")
        if [ -n "$pid" ]; then say "$name runs (pid $pid, started here)"; fi
    done
    if command -v munge >/dev/null 2>&1 && munge_answers; then say "munge answers"; else say "munge does not answer"; fi
    if [ -f "$env_file" ] && grep -q SLURM_CONF "$env_file"; then
        if node_ready; then say "Slurm node $(hostname -s) is $(node_state)"; else
            say "the Slurm cluster does not answer"
            missing=1
        fi
    elif other_slurm_answers; then say "a Slurm cluster answers (SLURM_CONF=${SLURM_CONF:-default})"; else
        say "no Slurm cluster answers"
        missing=1
    fi
    if command -v docker >/dev/null 2>&1 && docker_answers; then
        say "the Docker daemon answers"
        local image
        # No env file yet means no image: not a failure of this report.
        image=$(sed -n 's/^export VELDRA_RUNNER_IMAGE=//p' "$env_file" 2>/dev/null || true)
        if [ -n "$image" ] && image_exists "$image"; then say "runner image $image is present"; else
            say "no runner image; run scripts/engines.sh up"
            missing=1
        fi
    else
        say "no Docker daemon answers"
        missing=1
    fi
    return "$missing"
}

down() {
    local name
    for name in "${daemons[@]}"; do stop_daemon "$name"; done
}

case "${1:-}" in
up)
    lock_state
    up
    ;;
status)
    status
    ;;
down)
    lock_state
    down
    ;;
*)
    echo "usage: scripts/engines.sh up|status|down" >&2
    exit 2
    ;;
esac
