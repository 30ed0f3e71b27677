// Sequential file input: letter files opened under a numbered channel, read
// through DOS file control blocks one 128-byte record at a time, and handed
// out line by line. The disk-file column of the channel dispatch lives here.
#pragma once

#include "platform/platform.h"
#include "runtime/channels/byte_scan.h"
#include "runtime/channels/channels.h"
#include "runtime/run_state.h"
#include "runtime/string_variable.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

// The file name of an open, parsed into drive, device, name and extension.
// A malformed name raises "Bad file number"; more than 64 characters of
// options after COM1: or COM2: raise "Bad file name".
FileSpec parse_file_spec(std::string_view text);

// The open mode code of a mode text (its first character, either case):
// I = 1, O = 2, R = 4, A = 8; anything else raises "Bad file mode".
uint8_t decode_open_mode(std::string_view mode_text);

class Files {
public:
    Files(Platform& platform, Channels& channels, RunState& run_state);
    Files(const Files&) = delete;

    // Installs the disk-file operations at dispatch index 0.
    void install();

    // ---- services ----
    void open_input(uint16_t n, std::string_view name, std::string_view mode,
                    uint16_t record_length);
    int16_t at_end_of_file(uint16_t n); // -1 true, 0 false
    void select_input_file(uint16_t n);
    void read_line(StringVariable& variable);
    void close_all();
    void close_channel(uint16_t n);

    // ---- the disk-file operations of the channel dispatch ----
    void op_open(const OpenRequest& request);
    int16_t op_eof(Channel& channel);
    uint16_t op_read_char(Channel& channel); // a byte, or end_mark
    void op_push_back(Channel& channel);
    void op_close(Channel& channel);
    void read_record(Channel& channel);

    // Collects the next line of the current channel in the run state's
    // line_buffer, ended by a zero byte; answers the number of characters.
    size_t line_reader();

    // The code of the open in progress, decoded from its mode text.
    uint8_t open_mode = 0;

    // Where the control characters lie in the record a channel's buffer
    // holds, found as the record is read: CR, LF, NUL and 1Ah are among them.
    // A run of up to `run_bytes` from anywhere in the record is moved from
    // the buffer in one fixed move.
    struct ScannedRecord {
        static constexpr size_t run_bytes = record_run_room;
        const Channel* channel = nullptr;
        uint16_t record = 0; // the channel's records_done when it was read
        ControlMask128 controls;
    };
    // The scan of the channel's buffer while it holds that record, else none.
    const ScannedRecord* scanned(const Channel& channel) const {
        return scanned_.channel == &channel && scanned_.record == channel.records_done
                   ? &scanned_
                   : nullptr;
    }

private:
    // Collects the line from its `count` characters already in the line
    // buffer, through the line reader's rules.
    template <class Reader> size_t collect_line(Reader& reader, bool disk, size_t count);
    // read_line of a line that is not in the record whole, or not common.
    [[gnu::noinline]] void read_line_by_parts(StringVariable& variable);
    // The line collected in the line buffer into the variable, which keeps
    // its old value when it has no room for it ("Out of string space").
    [[gnu::noinline]] void take_collected_line(StringVariable& variable, size_t length,
                                               bool printing);
    // line_reader, which also tells whether the line is known to hold only
    // printing characters (20h-FFh).
    size_t collect_current_line(bool& printing);
    // The line reader's common lines, printing characters ended by CR LF,
    // taken record by record where the scans say they end. Answers how many
    // of the line's characters are in the line buffer and, when the line is
    // whole, where they may be read from in a fixed move (their place in
    // the record, or the line buffer), else none.
    [[gnu::always_inline]] inline const uint8_t* take_buffered_line(Channel& channel,
                                                                     size_t& count);
    // The rest of a disk file's line from its `count` characters, through
    // its own operations.
    [[gnu::noinline]] size_t read_disk_line(Channel& channel, size_t count);

    DosServices& dos_;
    Channels& channels_;
    RunState& run_state_;
    DeviceOps ops_;
    ScannedRecord scanned_;
};

} // namespace qp
