#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a small program against it, once through
# the CMake package and once through pkg-config; both must run.
set -euo pipefail
build=$1
source=$(cd "$(dirname "$0")" && pwd)/consumer
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null

cmake -S "$source" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
LD_LIBRARY_PATH= "$scratch/cmake/consumer"

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$scratch/pkgconfig-consumer" "$source/main.c" $(pkg-config --cflags --libs cfg)
LD_LIBRARY_PATH= "$scratch/pkgconfig-consumer"
