#!/usr/bin/env bash
# Builds, where it is missing or older than its source, the test-only library that every Wine
# process of the tests runs with (pty_modem_lines.c says what it does), and prints its path.
# Tests only: the programs never see it.
set -euo pipefail
support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${WINEPREFIX:?a Wine prefix of the build is needed}"
mkdir -p "$WINEPREFIX"
library=$WINEPREFIX/pty_modem_lines.so
if [[ ! -e $library || $support/pty_modem_lines.c -nt $library ]]; then
  gcc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$library" "$support/pty_modem_lines.c" -ldl
fi
echo "$library"
