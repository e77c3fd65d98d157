#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-all-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev libpcre2-dev libpugixml-dev
  libspdlog-dev libfmt-dev libsecret-1-dev
  libqrcodegencpp-dev librsvg2-bin zbar-tools
  libgtest-dev libgmock-dev
  gnome-keyring libsecret-tools dbus-bin dbus-daemon
  libopenblas-dev libsentencepiece-dev
  libpoppler-cpp-dev mupdf-tools poppler-utils zlib1g-dev
  python3-cryptography
  chromium
)

# The page is built with Node and npm. Debian's own are installed only when none is on PATH: a Node
# installed another way brings its own npm, which Debian's npm package would conflict with.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
