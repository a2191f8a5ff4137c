#!/usr/bin/env bash
# Starts the agent in the foreground on the development root ./.run/, listening on
# 127.0.0.1 alone (the agent runs as root over this machine's real files), with a development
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
echo "run: the agent listens on 127.0.0.1 only: clients on this machine alone can connect" \
  "(its port: $HALVOAGENT_SYSROOT/var/lib/halvoagent/.ha_running_port). Ctrl-C stops it."
# Ctrl-C reaches the agent, which shuts down and ends with status 1 as after any exit
# signal. That end is the normal one here, so the script (and make) end quietly; bash runs
# the trap once the agent has ended.
interrupted=0
trap 'interrupted=1' INT TERM
status=0
"$bin" --foreground --loopback || status=$?
if [ "$interrupted" = 1 ] && [ "$status" = 1 ]; then exit 0; fi
exit "$status"
