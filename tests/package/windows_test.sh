#!/usr/bin/env bash
# Packs the Windows build with cpack, unpacks the ZIP into an empty folder and checks that it
# holds the given files; then builds a C program against the unpacked header with each import
# library (mingw's and the MSVC-style cfg.lib) and runs it under Wine beside the unpacked DLLs.
# Usage: windows_test.sh <cpack> <build folder> <C compiler> <wine> <file of the package>...
set -euo pipefail
cpack=$1 build=$2 cc=$3 wine=$4
shift 4
source=$(cd "$(dirname "$0")" && pwd)/consumer
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/pack" >/dev/null
shopt -s nullglob
zips=("$scratch"/pack/*.zip)
if [ ${#zips[@]} -ne 1 ]; then
  echo "cpack made ${#zips[@]} ZIP files" >&2
  exit 1
fi
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "${zips[0]}")
tops=("$scratch"/unpacked/*)
if [ ${#tops[@]} -ne 1 ] || [ ! -d "${tops[0]}" ]; then
  echo "the ZIP holds no single top folder" >&2
  exit 1
fi
root=${tops[0]}

missing=0
for file in "$@"; do
  if [ ! -f "$root/$file" ]; then
    echo "the package lacks $file" >&2
    missing=1
  fi
done
[ $missing -eq 0 ] || exit 1

for library in lib/libcfg.dll.a lib/cfg.lib; do
  consumer=$root/bin/consumer.exe
  rm -f "$consumer"
  "$cc" -std=c99 -Wall -Wextra -Werror -I"$root/include" -o "$consumer" "$source/main.c" \
    "$root/$library"
  # Run from an empty folder: only what lies beside the program is found.
  mkdir -p "$scratch/run"
  output=$(cd "$scratch/run" && "$wine" "$consumer" | tr -d '\r')
  if [ "$output" != "consumer ok" ]; then
    echo "the consumer linked with $library said: $output" >&2
    exit 1
  fi
done
