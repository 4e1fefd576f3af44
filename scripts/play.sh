#!/usr/bin/env bash
# Installs what is missing, builds the program alone (the tests and the benchmark wait for
# scripts/test.sh), and starts the game.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target marrowvex >&2
exec build/marrowvex
