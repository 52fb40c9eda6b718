#!/usr/bin/env bash
# Makes the packages that an operator installs, into dist/: the Debian package of the Linux build
# (kpx-emulator_VERSION_ARCH.deb), and of the Windows cross build a zip to unpack anywhere
# (kpx-emulator-VERSION-win64.zip) and an installer (kpx-emulator-VERSION-win64-setup.exe).
# VERSION is the project's version. Builds only what is not built yet.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh packages
cmake --preset release >/dev/null
cmake --build --preset release --target kpx-emulator kpxctl kpx_package_files
cmake --preset windows >/dev/null
cmake --build --preset windows --target kpx-emulator kpx-emulator-console kpxctl kpx_window_icons

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
rm -rf dist
mkdir dist

(cd build && cpack -G DEB -B "$root/build/cpack" >/dev/null)
mv "build/cpack/kpx-emulator_${version}_$(dpkg --print-architecture).deb" dist/

windows=kpx-emulator-$version-win64
stage=build-windows/package
rm -rf "$stage"
cmake --install build-windows --prefix "$stage/$windows" --strip >/dev/null
(cd "$stage" && cmake -E tar cf "$root/dist/$windows.zip" --format=zip "$windows")
makensis -V2 -DVERSION="$version" -DSTAGE="$root/$stage/$windows" \
  -DICON="$root/build-windows/src/app_win32/icons/128_plug.ico" -DOUTFILE="$root/dist/$windows-setup.exe" \
  packaging/windows/kpx-emulator.nsi

ls -l dist
