#!/usr/bin/env bash
# A host process serves the settings of a folder; a second process reads and changes them and
# uses managed files through the remote-call library; the host then stops and writes back. Both
# are cfgtool, which runs the shared library build/default/bin/libcfg.so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=tools/prerequisites.sh
source tools/prerequisites.sh
# shellcheck source=tools/demo_calls.sh
source tools/demo_calls.sh
ensure_prerequisites demo
cmake --preset default >/dev/null
cmake --build --preset default --target cfgtool >/dev/null
tool=$root/build/default/bin/cfgtool
# The tool and its host run the shared library beside the tool, as the library's users do.
echo "== cfgtool runs the configuration library build/default/bin/libcfg.so"
if command -v ldd >/dev/null; then
  library=$(ldd "$tool" | sed -n 's/^[[:space:]]*\(libcfg\.so[^ ]*\) => \([^ ]*\).*/\1 => \2/p')
  echo "   (the loader: ${library:-no libcfg.so found})"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cfg-demo-XXXXXX")
host=
cleanup() {
  [ -n "$host" ] && kill "$host" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/logs"
cat > "$work/data/work.cfg" <<'CFG'
[net]
host = example.org
port = 8080

[ui]
lang = en
CFG
cd "$work"
echo "== a host in $work"
"$tool" host . &
host=$!
for _ in $(seq 50); do [ -S data/tramelo.sock ] && break; sleep 0.1; done

run() {
  printf '$ cfgtool'
  printf ' %q' "$@"
  echo
  "$tool" "$@" || true
}
echo "== a second process, through the remote-call library"
demo_calls "$work/logs"

echo "== stopping the host"
kill -TERM "$host"
wait "$host"
host=
echo "== data/work.cfg, written back"
cat data/work.cfg
echo "== data/sys.cfg"
cat data/sys.cfg
echo "== logs/today.log"
cat logs/today.log; echo
