#!/bin/sh
# Installs every build, test and demo dependency from Debian packages.
# Safe to run again: apt-get skips what is already present.
set -eu
export DEBIAN_FRONTEND=noninteractive
SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config git ca-certificates ccache lld \
  libcurl4 libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev libfyaml-dev \
  nlohmann-json3-dev libboost-dev rapidjson-dev libcpp-httplib-dev \
  libgtest-dev googletest \
  clang libclang-rt-14-dev \
  golang-go golang-gopkg-yaml.v3-dev python3 python3-yaml \
  libcap2-bin libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend \
  util-linux procps psmisc curl openssl gzip time \
  chromium fonts-wqy-microhei \
  scdoc man-db groff-base zsh fish lintian dpkg-dev \
  systemd libkf5config-bin hyperfine
# Node.js and npm: the machine's own when present, else Debian's.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
