#!/usr/bin/env bash
# systemd-analyze verify on an instance of the template unit: passes only when systemd has nothing
# to say about it, a warning included (an unknown or misspelt setting is only a warning there).
#
#   verify_unit.sh SYSTEMD_ANALYZE TEMPLATE_UNIT
set -euo pipefail
analyze=$1
template=$2
instance=$(dirname "$template")/$(basename "$template" | sed 's/@\.service$/@bench1.service/')
said=$("$analyze" verify --man=no "$instance" 2>&1) || { echo "$said" >&2; exit 1; }
[[ -z $said ]] || { echo "$said" >&2; exit 1; }
echo "systemd-analyze verify: $(basename "$instance") passes"
