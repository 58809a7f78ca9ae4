#!/usr/bin/env bash
# Builds and runs every test: the default build, AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer, the portable (scalar) reader, the fuzz targets for a bounded time each, and the
# Windows build under Wine. First checks, in seconds, that everything it needs is there; installs
# what is missing when it may (root, or sudo without a password), else stops at once with the
# command that installs it. The run's figures go to build/check/figures.md; nothing tracked is
# written.
#
#   tools/check.sh                 everything
#   CHECK_PARTS="default asan" tools/check.sh
#   FUZZ_SECONDS=10 tools/check.sh
#   WINEPREFIX=/path/to/prefix CHECK_PARTS=windows tools/check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
parts=${CHECK_PARTS:-default asan tsan scalar fuzz windows}

section() { printf '\n==== %s ====\n' "$*"; }

# shellcheck source=tools/prerequisites.sh
source tools/prerequisites.sh
# shellcheck disable=SC2086
ensure_prerequisites $parts

mkdir -p build/check
figures=build/check/figures.md
: >"$figures.new"

# Figures that tests print ("stress: ...", "crash: ..."), from CTest's log of a build.
collect() {
  local log=$root/build/$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  grep -hoE '^(stress|crash): .*' "$log" | sed "s/^/- $2: /" >>"$figures.new" || true
}

for part in $parts; do
  case $part in
    default | asan | tsan | scalar)
      section "$part"
      cmake --workflow --preset "$part"
      label=$part
      [[ $part == asan ]] && label="AddressSanitizer + UBSan"
      [[ $part == tsan ]] && label="ThreadSanitizer"
      [[ $part == scalar ]] && label="portable reader"
      collect "$part" "$label"
      ;;
    fuzz)
      section "fuzz (${FUZZ_SECONDS:-60} s per target)"
      tools/fuzz.sh | tee "$figures.fuzz"
      sed 's/^/- fuzz /' "$figures.fuzz" >>"$figures.new"
      rm -f "$figures.fuzz"
      ;;
    windows)
      section "windows (mingw-w64, tests under Wine)"
      # The tests run in Wine's prefix WINEPREFIX (by default the windows preset's), made whole
      # once, with its server and services up, before they start side by side.
      export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
      cmake --preset windows
      cmake --build --preset windows
      start_wine_server
      trap stop_wine_server EXIT
      # Now and then Wine ends a test's process at its start, before it printed anything (once
      # in a few hundred starts): one or two tests that failed run once more, and must pass then.
      # Their names go to the figures.
      if ! ctest --test-dir build/windows -j4 --timeout 300 --output-on-failure; then
        failed=build/windows/Testing/Temporary/LastTestsFailed.log
        (($(wc -l <"$failed") <= 2)) || exit 1
        echo "check.sh: running the failed Windows tests once more:" >&2
        cat "$failed" >&2
        sed 's/^[0-9]*:/- Windows test that failed once and passed when run again: /' "$failed" \
          >>"$figures.new"
        ctest --test-dir build/windows --rerun-failed --timeout 300 --output-on-failure
      fi
      stop_wine_server
      trap - EXIT
      ;;
    *)
      echo "check.sh: unknown part '$part'" >&2
      exit 2
      ;;
  esac
done

{
  echo "Figures of \`tools/check.sh\` at commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')" \
    "($(date -u +%Y-%m-%d)):"
  echo
  cat "$figures.new"
} >"$figures"
rm -f "$figures.new"
section "all passed (figures in $figures)"
