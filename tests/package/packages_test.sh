#!/usr/bin/env bash
# Makes the Debian package and the tarball with cpack and checks them. The Debian package: its
# version and dependencies, the libraries with their links, the headers, the CMake package,
# cfg.pc and cfgtool below /usr and nothing elsewhere, and a cfg.pc that names /usr. The
# tarball: the same tree in one top folder, with a cfg.pc that finds its prefix from its own
# place. Both ship their binaries without debug information.
# Usage: packages_test.sh <cpack> <readelf> <build folder> <version>
set -euo pipefail
cpack=$1 readelf=$2 build=$3 version=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "$*" >&2
  failed=1
}

"$cpack" -G "DEB;TGZ" --config "$build/CPackConfig.cmake" -B "$scratch/pack" \
  >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; exit 1; }
shopt -s nullglob
debs=("$scratch"/pack/*.deb)
tarballs=("$scratch"/pack/*.tar.gz)
if [ ${#debs[@]} -ne 1 ] || [ ${#tarballs[@]} -ne 1 ]; then
  echo "cpack made ${#debs[@]} Debian packages and ${#tarballs[@]} tarballs" >&2
  exit 1
fi

# The files below root (a folder) that an install of cfg holds; stripped of debug information.
check_tree() {
  local root=$1 what=$2 file library
  for file in bin/cfgtool include/cfg.h include/cfg_version.h lib/cmake/cfg/cfgConfig.cmake \
    lib/cmake/cfg/cfgConfigVersion.cmake lib/cmake/cfg/cfgTargets.cmake lib/pkgconfig/cfg.pc \
    share/doc/cfg/LICENSE; do
    [[ -f $root/$file ]] || fail "the $what lacks $file"
  done
  for library in cfg varnak wendle tramelo; do
    for file in "lib$library.so" "lib$library.so.${version%%.*}" "lib$library.so.$version"; do
      [[ -e $root/lib/$file ]] || fail "the $what lacks lib/$file"
    done
    if "$readelf" -S "$root/lib/lib$library.so.$version" 2>/dev/null | grep -q '\.debug_info'; then
      fail "the $what's lib$library.so.$version carries debug information"
    fi
  done
}

deb=${debs[0]}
found=$(dpkg-deb -f "$deb" Version)
[[ $found == "$version" ]] || fail "the Debian package's version is '$found', not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libstdc++6; do
  [[ $depends == *"$needed "* ]] || fail "the Debian package does not depend on $needed: '$depends'"
done
outside=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||' | grep -v '/$' |
  grep -vE '^usr/(bin|include|lib|share/doc/cfg)/' || true)
[[ -z $outside ]] || fail "the Debian package holds files outside /usr's bin, include, lib and" \
  "share/doc/cfg: $outside"
dpkg-deb -x "$deb" "$scratch/deb"
check_tree "$scratch/deb/usr" "Debian package"
prefix=$(sed -n 's/^prefix=//p' "$scratch/deb/usr/lib/pkgconfig/cfg.pc")
[[ $prefix == /usr ]] || fail "the Debian package's cfg.pc names the prefix '$prefix'"

mkdir "$scratch/tgz"
tar -xzf "${tarballs[0]}" -C "$scratch/tgz"
tops=("$scratch"/tgz/*)
if [ ${#tops[@]} -ne 1 ] || [ ! -d "${tops[0]}" ]; then
  fail "the tarball holds no single top folder"
else
  check_tree "${tops[0]}" tarball
  libs=$(PKG_CONFIG_PATH="${tops[0]}/lib/pkgconfig" pkg-config --libs cfg)
  libdir=$(sed -n 's/^-L\([^ ]*\) -lcfg *$/\1/p' <<<"$libs")
  if [[ -z $libdir || $(realpath -m "$libdir") != "${tops[0]}/lib" ]]; then
    fail "the tarball's cfg.pc gives '$libs'"
  fi
fi
exit $failed
