#!/usr/bin/env bash
# Installs every Debian package needed to build, test and fuzz the agent, and to check its package.
# Safe to run more than once; needs root (or sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # The agent and its .deb: all a build with -DULVANE_TESTS=OFF -DULVANE_BENCH=OFF needs (cpack
  # runs dpkg-shlibdeps from dpkg-dev, and file).
  build-essential g++ cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev libfmt-dev libsystemd-dev dpkg-dev file
  # The development server (-DULVANE_DEV_SERVER=ON), and the tests, which play the server with
  # the same HTTP library (cpp-httplib's pkg-config file requires zlib and brotli).
  libcpp-httplib-dev zlib1g-dev libbrotli-dev nlohmann-json3-dev
  # The tests: GoogleTest, the tools they run, the package checks, the end-to-end test's sshd and
  # Borg, and the metrics parser.
  libgtest-dev libgmock-dev googletest
  strace e2fsprogs procps psmisc zstd
  systemd groff-base man-db lintian adduser
  openssh-server openssh-client borgbackup
  python3 python3-prometheus-client
  # The fuzzers and the formatting check.
  clang-19 libclang-rt-19-dev clang-format
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q

# openssh-server would start the machine's own sshd and enable it for the next boot; the tests run
# their own sshd. A policy-rc.d that answers 101 forbids every service start while apt runs; the
# policy that was there before (if any) is put back afterwards, also when the install fails.
policy=/usr/sbin/policy-rc.d
saved_policy=/usr/sbin/policy-rc.d.ulvane-saved
policy_marker="# ulvane install-deps: no service starts during the install"
restore_policy() {
  if [ -e "$saved_policy" ]; then
    $SUDO mv -f "$saved_policy" "$policy"
  elif grep -qsF "$policy_marker" "$policy"; then
    $SUDO rm -f "$policy"
  fi
}
restore_policy  # left over from an interrupted run
ssh_server_was_installed=no
if dpkg-query -W -f='${Status}' openssh-server 2>/dev/null | grep -q ' installed$'; then
  ssh_server_was_installed=yes
fi
if [ -e "$policy" ]; then $SUDO cp -p "$policy" "$saved_policy"; fi
trap restore_policy EXIT
trap 'exit 130' INT TERM HUP
printf '#!/bin/sh\n%s\nexit 101\n' "$policy_marker" | $SUDO tee "$policy" >/dev/null
$SUDO chmod 755 "$policy"
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
restore_policy
trap - EXIT INT TERM HUP
if [ "$ssh_server_was_installed" = no ]; then
  # The package enabled ssh for the next boot; this machine's sshd is not ours to turn on.
  if command -v systemctl >/dev/null; then
    $SUDO systemctl disable --quiet ssh.service ssh.socket >/dev/null 2>&1 || true
  elif command -v update-rc.d >/dev/null; then
    $SUDO update-rc.d ssh disable >/dev/null 2>&1 || true
  fi
fi
