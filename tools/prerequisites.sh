#!/usr/bin/env bash
# Sourced by the README's commands: ensure_prerequisites PART... checks, in seconds, for what the
# parts need (default, asan, tsan, scalar, fuzz, windows, demo), installs what is missing when it
# may (root, or sudo without a password), and otherwise stops at once with the command that
# installs it.

ensure_prerequisites() {
  local needs=()
  need() { needs+=("$1|$2"); }
  need "command:cmake" cmake
  need "command:make" make
  need "command:g++" g++
  need "command:gcc" gcc
  need "command:pkg-config" pkg-config
  need "gtest" "libgtest-dev libgmock-dev"
  local part
  for part in "$@"; do
    case $part in
      default | scalar)
        # The test that loads and unloads the library again and again runs under valgrind.
        need "command:valgrind" valgrind
        ;;&
      default | asan | tsan | scalar)
        need "command:nm" binutils
        # cpack -G DEB finds the package's dependencies with dpkg-shlibdeps.
        need "command:dpkg-shlibdeps" dpkg-dev
        need "command:python3" python3
        # A locale whose decimal mark is a comma is made for one test.
        need "command:localedef" libc-bin
        need "file:/usr/share/i18n/locales/de_DE" locales
        ;;
      fuzz)
        need "command:clang++" clang
        need "fuzzer" libclang-rt-dev
        ;;
      windows)
        need "command:x86_64-w64-mingw32-g++-posix" g++-mingw-w64-x86-64
        need "wine" wine64
        need "file:/usr/src/googletest/CMakeLists.txt" googletest
        ;;
    esac
  done

  local missing=() item
  for item in "${needs[@]}"; do
    prerequisite_present "${item%%|*}" || missing+=(${item#*|})
  done
  ((${#missing[@]} == 0)) && return 0
  local i version
  for i in "${!missing[@]}"; do
    # clang's runtime package carries its version in Debian 12.
    if [[ ${missing[$i]} == libclang-rt-dev ]]; then
      version=$(clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
      missing[$i]=libclang-rt-${version:-14}-dev
    fi
  done
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  local install=(apt-get install -y --no-install-recommends "${missing[@]}")
  local sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo_cmd=(sudo)
    else
      echo "$(basename "$0"): missing ${missing[*]}; install them with:" >&2
      echo "  sudo apt-get update && sudo ${install[*]}" >&2
      exit 1
    fi
  fi
  echo "$(basename "$0"): installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" "${install[@]}"
}

prerequisite_present() {
  case $1 in
    command:*) command -v "${1#command:}" >/dev/null 2>&1 ;;
    file:*) [[ -e ${1#file:} ]] ;;
    gtest)
      [[ -n $(find /usr/lib /usr/local/lib /usr/share -name GTestConfig.cmake -print -quit 2>/dev/null) ]]
      ;;
    fuzzer)
      command -v clang++ >/dev/null 2>&1 &&
        [[ -e $(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a) ]]
      ;;
    wine) command -v wine64 >/dev/null 2>&1 || [[ -x /usr/lib/wine/wine64 ]] ;;
    *) return 1 ;;
  esac
}

# Sets wine and server to Wine's loader and server.
wine_tools() {
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  server=${wine%/*}/wineserver
  [[ -x $server ]] || server=$(command -v wineserver)
}

# Runs one step of Wine's set-up, its output dropped, for at most five minutes: a step that hangs
# stops the run, named. Otherwise its status.
wine_step() {
  local rc=0
  timeout 300 "$@" >/dev/null 2>&1 || rc=$?
  if ((rc == 124)); then
    echo "$(basename "$0"): Wine did not finish \"$*\" within 5 minutes" >&2
    exit 1
  fi
  return "$rc"
}

# Makes Wine's prefix (WINEPREFIX) whole before programs start in it side by side: while Wine
# still creates a prefix, a program started in it may fail to start (system error 1359).
# Sets wine and server as wine_tools does.
prepare_wine_prefix() {
  wine_tools
  mkdir -p "$WINEPREFIX"
  # A server still up for the prefix (one kept by a run that was stopped) would never end the
  # wait below.
  wine_step "$server" --kill || true
  wine_step "$server" --wait || true
  wine_step "$wine" wineboot --init || true
  wine_step "$server" --wait
}

# Keeps one Wine server with its services running for the prefix until stop_wine_server: the
# first programs of a run would otherwise start while the server brings its services up, and
# one may hang there.
start_wine_server() {
  prepare_wine_prefix
  "$server" --persistent
  wine_step "$wine" wineboot || true
  wine_step "$wine" cmd /c exit || true
}

stop_wine_server() {
  wine_tools
  wine_step "$server" --kill || true
  wine_step "$server" --wait || true
}
