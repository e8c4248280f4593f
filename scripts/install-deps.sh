#!/usr/bin/env bash
# Installs every Debian package needed to build, test and fuzz the agent.
# Safe to run more than once; needs root (or sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev libbrotli-dev nlohmann-json3-dev
  clang-19 libclang-rt-19-dev clang-format
  strace e2fsprogs procps psmisc
  libsystemd-dev systemd groff-base man-db dpkg-dev file
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
