#!/usr/bin/env bash
# Builds the benchmarks (Release, in $BENCH_BUILD, default build/bench), runs them and writes
# $BENCH_BUILD/results/results.md.
# Also: readers' latency while another thread saves, in a tmpfs folder and on the disk;
# `cfgtool set` run as processes, one at a time and 48 at once on one file;
# a host's threads and resident size, idle and under 8 clients;
# instruction counts of a lookup and a set under callgrind (when valgrind is installed)
# and a plot, $BENCH_BUILD/bench.png (when gnuplot is).
# Nothing tracked is written: bench/results.md holds the run a person chose to publish.
#   tools/bench.sh [--quick] [GOOGLE-BENCHMARK-OPTION...]
# --quick runs each benchmark briefly and once (a smoke run; the numbers are rough). Other options
# go to cfg_bench, e.g. --benchmark_filter=parse.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD:-build/bench}
case "$build" in
  build/*) ;;
  *) echo "bench.sh: BENCH_BUILD must be a folder under build/" >&2; exit 2 ;;
esac
out=$build/results
bin=$build/bin
# Repetitions of all benchmarks run interleaved in random order: a change in the machine's load
# then meets cfg and its peers alike, and the medians' ratios stay steady.
timing=(--benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true)
save_seconds=2
host_seconds=20
tool_runs=(--runs=30 --rounds=5)
if [ "${1:-}" = "--quick" ]; then
  shift
  timing=(--benchmark_min_time=0.02)
  save_seconds=0.3
  host_seconds=4
  tool_runs=(--runs=3 --rounds=1)
fi

mkdir -p "$out"
# What is built, for the results' heading.
if head=$(git rev-parse --short HEAD 2>/dev/null); then
  state="commit $head"
  [ -n "$(git status --porcelain -- src include)" ] && state="$state with uncommitted changes in src/"
  echo "$state" >"$out/source.txt"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCFG_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target cfg_bench cfg_bench_mem cfg_bench_remote \
  cfg_bench_save_readers cfg_bench_cfgtool_set cfg_bench_host cfgtool
# The instruction driver exists where valgrind's header was found.
cmake --build "$build" -j"$(nproc)" --target cfg_bench_instr >/dev/null 2>&1 || true
[ -x "$bin/cfg_bench" ] || { echo "bench.sh: cfg_bench was not built (is libbenchmark-dev installed?)" >&2; exit 1; }

# The log variants bind "wendle.dll"; the library path makes it the one that drops everything.
echo "== cfg_bench" >&2
LD_LIBRARY_PATH="$PWD/$bin/droplog" "$bin/cfg_bench" --scratch="$PWD/$build/bench_data" \
  "${timing[@]}" --benchmark_out="$out/bench.json" --benchmark_out_format=json "$@"

echo "== memory per entry (100k keys)" >&2
: >"$out/memory.jsonl"
for impl in none cfg inih_map iniparser gkeyfile simpleini boost_ptree; do
  "$bin/cfg_bench_mem" "$impl" "$PWD/$build/bench_data/100k.ini" >>"$out/memory.jsonl" 2>/dev/null || true
done
cat "$out/memory.jsonl" >&2

echo "== remote round trips" >&2
"$bin/cfg_bench_remote" --out="$out/remote.json" || echo "bench.sh: remote round trips failed" >&2
# Again with the bench, the host and the floor's processes all on the last processor: then the
# time of a round trip is what both sides spend, not where the system happens to put them.
rm -f "$out/remote_pinned.json"
if command -v taskset >/dev/null; then
  echo "== remote round trips on one processor" >&2
  taskset -c "$(($(nproc) - 1))" "$bin/cfg_bench_remote" --out="$out/remote_pinned.json" ||
    echo "bench.sh: remote round trips on one processor failed" >&2
fi

echo "== a host idle and busy" >&2
"$bin/cfg_bench_host" --seconds="$host_seconds" >"$out/host.md" ||
  echo "bench.sh: the host's threads and memory failed" >&2
cat "$out/host.md" >&2

# Readers beside a thread that saves back to back, in a tmpfs folder and on the disk of the build.
echo "== readers while another thread saves" >&2
: >"$out/save_readers.md"
# Named from the top of the tree: the heading it prints names no folder of this machine.
save_places=("$build/save_data")
shm=""
if [ -d /dev/shm ] && shm=$(mktemp -d /dev/shm/cfg_bench_save.XXXXXX 2>/dev/null); then
  save_places=("$shm" "${save_places[@]}")
fi
for place in "${save_places[@]}"; do
  LD_LIBRARY_PATH="$PWD/$bin/droplog" "$bin/cfg_bench_save_readers" --scratch="$place" \
    --seconds="$save_seconds" >>"$out/save_readers.md" ||
    echo "bench.sh: readers while saving in $place failed" >&2
  echo >>"$out/save_readers.md"
done
if [ -n "$shm" ]; then
  rm -rf "$shm"
  # The temporary folder's name is this run's own: the results say only where it lay.
  sed -i "s|$shm|a new folder in /dev/shm|" "$out/save_readers.md"
fi
cat "$out/save_readers.md" >&2

# cfgtool set as processes: each spawned, run and exited; then 48 at once on one file.
echo "== cfgtool set as processes" >&2
rm -rf "$PWD/$build/cfgtool_data"
"$bin/cfg_bench_cfgtool_set" --scratch="$PWD/$build/cfgtool_data" "${tool_runs[@]}" \
  >"$out/cfgtool_set.md" || echo "bench.sh: cfgtool set runs failed" >&2
cat "$out/cfgtool_set.md" >&2

# Instructions per call: counted only between the driver's start and stop of instrumentation.
: >"$out/instructions.jsonl"
calls=65536
if command -v valgrind >/dev/null && [ -x "$bin/cfg_bench_instr" ]; then
  echo "== instructions per call (callgrind)" >&2
  for op in get_string get_int set set_logdrop set_logwendle map_get_string map_set; do
    for size in 100 10k 100k; do
      file="$out/callgrind.$op.$size"
      if valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$file" \
        "$bin/cfg_bench_instr" "$op" "$size" "$calls" >/dev/null 2>"$out/callgrind.log"; then
        total=$(awk '/^totals:/ {print $2}' "$file")
        echo "{\"op\":\"$op\",\"size\":\"$size\",\"calls\":$calls,\"instructions\":${total:-0}}" \
          >>"$out/instructions.jsonl"
      else
        echo "bench.sh: callgrind run of $op $size failed (see $out/callgrind.log)" >&2
      fi
    done
  done
  cat "$out/instructions.jsonl" >&2
fi

python3 bench/report.py --bench "$out/bench.json" --memory "$out/memory.jsonl" \
  --remote "$out/remote.json" --remote-pinned "$out/remote_pinned.json" \
  --source "$out/source.txt" --instructions "$out/instructions.jsonl" \
  --plot "$out/plot" --out "$out/results.md"
if command -v gnuplot >/dev/null; then
  (cd "$out/plot" && gnuplot bench.gp) && cp "$out/plot/bench.png" "$build/bench.png" &&
    echo "bench.sh: drew $build/bench.png" >&2
fi
{ echo; echo "## Readers while another thread saves"; echo; cat "$out/save_readers.md"; } \
  >>"$out/results.md"
{ echo; echo "## cfgtool set as processes"; echo; cat "$out/cfgtool_set.md"; } >>"$out/results.md"
{ echo; echo "## A host idle and busy"; echo; cat "$out/host.md"; } >>"$out/results.md"
echo "bench.sh: wrote $out/results.md (to publish it, copy it to bench/results.md)" >&2
