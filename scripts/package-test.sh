#!/usr/bin/env bash
# Makes the packages (scripts/package.sh, which reuses what is built) and checks them as an
# operator meets them. The Debian package: lintian finds no error, it holds nothing but its files,
# it installs with apt-get, the installed programs answer from /usr/bin, systemd-analyze verify
# accepts the installed service unit, the desktop entry is valid and starts the window, the manual pages render, the installed program keeps its images in the
# user's folder, and it removes cleanly. The Windows zip's programs run under Wine; the installer
# installs silently under Wine, the installed program answers, keeps its images in the user's
# folder even for an administrator, its Start-menu shortcuts are there, and the silent uninstaller
# leaves no program file and no shortcut behind, and the images.
#
# Installs the Debian package on this machine, as root, and removes it again at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/package.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
deb=dist/kpx-emulator_${version}_$(dpkg --print-architecture).deb
windows=kpx-emulator-$version-win64

# Installing and removing the package need root, as install-deps.sh does.
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
apt_get() { "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

work=$(mktemp -d)
window=
finish() {
  [[ -n $window ]] && kill "$window" 2>/dev/null
  if dpkg-query -W kpx-emulator >/dev/null 2>&1; then
    apt_get remove --purge -y -qq kpx-emulator >/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }

# --- The Debian package -------------------------------------------------------------------------

status=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
((status == 0)) || fail "lintian finds errors in $deb"
pass "lintian: no errors"

# Nothing but the programs, the menu entry, the icon, the manual pages, the documents, the service
# unit and its example options; never an image file.
expected='^\./(usr/(bin/(kpx-emulator|kpxctl)|share/applications/kpx-emulator\.desktop|'
expected+='share/icons/hicolor/(scalable/apps/kpx-emulator\.svg|[0-9]+x[0-9]+/apps/kpx-emulator\.png)|'
expected+='share/man/man1/(kpx-emulator|kpxctl)\.1\.gz|share/doc/kpx-emulator/(README\.md|copyright|changelog\.gz))|'
expected+='lib/systemd/system/kpx-emulator@\.service|etc/kpx-emulator/example\.conf)$'
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' >"$work/contents"
stray=$(grep -vE "$expected" "$work/contents" || true)
[[ -z $stray ]] || fail "files outside their places: $stray"
for file in usr/share/icons/hicolor/48x48/apps/kpx-emulator.png lib/systemd/system/kpx-emulator@.service \
  etc/kpx-emulator/example.conf; do
  grep -qx "./$file" "$work/contents" || fail "no $file"
done
# An operator's edits to the example survive an upgrade.
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == /etc/kpx-emulator/example.conf ]] ||
  fail "the example options are not a conffile"
pass "the package holds its own files only, the example options a conffile"

apt_get install --reinstall -y -qq "./$deb" >"$work/apt.log" 2>&1 ||
  fail "apt-get install: $(cat "$work/apt.log")"
dpkg-query -L kpx-emulator >"$work/installed"
[[ $(/usr/bin/kpx-emulator --version) == "$version" ]] || fail "/usr/bin/kpx-emulator --version"
# Read whole before it is searched: grep -q leaves at the first match, and a program still writing
# its help into the pipe would die of SIGPIPE, which pipefail takes for a failure.
help=$(/usr/bin/kpxctl --help) || fail "/usr/bin/kpxctl --help"
grep -q '^Usage: kpxctl' <<<"$help" || fail "/usr/bin/kpxctl --help: $help"
pass "installed with apt-get; the programs answer from /usr/bin"

# The installed unit, its program the installed one; a warning counts as a failure.
unit_check=$(systemd-analyze verify --man=no /lib/systemd/system/kpx-emulator@bench1.service 2>&1) ||
  fail "systemd-analyze verify: $unit_check"
[[ -z $unit_check ]] || fail "systemd-analyze verify warns: $unit_check"
pass "systemd-analyze verify accepts the installed service unit"

entry=/usr/share/applications/kpx-emulator.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
pass "desktop-file-validate accepts the menu entry"

for page in kpx-emulator kpxctl; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "/usr/share/man/man1/$page.1.gz" >"$work/$page.txt" 2>"$work/$page.err"
  [[ ! -s $work/$page.err ]] || fail "man $page warns: $(cat "$work/$page.err")"
  grep -q '^NAME' "$work/$page.txt" || fail "man $page: $(cat "$work/$page.txt")"
  grep -q '^EXAMPLES' "$work/$page.txt" || fail "man $page has no examples"
  grep -q '^OPTIONS' "$work/$page.txt" || fail "man $page has no options"
done
# man justifies its lines: the words may stand further apart.
grep -qE 'Виртуальный +порт' "$work/kpx-emulator.txt" || fail "man kpx-emulator lost its Russian"
pass "man -l renders both pages"

# The installed program's folder takes no images, even root's: they go to the user's own folder.
home=$work/home
HOME=$home XDG_DATA_HOME='' /usr/bin/kpx-emulator --erase >/dev/null || fail "the installed kpx-emulator --erase"
[[ -f $home/.local/share/kpx-emulator/KPX_memj.bin ]] || fail "no images in ~/.local/share/kpx-emulator"
HOME=$home XDG_DATA_HOME=$work/xdg /usr/bin/kpx-emulator --erase >/dev/null || fail "--erase with XDG_DATA_HOME"
[[ -f $work/xdg/kpx-emulator/KPX_memj.bin ]] || fail "no images in \$XDG_DATA_HOME/kpx-emulator"
! ls /usr/bin/KPX_mem* >/dev/null 2>&1 || fail "images in /usr/bin"
pass "the installed program keeps its images in the user's folder"

# The menu entry's command starts the window (on a pseudo-terminal of its own: no real port is
# served), which opens its images and ends cleanly on SIGTERM.
command=$(sed -n 's/^Exec=//p' "$entry")
rm -rf "$home"
HOME=$home XDG_DATA_HOME='' QT_QPA_PLATFORM=offscreen $command --pty >"$work/window.out" 2>&1 &
window=$!
for _ in $(seq 100); do
  [[ -f $home/.local/share/kpx-emulator/KPX_memu.bin ]] && grep -q '^PTY ' "$work/window.out" && break
  sleep 0.1
done
grep -q '^PTY ' "$work/window.out" || fail "the menu entry's window did not start: $(cat "$work/window.out")"
[[ -f $home/.local/share/kpx-emulator/KPX_memu.bin ]] || fail "the window keeps no images in the user's folder"
kill -TERM "$window"
status=0
wait "$window" || status=$?
window=
[[ $status == 0 ]] || fail "the window ended with status $status: $(cat "$work/window.out")"
pass "the menu entry starts the window"

apt_get remove --purge -y -qq kpx-emulator >"$work/apt.log" 2>&1 ||
  fail "apt-get remove: $(cat "$work/apt.log")"
while read -r path; do
  [[ -d $path || ! -e $path ]] || fail "$path is left after the removal"
done <"$work/installed"
pass "the package removes cleanly"

# --- The Windows packages under Wine ------------------------------------------------------------

# A prefix of their own: the tests' prefix keeps its COM pair, this one gets the installs.
export WINEDEBUG=-all WINEPREFIX=$root/build-windows/wine-packages
scripts/wine-prefix.sh
drive_c=$WINEPREFIX/drive_c

unzip -q "dist/$windows.zip" -d "$work/zip"
portable=$work/zip/$windows
[[ $(ls "$portable") == $'README.txt\nkpx-emulator.com\nkpx-emulator.exe\nkpxctl.exe' ]] ||
  fail "the zip holds $(ls "$portable")"
(
  cd "$portable"
  [[ $(wine kpx-emulator.com --version </dev/null | tr -d '\r') == "$version" ]] || fail "the zip's kpx-emulator.com"
  zipped_help=$(wine kpxctl.exe --help </dev/null) || fail "the zip's kpxctl.exe"
  grep -q '^Usage: kpxctl' <<<"$zipped_help" || fail "the zip's kpxctl.exe: $zipped_help"
  wine kpx-emulator.com --erase </dev/null >/dev/null || fail "the zip's kpx-emulator.com --erase"
  [[ -f KPX_memj.bin ]] || fail "a portable copy keeps no images beside itself"
)
pass "the zip's programs run under Wine and keep their images beside them"

program_dir="$drive_c/Program Files/KPX emulator"
start_menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Эмулятор KPX"
rm -rf "$program_dir" "$start_menu"
wine "dist/$windows-setup.exe" /S </dev/null || fail "the silent install"
wineserver -w
program_files=(kpx-emulator.exe kpx-emulator.com kpxctl.exe README.txt kpx-emulator-installed.txt uninstall.exe)
for file in "${program_files[@]}"; do
  [[ -f $program_dir/$file ]] || fail "the installer did not install $file"
done
for shortcut in "Эмулятор KPX.lnk" README.lnk; do
  [[ -f $start_menu/$shortcut ]] || fail "no Start-menu shortcut $shortcut"
done
# The shortcut names the installed window program: its item list holds the path's folders and
# the file, each a UTF-16 name.
strings -el "$start_menu/Эмулятор KPX.lnk" | tr '\n' '|' | grep -qF 'Program Files|KPX emulator|kpx-emulator.exe|' ||
  fail "the window's shortcut does not name the installed kpx-emulator.exe"
[[ $(wine "$program_dir/kpx-emulator.com" --version </dev/null | tr -d '\r') == "$version" ]] ||
  fail "the installed kpx-emulator.com --version"
pass "the installer installs silently under Wine; the installed program answers"

# The installed folder takes no images, even from an administrator's run (Wine's user may write to
# Program Files): they go to the user's own folder, as every other user's do.
local_app_data=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' </dev/null | tr -d '\r')" </dev/null)
rm -rf "$local_app_data/kpx-emulator"
(cd "$program_dir" && wine kpx-emulator.com --erase </dev/null >/dev/null) || fail "the installed --erase"
[[ -f $local_app_data/kpx-emulator/KPX_memj.bin ]] || fail "no images in %LOCALAPPDATA%\\kpx-emulator"
[[ -z $(ls "$program_dir"/KPX_mem* 2>/dev/null) ]] || fail "images in the installed folder"
pass "the installed program keeps its images in the user's folder, even an administrator's"

# Images that an earlier version's administrator's run left beside the programs are the
# operator's: they stay.
printf 'images' >"$program_dir/KPX_memj.bin"
wine "$program_dir/uninstall.exe" /S </dev/null || fail "the silent uninstall"
# The uninstaller runs on from a copy of itself, so that it can remove the original.
wineserver -w
for file in "${program_files[@]}"; do
  [[ ! -e $program_dir/$file ]] || fail "$file is left after the uninstall"
done
[[ ! -e $start_menu ]] || fail "the Start-menu folder is left after the uninstall"
! wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\kpx-emulator' </dev/null >/dev/null 2>&1 ||
  fail "the uninstall entry is left in the registry"
[[ -f $program_dir/KPX_memj.bin ]] || fail "the uninstaller removed the images"
rm -rf "$program_dir"
pass "the silent uninstaller leaves no program file behind, and the images"

echo "the packages passed their checks"
