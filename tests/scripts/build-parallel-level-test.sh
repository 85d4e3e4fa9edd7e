#!/usr/bin/env bash
# The build steps of scripts/run, scripts/run-gui and scripts/demo use every core unless
# CMAKE_BUILD_PARALLEL_LEVEL says how many. Each script runs on a copy of itself, with a cmake
# that only records its arguments and an install step that does nothing.
set -euo pipefail
source_root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/root/scripts/demo.d" "$scratch/bin"
cp "$source_root/scripts/run" "$source_root/scripts/run-gui" "$scratch/root/scripts/"
cp "$source_root/scripts/demo.d/lib.sh" "$scratch/root/scripts/demo.d/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/root/scripts/install-deps"
printf '#!/bin/sh\necho "$*" >>"%s/cmake.args"\n' "$scratch" >"$scratch/bin/cmake"
# The tray program's start is not part of the test: a stand-in that does nothing.
mkdir -p "$scratch/root/build/release"
printf '#!/bin/sh\nexit 0\n' >"$scratch/root/build/release/tunnel-gui"
chmod +x "$scratch/root/scripts/"* "$scratch/bin/cmake" "$scratch/root/build/release/tunnel-gui"

failures=0
# The -j of the script's build step, run with the level given (empty: unset).
jobs_of() {
  local level=$1 what=$2
  rm -f "$scratch/cmake.args"
  (
    export PATH="$scratch/bin:$PATH"
    if [ -n "$level" ]; then export CMAKE_BUILD_PARALLEL_LEVEL=$level; else unset CMAKE_BUILD_PARALLEL_LEVEL; fi
    case $what in
      run) "$scratch/root/scripts/run" >/dev/null ;;
      run-gui) "$scratch/root/scripts/run-gui" >/dev/null ;;
      demo) root="$scratch/root"; source "$scratch/root/scripts/demo.d/lib.sh"; build_daemon "$scratch/root/build/release" ;;
    esac
  )
  grep -- '--build' "$scratch/cmake.args" | grep -o -- '-j[0-9]*' | head -n 1
}

for what in run run-gui demo; do
  for level in 3 ""; do
    expected="-j${level:-$(nproc)}"
    got=$(jobs_of "$level" "$what")
    if [ "$got" = "$expected" ]; then
      echo "ok: $what with CMAKE_BUILD_PARALLEL_LEVEL='${level}' builds with $got"
    else
      echo "FAILED: $what with CMAKE_BUILD_PARALLEL_LEVEL='${level}' builds with '$got', expected $expected"
      failures=$((failures + 1))
    fi
  done
done
exit $((failures > 0))
