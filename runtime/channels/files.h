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
    // Most lines are printing characters ended by CR LF, which the buffered
    // records hold: such a line goes into the variable in one fixed move,
    // once the variable's storage holds lines, from the record when it lies
    // whole in one, else from the line buffer. Any other goes on through the
    // line reader's rules from where the common line stopped.
    void read_line(StringVariable& variable) {
        run_state_.error_handler = ErrorHandler::report_error;
        // A disk file whose operations are the dispatch's: the current
        // channel's operations are these.
        if (channels_.current_ops() != &ops_ || !variable.holds_lines())
            return finish_line(variable, nullptr, 0);
        Channel* channel = channels_.current_channel();
        size_t count = 0;
        if (const uint8_t* whole = take_buffered_line(*channel, count))
            return variable.take_line(whole, count, true);
        finish_line(variable, channel, count);
    }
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

    // A run of up to `run_bytes` from anywhere in a channel's record is
    // moved from its buffer in one fixed move.
    static constexpr size_t run_bytes = record_run_room;
    // Moves the run of `n` bytes at `p`, a place in a channel's buffer, to
    // `out`, which has room for `room` + 1 bytes: in one fixed move when both
    // sides have room for it, in blocks when not.
    static void move_buffered_run(uint8_t* out, const uint8_t* p, size_t n, size_t room) {
        if (n <= run_bytes && room + 1 >= run_bytes)
            copy_block<run_bytes>(out, p);
        else
            copy_bytes(out, p, n);
    }

private:
    // Collects the line from its `count` characters already in the line
    // buffer, through the line reader's rules.
    template <class Reader> size_t collect_line(Reader& reader, bool disk, size_t count);
    // The line collected in the line buffer into the variable, which keeps
    // its old value when it has no room for it ("Out of string space").
    [[gnu::noinline]] void take_collected_line(StringVariable& variable, size_t length,
                                               bool printing);
    // line_reader, which also tells whether the line is known to hold only
    // printing characters (20h-FFh).
    size_t collect_current_line(bool& printing);
    // read_line of a line that is not a common one, from the `count`
    // characters of it in the line buffer, on the disk file `channel` whose
    // operations are the dispatch's, else (none) of the current channel.
    [[gnu::noinline]] void finish_line(StringVariable& variable, Channel* channel, size_t count);

    // The line reader's common lines, printing characters ended by CR LF,
    // taken record by record where the scans say they end, exactly as
    // collect_line would take them. When the line is whole, answers where
    // its `count` characters may be read in a fixed move: a short line in
    // one record at its place there, any other in the line buffer. At
    // anything else (a lone CR or LF, NUL, 1Ah, TAB or another control
    // character, the end of the data, a full line) answers none, with the
    // `count` characters taken so far in the line buffer for collect_line.
    // Inline by demand: in a build with the stack protector (Debian's
    // hardening) the compiler would otherwise keep it a call of its own on
    // every line, a tenth of a run's instructions.
    [[gnu::always_inline]] const uint8_t* take_buffered_line(Channel& channel, size_t& count) {
        // The line's first part, count still 0: most lines end in it. With
        // nothing left in the record, the run is empty and the line goes on.
        size_t left = channel.buffer_left;
        size_t from = record_bytes - left;
        size_t n = channel.controls.distance_from(from);
        const uint8_t* p = channel.buffer.data() + from;
        if (n + 2 <= left) {
            // The run ends inside the record: at a CR LF the line ends.
            if (!is_cr_lf(p + n)) return nullptr;
            channel.buffer_left = uint8_t(left - (n + 2));
            count = n;
            if (n <= StringVariable::short_line) return p; // read from the record itself
            move_buffered_run(run_state_.line_buffer.data(), p, n, max_line);
            run_state_.line_buffer[n] = 0;
            return run_state_.line_buffer.data();
        }
        // The run reaches the record's end: the line goes on in the next
        // record, read as the next character's read would read it.
        if (n < left || channel.buffer_fill == 0) return nullptr;
        move_buffered_run(run_state_.line_buffer.data(), p, n, max_line);
        count = n;
        channel.buffer_left = 0;
        read_record(channel);
        return take_line_on(channel, count);
    }

    // take_buffered_line of the rest of a line that ran on into the record
    // now buffered, from its `count` characters in the line buffer.
    const uint8_t* take_line_on(Channel& channel, size_t& count) {
        uint8_t* line = run_state_.line_buffer.data();
        for (;;) {
            size_t left = channel.buffer_left;
            if (left == 0) return nullptr;
            size_t from = record_bytes - left;
            size_t n = channel.controls.distance_from(from);
            const uint8_t* p = channel.buffer.data() + from;
            if (count + n >= max_line) return nullptr; // a full line ends apart
            if (n + 2 <= left) {
                if (!is_cr_lf(p + n)) return nullptr;
                move_buffered_run(line + count, p, n, max_line - count);
                count += n;
                line[count] = 0;
                channel.buffer_left = uint8_t(left - (n + 2));
                return line;
            }
            if (n < left || channel.buffer_fill == 0) return nullptr;
            move_buffered_run(line + count, p, n, max_line - count);
            count += n;
            channel.buffer_left = 0;
            read_record(channel);
        }
    }

    static constexpr size_t max_line = 255; // characters a line read can hold

    // The rest of a disk file's line from its `count` characters, through
    // its own operations.
    [[gnu::noinline]] size_t read_disk_line(Channel& channel, size_t count);

    DosServices& dos_;
    Channels& channels_;
    RunState& run_state_;
    DeviceOps ops_;
};

} // namespace qp
