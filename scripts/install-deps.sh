#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian packages and the npm
# registry only. Idempotent: packages already present are not touched.
# Mesa's software renderer (libegl-mesa0, libgl1-mesa-dri) gives GL without
# a graphics card, headless; the shared-surface tests need it.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make lld
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-gl gstreamer1.0-tools
  gstreamer1.0-alsa gstreamer1.0-pulseaudio gstreamer1.0-plugins-base-apps
  libegl-mesa0 libgl1-mesa-dri xvfb
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from outside Debian's packages on a developer machine; any
# node 20 with npm on PATH will do.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The addons compile against the Node-API headers of the node that runs them.
# The official and NodeSource builds carry them under <prefix>/include/node;
# Debian's nodejs leaves them to libnode-dev, built from the same source.
node_prefix=$(node -p "require('path').resolve(process.execPath, '..', '..')")
if [[ ! -f "$node_prefix/include/node/node_api.h" && ! -f /usr/include/node/node_api.h ]]; then
  node_path=$(readlink -f "$(command -v node)")
  owner=$(dpkg-query -S "$node_path" 2>/dev/null | cut -d: -f1 || true)
  node_version=$(dpkg-query -W -f='${Version}' nodejs 2>/dev/null || true)
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  dev_version=""
  if [[ "$owner" == nodejs ]]; then
    dev_version=$(apt-cache policy libnode-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
    if [[ "$dev_version" != "$node_version" ]]; then
      $SUDO apt-get update -qq
      dev_version=$(apt-cache policy libnode-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
    fi
  fi
  if [[ "$owner" == nodejs && -n "$node_version" && "$dev_version" == "$node_version" ]]; then
    echo "install-deps: installing libnode-dev for the Node-API headers"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libnode-dev
  else
    echo "install-deps: no Node-API headers for $node_path (node $(node --version));" \
      "install the headers of this Node.js build under $node_prefix/include/node" >&2
    exit 1
  fi
fi

here=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$here/package-lock.json" ]]; then
  lock_sum=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
  if [[ ! -f "$here/node_modules/.lock-sum" ]] || [[ "$(cat "$here/node_modules/.lock-sum")" != "$lock_sum" ]]; then
    (cd "$here" && npm ci --no-audit --no-fund)
    echo "$lock_sum" > "$here/node_modules/.lock-sum"
  fi
fi
