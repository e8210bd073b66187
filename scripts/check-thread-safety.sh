#!/usr/bin/env bash
# Builds the libraries (no tests, programs or benchmarks) with clang and its
# thread-safety analysis as errors, into build-thread-safety/: a member guarded by
# a lock touched without it, or a function that needs a lock called without it,
# fails the build (see base/include/tamberline/ThreadAnnotations.h). Extra
# arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang
cmake -S . -B build-thread-safety -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DTAMBERLINE_BUILD_TESTS=OFF -DTAMBERLINE_BUILD_PROGRAMS=OFF \
  -DTAMBERLINE_BUILD_BENCHMARKS=OFF -DTAMBERLINE_INSTALL=OFF \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" "$@"
cmake --build build-thread-safety --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
