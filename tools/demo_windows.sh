#!/usr/bin/env bash
# The demo on Windows, run under Wine: a host process (cfgtool.exe host) serves the settings of a
# folder over the named pipe of tramelo.dll; a second process reads and changes them and uses
# managed files through it; the host then stops on Ctrl-C and writes back. Both run cfg.dll of
# the windows build. CFG_WINDOWS_BUILD names another build folder of the windows preset's kind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=tools/prerequisites.sh
source tools/prerequisites.sh
# shellcheck source=tools/demo_calls.sh
source tools/demo_calls.sh
ensure_prerequisites windows
build=${CFG_WINDOWS_BUILD:-$root/build/windows}
if [ -z "${CFG_WINDOWS_BUILD:-}" ]; then
  cmake --preset windows >/dev/null
fi
cmake --build "$build" --target cfgtool -j8 >/dev/null
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
prepare_wine_prefix
tool=$build/bin/cfgtool.exe

work=$(mktemp -d "${TMPDIR:-/tmp}/cfg-demo-XXXXXX")
host=
cleanup() {
  [ -n "$host" ] && kill "$host" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/logs"
printf '[net]\r\nhost = example.org\r\nport = 8080\r\n\r\n[ui]\r\nlang = en\r\n' > "$work/data/work.cfg"
cd "$work"
echo "== a host in $work (tramelo.dll, a named pipe)"
"$wine" "$tool" host . > host.out &
host=$!
for _ in $(seq 100); do grep -q hosting host.out 2>/dev/null && break; sleep 0.1; done
cat host.out

run() {
  printf '$ cfgtool.exe'
  printf ' %q' "$@"
  echo
  "$wine" "$tool" "$@" | tr -d '\r' || true
}
logs=$("$wine" winepath -w "$work/logs" 2>/dev/null | tr -d '\r')
echo "== a second process, through tramelo.dll"
demo_calls "$logs"

echo "== stopping the host (Ctrl-C)"
# Wine hands SIGINT to the program as Ctrl-C.
kill -INT "$host"
wait "$host" || true
host=
tr -d '\r' < host.out | tail -n +2
echo "== written back: data/work.cfg"
tr -d '\r' < data/work.cfg
echo "== the managed file: logs/today.log"
cat logs/today.log
echo
