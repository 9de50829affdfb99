#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: packages already present are left alone, and apt is only
# asked when something is missing.
set -euo pipefail

packages=(
  # build, and the format check of the test command
  build-essential cmake ninja-build pkg-config git clang-format
  # libraries of the updater
  qt6-base-dev libgl-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libvips-dev
  # libgcrypt natively too, for the tests that compare it with OpenSSL
  libgcrypt20-dev
  # tests
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev nginx openssl
  xvfb x11-apps x11-utils imagemagick python3 xdotool
  # an edge cache in front of nginx, for the release tests
  varnish
  # a forward cache between the updater and nginx, as an office or an ISP runs one
  squid
  # apache2 as the deployer's guide sets it up (deploying_guide_test; run as
  # the test's own process, never as the system's service)
  apache2
  # fuzzing and sanitizers (clang's runtimes)
  clang-14 libclang-rt-14-dev
  # the Windows build, run under Wine, with static zlib and libgcrypt for
  # mingw-w64 (Ed25519; pulls libgpg-error-mingw-w64-dev)
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev libgcrypt-mingw-w64-dev
  # Wine's own fonts, pinned in the test prefix (scripts/wine_prefix.sh)
  fonts-wine xauth
  # the deployer's guide: Authenticode signing of the Windows exe
  osslsigncode
  # the patch bench's delayed link between two network namespaces
  vde-switch vde-wirefilter iproute2 curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
