#!/bin/sh
# Checks the Debian package that `cpack -G DEB` made in the build directory
# (default: build): its files, its dependencies, that lintian finds no error
# and no warning in it, and that the program it installs prints the letters
# it installs as the built program prints the sample disk.
set -eu
cd "$(dirname "$0")/.."
build="${1:-build}"
fail() {
    echo "check-package: $*" >&2
    exit 1
}
set -- "$build"/quillprint_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "no single quillprint_*.deb in $build (run cpack -G DEB there)"
deb="$1"
echo "checking $deb"

contents="$(dpkg-deb -c "$deb" | awk '{print $1, $NF}')"
for path in /usr/bin/quillprint /usr/share/man/man1/quillprint.1.gz \
    /usr/share/bash-completion/completions/quillprint /usr/share/doc/quillprint/copyright \
    /usr/share/doc/quillprint/changelog.Debian.gz /usr/share/doc/quillprint/README.md \
    /usr/share/doc/quillprint/docs/errors.md /usr/share/doc/quillprint/bench/README.md \
    /usr/share/quillprint/letters/LEMADUDI /usr/share/quillprint/letters/bo; do
    echo "$contents" | grep -q "^-.* \.$path\$" || fail "$path is not in the package"
done
echo "$contents" | grep -q '^-rwxr-xr-x \./usr/bin/quillprint$' || fail "the program is not 0755"
outside="$(echo "$contents" | awk '{print $2}' | grep -v '^\./$' | grep -v '^\./usr/' || true)"
[ -z "$outside" ] || fail "files outside /usr: $outside"

depends="$(dpkg-deb -f "$deb" Depends)"
recommends="$(dpkg-deb -f "$deb" Recommends)"
for package in libc6 libstdc++6 libtinfo6; do
    echo "$depends" | grep -q "\b$package\b" || fail "Depends lacks $package: $depends"
done
case "$depends" in *fontconfig* | *cups*) fail "fontconfig and CUPS are loaded on demand, not Depends: $depends" ;; esac
for package in libfontconfig1 zlib1g libcups2 fonts-dejavu-core fonts-dejavu-extra; do
    echo "$recommends" | grep -q "\b$package\b" || fail "Recommends lacks $package: $recommends"
done

command -v lintian >/dev/null || fail "lintian is not installed (apt-get install lintian)"
if ! report="$(lintian --fail-on error,warning "$deb" 2>&1)"; then
    echo "$report" >&2
    fail "lintian finds errors or warnings in $deb"
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/quillprint" --version | grep -q '^quillprint ' || fail "--version"
[ "$("$root/usr/bin/quillprint" --list-letters | wc -l)" -eq 106 ] || fail "--list-letters"
printf '1\r' | "$root/usr/bin/quillprint" -d "$root/usr/share/quillprint/letters" -p - \
    >"$root/installed.prn" 2>/dev/null
printf '1\r' | "$build/quillprint" -d examples/letters -p - >"$root/built.prn" 2>/dev/null
cmp -s "$root/installed.prn" "$root/built.prn" || fail "the installed letters print differently"
bash -n "$root/usr/share/bash-completion/completions/quillprint" || fail "the completion"
echo "the package is sound: Depends: $depends; Recommends: $recommends"
