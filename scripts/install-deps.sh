#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need; with the argument
# "windows", also the mingw-w64 cross compiler and Wine for the Windows build and its tests,
# the icon maker for the window's icons, and Xvfb for the window's tests; with "windows-shot", also
# what scripts/window-shot-windows.sh takes its picture with; with "packages", the Windows set and
# what scripts/package.sh and scripts/package-test.sh make and check the packages with.
# Skips apt entirely when everything is already there, so repeated runs stay fast and offline.
set -euo pipefail

# Qt: the window; the SVG plugin draws its icons; DejaVu gives the offscreen tests Cyrillic glyphs.
# clang and its runtime: the libFuzzer targets. tshark: the tests read the emulator's captures with
# it, as the people who get them do. The SVG renderer and help2man: the icons and manual pages that
# a Linux build installs. pyserial, ser2net and socat: the network lines' tests, with clients and
# device servers that nobody here wrote, on both ends (the Windows programs' too, from Linux);
# socat's pseudo-terminal pair also joins Wine's COM ports. nlohmann-json: --info --json, header-only,
# for the Windows build as well; toml++, scenario files, likewise. Chromium, its driver and Selenium: the
# control page's test in a real browser, and its picture. libsystemd: the service manager's notify protocol and watchdog;
# systemd's own systemd-analyze checks the service unit. labgrid: a lab farm's serial driver,
# talking to the emulator in a test as a farm would. fusepy: a filesystem in user space whose
# power the tests cut under the emulator. junitparser: the tests read a scenario's JUnit report with it, as
# CI services read one. prometheus: its promtool checks the metrics' text, its server scrapes
# them in a test.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libtomlplusplus-dev
  qt6-base-dev libgl-dev libqt6svg6 fonts-dejavu-core clang libclang-rt-14-dev tshark librsvg2-bin help2man
  python3-serial ser2net socat chromium chromium-driver python3-selenium libsystemd-dev systemd python3-labgrid
  python3-fusepy prometheus python3-junitparser)
if [[ ${1:-} == windows || ${1:-} == windows-shot || ${1:-} == packages ]]; then
  packages+=(g++-mingw-w64-x86-64 wine wine64 icoutils xvfb)
fi
# dpkg-dev: dpkg-shlibdeps finds the Debian package's dependencies; nsis: the Windows installer.
if [[ ${1:-} == packages ]]; then
  packages+=(dpkg-dev file nsis lintian desktop-file-utils man-db)
fi
if [[ ${1:-} == windows-shot ]]; then
  packages+=(x11-apps netpbm xdotool)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  # tshark's package asks whether users other than root may capture; nothing here captures live.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
