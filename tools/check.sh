#!/usr/bin/env bash
# Builds and runs every test: the default build, AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer, the fuzz targets for a bounded time each, and the Windows build under Wine.
# Writes the figures of the run into the README's Reliability section.
#
#   tools/check.sh                 everything
#   CHECK_PARTS="default asan" tools/check.sh
#   FUZZ_SECONDS=10 tools/check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
parts=${CHECK_PARTS:-default asan tsan fuzz windows}
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT

section() { printf '\n==== %s ====\n' "$*"; }

# Figures that tests print ("stress: ...", "crash: ..."), from CTest's log of a build.
collect() {
  local log=$root/build/$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  grep -hoE '^(stress|crash): .*' "$log" | sed "s/^/- $2: /" >>"$figures" || true
}

for part in $parts; do
  case $part in
    default | asan | tsan)
      section "$part"
      cmake --workflow --preset "$part"
      label=$part
      [[ $part == asan ]] && label="AddressSanitizer + UBSan"
      [[ $part == tsan ]] && label="ThreadSanitizer"
      collect "$part" "$label"
      ;;
    fuzz)
      section "fuzz (${FUZZ_SECONDS:-60} s per target)"
      tools/fuzz.sh | tee "$figures.fuzz"
      sed 's/^/- fuzz /' "$figures.fuzz" >>"$figures"
      rm -f "$figures.fuzz"
      ;;
    windows)
      section "windows (mingw-w64, tests under Wine)"
      cmake --workflow --preset windows
      ;;
    *)
      echo "check.sh: unknown part '$part'" >&2
      exit 2
      ;;
  esac
done

# The README quotes the figures of the last run.
if [[ -s $figures ]]; then
  python3 - "$figures" <<'PY'
import pathlib, sys, datetime
figures = pathlib.Path(sys.argv[1]).read_text().strip()
readme = pathlib.Path("README.md")
text = readme.read_text()
begin, end = "<!-- reliability-figures:begin -->", "<!-- reliability-figures:end -->"
if begin in text and end in text:
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    stamp = datetime.date.today().isoformat()
    body = f"{begin}\nWritten by `tools/check.sh`; last run ({stamp}):\n\n{figures}\n{end}"
    readme.write_text(head + body + tail)
PY
fi
section "all passed"
