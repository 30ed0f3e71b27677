// One drive of the host's DOS file layer, and a file open on it. A drive is
// a directory of the host or a DOS disk itself (see fat_drive.h); the DOS
// layer (drives.h) keeps the open files and turns their faults into DOS's
// critical errors.
#pragma once

#include "platform/dos.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qp {

// A byte of a DOS name as DOS compares it: a to z as A to Z, every other
// byte as it is.
inline uint8_t dos_upper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c;
}

// Two names the same without regard to case, as a drive matches them.
inline bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return dos_upper(uint8_t(x)) == dos_upper(uint8_t(y));
           });
}

// A disk error met by a drive: thrown up to the DOS layer, which hands the
// code to the critical-error handler and keeps the account for the operator.
struct DiskFault {
    uint8_t code;        // DOS's critical error code
    std::string account; // what failed, e.g. "could not be read from the disk X: ..."
};

// The fault of host error `error` met on the disk at `path`: the disk gone
// or unreachable is "drive not ready", anything else a media error; the
// account gives the host's reason.
DiskFault host_fault(int error, const std::string& path);
// A media error whose reason is the drive's own (a broken cluster chain, ...).
DiskFault media_fault(const std::string& path, const std::string& reason);
// The drive not ready, for the drive's own reason (another disk put in, ...).
DiskFault not_ready_fault(const std::string& path, const std::string& reason);

class DriveFile {
public:
    virtual ~DriveFile() = default;
    // Copies 128-byte record `record` into `dta` and answers as DOS's random
    // read does: a whole record, a partial last one padded with zeros, or the
    // end of the file with the buffer untouched. Throws DiskFault.
    virtual uint8_t read_record(uint32_t record, uint8_t* dta) = 0;
};

class Drive {
public:
    virtual ~Drive() = default;
    // The file that the block's name and extension name, with the block's
    // sizes, date and time filled in; null when there is none. Throws
    // DiskFault.
    virtual std::unique_ptr<DriveFile> open(Fcb& fcb) = 0;
};

} // namespace qp
