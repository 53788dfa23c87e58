#!/usr/bin/env bash
# Checks that every C/C++ file of src/, bmidi/, tests/ and bench/ is laid out
# as .clang-format has it; prints what differs and exits 1 when one is not.
# `clang-format -i FILE` puts a file right.
set -euo pipefail
cd "$(dirname "$0")/.."
find src bmidi tests bench -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  sort -z | xargs -0 clang-format --dry-run --Werror
