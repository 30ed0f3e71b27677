// The DOS file layer over host directories. The default drive and drives A
// to Y are each one directory; a file control block's name and extension are
// looked up among the entries of that directory only, without regard to case,
// and only regular files open. Records are read through a per-file read-ahead
// block (the host's disk cache); each answer is the one DOS would give.
#pragma once

#include "platform/dos.h"
#include "platform/interrupts.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qp {

class HostDrives : public DosServices {
public:
    static constexpr size_t drive_count = 26;   // the default drive, then A to Y
    static constexpr size_t read_ahead = 65536; // bytes read from the disk at once

    // `default_drive` is the directory of drive 0, `lettered[i]` that of drive
    // i + 1 (A = 1); an empty text means the drive does not exist.
    HostDrives(Interrupts& interrupts, std::string default_drive,
               const std::array<std::string, 25>& lettered);
    ~HostDrives() override;
    HostDrives(const HostDrives&) = delete;
    HostDrives& operator=(const HostDrives&) = delete;

    void set_disk_transfer_address(uint8_t* buffer) override { dta_ = buffer; }
    uint8_t open_file(Fcb& fcb) override;
    uint8_t random_read(Fcb& fcb) override;
    uint8_t close_file(Fcb& fcb) override;

    int open_files() const;

private:
    struct OpenFile;
    OpenFile* file_of(const Fcb& fcb);
    // Hands the critical error for host error `error` to the hooked handler.
    void disk_error(int error);
    bool fill(OpenFile& file, uint64_t offset);

    Interrupts& interrupts_;
    std::array<std::string, drive_count> directories_;
    uint8_t* dta_ = nullptr;
    std::vector<std::unique_ptr<OpenFile>> slots_; // an open file's slot is in its block
    uint16_t generation_ = 0;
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
