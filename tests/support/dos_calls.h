// The DOS file calls as the run makes them, for the tests of the drives: a
// file control block filled in as the run fills it, the critical-error hook
// that never returns into the call, and a whole file read record by record.
#pragma once

#include "platform/dos.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qp::test {

// What the run's critical-error hook does: it never returns into the DOS call.
struct CriticalError {
    uint8_t code;
};

inline void throw_critical(void*, uint8_t code) {
    throw CriticalError{code};
}

// The critical error code a DOS call meets, or -1 when it runs through.
inline int critical_of(auto&& call) {
    try {
        call();
    } catch (const CriticalError& e) {
        return e.code;
    }
    return -1;
}

// A file control block as the run fills it in: drive (0 the default),
// blank-padded name and extension, the rest zero.
inline Fcb block(uint8_t drive, std::string_view name, std::string_view extension = "") {
    Fcb fcb;
    fcb.bytes[Fcb::drive_offset] = drive;
    std::fill_n(fcb.bytes.begin() + Fcb::name_offset, 11, ' ');
    std::copy(name.begin(), name.end(), fcb.bytes.begin() + Fcb::name_offset);
    std::copy(extension.begin(), extension.end(), fcb.bytes.begin() + Fcb::extension_offset);
    return fcb;
}

// The content of the file the block opens, read record by record into
// `dta` (the DOS's transfer buffer) and cut to the size the open gave; ""
// with `found` false when the open answers not found.
inline std::string read_all(DosServices& dos, std::array<uint8_t, 128>& dta, Fcb fcb,
                            bool* found = nullptr) {
    uint8_t answer = dos.open_file(fcb);
    if (found) *found = answer == 0;
    if (answer != 0) return "";
    std::string content;
    for (uint32_t record = 0;; ++record) {
        fcb.set_random_record(record);
        uint8_t read = dos.random_read(fcb);
        if (read == read_end_of_file) break;
        content.append(dta.begin(), dta.end());
        if (read == read_partial_record) break;
    }
    dos.close_file(fcb);
    content.resize(std::min<size_t>(content.size(), fcb.word32(Fcb::file_size_offset)));
    return content;
}

} // namespace qp::test
