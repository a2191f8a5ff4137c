#!/usr/bin/env bash
# Starts the agent in the foreground on the development root ./.run/, with a development
# login: HALVOAGENT_LOGIN_USER and HALVOAGENT_LOGIN_PASSWORD when set, else a generated
# password, printed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/default/src/HalvoAgentRemote"
store_login="$top/build/default/src/halvoagent-store-login"
if [ ! -x "$bin" ]; then
  echo "run: the agent daemon HalvoAgentRemote is not built."
  exit 0
fi
export HALVOAGENT_SYSROOT="$top/.run"
mkdir -p "$HALVOAGENT_SYSROOT"
"$top/scripts/install-dev-root.sh" "$HALVOAGENT_SYSROOT"
"$store_login"
exec "$bin" --foreground
