#!/bin/bash
# A Slurm job array that renders a numbered depth-map sequence with vellumbra, one slice of frames per array task.
#
#   sbatch --array=0-59 examples/slurm/render-array.sbatch 'shot/depth.####.png' 1 240 4 'out/st.####.png' \
#          --pattern color-dots --seed 7
#
# Arguments: DEPTH pattern, FIRST and LAST frame, FRAMES per task, OUT pattern, then any `vellumbra render`
# options. Array task i renders frames FIRST + i*FRAMES to FIRST + (i+1)*FRAMES - 1 (the last task stops at LAST),
# so --array=0-N needs N = ceil((LAST - FIRST + 1) / FRAMES) - 1. A task that is run again (requeued after a node
# failure, or resubmitted with the same --array) renders only the frames its slice still lacks (--skip-existing);
# every frame's dots depend only on the seed and the frame number, so frames made by different tasks, on different
# machines, match as if one process had rendered them all. VELLUMBRA names the program when it is not on PATH.
#SBATCH --job-name=vellumbra
#SBATCH --cpus-per-task=1
#SBATCH --output=vellumbra-%A_%a.log
set -euo pipefail

if (($# < 5)); then
  echo "usage: sbatch --array=0-N $0 DEPTH FIRST LAST FRAMES OUT [vellumbra render options]" >&2
  exit 2
fi
depth=$1 first=$2 last=$3 per_task=$4 out=$5
shift 5
task=${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task (sbatch --array=...)}

start=$((first + task * per_task))
end=$((start + per_task - 1))
if ((end > last)); then end=$last; fi
if ((start > last)); then
  echo "task $task: no frames (the sequence ends at $last)"
  exit 0
fi

exec "${VELLUMBRA:-vellumbra}" render "$depth" --frames "$start-$end" -o "$out" --skip-existing \
  --threads "${SLURM_CPUS_PER_TASK:-1}" --quiet "$@"
