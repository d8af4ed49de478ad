#!/usr/bin/env bash
# Renders a depth sequence through examples/slurm/render-array.sbatch on a one-node Slurm cluster that this test
# starts on localhost (munged, slurmctld and slurmd, each with files of its own in a scratch folder) and stops
# again, and checks every frame against the same sequence rendered locally in one process.
# Usage: slurm_array_test.sh VELLUMBRA SBATCH_SCRIPT. Exits 77 (skipped) when Slurm or MUNGE is not installed or
# its daemons cannot start here; every other failure fails the test.
set -euo pipefail

vellumbra=$(realpath "$1")
script=$(realpath "$2")
skip() { echo "SKIPPED: $*" >&2; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

for tool in munged slurmctld slurmd sbatch sinfo python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs slurm-wlm and munge)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vellumbra-slurm-XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
show_logs() {
  local f
  for f in "$work"/log/*; do echo "--- $f" >&2; tail -n 20 "$f" >&2; done
}

mkdir -p "$work"/{munge,log,state,spool,in,out,local}
chmod 700 "$work/munge"

# MUNGE with a key and socket of its own.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
socket=$work/munge/munge.socket
munged --foreground --force --key-file="$work/munge/munge.key" --socket="$socket" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munged.seed" \
  --log-file="$work/log/munged.log" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { show_logs; skip "munged did not start here"; }

read -r ctld_port node_port < <(python3 -c '
import socket
ports = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); ports.append(s.getsockname()[1]); ports.append(s)
print(ports[0], ports[2])')

host=$(hostname -s)
user=$(id -un)
cat >"$work/slurm.conf" <<CONF
ClusterName=vellumbra-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
NodeName=$host NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm.conf

slurmctld -D -i -f "$SLURM_CONF" >>"$work/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" >>"$work/log/slurmd.out" 2>&1 &
pids+=($!)
ready=
for _ in $(seq 150); do
  state=$(sinfo -h -n "$host" -o '%T' 2>/dev/null || true)
  if [ "$state" = idle ]; then ready=1; break; fi
  sleep 0.2
done
[ -n "$ready" ] || { show_logs; skip "the Slurm daemons did not bring the node up here (state '${state:-none}')"; }

# 24 frames of a disk that moves; rendered by the array in 6 tasks of 4 frames, two tasks at a time.
python3 - "$work/in" <<'PY'
import sys
w, h = 96, 48
for f in range(1, 25):
    cx = 20 + 2 * f
    rows = bytes(200 if (x - cx) ** 2 + (y - 24) ** 2 < 225 else 30 for y in range(h) for x in range(w))
    with open(f"{sys.argv[1]}/d.{f:04d}.pgm", "wb") as out:
        out.write(b"P5 %d %d 255\n" % (w, h) + rows)
PY
options=(--pattern color-dots --seed 41)
# One frame is there already, as after an earlier, interrupted run: the array must leave it alone.
"$vellumbra" render "$work/in/d.####.pgm" --frames 7-7 -o "$work/out/st.####.png" "${options[@]}" --quiet
kept=$(stat -c %i "$work/out/st.0007.png")

cd "$work"
job=$(VELLUMBRA=$vellumbra timeout 240 sbatch --parsable --wait --array=0-5 --output="$work/log/task-%a.log" \
  "$script" "$work/in/d.####.pgm" 1 24 4 "$work/out/st.####.png" "${options[@]}") \
  || { show_logs; fail "the array job failed or timed out"; }
echo "array job $job finished"

"$vellumbra" render "$work/in/d.####.pgm" --frames 1-24 --threads 1 -o "$work/local/st.####.png" "${options[@]}" --quiet
for f in $(seq -f '%04g' 1 24); do
  [ -f "$work/out/st.$f.png" ] || { show_logs; fail "frame $f was not rendered by the array"; }
  cmp -s "$work/out/st.$f.png" "$work/local/st.$f.png" || fail "frame $f differs from the one rendered locally"
done
[ "$(stat -c %i "$work/out/st.0007.png")" = "$kept" ] || fail "the frame that existed was rendered again"
echo "24 frames rendered by 6 array tasks, each equal to the frame rendered locally"
