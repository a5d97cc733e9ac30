#!/bin/sh
# Installs the Debian 12 packages the project needs; does nothing when all are present.
set -e
PKGS="cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev libgtest-dev libgmock-dev libbenchmark-dev \
      lrzsz python3 python3-xmodem python3-serial ser2net xvfb xauth \
      dpkg-dev file desktop-file-utils libgit2-dev libcli11-dev libdtl-dev git \
      libboost-dev libsodium-dev libsqlite3-dev libssl-dev openssl python3-jsonschema python3-websocket chromium chromium-driver python3-selenium"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
