#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a small program against it, once through
# the CMake package and once through pkg-config; both must run. cfg.pc names that prefix and no
# run path: the pkg-config program finds the library on the library path.
set -euo pipefail
build=$1
source=$(cd "$(dirname "$0")" && pwd)/consumer
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$source" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
LD_LIBRARY_PATH= "$scratch/cmake/consumer"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# pkg-config's answers, without the blank it may end them with.
expect() {
  local found=${2%" "}
  if [[ $found != "$3" ]]; then
    echo "cfg.pc: $1 is '$found', not '$3'" >&2
    exit 1
  fi
}
expect prefix "$(pkg-config --variable=prefix cfg)" "$prefix"
expect libs "$(pkg-config --libs cfg)" "-L$prefix/lib -lcfg"
expect cflags "$(pkg-config --cflags cfg)" "-I$prefix/include"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$scratch/pkgconfig-consumer" "$source/main.c" $(pkg-config --cflags --libs cfg)
LD_LIBRARY_PATH="$prefix/lib" "$scratch/pkgconfig-consumer"
