#!/usr/bin/env bash
# Starts the agent in the foreground on the development root ./.run/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/default/src/HalvoAgentRemote"
if [ ! -x "$bin" ]; then
  echo "run: the agent daemon HalvoAgentRemote is not built yet; the libraries and tests built."
  exit 0
fi
export HALVOAGENT_SYSROOT="$top/.run"
mkdir -p "$HALVOAGENT_SYSROOT"
"$top/scripts/install-dev-root.sh" "$HALVOAGENT_SYSROOT"
exec "$bin" --foreground
