#!/usr/bin/env bash
# Installs the Debian packages that the named tasks need; silent and quick when everything
# is already present.
#
#   install-deps.sh [test] [asan] [bench]...   (no task: test)
#
# test:  build the library and run the tests (also what `make example` needs, since the
#        build configures the tests); asan: the same under clang's sanitizers, and the fuzz
#        targets; bench: the benchmarks.
set -euo pipefail

TEST_PACKAGES=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libgtest-dev libgmock-dev
  python3 python3-dev
  ruby ruby-liquid
)
ASAN_PACKAGES=(clang libclang-rt-14-dev)
BENCH_PACKAGES=(libbenchmark-dev)

PACKAGES=()
for task in "${@:-test}"; do
  case "$task" in
    test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    asan) PACKAGES+=("${TEST_PACKAGES[@]}" "${ASAN_PACKAGES[@]}") ;;
    bench) PACKAGES+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
    *) echo "install-deps.sh: unknown task '$task' (expected test, asan or bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
