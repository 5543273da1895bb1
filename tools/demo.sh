#!/usr/bin/env bash
# Rehearsal shown by ./dev.sh demo. Argument: the host build directory.
set -euo pipefail
echo "demo: nothing to rehearse yet" >&2
