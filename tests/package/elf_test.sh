#!/usr/bin/env bash
# The shipped libraries carry versioned SONAMEs, and no ELF file of the build or of an install
# has an empty run path entry (the loader reads one as the current folder). Installed libraries
# search only $ORIGIN; nothing carries the older DT_RPATH.
# Usage: elf_test.sh <readelf> <build folder>
set -euo pipefail
readelf=$1 build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "$1: $2" >&2
  failed=1
}

# The value of a dynamic tag (SONAME, RUNPATH, RPATH), empty when the file has none.
tag() { "$readelf" -d "$2" | sed -n "s/.*($1).*\[\(.*\)\]$/\1/p"; }
is_elf() { [[ -f $1 && ! -L $1 && $(head -c4 "$1" | od -An -c | tr -d ' ') == 177ELF ]]; }

check_run_path() {
  local file=$1 runpath
  runpath=$(tag RUNPATH "$file")
  [[ -n $(tag RPATH "$file") ]] && fail "$file" "has a DT_RPATH"
  if [[ -n $runpath && ($runpath == :* || $runpath == *: || $runpath == *::*) ]]; then
    fail "$file" "run path '$runpath' has an empty entry"
  fi
  return 0
}

# folder: where the libraries lie; only_origin: whether their run path may be $ORIGIN alone.
check_libraries() {
  local folder=$1 only_origin=$2 name soname runpath
  for name in cfg varnak wendle tramelo; do
    if [[ ! -e $folder/lib$name.so ]]; then
      fail "$folder/lib$name.so" "missing"
      continue
    fi
    soname=$(tag SONAME "$folder/lib$name.so")
    [[ $soname =~ ^lib$name\.so\.[0-9]+$ ]] ||
      fail "$folder/lib$name.so" "SONAME '$soname' has no version"
    [[ -e $folder/$soname ]] || fail "$folder/lib$name.so" "no $soname beside it"
    runpath=$(tag RUNPATH "$folder/lib$name.so")
    if [[ $only_origin == yes && -n $runpath && $runpath != '$ORIGIN' ]]; then
      fail "$folder/lib$name.so" "searches '$runpath', not \$ORIGIN alone"
    fi
  done
}

checked=0
while IFS= read -r -d '' file; do
  if is_elf "$file"; then
    check_run_path "$file"
    checked=$((checked + 1))
  fi
done < <(find "$build/bin" -type f -print0)
[[ $checked -gt 0 ]] || fail "$build/bin" "holds no ELF file"
check_libraries "$build/bin" no

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
while IFS= read -r -d '' file; do
  is_elf "$file" && check_run_path "$file"
done < <(find "$scratch/prefix" -type f -print0)
check_libraries "$scratch/prefix/lib" yes
exit $failed
