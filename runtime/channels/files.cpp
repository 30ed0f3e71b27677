#include "runtime/channels/files.h"

#include "runtime/channels/byte_scan.h"
#include "runtime/error.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qp {

namespace {

constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t nul = 0x00;
constexpr uint8_t end_of_file_char = 0x1A; // Ctrl-Z: the text ends here
constexpr size_t max_options = 64;         // characters of options after COM1: or COM2:
constexpr uint8_t dos_open_ok = 0x00;

// A disk file's part of the record: the 128-byte buffer and the random-access
// fields (record length, current record, position in the record).
constexpr uint16_t disk_extra_size = record_bytes + 6;
constexpr uint8_t all_modes = mode_input | mode_output | mode_random | mode_append;

uint8_t upper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c;
}

[[noreturn]] void bad_name() {
    raise_error(err_bad_file_number);
}

} // namespace

FileSpec parse_file_spec(std::string_view text) {
    FileSpec file_spec;
    file_spec.name.fill(' ');
    file_spec.extension.fill(' ');
    std::string_view part = text;
    if (size_t colon = text.find(':'); colon != std::string_view::npos) {
        if (colon == 0) bad_name();
        if (colon == 1) {
            // A drive letter: A to Y are drives 1 to 25; '@', the character
            // before A, names the default drive.
            uint8_t c = upper(uint8_t(text[0]));
            if (c >= 'A' && c <= 'Y')
                file_spec.drive = uint8_t(c - '@');
            else if (c != '@')
                bad_name();
        } else {
            std::optional<int8_t> device = match_device_name(text.substr(0, colon));
            if (!device) bad_name();
            file_spec.device = *device;
        }
        part = text.substr(colon + 1);
    }
    if (file_spec.device == device_com1 || file_spec.device == device_com2) {
        // The rest is the port's options, taken as they stand.
        if (part.size() > max_options) raise_error(err_bad_file_name);
        return file_spec;
    }

    // Name and extension as one run of 11 characters; what follows the 11th
    // stored character is never looked at.
    std::array<uint8_t, 11> stored;
    stored.fill(' ');
    size_t count = 0;
    for (char ch : part) {
        if (count == stored.size()) break;
        uint8_t c = uint8_t(ch);
        if (c < 0x20) bad_name();
        if (c == '.') {
            // After a short name the point pads it to 8; right after 8 it is
            // passed over; with nothing stored, or inside the extension, it
            // is misplaced.
            if (count == 0 || count > 8) bad_name();
            count = 8;
            continue;
        }
        stored[count++] = c;
    }
    std::copy_n(stored.begin(), 8, file_spec.name.begin());
    std::copy_n(stored.begin() + 8, 3, file_spec.extension.begin());
    return file_spec;
}

uint8_t decode_open_mode(std::string_view mode_text) {
    if (mode_text.empty()) raise_error(err_bad_file_mode);
    switch (upper(uint8_t(mode_text[0]))) {
    case 'I': return mode_input;
    case 'O': return mode_output;
    case 'R': return mode_random;
    case 'A': return mode_append;
    default: raise_error(err_bad_file_mode);
    }
}

Files::Files(Platform& platform, Channels& channels, RunState& run_state)
    : dos_(platform.dos), channels_(channels), run_state_(run_state) {}

namespace {

Files& files_of(void* device) {
    return *static_cast<Files*>(device);
}

} // namespace

void Files::install() {
    ops_.device = this;
    ops_.set(Op::eof,
             [](void* d, const OpCall& c) { return uint16_t(files_of(d).op_eof(*c.record)); })
        .set(Op::position, [](void*, const OpCall& c) { return c.record->records_done; })
        .set(Op::close,
             [](void* d, const OpCall& c) {
                 files_of(d).op_close(*c.record);
                 return uint16_t(0);
             })
        .set(Op::set_width,
             [](void*, const OpCall& c) {
                 c.record->width = uint8_t(c.value);
                 return uint16_t(0);
             })
        .set(Op::open,
             [](void* d, const OpCall& c) {
                 files_of(d).op_open(*c.open);
                 return uint16_t(0);
             })
        .set(Op::push_back,
             [](void* d, const OpCall& c) {
                 files_of(d).op_push_back(*c.record);
                 return uint16_t(0);
             })
        .set(Op::read_char,
             [](void* d, const OpCall& c) { return files_of(d).op_read_char(*c.record); })
        .set(Op::column, [](void*, const OpCall& c) { return uint16_t(c.record->column); })
        .set(Op::width, [](void*, const OpCall& c) { return uint16_t(c.record->width); });
    channels_.install_device(device_disk, &ops_);
}

// ---- services ----

void Files::open_input(uint16_t n, std::string_view name, std::string_view mode,
                       uint16_t record_length) {
    open_mode = decode_open_mode(mode);
    FileSpec file_spec = parse_file_spec(name);
    if (n == 0 || n > 127) raise_error(err_bad_file_number);
    if (channels_.lookup_channel(n)) raise_error(err_file_already_open);
    OpenRequest request{n, &file_spec, open_mode, record_length};
    channels_.device_open(file_spec.device, request);
}

int16_t Files::at_end_of_file(uint16_t n) {
    Channel* channel = channels_.lookup_channel(n);
    if (!channel) raise_error(err_bad_file_number);
    // A disk file while the dispatch holds this column: its own operation,
    // without the dispatch.
    if (channel->ops == &ops_) return op_eof(*channel);
    return int16_t(channels_.device_call(Op::eof, channel));
}

void Files::select_input_file(uint16_t n) {
    Channel* channel = channels_.lookup_channel(n);
    if (!channel) raise_error(err_bad_file_number);
    if (channel->mode == mode_output) raise_error(err_input_past_end);
    channels_.select(channel);
}

void Files::finish_line(StringVariable& variable, Channel* channel, size_t count) {
    if (channel) {
        count = read_disk_line(*channel, count);
        return take_collected_line(variable, count, false);
    }
    bool printing = false;
    count = collect_current_line(printing);
    take_collected_line(variable, count, printing);
}

void Files::take_collected_line(StringVariable& variable, size_t length, bool printing) {
    try {
        variable.take_line(run_state_.line_buffer, length, printing);
    } catch (const std::bad_alloc&) {
        raise_error(err_out_of_string_space); // the variable keeps its old value
    }
}

void Files::close_all() {
    while (Channel* first = channels_.open_list())
        close_channel(first->file_number);
}

void Files::close_channel(uint16_t n) {
    // The lookup also releases a record whose open failed.
    if (Channel* channel = channels_.lookup_channel(n)) channels_.device_call(Op::close, channel);
}

// ---- disk-file operations ----

void Files::op_open(const OpenRequest& request) {
    // Only sequential input is provided: this system writes no file.
    if (request.mode != mode_input) raise_error(err_illegal_function_call);
    Channel* channel = channels_.create_channel(request.file_number, device_disk, all_modes,
                                                unlimited_width, disk_extra_size, request.mode);
    channel->record_length = request.record_length;
    Fcb& fcb = channel->fcb;
    fcb.bytes[Fcb::drive_offset] = request.file_spec->drive;
    std::copy(request.file_spec->name.begin(), request.file_spec->name.end(),
              fcb.bytes.begin() + Fcb::name_offset);
    std::copy(request.file_spec->extension.begin(), request.file_spec->extension.end(),
              fcb.bytes.begin() + Fcb::extension_offset);
    dos_.set_disk_transfer_address(channel->buffer.data());
    // A failed open leaves the record linked with mode 0: the next lookup of
    // its number releases it.
    if (dos_.open_file(fcb) != dos_open_ok) raise_error(err_file_not_found);
    channel->mode = request.mode;
    fcb.set_word16(Fcb::record_size_offset, record_bytes);
    read_record(*channel);
}

void Files::read_record(Channel& channel) {
    ++channel.records_done;
    clear_block<record_bytes>(channel.buffer.data());
    // The transfer address is DOS's one global: several files may be open.
    dos_.set_disk_transfer_address(channel.buffer.data());
    uint8_t answer = dos_.random_read(channel.fcb);
    channel.fcb.set_random_record(channel.fcb.random_record() + 1);
    if (answer == read_whole_record || answer == read_partial_record) {
        channel.buffer_fill = record_bytes;
        channel.buffer_left = record_bytes;
    } else {
        channel.buffer_fill = 0;
        channel.buffer_left = 0;
    }
    // Scanned once here, the record's lines are found without a look at
    // each byte, and taken from the buffer in one move.
    channel.controls = ControlMask128(channel.buffer.data());
}

int16_t Files::op_eof(Channel& channel) {
    // Most end tests find an input file's next byte in its buffer: the
    // steps below would come to it at once.
    if (channel.mode == mode_input && channel.buffer_left > 0)
        return channel.buffer[record_bytes - channel.buffer_left] == end_of_file_char ? -1 : 0;
    if (channel.mode == mode_output) raise_error(err_bad_file_mode);
    for (;;) {
        if (channel.buffer_fill == 0) return -1;
        if (channel.mode == mode_random) return 0;
        if (channel.buffer_left > 0) break;
        read_record(channel);
    }
    return channel.buffer[record_bytes - channel.buffer_left] == end_of_file_char ? -1 : 0;
}

uint16_t Files::op_read_char(Channel& channel) {
    for (;;) {
        if (channel.buffer_left > 0) {
            uint8_t c = channel.buffer[record_bytes - channel.buffer_left--];
            if (c != end_of_file_char) return c;
            // The text ends at the 1Ah, whatever follows it.
            channel.buffer_fill = 0;
            channel.buffer_left = 0;
            return end_mark;
        }
        if (channel.buffer_fill == 0) return end_mark;
        read_record(channel);
    }
}

void Files::op_push_back(Channel& channel) {
    // The character just taken is still in the buffer. Never step back past
    // the start of the buffered data.
    if (channel.buffer_left < channel.buffer_fill) ++channel.buffer_left;
}

void Files::op_close(Channel& channel) {
    // Output files, which would write their last record here, are never open.
    dos_.set_disk_transfer_address(channel.buffer.data());
    try {
        dos_.close_file(channel.fcb); // its answer is not examined
    } catch (...) {
        // A disk error in the close still ends the channel: nothing was
        // written, and a half-closed channel would be closed again, and fail
        // again, at the end of the run.
        channels_.release_channel(&channel);
        throw;
    }
    channels_.release_channel(&channel);
}

// ---- the line reader ----

namespace {

// Reads through the current channel's device operations.
struct ChannelReader {
    Channels& channels;
    uint16_t read() { return channels.channel_read_char(); }
    void push_back(uint8_t c) { channels.channel_push_back(c); }
    size_t take_ordinary(uint8_t*, size_t) { return 0; }
    bool take_line_end() { return false; }
};

// Reads a disk file through its own operations, without the dispatch. The
// count of buffered bytes left is kept here while the line is read (the
// line's stores could otherwise be taken to change it) and given back to the
// channel before every operation and at the end.
struct DiskReader {
    Files& files;
    Channel& channel;
    size_t left = channel.buffer_left;

    DiskReader(Files& f, Channel& c) : files(f), channel(c) {}
    DiskReader(const DiskReader&) = delete;
    DiskReader& operator=(const DiskReader&) = delete;
    ~DiskReader() { channel.buffer_left = uint8_t(left); }

    const uint8_t* at() const { return channel.buffer.data() + (record_bytes - left); }
    uint16_t read() {
        // A byte in the buffer that is not 1Ah is taken here; everything
        // else is the read operation's.
        if (left > 0) {
            uint8_t c = *at();
            if (c != end_of_file_char) {
                --left;
                return c;
            }
        }
        channel.buffer_left = uint8_t(left);
        uint16_t c = files.op_read_char(channel);
        left = channel.buffer_left;
        return c;
    }
    void push_back(uint8_t) {
        channel.buffer_left = uint8_t(left);
        files.op_push_back(channel);
        left = channel.buffer_left;
    }
    // Takes the buffered bytes before the next line special, at most `room`,
    // exactly as that many reads would: none of them is 1Ah or needs a record.
    // `out` has room for `room` + 1 bytes.
    size_t take_ordinary(uint8_t* out, size_t room) {
        size_t n = std::min(room, left);
        if (n == 0) return 0;
        // Where the next control character lies is known: the next special
        // is no nearer.
        n = std::min(n, channel.controls.distance_from(record_bytes - left));
        Files::move_buffered_run(out, at(), n, room);
        left -= n;
        return n;
    }
    // Takes a CR and the LF after it when both are buffered, as the CR's
    // read and the read after it would: the line ends, the LF belongs to it.
    bool take_line_end() {
        if (left < 2) return false;
        const uint8_t* p = at();
        if (p[0] != cr || p[1] != lf) return false;
        left -= 2;
        return true;
    }
};

} // namespace

size_t Files::line_reader() {
    bool printing = false;
    return collect_current_line(printing);
}

size_t Files::collect_current_line(bool& printing) {
    Channel* channel = channels_.current_channel();
    bool disk = channel && channel->device >= 0;
    if (disk && channel->ops == &ops_) {
        size_t count = 0;
        if (const uint8_t* whole = take_buffered_line(*channel, count)) {
            uint8_t* line = run_state_.line_buffer.data();
            if (whole != line) { // a short line, read from its record
                copy_block<StringVariable::short_line>(line, whole);
                line[count] = 0;
            }
            printing = true;
            return count;
        }
        return read_disk_line(*channel, count);
    }
    ChannelReader reader{channels_};
    return collect_line(reader, disk, 0);
}

size_t Files::read_disk_line(Channel& channel, size_t count) {
    DiskReader reader{*this, channel};
    return collect_line(reader, true, count);
}

template <class Reader> size_t Files::collect_line(Reader& reader, bool disk, size_t count) {
    uint8_t* line = run_state_.line_buffer.data();
    // Stores a character; true once the line is full.
    auto store = [&](uint8_t c) {
        line[count++] = c;
        return count == max_line;
    };

    bool first_read = true;
    for (;;) {
        // The ordinary characters that come next, stored as they come, in
        // one step; then a CR LF that ends the line, in one step too.
        count += reader.take_ordinary(line + count, max_line - count);
        if (count == max_line || reader.take_line_end()) break;
        uint16_t c = reader.read();
        if (is_end_mark(c)) {
            // Only a line that finds the end before its first character fails.
            if (first_read && count == 0) raise_error(err_input_past_end);
            break;
        }
        first_read = false;
        if (c == cr) {
            // On a disk file an LF right after the CR belongs to the line
            // end; any other character starts the next line.
            if (disk) {
                uint16_t next = reader.read();
                if (!is_end_mark(next) && next != lf) reader.push_back(uint8_t(next));
            }
            break;
        }
        if (c == lf) {
            if (store(lf)) break;
            // LFs run on; the first other character after them is taken as
            // it is, so a CR there does not end the line.
            bool line_ends = false;
            for (;;) {
                uint16_t next = reader.read();
                if (is_end_mark(next)) {
                    line_ends = true;
                } else if (next == lf) {
                    if (!store(lf)) continue;
                    line_ends = true;
                } else if (next != nul) {
                    line_ends = store(uint8_t(next));
                }
                break;
            }
            if (line_ends) break;
        } else if (c != nul) {
            if (store(uint8_t(c))) break;
        }
    }
    line[count] = 0;
    return count;
}

} // namespace qp
