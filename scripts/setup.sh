#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libopenblas-dev libicu-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  nlohmann-json3-dev libsecret-1-dev libjemalloc-dev libpng-dev libjpeg62-turbo-dev
  # Qt 6
  qt6-base-dev qt6-declarative-dev qt6-svg-dev libqt6svg6
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtquick-dialogs
  qml6-module-qtqml-workerscript qml6-module-qtqml qml6-module-qtquick-shapes
  qml6-module-qttest qml6-module-qt-labs-platform qml6-module-qt-labs-settings
  adwaita-icon-theme
  # tests
  libgtest-dev libgmock-dev xvfb xauth imagemagick xdotool python3-jinja2 python3-numpy
)
# the test that drives the API server with the official OpenAI client (any Node.js already
# installed will do; Debian's otherwise)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
# fuzz targets (-DQUORLAN_FUZZ=ON) and the clang build (scripts/build-clang.sh), only with --fuzz
[ "${1:-}" = "--fuzz" ] && packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The official OpenAI client at the version the lock file pins, into build/npm.
client=services/tests/openai_client
if command -v npm >/dev/null; then
  mkdir -p build/npm
  if ! cmp -s "$client/package-lock.json" build/npm/package-lock.json || [ ! -d build/npm/node_modules/openai ]; then
    cp "$client/package.json" "$client/package-lock.json" build/npm/
    (cd build/npm && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
