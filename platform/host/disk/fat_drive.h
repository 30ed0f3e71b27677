// A drive that is a DOS disk itself: an image file of a diskette or a small
// disk (a raw dump of its sectors, or an archival image: archival_image.h),
// or a block device such as a USB floppy
// drive, holding a FAT12 or FAT16 file system. It is opened read-only and
// never written. Letters are found in the root directory by their 8.3 names,
// and read by following their cluster chains through the FAT, through the
// same read-ahead block a directory's files are read through.
#pragma once

#include "platform/host/disk/archival_image.h"
#include "platform/host/disk/drive.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qp {

class UniqueFd;

// Where a FAT file system keeps its parts, in bytes from the disk's start.
struct FatLayout {
    uint32_t sector_size = 512;
    uint32_t cluster_size = 512;
    uint64_t fat_offset = 0;  // the first FAT
    uint64_t fat_size = 0;    // the bytes of one FAT
    uint64_t root_offset = 0; // the root directory, `root_entries` of 32 bytes
    uint32_t root_entries = 0;
    uint64_t data_offset = 0;   // cluster 2
    uint32_t cluster_count = 0; // clusters 2 to cluster_count + 1 hold data
    bool fat16 = false;         // else FAT12
};

// The bytes of a disk's start that its layout is read from: the boot sector
// and the start of the sector after it.
constexpr size_t fat_layout_bytes = 1024;

// The layout that a disk's first bytes give: the BIOS parameter block of its
// boot sector, or, for the early diskettes without one (160K, 180K, 320K and
// 360K), the media descriptor byte at the start of the first FAT. Empty, with
// `what` saying what was found instead, when they hold no FAT12 or FAT16
// file system.
std::optional<FatLayout> fat_layout(std::span<const uint8_t> first_bytes, std::string* what);

// Empty when `path` is a FAT disk image or a block device holding one (or a
// block device with no disk in it, which the run finds not ready); otherwise
// what it is, for a usage error: "a file of 12 bytes, shorter than a boot
// sector", "a FAT32 volume", ...
std::string fat_disk_problem(const std::string& path);

class FatDrive : public Drive {
public:
    explicit FatDrive(std::string path);
    ~FatDrive() override;
    std::unique_ptr<DriveFile> open(Fcb& fcb) override;

private:
    // open() of a block device: held open from its first disk on, and looked
    // at anew for another disk at every open.
    std::unique_ptr<DriveFile> open_on_device(Fcb& fcb);
    // open() of an archival image (archival_image.h), `st` its stat.
    std::unique_ptr<DriveFile> open_archival(Fcb& fcb, const struct stat& st,
                                             ArchivalFormat format);

    std::string path_;
    // The disk's first bytes as the first open found them: a disk whose
    // boot sector differs at a later open is another disk.
    std::vector<uint8_t> first_bytes_;
    FatLayout layout_;
    // A block device's own: the descriptor it is read through for the rest
    // of the run (so that its sectors stay in the kernel's cache), which
    // device it is, and the disk's first sectors up to the first of its FAT
    // (the boot sector, with the volume serial number and label, and the
    // FAT's media byte and first chains) as the first open read them past
    // the cache.
    std::shared_ptr<const UniqueFd> device_;
    uint64_t device_number_ = 0;
    std::vector<uint8_t> identity_;
    // An archival image's own: its sectors, read at the first open, and the
    // file's identity then (device, inode, size, times), to read it again
    // once it has changed.
    std::shared_ptr<const SectorImage> archive_;
    std::array<int64_t, 5> archive_identity_{};
};

} // namespace qp
