#!/usr/bin/env bash
# Shows the agent's whole cycle on this machine: installs what the build needs, builds the agent
# and the development server, serves examples/desired.json, runs the agent against it for a few
# polls under a temporary directory, edits the managed block by hand to show the correction, then
# stops both and shows what the agent created and what the server was told.
set -euo pipefail

cd "$(dirname "$0")/.."
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
say() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }

say "installing build dependencies (Debian packages)"
bash scripts/install-deps.sh >/tmp/ulvane-demo-install.log 2>&1 ||
  { cat /tmp/ulvane-demo-install.log; exit 1; }

say "building ulvane-backup-agent and ulvane-dev-server"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULVANE_TESTS=OFF \
  -DULVANE_BENCH=OFF -DULVANE_DEV_SERVER=ON >/dev/null
ninja -C build/demo ulvane-backup-agent ulvane-dev-server | tail -n 1

work=$(mktemp -d /tmp/ulvane-demo.XXXXXX)
server_pid="" agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18080)
token="demo-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkdir -p "$work/repos/retired-01/data" "$work/ssh"
echo "old archive data" >"$work/repos/retired-01/data/segment"
echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHg7Xo0gXM2cJ3ARYeb2v0fq4+uoG0mKoG2Vhf1zCkLt operator@console" \
  >"$work/ssh/authorized_keys"

say "work directory $work: repository root $work/repos, keys file $work/ssh/authorized_keys"
echo "    it already holds retired-01 (named for destruction) and one key line of the operator's"

say "starting the development server on 127.0.0.1:$port with examples/desired.json"
ULVANE_DEV_TOKEN="$token" build/demo/ulvane-dev-server --desired examples/desired.json \
  --listen "127.0.0.1:$port" --repo-root "$work/repos" \
  --authorized-keys "$work/ssh/authorized_keys" --report-file "$work/last-report.json" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do grep -q listening "$work/server.log" 2>/dev/null && break; sleep 0.1; done
cat "$work/server.log"

say "running the agent: poll every 2s, rescan every 4s"
ULVANE_BACKUP_SERVER="http://127.0.0.1:$port" ULVANE_BACKUP_TOKEN="$token" \
  ULVANE_BACKUP_POLL_INTERVAL=2s ULVANE_BACKUP_RESCAN_INTERVAL=4s \
  build/demo/ulvane-backup-agent 2>"$work/agent.log" &
agent_pid=$!
sleep 5

say "editing the managed block by hand (the agent puts it right at its next rescan)"
sed -i 's/ --append-only//' "$work/ssh/authorized_keys"
sleep 6

say "stopping the agent (SIGTERM) and the server"
kill -TERM "$agent_pid"
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=""
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
echo "agent exit code: $agent_status"

say "what the agent logged"
cat "$work/agent.log"

say "what the server printed"
cat "$work/server.log"

say "the repository root now"
(cd "$work" && find repos | sort)

say "the authorized_keys file now"
cat "$work/ssh/authorized_keys"

say "the last report the server kept ($work/last-report.json)"
cat "$work/last-report.json"

say "done; everything is under $work (remove it with: rm -rf $work)"
