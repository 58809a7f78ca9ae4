#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", clang) and runs each for a bounded time over a scratch
# copy of its seed corpus and regression inputs. Exits non-zero when a target fails.
#
#   tools/fuzz.sh [seconds per target]     (default: $FUZZ_SECONDS, else 60)
#   tools/fuzz.sh 30 document request      (only the targets named)
#
# A failing input is kept in build/fuzz/artifacts/<target>/, the output in build/fuzz/logs/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: seconds must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for source in tests/fuzz/*_fuzz.cpp; do
    name=${source##*/}
    targets+=("${name%_fuzz.cpp}")
  done
fi

build=$root/build/fuzz
# Scratch on a memory file system where there is one: the targets save files on every run.
scratch_parent=/dev/shm
[[ -d $scratch_parent && -w $scratch_parent ]] || scratch_parent=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_parent/cfg-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=0
for target in "${targets[@]}"; do
  binary=$build/bin/${target}_fuzz
  if [[ ! -x $binary ]]; then
    echo "$target: no such fuzz target" >&2
    failed=1
    continue
  fi
  corpus=$scratch/$target/corpus
  artifacts=$build/artifacts/$target
  log=$build/logs/$target.log
  mkdir -p "$corpus" "$scratch/$target/tmp" "$artifacts" "${log%/*}"
  for folder in corpus regressions; do
    for input in tests/fuzz/$folder/$target/*; do
      [[ -f $input ]] && cp "$input" "$corpus/$folder-${input##*/}"
    done
  done

  status=0
  TMPDIR=$scratch/$target/tmp "$binary" -max_total_time="$seconds" -timeout=30 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)
  if ((status != 0)) || [[ -z $done_line ]]; then
    failed=1
    artifact=$(grep -o "Test unit written to .*" "$log" | tail -n 1 || true)
    echo "$target: FAILED (exit $status) ${artifact:-see $log}"
  else
    runs=$(sed -E 's/^Done ([0-9]+) runs in ([0-9]+) second.*/\1 runs in \2 s/' <<<"$done_line")
    echo "$target: $runs"
  fi
done
exit "$failed"
