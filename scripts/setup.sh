#!/usr/bin/env bash
# Installs what building, running and testing need, when it is missing:
# Debian packages, then the npm packages (the web interface's, and the
# recognition run time and models, outside the sources). Safe to run again.
# One line per step; what the installers print goes to a log file, named
# when a step fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/setup-log.sh"
export QARN_SETUP_LOG="${QARN_SETUP_LOG:-$here/build/setup.log}"
mkdir -p "$(dirname "$QARN_SETUP_LOG")"
: >"$QARN_SETUP_LOG"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libfmt-dev libicu-dev libasio-dev
  libcurl4-openssl-dev libssl-dev openssl libsodium-dev
  libsecret-1-dev gnome-keyring dbus-daemon dbus
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libdbusmenu-glib-dev
  libwayland-dev wayland-protocols libx11-dev libxtst-dev libxfixes-dev libxi-dev libxrandr-dev libxext-dev libxdamage-dev bubblewrap xdg-dbus-proxy
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev libjpeg62-turbo-dev libpng-dev
  libopencv-core-dev libopencv-imgproc-dev libpolyclipping-dev libonnx-dev libprotobuf-dev
  nodejs npm librsvg2-bin
)
test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  xvfb xauth xdotool xcompmgr xterm openbox xdg-utils imagemagick x11-apps minisign chromium fonts-dejavu-core stress-ng
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  fonts-noto-cjk
  clang-16 libclang-rt-16-dev python3-dbus python3-gi gir1.2-gtk-3.0 hicolor-icon-theme
  sway xwayland grim foot pipewire xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk wl-clipboard
  gnome-shell xdg-desktop-portal-gnome kwin-wayland xdg-desktop-portal-kde
)
if [[ "${1:-}" == "--test" ]]; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from elsewhere than Debian's packages.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | sed '/^$/d'))
if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
    # A password prompt on a line of its own, before the step's line.
    sudo -v
  fi
  setup_step packages
  printf 'installing %d... ' "${#missing[@]}"
  setup_run "${sudo[@]}" apt-get update -q
  setup_run "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  setup_done "done"
else
  setup_step packages
  setup_done "present"
fi

for s in "$here"/web/setup.sh "$here"/scripts/setup-ocr.sh; do
  if [[ -f "$s" ]]; then bash "$s"; fi
done
