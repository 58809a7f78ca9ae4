#!/usr/bin/env bash
# cfg added to a parent project with add_subdirectory: it builds no tests or benchmarks of its
# own, the parent's program builds with -Werror and runs, and none of cfg's own compile options
# reach the parent's program. The parent's own warnings (-Wsign-conversion -Wshadow) reach cfg's
# files, which build all the same: warnings are errors only where cfg is the top-level project.
set -euo pipefail
root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake -S "$root/tests/package/parent" -B "$scratch/build" -DCFG_SOURCE="$root" \
  -DPARENT_WARNINGS="-Wsign-conversion -Wshadow" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$scratch/configure.log"
if ! cmake --build "$scratch/build" -j4 >"$scratch/build.log" 2>&1; then
  grep -m 20 -E 'error' "$scratch/build.log" >&2
  echo "the parent's build failed" >&2
  exit 1
fi
"$scratch/build/parent_program" >/dev/null

if grep -qE '"file": ".*(tests/.*_test|bench/.*)\.cpp"' "$scratch/build/compile_commands.json"; then
  echo "cfg built its tests or benchmarks inside a parent project" >&2
  exit 1
fi
# The command of the parent's program, then those of cfg's library sources.
python3 - "$scratch/build/compile_commands.json" >"$scratch/commands" <<'PY'
import json, sys
entries = json.load(open(sys.argv[1]))
def command(entry):
    return entry.get("command") or " ".join(entry["arguments"])
print("\n".join(command(e) for e in entries if e["file"].endswith("consumer/main.c")))
for entry in entries:
    if "/src/" in entry["file"] or "/standins/" in entry["file"]:
        print(command(entry))
PY
command=$(head -n1 "$scratch/commands")
[[ $command == *consumer/main.c* ]] || { echo "the parent's program was not compiled" >&2; exit 1; }
for option in -fno-gnu-unique -Wconversion -Wpedantic -fsanitize -fvisibility CFG_BUILDING; do
  if [[ $command == *"$option"* ]]; then
    echo "cfg's $option reached the parent's program: $command" >&2
    exit 1
  fi
done
library=$(tail -n +2 "$scratch/commands")
[[ -n $library ]] || { echo "no file of cfg's library was compiled" >&2; exit 1; }
if grep -q -- '-Werror' <<<"$library"; then
  echo "cfg builds with -Werror as a subproject" >&2
  exit 1
fi
if ! grep -q -- '-Wsign-conversion' <<<"$library"; then
  echo "the parent's warnings did not reach cfg's files" >&2
  exit 1
fi
echo "parent project: built and ran with the parent's warnings; no option of cfg's reached it"
