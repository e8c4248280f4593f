#!/usr/bin/env bash
# Builds the .deb from a configured and built tree and checks what a storage host would get: the
# files and their modes, the control data, a hardened binary, a unit that systemd accepts, that
# stays hardened and that reloads and gives up as it should, maintainer scripts that do their job
# when run, a package lintian has nothing to say about, an example desired state the unit can
# apply, and a man page that renders without warnings.
# Usage: package_test.sh BUILD_DIR
set -uo pipefail

build=$1
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
p=${prefix#/}  # the prefix as it appears inside the package, e.g. usr
agent_version=$(sed -n 's/^ULVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")  # e.g. v0.1.1
deb_version=${agent_version#v}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no package built"; cat "$work/cpack.log"; exit 1; }
pass "built $(basename "$deb")"

listing=$(dpkg-deb -c "$deb")
expect_entry() {  # mode-prefix path
  if grep -qE "^$1 root/root +[0-9]+ [-0-9]+ [0-9:]+ \./$2\$" <<<"$listing"; then
    pass "$2 ($1)"
  else
    fail "missing or wrong mode: $2 (want $1)"
  fi
}
expect_entry '-rwxr-xr-x' "$p/bin/ulvane-backup-agent"
expect_entry '-rw-r--r--' "$p/share/man/man8/ulvane-backup-agent.8.gz"
expect_entry '-rw-r--r--' "$p/lib/systemd/system/ulvane-backup-agent.service"
expect_entry '-rw-r--r--' 'etc/systemd/system/ulvane-backup-agent.service.d/paths.conf'
expect_entry '-rw-------' 'etc/default/ulvane-backup-agent'
if grep -q 'dev-server' <<<"$listing"; then fail "the development server must not be packaged"; fi

control=$(dpkg-deb -f "$deb")
for field in 'Package: ulvane-backup-agent' "Version: $deb_version" 'Recommends: openssh-server, borgbackup'; do
  grep -qxF "$field" <<<"$control" && pass "control: $field" || fail "control lacks '$field'"
done
grep -qE '^Depends: .*adduser' <<<"$control" && pass "control depends on adduser" || fail "no adduser dependency"
grep -qE '^Depends: .*libcurl4' <<<"$control" && pass "shared library dependencies found" || fail "no libcurl4 dependency"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" && pass "$script parses" || fail "$script does not parse"
done
for conffile in /etc/default/ulvane-backup-agent /etc/systemd/system/ulvane-backup-agent.service.d/paths.conf; do
  grep -qxF "$conffile" "$work/control/conffiles" && pass "conffile $conffile" || fail "not a conffile: $conffile"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
file "$root/$p/bin/ulvane-backup-agent" | grep -q 'stripped' && ! file "$root/$p/bin/ulvane-backup-agent" | grep -q 'not stripped' \
  && pass "binary is stripped" || fail "binary is not stripped"
version=$("$root/$p/bin/ulvane-backup-agent" --version 2>/dev/null)
[ "$version" = "$agent_version" ] && pass "packaged binary prints its version" || fail "packaged binary printed '$version'"
# lintian (below) checks PIE, full RELRO, immediate binding and checked libc calls, but not the
# stack protector.
symbols=$(readelf --dyn-syms -W "$root/$p/bin/ulvane-backup-agent")
grep -q ' __stack_chk_fail' <<<"$symbols" && pass "binary is built with a stack protector" \
  || fail "binary has no stack protector (__stack_chk_fail)"

# The unit as systemd reads it, with the drop-in beside it and ExecStart pointing into the
# extracted tree. verify exits 0 even on unknown keys, so any output at all counts as a failure.
unit_dir="$work/unit"
mkdir -p "$unit_dir/ulvane-backup-agent.service.d"
sed "s|^ExecStart=$prefix/bin/|ExecStart=$root/$p/bin/|" "$root/$p/lib/systemd/system/ulvane-backup-agent.service" \
  >"$unit_dir/ulvane-backup-agent.service"
cp "$root/etc/systemd/system/ulvane-backup-agent.service.d/paths.conf" "$unit_dir/ulvane-backup-agent.service.d/"
grep -qx 'User=borg' "$unit_dir/ulvane-backup-agent.service" && pass "unit runs as borg" || fail "unit lacks User=borg"
grep -qx "ExecStart=$prefix/bin/ulvane-backup-agent" "$root/$p/lib/systemd/system/ulvane-backup-agent.service" \
  && pass "ExecStart names the installed binary" || fail "ExecStart does not name $prefix/bin/ulvane-backup-agent"
out=$(cd "$unit_dir" && systemd-analyze verify --man=no ./ulvane-backup-agent.service 2>&1)
rc=$?
[ $rc -eq 0 ] && [ -z "$out" ] && pass "systemd-analyze verify is silent" || fail "systemd-analyze verify (rc $rc): $out"
out=$(cd "$unit_dir" && systemd-analyze security --offline=true ./ulvane-backup-agent.service 2>&1)
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
  pass "exposure level $score (2.0 or better)"
else
  fail "exposure level '${score:-unknown}' above 2.0"; echo "$out" | tail -n 20
fi

# A configuration error stays one until the operator acts: the unit must not restart on the exit
# code the packaged binary really gives for it.
config_rc=0
env -i "$root/$p/bin/ulvane-backup-agent" >/dev/null 2>&1 || config_rc=$?
prevent=$(cat "$unit_dir/ulvane-backup-agent.service" "$unit_dir/ulvane-backup-agent.service.d/"*.conf |
  sed -n 's/^RestartPreventExitStatus=//p' | tr ' ' '\n')
if [ "$config_rc" -ne 0 ] && grep -qx "$config_rc" <<<"$prevent"; then
  pass "no restart after a configuration error (exit code $config_rc)"
else
  fail "exit code $config_rc of a configuration error is not in RestartPreventExitStatus: '$(echo $prevent)'"
fi

# systemctl reload runs ExecReload with $MAINPID set to the agent's pid: it must send that process
# SIGHUP (poll now). A shell that records the signal stands in for the agent.
reload=$(sed -n 's/^ExecReload=//p' "$unit_dir/ulvane-backup-agent.service")
if [ -z "$reload" ]; then
  fail "unit has no ExecReload"
else
  bash -c 'trap "echo HUP >\"$0.got\"; exit 0" HUP; : >"$0.ready"; while :; do sleep 0.05; done' "$work/hup" &
  main_pid=$!
  for _ in $(seq 50); do [ -e "$work/hup.ready" ] && break; sleep 0.1; done
  reload_cmd=${reload//'${MAINPID}'/$main_pid}
  reload_cmd=${reload_cmd//'$MAINPID'/$main_pid}
  $reload_cmd
  for _ in $(seq 50); do [ -s "$work/hup.got" ] && break; sleep 0.1; done
  kill "$main_pid" 2>/dev/null
  wait "$main_pid" 2>/dev/null
  [ "$(cat "$work/hup.got" 2>/dev/null)" = HUP ] && pass "ExecReload sends SIGHUP to the main process" \
    || fail "ExecReload '$reload' did not send SIGHUP to the main process"
fi

# The maintainer scripts, run as dpkg runs them, with the real adduser, install and
# deb-systemd-helper, in a private mount namespace where /etc, /srv, /run, /var/lib/systemd,
# /var/log and the system unit directory are throw-away copies: nothing on this machine changes.
# systemctl alone is a stand-in that logs its arguments (systemd need not be running here); a
# sandbox made with "systemd" has /run/systemd/system, which tells the scripts that it runs.
sandbox_new() {  # name [systemd]
  local sb=$work/sandbox/$1
  mkdir -p "$sb"/{srv,run,var-lib-systemd,var-log,units,bin}
  if [ "${2:-}" = systemd ]; then mkdir -p "$sb/run/systemd/system"; fi
  cp -a /etc "$sb/etc"
  for db in passwd group shadow gshadow; do
    if [ -f "$sb/etc/$db" ]; then sed -i '/^borg:/d' "$sb/etc/$db"; fi
  done
  cp -a "$root/etc/." "$sb/etc/"
  cp "$root/$p/lib/systemd/system/ulvane-backup-agent.service" "$sb/units/"
  printf '#!/bin/sh\necho "$*" >>"%s/$STEP.systemctl"\n' "$sb" >"$sb/bin/systemctl"
  chmod 755 "$sb/bin/systemctl"
}
sandbox_run() {  # name step command...; leaves step.rc, step.out, step.err and step.systemctl
  local sb=$work/sandbox/$1 step=$2
  shift 2
  : >"$sb/$step.systemctl"
  env -i PATH="$sb/bin:/usr/sbin:/usr/bin:/sbin:/bin" LC_ALL=C.UTF-8 STEP="$step" SB="$sb" \
    DPKG_MAINTSCRIPT_PACKAGE=ulvane-backup-agent DPKG_ROOT= \
    unshare --mount --propagation private -- sh -c '
      set -e
      mount --bind "$SB/etc" /etc
      mount --bind "$SB/srv" /srv
      mount --bind "$SB/run" /run
      mount --bind "$SB/var-lib-systemd" /var/lib/systemd
      mount --bind "$SB/var-log" /var/log
      mount --bind "$SB/units" /usr/lib/systemd/system
      if [ -e /usr/sbin/policy-rc.d ]; then mount --bind /dev/null /usr/sbin/policy-rc.d; fi
      exec "$@"' sandbox "$@" >"$sb/$step.out" 2>"$sb/$step.err"
  echo $? >"$sb/$step.rc"
}
step_ok() {  # name step: the step exited 0
  local sb=$work/sandbox/$1
  [ "$(cat "$sb/$2.rc")" = 0 ] && return 0
  fail "$1/$2 exited $(cat "$sb/$2.rc"): $(cat "$sb/$2.err")"
  return 1
}
borg_entry() { grep '^borg:' "$work/sandbox/$1/etc/passwd"; }

scripts="$work/control"
wants=etc/systemd/system/multi-user.target.wants/ulvane-backup-agent.service
if [ "$(id -u)" -ne 0 ]; then
  fail "the maintainer scripts can only be run as root"
else
  # Install, the operator enables the service, upgrade, remove, purge.
  sandbox_new life systemd
  sb=$work/sandbox/life
  sandbox_run life install "$scripts/postinst" configure
  if step_ok life install; then
    IFS=: read -r _ _ uid _ _ home shell <<<"$(borg_entry life)"
    [ "$home:$shell" = /srv/borg:/bin/sh ] && pass "install: borg account with home /srv/borg and /bin/sh" \
      || fail "install: borg account '$(borg_entry life)'"
    [ "$(stat -c %u "$sb/srv/borg")" = "$uid" ] && pass "install: /srv/borg owned by borg" \
      || fail "install: /srv/borg is not owned by borg"
    for dir in borg/repos borg/.ssh; do
      got=$(stat -c '%a %u' "$sb/srv/$dir" 2>&1)
      [ "$got" = "700 $uid" ] && pass "install: /srv/$dir is 0700 and owned by borg" \
        || fail "install: /srv/$dir is '$got', want '700 $uid'"
    done
    got=$(stat -c '%a %u:%g' "$sb/etc/default/ulvane-backup-agent")
    [ "$got" = "600 0:0" ] && pass "install: environment file root-owned, 0600" || fail "install: environment file is '$got'"
    [ ! -s "$sb/install.err" ] && pass "install: nothing on stderr" || fail "install: stderr '$(cat "$sb/install.err")'"
    if ! grep -qE 'start|enable' "$sb/install.systemctl" && [ ! -L "$sb/$wants" ]; then
      pass "install: service neither enabled nor started"
    else
      fail "install: enabled or started the service: $(cat "$sb/install.systemctl")"
    fi
  fi

  # What "systemctl enable" leaves behind.
  mkdir -p "$(dirname "$sb/$wants")"
  ln -s /usr/lib/systemd/system/ulvane-backup-agent.service "$sb/$wants"

  # dpkg's order: old prerm, old postrm, new postinst with the old version.
  sandbox_run life upgrade sh -ec '"$1" upgrade 0.1.1; "$2" upgrade 0.1.1; "$3" configure 0.1.0' \
    upgrade "$scripts/prerm" "$scripts/postrm" "$scripts/postinst"
  if step_ok life upgrade; then
    if grep -qx 'try-restart ulvane-backup-agent.service' "$sb/upgrade.systemctl" &&
      ! grep -q 'stop' "$sb/upgrade.systemctl"; then
      pass "upgrade: a running agent is restarted onto the new binary"
    else
      fail "upgrade: systemctl calls were '$(echo $(cat "$sb/upgrade.systemctl"))', want a try-restart and no stop"
    fi
    [ -L "$sb/$wants" ] && pass "upgrade: the operator's enablement stays" || fail "upgrade: the service is no longer enabled"
  fi

  sandbox_run life remove sh -ec '"$1" remove; rm -f /usr/lib/systemd/system/ulvane-backup-agent.service; "$2" remove' \
    remove "$scripts/prerm" "$scripts/postrm"
  if step_ok life remove; then
    grep -qx 'stop ulvane-backup-agent.service' "$sb/remove.systemctl" && pass "remove: the agent is stopped" \
      || fail "remove: systemctl calls were '$(echo $(cat "$sb/remove.systemctl"))', want a stop"
  fi

  sandbox_run life purge "$scripts/postrm" purge
  if step_ok life purge; then
    [ ! -L "$sb/$wants" ] && pass "purge: the enablement link is gone" || fail "purge: $wants is left behind"
    [ -n "$(borg_entry life)" ] && [ -d "$sb/srv/borg/repos" ] && pass "purge: account and repositories kept" \
      || fail "purge: removed the borg account or /srv/borg/repos"
  fi

  # An operator who deleted the environment file keeps it deleted.
  sandbox_new no-env
  rm "$work/sandbox/no-env/etc/default/ulvane-backup-agent"
  sandbox_run no-env configure "$scripts/postinst" configure 0.1.0
  if step_ok no-env configure; then
    [ ! -e "$work/sandbox/no-env/etc/default/ulvane-backup-agent" ] && pass "a deleted environment file stays deleted" \
      || fail "postinst recreated the deleted environment file"
  fi

  # An existing account whose shell refuses logins cannot run forced commands: postinst says
  # how to fix it and leaves the account as it is.
  for refusing_shell in /usr/sbin/nologin /bin/false; do
    name=shell-${refusing_shell##*/}
    sandbox_new "$name"
    sandbox_run "$name" adduser adduser --system --group --home /srv/borg --shell "$refusing_shell" borg
    step_ok "$name" adduser || continue
    before=$(borg_entry "$name")
    sandbox_run "$name" configure "$scripts/postinst" configure
    step_ok "$name" configure || continue
    err=$work/sandbox/$name/configure.err
    if grep -qF 'usermod -s /bin/sh borg' "$err" && [ "$(wc -l <"$err")" -le 2 ]; then
      pass "borg with $refusing_shell: postinst names the fix"
    else
      fail "borg with $refusing_shell: postinst said '$(cat "$err")'"
    fi
    [ "$(borg_entry "$name")" = "$before" ] && pass "borg with $refusing_shell: account left alone" \
      || fail "borg with $refusing_shell: account changed to '$(borg_entry "$name")'"
  done
fi

# Debian's own checks. The deliberate exceptions are overrides shipped in the package, each with
# its reason; anything else, informational tags included, is a finding. Every override must be
# used, which also shows that lintian looked at the package at all.
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
else
  out=$(lintian --display-info --show-overrides "$deb" 2>&1)
  findings=$(grep -E '^[EWI]: ' <<<"$out")
  [ -z "$findings" ] && pass "lintian reports no error, warning or information" || fail "lintian: $findings"
  overrides=$(grep -cE '^[^#]' "$root/$p/share/lintian/overrides/ulvane-backup-agent")
  used=$(grep -c '^O: ' <<<"$out")
  [ "$used" -eq "$overrides" ] && [ "$used" -gt 0 ] && pass "lintian used all $used overrides" \
    || fail "lintian used $used of $overrides overrides: $out"
fi
changelog=$root/$p/share/doc/ulvane-backup-agent/changelog.gz
logged=$(zcat "$changelog" 2>/dev/null | dpkg-parsechangelog -l - -S Version 2>/dev/null)
grep -qxF "Version: $logged" <<<"$control" && pass "changelog's latest entry is $logged" \
  || fail "changelog's latest entry '$logged' is not the package version"

# The example desired state is what an operator copies first: the packaged unit must be able to
# write its repository root and the directory of its authorized_keys file.
example=$(dirname "$0")/../../examples/desired.json
writable=$(sed -n 's/^ReadWritePaths=//p' "$root/etc/systemd/system/ulvane-backup-agent.service.d/paths.conf" |
  tr ' ' '\n' | sed 's/^-//')
repo_root=$(sed -n 's/^ *"repo_root": *"\([^"]*\)".*/\1/p' "$example")
keys_path=$(sed -n 's/^ *"authorized_keys_path": *"\([^"]*\)".*/\1/p' "$example")
for path in "$repo_root" "$(dirname "$keys_path")"; do
  allowed=no
  while read -r prefix; do
    [ -n "$prefix" ] || continue
    case "$path/" in "$prefix"/*) allowed=yes ;; esac
  done <<<"$writable"
  [ -n "$path" ] && [ "$allowed" = yes ] && pass "example path $path is writable under paths.conf" \
    || fail "example path '$path' is not under paths.conf's ReadWritePaths ($(echo $writable))"
done

man_page="$root/$p/share/man/man8/ulvane-backup-agent.8.gz"
for width in 60 80 120; do
  warnings=$(zcat "$man_page" | LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings -E UTF-8 -l - 2>&1 >/dev/null)
  [ -z "$warnings" ] && pass "man page renders at width $width without warnings" || fail "man warnings at $width: $warnings"
done
rendered=$(zcat "$man_page" | LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l - 2>/dev/null)
for needle in -- --server --token --poll-interval --dry-run --version ULVANE_BACKUP_SERVER ULVANE_BACKUP_TOKEN \
  ULVANE_BACKUP_POLL_INTERVAL ULVANE_BACKUP_RESCAN_INTERVAL ULVANE_BACKUP_TIMEOUT SIGTERM SIGINT SIGHUP SIGPIPE 'unexpected argument' 'contains a NUL byte' \
  ULVANE_BACKUP_METRICS_FILE 'granted key' 'revoked key' 'changed key' 'last good poll' 'journalctl -p warning' \
  /etc/default/ulvane-backup-agent 'token rejected by server' 'poll failed:' 'scan failed:' \
  'reconcile failed:' 'had been modified outside ulvane-backup-agent; corrected' \
  'repository directories' 'repositories on explicit instruction' 'ignoring unparseable interval' \
  'EXIT STATUS'; do
  grep -qF -- "$needle" <<<"$rendered" || fail "man page does not mention '$needle'"
done
pass "man page names every flag, variable, signal and log line checked"

echo "$failures failed"
[ "$failures" -eq 0 ]
