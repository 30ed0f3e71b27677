#!/bin/sh
# Installs the Debian or Ubuntu packages that quillprint needs, when any is
# missing: those of packages.txt (building and running it); with --test also
# those of tests/packages.txt (running its tests); and those of any further
# list files named. Needs root to install; as another user it names what is
# missing and stops. On a system without Debian's package tools it says so,
# prints what to install there (the README's "On other systems") and stops.
set -eu
cd "$(dirname "$0")/.."
lists="packages.txt"
for argument in "$@"; do
    case "$argument" in
    --test) lists="$lists tests/packages.txt" ;;
    -h | --help)
        echo "usage: sh tools/deps.sh [--test] [LIST-FILE]..." >&2
        echo "installs the Debian/Ubuntu packages of packages.txt (with --test also" >&2
        echo "tests/packages.txt) that are missing; needs root to install" >&2
        exit 0
        ;;
    -*)
        echo "tools/deps.sh: unknown option: $argument" >&2
        exit 2
        ;;
    *) lists="$lists $argument" ;;
    esac
done
if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    {
        echo "tools/deps.sh: this system has no dpkg-query or apt-get (README.md, On other systems):"
        awk '/^### On other systems/{q=1; next} q&&/^#/{exit} q' README.md
    } >&2
    exit 1
fi
missing=""
# shellcheck disable=SC2086 # the lists are words
for package in $(grep -hv '^#' $lists); do
    case " $missing " in *" $package "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "quillprint needs these Debian or Ubuntu packages:$missing" >&2
    echo "install them as root: apt-get install$missing" >&2
    exit 1
fi
echo "installing:$missing" >&2
apt-get update -qq >&2
# shellcheck disable=SC2086 # the packages are words
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >&2
