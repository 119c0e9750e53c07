#!/bin/sh
# pinned.sh CPUS COMMAND...: runs COMMAND on the cores CPUS only ("4" or "4-5"),
# as a hub with that many cores would. taskset alone does not hold a render:
# libx265 sets its threads' affinity to every core of the machine's memory
# node by itself; a cpuset bounds that too. Needs root (cgroup v1's cpuset,
# else a systemd scope with AllowedCPUs on cgroup v2).
#
#   bench/events/pinned.sh 4-5 build/release/bench/events/bench_events --pool --scene camera
set -eu
cpus=$1
shift
if [ -d /sys/fs/cgroup/cpuset ]; then
  cg=/sys/fs/cgroup/cpuset/bench-pinned-$$
  mkdir "$cg"
  trap 'rmdir "$cg"' EXIT
  echo "$cpus" >"$cg/cpuset.cpus"
  cat /sys/fs/cgroup/cpuset/cpuset.mems >"$cg/cpuset.mems"
  sh -c 'echo $$ >"$1/tasks"; shift; exec "$@"' sh "$cg" "$@"
else
  systemd-run --quiet --scope -p AllowedCPUs="$cpus" "$@"
fi
