#!/usr/bin/env bash
# The build steps of scripts/run, scripts/run-gui and scripts/demo, and the builds and test runs
# of scripts/test, use every core unless CMAKE_BUILD_PARALLEL_LEVEL says how many. Each script
# runs on a copy of itself, with a cmake and a ctest that only record their arguments and an
# install step that does nothing.
set -euo pipefail
source_root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/root/scripts/demo.d" "$scratch/bin"
cp "$source_root/scripts/run" "$source_root/scripts/run-gui" "$source_root/scripts/test" "$scratch/root/scripts/"
cp "$source_root/scripts/demo.d/lib.sh" "$scratch/root/scripts/demo.d/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/root/scripts/install-deps"
printf '#!/bin/sh\necho "cmake $*" >>"%s/tools.args"\n' "$scratch" >"$scratch/bin/cmake"
printf '#!/bin/sh\necho "ctest $*" >>"%s/tools.args"\n' "$scratch" >"$scratch/bin/ctest"
# The tray program's start is not part of the test: a stand-in that does nothing.
mkdir -p "$scratch/root/build/release" "$scratch/root/build/debug-asan" "$scratch/root/build/debug-tsan"
printf '#!/bin/sh\nexit 0\n' >"$scratch/root/build/release/tunnel-gui"
chmod +x "$scratch/root/scripts/"* "$scratch/bin/cmake" "$scratch/bin/ctest" "$scratch/root/build/release/tunnel-gui"

failures=0
# The -j of the script's build steps and test runs, run with the level given (empty: unset): each
# distinct tool and -j once, so a step without the level shows beside those with it.
jobs_of() {
  local level=$1 what=$2
  rm -f "$scratch/tools.args"
  (
    export PATH="$scratch/bin:$PATH"
    if [ -n "$level" ]; then export CMAKE_BUILD_PARALLEL_LEVEL=$level; else unset CMAKE_BUILD_PARALLEL_LEVEL; fi
    case $what in
      run) "$scratch/root/scripts/run" >/dev/null ;;
      run-gui) "$scratch/root/scripts/run-gui" >/dev/null ;;
      demo) root="$scratch/root"; source "$scratch/root/scripts/demo.d/lib.sh"; build_daemon "$scratch/root/build/release" ;;
      test) "$scratch/root/scripts/test" >/dev/null ;;
    esac
  )
  grep -E -- '^(cmake .*--build|ctest )' "$scratch/tools.args" | while read -r line; do
    echo "${line%% *} $(grep -o -- ' -j *[0-9]*' <<<"$line" | tr -d ' ' | head -n 1)"
  done | sort -u | paste -sd, -
}

for what in run run-gui demo test; do
  for level in 3 ""; do
    jobs="-j${level:-$(nproc)}"
    expected="cmake $jobs"
    [ "$what" = test ] && expected="cmake $jobs,ctest $jobs"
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
