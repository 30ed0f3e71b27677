#!/bin/sh
# Installs the Debian packages that building and testing quillprint needs
# (listed in packages.txt, or in the list files given), when any is missing.
# Needs root to install; as another user it names what is missing and stops.
set -eu
cd "$(dirname "$0")/.."
missing=""
[ $# -gt 0 ] || set -- packages.txt
for package in $(cat "$@" | grep -v '^#'); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "quillprint needs these Debian packages:$missing" >&2
    echo "install them as root: apt-get install$missing" >&2
    exit 1
fi
echo "installing:$missing" >&2
apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >&2
