// Diskette images of the formats archives and collectors keep: ImageDisk
// (.IMD), TeleDisk (.TD0) and CopyQM (.CQM). They record each sector as it
// was read from the diskette, with those that could not be read marked bad or
// left out. Such an image is read whole, read-only, through libdsk, which is
// opened at the first image (as fontconfig, zlib and CUPS are opened at
// their first call), so that a machine or a build without it still reads directories and
// raw images. The FAT reader (fat_drive.h) reads its sectors as it reads a
// raw image's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qp {

enum class ArchivalFormat { none, imagedisk, teledisk, copyqm };

// The archival format whose signature the first bytes of a file start with.
ArchivalFormat archival_format(std::span<const uint8_t> first_bytes);
// "an ImageDisk image", for messages.
std::string archival_format_name(ArchivalFormat format);

// A diskette's sectors in the order of a raw image (cylinder by cylinder,
// each side in turn), with the state the image gives each.
struct SectorImage {
    enum class Sector : uint8_t { sound, bad, missing };
    uint32_t sector_size = 512;
    std::vector<uint8_t> bytes; // sector n at n * sector_size; a sector not sound holds zeros
    std::vector<Sector> sectors;

    // Empty when the `size` bytes at `offset` lie in sound sectors (or past
    // the image's end); else why the first sector among them that is not
    // cannot be read: "its sector 40 is marked bad in the image".
    std::string fault(uint64_t offset, size_t size) const;
};

// The sectors of the archival image at `path`; empty, with `why` saying why,
// when it cannot be read (libdsk not there, an image it finds corrupt, ...).
std::optional<SectorImage> read_archival_image(const std::string& path, ArchivalFormat format,
                                               std::string* why);

} // namespace qp
