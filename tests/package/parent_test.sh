#!/usr/bin/env bash
# cfg added to a parent project with add_subdirectory: it builds no tests or benchmarks of its
# own, the parent's program builds with -Werror and runs, and none of cfg's own compile options
# reach the parent's program.
set -euo pipefail
root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake -S "$root/tests/package/parent" -B "$scratch/build" -DCFG_SOURCE="$root" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$scratch/configure.log"
cmake --build "$scratch/build" -j4 >"$scratch/build.log"
"$scratch/build/parent_program" >/dev/null

if grep -qE '"file": ".*(tests/.*_test|bench/.*)\.cpp"' "$scratch/build/compile_commands.json"; then
  echo "cfg built its tests or benchmarks inside a parent project" >&2
  exit 1
fi
command=$(python3 - "$scratch/build/compile_commands.json" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("consumer/main.c"):
        print(entry.get("command") or " ".join(entry["arguments"]))
PY
)
[[ -n $command ]] || { echo "the parent's program was not compiled" >&2; exit 1; }
for option in -fno-gnu-unique -Wconversion -Wshadow -Wpedantic -fsanitize -fvisibility CFG_BUILDING; do
  if [[ $command == *"$option"* ]]; then
    echo "cfg's $option reached the parent's program: $command" >&2
    exit 1
  fi
done
echo "parent project: built and ran; no option of cfg's reached it"
