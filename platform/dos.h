// The DOS services that letter files are read through: file control blocks,
// the disk transfer address and random reads of 128-byte records.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qp {

// A DOS file control block, 37 bytes in the layout DOS defines.
struct Fcb {
    std::array<uint8_t, 37> bytes{};

    static constexpr int drive_offset = 0x00;         // 0 = default, 1 = A, ...
    static constexpr int name_offset = 0x01;          // 8 characters, blank-padded
    static constexpr int extension_offset = 0x09;     // 3 characters, blank-padded
    static constexpr int current_block_offset = 0x0C; // 2 bytes
    static constexpr int record_size_offset = 0x0E;   // 2 bytes
    static constexpr int file_size_offset = 0x10;     // 4 bytes
    static constexpr int date_offset = 0x14;          // DOS date of the last write
    static constexpr int time_offset = 0x16;          // DOS time of the last write
    static constexpr int reserved_offset = 0x18;      // 8 bytes DOS keeps for itself
    static constexpr int current_record_offset = 0x20;
    static constexpr int random_record_offset = 0x21; // 4 bytes, little-endian

    uint8_t drive() const { return bytes[drive_offset]; }
    const uint8_t* name() const { return &bytes[name_offset]; }
    const uint8_t* extension() const { return &bytes[extension_offset]; }
    uint32_t word32(int offset) const {
        return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
               uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
    }
    void set_word32(int offset, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = uint8_t(v >> (8 * i));
    }
    uint16_t word16(int offset) const { return uint16_t(bytes[offset] | bytes[offset + 1] << 8); }
    void set_word16(int offset, uint16_t v) {
        bytes[offset] = uint8_t(v);
        bytes[offset + 1] = uint8_t(v >> 8);
    }
    uint32_t random_record() const { return word32(random_record_offset); }
    void set_random_record(uint32_t r) { set_word32(random_record_offset, r); }
};

// Answers of function 21h (random read).
enum RandomReadAnswer : uint8_t {
    read_whole_record = 0x00,
    read_end_of_file = 0x01,    // no data
    read_no_room = 0x02,        // no data
    read_partial_record = 0x03, // the rest of the 128 bytes filled with zeros
};

// Critical error codes DOS hands to interrupt 24h.
enum CriticalErrorCode : uint8_t {
    critical_write_protect = 0x00,
    critical_drive_not_ready = 0x02,
    critical_media_error = 0x0C, // stands for every other kind of disk error
};

// Interrupt 21h. A disk error inside a call goes to the critical-error vector
// (see Interrupts), which never returns into the call.
class DosServices {
public:
    virtual ~DosServices() = default;
    // Function 1Ah: the 128-byte buffer of the next read or close.
    virtual void set_disk_transfer_address(uint8_t* buffer) = 0;
    // Function 0Fh: open by drive, name and extension; 00h opened, FFh not
    // found. Fills in the block's sizes; keeps its own bookkeeping in the
    // reserved bytes.
    virtual uint8_t open_file(Fcb& fcb) = 0;
    // Function 21h: read the record the random record field names into the
    // transfer buffer; does not advance the field.
    virtual uint8_t random_read(Fcb& fcb) = 0;
    // Function 10h: close the file.
    virtual uint8_t close_file(Fcb& fcb) = 0;

    // Not a DOS function: what the host said of the last open that found
    // nothing or the last disk error, in its own words ("is not on the disk
    // X", "could not be read from the disk X: ..."), for the program to show
    // beside the report; empty when it has nothing to add.
    virtual std::string last_failure() const { return {}; }
};

} // namespace qp
