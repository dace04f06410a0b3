#!/usr/bin/env bash
# Runs the fuzz targets of build-fuzz/ (./scripts/build-fuzz.sh) for MINUTES each, JOBS at a
# time, and prints for each its runs, coverage and the end of its log.
#   fuzz/run_all.sh [MINUTES] [TARGET...]     (JOBS=3 by default)
# What a run finds goes to build-fuzz/runs/<target>/, its log to build-fuzz/runs/<target>.log,
# a crash to build-fuzz/runs/<target>-crash-* (see README.md for turning one into a seed).
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
shift || true
jobs=${JOBS:-3}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find build-fuzz -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sort)
fi
mkdir -p build-fuzz/runs

run() {
  local t=$1 exe corpus args=()
  exe=$(find build-fuzz -type f -name "$t" -perm -u+x | head -1)
  corpus=fuzz/corpus/$t
  case $t in
    lm_toolcall_processor_fuzz) corpus=lm/runtime/tests/fuzz/corpus
                                args=(-dict=lm/runtime/tests/fuzz/toolcall.dict) ;;
    tokenizer_json_fuzz) args=(-max_len=400000) ;;
    *) args=(-max_len=65536) ;;
  esac
  mkdir -p "build-fuzz/runs/$t"
  QT_QPA_PLATFORM=offscreen QUORLAN_THREADS=1 "$exe" "build-fuzz/runs/$t" "$corpus" "${args[@]}" \
    -max_total_time=$((minutes * 60)) -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/runs/$t-" >"build-fuzz/runs/$t.log" 2>&1
  echo "$t: exit $? after $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/runs/$t.log" | grep -o '[0-9]*$') runs;" \
    "$(grep -E '^#[0-9]+' "build-fuzz/runs/$t.log" | tail -1)"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run "$t" &
done
wait
