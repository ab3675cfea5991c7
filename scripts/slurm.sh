#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Starts a Slurm of its own on this one machine, under a scratch directory,
# runs a command in it, and stops exactly the daemons it started.
# Usage: scripts/slurm.sh [--nodes=N] [--] COMMAND [ARG...]
#
# Needs root. Installs Debian's Slurm and munge packages when they are missing.
# The daemons run in the foreground as this script's children, none through
# systemd: one munged with a private key and socket, one slurmctld and N
# slurmd (default 1), the simulated nodes node1 ... nodeN. Each daemon has its
# own host name in its own UTS namespace (unshare --uts): the controller
# "control", each slurmd its node's name, so that Open MPI's per-host names
# (shared-memory files, the processor name) differ between the nodes as they
# do between machines. Every node declares 4 CPUs and listens on a port of its
# own; all ports are free ones below the kernel's ephemeral range, chosen
# under a machine-wide lock so that clusters started at the same time never
# share one.
#
# COMMAND runs in the current directory with SLURM_CONF naming the cluster's
# configuration (so srun, sbatch, salloc, squeue and scancel reach it),
# KESTREL_SLURM_DIR its scratch directory and KESTREL_SLURM_NODES the node
# names. Open MPI is kept on the loopback interface, where all the nodes are.
# When COMMAND ends (or the script gets SIGINT or SIGTERM) the script cancels
# the jobs still pending or running, waits for every process the nodes still
# run (a slurmstepd outlives its srun by a few milliseconds), stops the
# daemons by their pids, removes the scratch directory (kept, with the
# daemons' logs, when KESTREL_SLURM_KEEP=1) and exits with COMMAND's status;
# 2 when the cluster could not be started. All of it runs in a PID namespace
# of its own, so that nothing outlives the script even when it is killed.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$root/scripts/common.sh"

# The daemons live in sbin, which an ordinary user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
nodes=1
while [ $# -gt 0 ]; do
  case $1 in
    --nodes=*) nodes=${1#--nodes=} ;;
    --) shift && break ;;
    -*) echo "slurm.sh: unknown option $1" >&2 && exit 2 ;;
    *) break ;;
  esac
  shift
done
if [ $# -eq 0 ] || ! [[ $nodes =~ ^[1-9]$ ]]; then
  echo "usage: $0 [--nodes=N (1 to 9)] [--] COMMAND [ARG...]" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "slurm.sh: needs root (slurmd starts jobs as their users)" >&2 && exit 2; }
install_packages "${SLURM_PACKAGES[@]}" || exit 2

# The rest runs as the first process of a PID namespace of its own (with its
# own /proc), where the slurmstepd that detach from slurmd are reaped. Should
# unshare be ended, this script gets SIGTERM and stops the cluster; should it
# be killed outright, the kernel ends every process of the namespace.
if [ "$$" -ne 1 ]; then
  unshare --pid --fork --kill-child true 2>/dev/null ||
    { echo "slurm.sh: unshare --pid is not permitted here" >&2 && exit 2; }
  exec unshare --pid --fork --kill-child=SIGTERM --mount-proc \
    bash "$0" --nodes="$nodes" -- "$@"
fi

# Seconds to wait for a daemon to come up, and for the nodes' last processes
# to end once COMMAND is done.
start_limit=30
drain_limit=30

dir=$(mktemp -d /tmp/kestrel-slurm.XXXXXX) || exit 2
# Jobs of any user reach the munge socket and the configuration.
chmod 0755 "$dir"
mkdir -p "$dir/munge" "$dir/munge-key" "$dir/log" "$dir/state" "$dir/spool" "$dir/tmp"
chmod 0755 "$dir/munge"
chmod 0700 "$dir/munge-key"
node_names=()
for ((n = 1; n <= nodes; n++)); do
  node_names+=("node$n")
  mkdir -p "$dir/tmp/node$n" "$dir/spool/node$n"
done

command_pid=
munged_pid=
slurmctld_pid=
slurmd_pids=()

# say TEXT...: a line of this script's own on standard error.
say() {
  echo "slurm.sh: $*" >&2
}

# stop_pid PID: ends one of the daemons this script started and reaps it.
stop_pid() {
  local pid=$1 tenth
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((tenth = 0; tenth < 100; tenth++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# namespace_pids PID: the other processes in PID's UTS namespace, that is
# those a node's slurmd started (its slurmstepd and the tasks).
namespace_pids() {
  local proc
  [ -e "/proc/$1/ns/uts" ] || return 0
  for proc in /proc/[0-9]*; do
    # -ef: the same namespace (one inode of nsfs).
    [ "${proc#/proc/}" != "$1" ] && [ "$proc/ns/uts" -ef "/proc/$1/ns/uts" ] && echo "${proc#/proc/}"
  done
}

# teardown: stops the cluster; run when COMMAND has ended, or on any exit.
teardown() {
  local pid left tenth jobs_left
  trap - EXIT INT TERM
  [ -n "$command_pid" ] && kill -TERM "$command_pid" 2>/dev/null && wait "$command_pid"
  # Jobs that outlive COMMAND (a batch job it did not wait for) are ended;
  # those completing already are left to finish.
  if [ -n "$slurmctld_pid" ]; then
    jobs_left=$(squeue -h -t PENDING,RUNNING,SUSPENDED -o %i 2>/dev/null | paste -sd' ')
    if [ -n "$jobs_left" ]; then
      say "cancelling the jobs still queued or running: $jobs_left"
      # shellcheck disable=SC2086 # one argument per job
      scancel $jobs_left
    fi
  fi
  # The nodes' last processes first: slurmd must outlive its slurmstepd.
  for pid in "${slurmd_pids[@]}"; do
    for ((tenth = 0; tenth < drain_limit * 10; tenth++)); do
      left=$(namespace_pids "$pid")
      [ -z "$left" ] && break
      sleep 0.1
    done
    if [ -n "$left" ]; then
      # shellcheck disable=SC2086 # one argument per pid
      say "processes of a node still running after $drain_limit s, killed:" $left
      # shellcheck disable=SC2086
      kill -KILL $left 2>/dev/null
    fi
  done
  for pid in "${slurmd_pids[@]}" "$slurmctld_pid" "$munged_pid"; do
    [ -n "$pid" ] && stop_pid "$pid"
  done
  if [ "${KESTREL_SLURM_KEEP:-0}" = 1 ]; then
    say "kept $dir"
  else
    rm -rf "$dir"
  fi
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start_failed WHAT: reports a daemon that did not come up, with its log.
start_failed() {
  local log
  say "$1 did not start within $start_limit s"
  for log in "$dir"/log/*; do
    [ -s "$log" ] && { echo "--- ${log##*/}" && tail -n 20 "$log"; } >&2
  done
  exit 2
}

# tcp_ports_in_use: every local TCP port of the machine, in any state, in hex.
tcp_ports_in_use() {
  awk 'FNR > 1 { split($2, address, ":"); print address[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# listening PORT: true when some socket listens on the TCP port PORT.
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port="$hex" 'FNR > 1 && $4 == "0A" { split($2, a, ":"); if (a[2] == port) found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# choose_ports COUNT: sets `ports` to COUNT distinct free ports in 20000 to
# 32767, below the ephemeral range, away from Slurm's defaults (6817-6819).
choose_ports() {
  local used port
  used=" $(tcp_ports_in_use | tr '\n' ' ') "
  ports=()
  while [ ${#ports[@]} -lt "$1" ]; do
    port=$((20000 + RANDOM % 12768))
    [[ $used == *" $(printf '%04X' "$port") "* ]] && continue
    [[ " ${ports[*]} " == *" $port "* ]] && continue
    ports+=("$port")
  done
}

# One cluster at a time picks its ports and binds them.
lock_dir=/run/lock
[ -d "$lock_dir" ] && [ -w "$lock_dir" ] || lock_dir=/tmp
exec {lock}>>"$lock_dir/kestrel-slurm-ports.lock" || exit 2
flock "$lock"
choose_ports $((nodes + 1))
ctld_port=${ports[0]}

# The munge key, readable by munged alone, and a socket of this cluster's own:
# another munged of the machine, if any, is neither used nor disturbed.
socket=$dir/munge/munge.socket
mungekey --create --keyfile="$dir/munge-key/munge.key" >/dev/null 2>&1 ||
  { dd if=/dev/urandom of="$dir/munge-key/munge.key" bs=1024 count=1 status=none &&
    chmod 0600 "$dir/munge-key/munge.key"; } || exit 2

{
  cat <<EOF
# A one-machine cluster made by scripts/slurm.sh.
ClusterName=kestrel
SlurmctldHost=control(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
# Each node's own temporary directory: the pmix plug-in keeps its server's
# files there, which would collide between two nodes of one machine.
TmpFS=$dir/tmp/%n
# No cgroups: process tracking by /proc, no task binding.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
# Debian's Open MPI is started through PMIx only (pmi2 and none fail).
MpiDefault=pmix
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# The declared CPUs count even where the machine has fewer cores.
SlurmdParameters=config_overrides
ReturnToService=2
KillWait=5
MailProg=/bin/true
EOF
  for ((n = 0; n < nodes; n++)); do
    echo "NodeName=${node_names[n]} NodeHostname=${node_names[n]} NodeAddr=127.0.0.1" \
      "Port=${ports[n + 1]} CPUs=4 State=UNKNOWN"
  done
  echo "PartitionName=kestrel Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
} >"$dir/slurm.conf"
export SLURM_CONF=$dir/slurm.conf

# The prefix that runs a command in a new UTS namespace whose host name is
# the first word after it; every step execs, so the pid of a background job
# started with it is the command's own.
# shellcheck disable=SC2016 # the inner shell expands them
in_uts=(unshare --uts -- bash -c 'hostname "$0" && exec "$@"')

# Munge first: every daemon and client authenticates through it.
munged --foreground --socket="$socket" --key-file="$dir/munge-key/munge.key" \
  --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" \
  --seed-file="$dir/munge/munged.seed" </dev/null >>"$dir/log/munged.out" 2>&1 &
munged_pid=$!
for ((tenth = 0; tenth < start_limit * 10; tenth++)); do
  [ -S "$socket" ] && break
  kill -0 "$munged_pid" 2>/dev/null || start_failed munged
  sleep 0.1
done
[ -S "$socket" ] || start_failed munged

"${in_uts[@]}" control slurmctld -D -f "$SLURM_CONF" </dev/null >>"$dir/log/slurmctld.out" 2>&1 &
slurmctld_pid=$!
for ((n = 0; n < nodes; n++)); do
  "${in_uts[@]}" "${node_names[n]}" slurmd -D -N "${node_names[n]}" -f "$SLURM_CONF" \
    </dev/null >>"$dir/log/slurmd-${node_names[n]}.out" 2>&1 &
  slurmd_pids+=($!)
done

# Up once every port listens; then the lock is released and the nodes must
# register with the controller as idle.
for port in "${ports[@]}"; do
  for ((tenth = 0; tenth < start_limit * 10; tenth++)); do
    listening "$port" && break
    for pid in "$slurmctld_pid" "${slurmd_pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || start_failed "a Slurm daemon (pid $pid)"
    done
    sleep 0.1
  done
  listening "$port" || start_failed "the daemon of port $port"
done
flock -u "$lock"
exec {lock}>&-
for ((tenth = 0; tenth < start_limit * 10; tenth++)); do
  idle=$(sinfo -h -N -t idle -o '%N' 2>/dev/null | sort -u | wc -l)
  [ "$idle" -eq "$nodes" ] && break
  sleep 0.1
done
[ "$idle" -eq "$nodes" ] || start_failed "the nodes (idle: $idle of $nodes)"

export KESTREL_SLURM_DIR=$dir
export KESTREL_SLURM_NODES="${node_names[*]}"
export OMPI_MCA_btl_tcp_if_include=${OMPI_MCA_btl_tcp_if_include:-lo}
export OMPI_MCA_oob_tcp_if_include=${OMPI_MCA_oob_tcp_if_include:-lo}
export_openmpi_environment
# In the background, so that a signal to this script is handled at once; its
# standard input stays that of the script.
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
teardown
exit "$status"
