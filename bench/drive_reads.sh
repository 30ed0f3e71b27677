#!/usr/bin/env bash
# The bytes a whole run reads from a drive that is a block device: the
# bundled letters (examples/letters) on a 1.44M FAT12 image, attached
# read-only to a loop device standing in for a USB floppy drive, printed from
# letter 1 to a file. The count is the kernel's own, the sectors read in
# /sys/block/loopN/stat, so it takes in the kernel's read-ahead as a real
# drive would be read. Told for each read-ahead: none, a USB drive's 128 KiB
# and the loop device's default.
#
#   bench/drive_reads.sh [PROGRAM]   (default build/quillprint)
#
# Needs root (losetup, blockdev), dosfstools and mtools.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$root/build/quillprint}"
[ "$(id -u)" -eq 0 ] || { echo "drive_reads.sh: attaching a loop device needs root" >&2; exit 1; }
[ -x "$program" ] || { echo "drive_reads.sh: no program at $program (build it first)" >&2; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1

work="$(mktemp -d "${TMPDIR:-/tmp}/qp-drive.XXXXXX")"
device=""
cleanup() {
    [ -z "$device" ] || losetup -d "$device" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

image="$work/letters.img"
mkfs.fat -C -F 12 -M 0xF0 -s 1 -r 224 -g 2/18 "$image" 1440 >/dev/null
mcopy -i "$image" "$root"/examples/letters/[!.]* ::
letters=$(du -cb "$root"/examples/letters/[!.]* | tail -1 | cut -f1)
echo "disk: $(stat -c %s "$image") bytes, its letters $letters bytes"

# The sectors read from the device so far, as bytes.
bytes_read() { awk '{ print $3 * 512 }' "/sys/block/$(basename "$device")/stat"; }

for ahead in 0 256 default; do
    # A device attached anew holds nothing in the kernel's cache.
    device="$(losetup --find --show --read-only "$image")"
    [ "$ahead" = default ] || blockdev --setra "$ahead" "$device"
    kib=$(($(blockdev --getra "$device") / 2))
    before=$(bytes_read)
    printf '1\r' | "$program" --disk "$device" --printer "$work/paper" >/dev/null 2>"$work/err" ||
        { cat "$work/err" >&2; exit 1; }
    after=$(bytes_read)
    echo "read-ahead $kib KiB ($ahead): a run of all 106 letters read $((after - before)) bytes"
    losetup -d "$device"
    device=""
done
