#!/usr/bin/env bash
# The part of scripts/check-install.sh that runs inside the scratch root, from /ha-check/:
# the two packages, the README's blocks (readme-NAME.sh) and HA_VERSION.
set -uo pipefail
cd /ha-check
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# as the README's commands are written, for a root without sudo
command -v sudo >/dev/null || sudo() { "$@"; }
export -f sudo 2>/dev/null || true

programs_of_package() { # the running processes of the packages, by their program's path
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in /usr/lib/halvoagent/* | /usr/libexec/halvoagent/*)
      pid=${exe#/proc/}
      echo "${pid%/exe}"
      ;;
    esac
  done
}
trap 'for pid in $(programs_of_package); do kill -KILL "$pid" 2>/dev/null; done' EXIT

# A booted machine without systemd: a /run of its own, no systemd in it.
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
check "no systemd runs" test ! -d /run/systemd/system

export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -qq --no-install-recommends ./halvoagent_*.deb ./halvoagent-desktop_*.deb >install.log 2>&1; then
  cat install.log
  fail "apt-get install of both packages"
  exit 1
fi
pass "both packages installed without their recommendations"

# Every program: --help, --version, a wrong option, its manual page.
while read -r program page status; do
  name=${program//_/ }
  path=/usr/lib/halvoagent/$name
  [ -x "$path" ] || path=/usr/libexec/halvoagent/$name
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$path" --help 2>/dev/null)
  check "$name --help" test $? -eq 0 -a "${out:0:7}" = "usage: "
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$path" --version 2>/dev/null)
  check "$name --version" test "$out" = "$name $HA_VERSION"
  err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$path" --no-such-option 2>&1 >/dev/null)
  code=$?
  check "$name --no-such-option ends with $status and its usage" test $code -eq "$status" -a -n "$(echo "$err" | grep '^usage: ')"
  check "$name has its manual page $page" test -s "/usr/share/man/man${page##*.}/$page.gz"
done <<'EOF'
HalvoAgentRemote HalvoAgentRemote.8 2
halvoagent-supervisor halvoagent-supervisor.8 2
halvoagent-store-login halvoagent-store-login.8 2
HalvoAgentCleanupTool HalvoAgentCleanupTool.8 2
halvo-disktool halvo-disktool.8 1
halvo-imagetool halvo-imagetool.8 1
HalvoAgentTool HalvoAgentTool.8 1
halvoagent-settings halvoagent-settings.1 2
HalvoAgent_Monitor halvoagent-monitor.1 2
HalvoAgentPromptTool HalvoAgentPromptTool.1 2
EOF

HALVOAGENT_LOGIN_PASSWORD='a long install-test passphrase' /usr/lib/halvoagent/halvoagent-store-login >/dev/null
check "a login stored" test $? -eq 0

ip link set lo up 2>/dev/null || unshare_note=" (loopback down)"
block() { bash "readme-$1.sh" 2>&1; }
first_line() { head -n 1; }
wait_for() { # CONDITION-COMMAND...: true within 60 s
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  return 1
}
port_is() { [ "$(cat /var/lib/halvoagent/.ha_running_port 2>/dev/null)" = "$1" ]; }
listening() { [ -s /var/lib/halvoagent/.ha_running_port ]; }
supervisor_gone() { [ ! -e /run/halvoagent/com.velltechnologies.halvoagent.supervisor.pid ]; }
agent_pid() { cat /var/lib/halvoagent/.ha_agent.lock 2>/dev/null; }

out=$(block status | first_line)
check "status before the start says \"not running\": $out" test "$out" = "not running"
out=$(block start)
check "start${unshare_note:-}: $out" wait_for listening
out=$(block status)
check "status says running: $out" grep -q "^running, pid [0-9]*, port [0-9]*$" <<<"$out"
first=$(agent_pid)
out=$(block restart)
check "restart: a new agent listens${out:+: $out}" wait_for bash -c "[ \"\$(cat /var/lib/halvoagent/.ha_agent.lock)\" != $first ] && [ -s /var/lib/halvoagent/.ha_running_port ]"
out=$(block stop)
check "stop: the supervisor ends${out:+: $out}" wait_for supervisor_gone
check "stop: the agent ends" wait_for bash -c "! [ -d /proc/$(agent_pid) ]"
out=$(block status | first_line)
check "status after the stop says \"not running\": $out" test "$out" = "not running"
out=$(block fixed-port)
check "fixed port: the settings changed${out:+: $out}" grep -q prefPortTypekey /var/lib/halvoagent/prefs/com.velltechnologies.halvoagent.prefPane.plist
check "fixed port: the settings stay root's and 0600" test "$(stat -c %a:%U /var/lib/halvoagent/prefs/com.velltechnologies.halvoagent.prefPane.plist)" = 600:root
block start >/dev/null
check "fixed port: the agent listens on 5000" wait_for port_is 5000
out=$(block status)
check "status shows the fixed port: $out" grep -q ", port 5000$" <<<"$out"
out=$(block logs)
check "logs show the port" grep -q "Listening on port 5000" <<<"$out"
block stop >/dev/null
check "stopped again" wait_for supervisor_gone

# Removing the desktop package ends a running monitor, with no bus to ask it over.
QT_QPA_PLATFORM=offscreen "/usr/lib/halvoagent/HalvoAgent Monitor" >monitor.log 2>&1 &
monitor=$!
sleep 2
if kill -0 "$monitor" 2>/dev/null; then
  apt-get remove -y -qq halvoagent-desktop >remove.log 2>&1
  check "removing halvoagent-desktop ends the running monitor" wait_for bash -c "! kill -0 $monitor 2>/dev/null"
  wait "$monitor" 2>/dev/null
else
  fail "the monitor did not run under the offscreen platform: $(cat monitor.log)"
fi

apt-get purge -y -qq halvoagent-desktop halvoagent >purge.log 2>&1
check "purged" test $? -eq 0
check "nothing of the agent's state is left" test ! -e /var/lib/halvoagent -a ! -e /var/log/halvoagent
check "no program of the packages runs" test -z "$(programs_of_package)"

echo "check-install: $failures failed"
[ "$failures" -eq 0 ]
