// The DOS file layer over the host's drives. The default drive and drives A
// to Y are each a directory or a DOS disk (an image file or a block device
// holding a FAT12 or FAT16 file system, see fat_drive.h). In a directory, a
// file control block's name and extension are looked up among the entries of
// that directory only, without regard to case, and only regular files open.
// Records are read through a per-file read-ahead block (the host's disk
// cache); each answer is the one DOS would give, and a file ends at the size
// it had when it was opened.
#pragma once

#include "platform/dos.h"
#include "platform/host/disk/drive.h"
#include "platform/host/disk/read_ahead.h"
#include "platform/interrupts.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qp {

class HostDrives : public DosServices {
public:
    static constexpr size_t drive_count = 26;                   // the default drive, then A to Y
    static constexpr size_t read_ahead = ReadAhead::block_size; // bytes read at once

    // A directory drive keeps its listing for the next open while the
    // directory stays as it was, once it had been as it was for this long
    // before it was listed: a change made soon after may carry the same time
    // stamp (file systems keep time in steps of up to two seconds).
    static constexpr std::chrono::nanoseconds listing_settles = std::chrono::seconds(3);

    // `default_drive` is the path of drive 0, `lettered[i]` that of drive
    // i + 1 (A = 1); an empty text means the drive does not exist. A path that
    // is a directory when the drives are made is a directory drive; any other
    // is a DOS disk.
    HostDrives(Interrupts& interrupts, std::string default_drive,
               const std::array<std::string, 25>& lettered,
               std::chrono::nanoseconds settles = listing_settles);
    ~HostDrives() override;
    HostDrives(const HostDrives&) = delete;
    HostDrives& operator=(const HostDrives&) = delete;

    void set_disk_transfer_address(uint8_t* buffer) override { dta_ = buffer; }
    uint8_t open_file(Fcb& fcb) override;
    uint8_t random_read(Fcb& fcb) override;
    uint8_t close_file(Fcb& fcb) override;
    std::string last_failure() const override { return last_failure_; }

    int open_files() const;

private:
    struct OpenFile {
        std::unique_ptr<DriveFile> file;
        uint16_t generation = 0;
    };
    OpenFile* file_of(const Fcb& fcb);
    // Hands the fault's critical error to the hooked handler, keeping its
    // account; without a handler the call goes on to fail.
    void disk_error(const DiskFault& fault);

    Interrupts& interrupts_;
    std::array<std::string, drive_count> paths_;
    std::array<std::unique_ptr<Drive>, drive_count> drives_;
    uint8_t* dta_ = nullptr;
    std::vector<OpenFile> slots_; // an open file's slot is in its block
    uint16_t generation_ = 0;
    std::string last_failure_;
};

// The DOS critical error code for a host error number met on a drive:
// the drive's directory gone or unreachable is "drive not ready", a read-only
// file system on a write is "write protected", everything else a media error.
uint8_t critical_error_code(int error, bool writing = false);

// True when `entry` (a directory entry's name) is the file that the blank-padded
// 8-character name and 3-character extension name: split at its last ".", its
// parts equal the trimmed name and extension without regard to case, and an
// empty extension matches only an entry without ".".
bool entry_matches(const std::string& entry, const uint8_t* name, const uint8_t* extension);

} // namespace qp
