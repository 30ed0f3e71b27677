// Channels and devices: every character the run-time reads or writes passes
// through the current channel, which is the console, the printer channel or a
// numbered file channel. A channel's device is an index into a dispatch of
// per-device operation tables, addressed by operation code.
#pragma once

#include "platform/dos.h"
#include "runtime/channels/byte_scan.h"
#include "runtime/channels/printer_window.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qp {

// Open modes, as decoded from the mode text's first character.
enum OpenMode : uint8_t {
    mode_closed = 0, // a dead record: linked by an open that then failed
    mode_input = 1,  // "I"
    mode_output = 2, // "O"
    mode_random = 4, // "R"
    mode_append = 8, // "A"; the channel holds mode_output once open
};

// Device numbers: 0 for a disk file, negative for the devices.
enum DeviceNumber : int8_t {
    device_disk = 0,
    device_kybd = -1,
    device_scrn = -2,
    device_cas1 = -3,
    device_com1 = -4,
    device_com2 = -5,
    device_lpt1 = -6,
    device_lpt2 = -7,
    device_lpt3 = -8,
};
constexpr int device_count = 9; // dispatch index 0 (disk) and 1 to 8 (-device number)

// A parsed file name: drive, device and the 8 + 3 characters of name and
// extension, blank-padded, as written (no case change).
struct FileSpec {
    uint8_t drive = 0; // 0 = the default drive, 1 to 25 = A to Y
    int8_t device = 0; // 0 for a disk file
    std::array<uint8_t, 8> name{};
    std::array<uint8_t, 3> extension{};
};

constexpr int record_bytes = 128;   // DOS's record: the unit of every transfer
constexpr int record_run_room = 96; // bytes after a channel's record for its runs' moves

struct DeviceOps;

// A numbered file's channel record. Cleared to zero when created.
struct Channel {
    uint8_t mode = 0;
    Fcb fcb;
    uint16_t records_done = 0;
    uint8_t buffer_fill = 0; // input: 0 (ended) or 128 (a record is buffered)
    uint8_t buffer_left = 0; // input: bytes of buffer not yet taken
    int8_t device = 0;
    uint8_t width = 0;  // 1 to 255; 255 = unlimited
    uint8_t column = 0; // disk files: print column of the text written
    // The record as DOS transfers it, and after it room that holds no data:
    // a run that starts in the record is moved from here in one fixed move.
    std::array<uint8_t, record_bytes + record_run_room> buffer{};
    uint16_t record_length = 0; // random-access files only
    // Where the control characters lie in the buffered record (CR, LF, NUL
    // and 1Ah among them), found as each record is read into the buffer.
    ControlMask128 controls;

    // Bookkeeping, kept with the record but not part of the channel's state.
    // The dispatch's operations for its device, kept by the channel layer
    // as the dispatch changes: a selection reads them without a lookup.
    const DeviceOps* ops = nullptr;
    uint8_t file_number = 0;
    uint16_t capacity = 0; // size of the record's storage
    Channel* next = nullptr;
};

// A printer opened as a random file of unlimited width ends a line with the
// CR alone; any other line end on a printer is CR LF.
inline bool takes_cr_alone(const Channel& record) {
    return record.mode == mode_random && record.width == unlimited_width;
}

// Operation codes: the byte offset of the operation in a device's table of
// 16-bit routine entries.
enum class Op : uint8_t {
    eof = 0x00,
    position = 0x02,
    length = 0x04,
    close = 0x06,
    set_width = 0x08,
    record_io = 0x0A,
    open = 0x0C,
    push_back = 0x0E,
    read_char = 0x10,
    put_char = 0x12,
    column = 0x14,
    width = 0x16,
};
constexpr int op_count = 12;

// What an open hands to the device's open operation.
struct OpenRequest {
    uint16_t file_number = 0;
    const FileSpec* file_spec = nullptr; // valid during the open call only
    uint8_t mode = 0;                    // the decoded open mode
    uint16_t record_length = 0;
};

// The arguments of one operation: the record (none for an open), a 16-bit
// value (the character to put or push back, the width to set) and, for the
// open, the request.
struct OpCall {
    Channel* record = nullptr;
    uint16_t value = 0;
    const OpenRequest* open = nullptr;
};

// op_read_char's answer when no more data can come: the end mark, carrying 1Ah.
constexpr uint16_t end_mark = 0x100 | 0x1A;
constexpr bool is_end_mark(uint16_t answer) {
    return answer == end_mark;
}

using DeviceRoutine = uint16_t (*)(void* device, const OpCall& call);
// Puts a run of characters with the same effect as putting them one by one
// through the put-character routine, failures on the same character.
using PutCharsRoutine = void (*)(void* device, Channel& record, const uint8_t* data, size_t n);
// The same for a line, then its line end (CR); `readable` (at least n) bytes
// at `data` may be read, so the device may move the line in a fixed move.
using PutLineRoutine = void (*)(void* device, Channel& record, const uint8_t* data, size_t n,
                                size_t readable);

// A device's table of operations; an empty entry is an operation the device
// lacks ("Illegal function call").
struct DeviceOps {
    void* device = nullptr;
    std::array<DeviceRoutine, op_count> routines{};
    void (*start_step)(void* device) = nullptr; // run once at start-up
    void (*end_step)(void* device) = nullptr;   // run once at the end
    // A device that can take a run of characters at once; without it a run
    // goes character by character through the put-character routine.
    PutCharsRoutine put_chars = nullptr;
    // One that can take a line's characters and its line end (CR) at once.
    PutLineRoutine put_line = nullptr;
    // The same for a line known to hold only printing characters, then its
    // line end; without it such a line goes as any.
    PutLineRoutine put_printing_line = nullptr;
    // A printer's window and column: the channel layer reads the column
    // without a call, and puts the runs of printing characters that fit
    // the line straight into the window.
    PrinterWindow* window = nullptr;
    // A device whose width is its record's lets the channel layer read it
    // without a call.
    bool width_in_record = false;

    DeviceOps& set(Op code, DeviceRoutine routine) {
        routines[uint8_t(code) / 2] = routine;
        return *this;
    }
};

// The console: screen out, keyboard in. It has no channel record.
class ConsoleDevice {
public:
    virtual ~ConsoleDevice() = default;
    virtual void write_char(uint8_t c) = 0; // console_write_char
    virtual uint8_t column() = 0;           // console_column: 0-based
    virtual uint8_t width() = 0;            // console_width
    virtual uint8_t read_char() = 0;        // a key, without echo
};

// The eight device names a file specification may begin with, in table order:
// four upper-case letters, then the device number byte (its set top bit ends
// the name); a 00h byte ends the table.
extern const uint8_t DeviceNameTable[41];

// The device number of a name before ":" (at least two characters, compared
// without regard to the case of its letters), or nothing.
std::optional<int8_t> match_device_name(std::string_view prefix);

class Channels {
public:
    Channels() { printer_channel_.ops = &no_device_; }
    Channels(const Channels&) = delete;
    ~Channels();

    void set_console(ConsoleDevice* console) { console_ = console; }
    // Binds a device's operations to its dispatch index (0 for disk files,
    // -device number for the devices).
    void install_device(int8_t device, const DeviceOps* ops);
    // Clears the device's dispatch entry: every later operation on it raises
    // "Device Unavailable".
    void mark_unavailable(int8_t device);
    bool available(int8_t device) const { return dispatch_[index(device)] != nullptr; }
    // The operations the dispatch holds for the device now (none when unavailable).
    const DeviceOps* dispatch_entry(int8_t device) const { return dispatch_[index(device)]; }

    // Start and end of the run, for the devices in the order LPT3, LPT2,
    // LPT1, COM2, COM1, CAS1, SCRN, KYBD. The start steps of CAS1, COM1 and
    // COM2 mark them unavailable: this machine has neither cassette nor
    // serial ports.
    void device_start_steps();
    void device_end_steps();

    // ---- selection ----
    void select_console();
    void select_printer();
    void select_output_file(uint16_t n);
    void select(Channel* record); // a numbered file (the input side selects through this)
    Channel* current_channel() const { return current_; }
    // The dispatch's operations for the current channel's device now.
    const DeviceOps* current_ops() const { return current_ops_; }
    bool console_selected() const { return current_ == nullptr; }
    Channel& printer_channel() { return printer_channel_; }
    // The two print-format flags; every selection clears them.
    bool print_format_flags[2] = {};

    // ---- character operations on the current channel ----
    void channel_put_char(uint8_t c);
    // The characters in order, as channel_put_char would put them one by one.
    void channel_put_chars(const uint8_t* data, size_t n) {
        if (n == 0) return;
        if (const DeviceOps* ops = current_ops_; ops->put_chars)
            return ops->put_chars(ops->device, *current_, data, n);
        put_chars_one_by_one(data, n);
    }
    // Printing characters (20h-FFh) only, as channel_put_chars would put
    // them; `readable` bytes at `data` (at least n) may be read.
    void channel_put_printing(const uint8_t* data, size_t n, size_t readable) {
        if (PrinterWindow* window = current_ops_->window;
            window && n && readable >= PrinterWindow::short_run &&
            window->put_short_printing(data, n, current_->width))
            return;
        channel_put_chars(data, n);
    }
    // The characters, then a CR, as channel_put_char would put them one by
    // one; `readable` bytes at `data` (at least n) may be read.
    void channel_put_line(const uint8_t* data, size_t n, size_t readable) {
        if (const DeviceOps* ops = current_ops_; ops->put_line)
            return ops->put_line(ops->device, *current_, data, n, readable);
        channel_put_chars(data, n);
        channel_put_char(0x0D);
    }
    // Printing characters (20h-FFh) only, then a CR, as channel_put_line
    // would put them.
    void channel_put_printing_line(const uint8_t* data, size_t n, size_t readable) {
        if (const DeviceOps* ops = current_ops_; ops->put_printing_line)
            return ops->put_printing_line(ops->device, *current_, data, n, readable);
        channel_put_line(data, n, readable);
    }
    // channel_put_printing_line of a string variable's line (its storage a
    // line buffer's, StringVariable::line_storage bytes) that fits the rest
    // of the line as it stands, when a printer's window takes it at once;
    // answers whether it went. No line end can come before it.
    bool channel_put_fitting_printing_line(const uint8_t* data, size_t n) {
        PrinterWindow* window = current_ops_->window;
        return window &&
               window->put_short_line<true>(data, n, current_->width, takes_cr_alone(*current_));
    }
    // A printer's column and width are read here without a call; other
    // devices answer through their routines.
    uint8_t channel_column() {
        if (const PrinterWindow* window = current_ops_->window) [[likely]]
            return window->column;
        return column_by_call();
    }
    uint8_t channel_width() {
        if (const DeviceOps* ops = current_ops_; ops->width_in_record) [[likely]]
            return current_->width;
        return width_by_call();
    }
    uint16_t channel_read_char(); // a character, or end_mark
    void channel_push_back(uint8_t c);

    // ---- records ----
    // The open record of file number n, or none. Most lookups find the record
    // the last one found, alive.
    Channel* lookup_channel(uint16_t n) {
        if (Channel* found = last_found_; found->file_number == n && found->mode != mode_closed)
            return found;
        return find_channel(n);
    }
    Channel* create_channel(uint16_t n, int8_t device, uint8_t allowed_modes, uint8_t width,
                            uint16_t extra_size, uint8_t open_mode);
    void release_channel(Channel* record);
    uint16_t device_call(Op code, Channel* record, uint16_t value = 0);
    uint16_t device_open(int8_t device, const OpenRequest& request);
    Channel* open_list() const { return open_list_; }
    Channel* free_list() const { return free_list_; }

    // The console's one-character store for channel_push_back.
    struct PushBackSlot {
        bool full = false;
        uint8_t character = 0;
    } push_back_slot;

private:
    // A device's dispatch index: -device for the devices, 0 for a disk
    // file (and for any number that names no device).
    static size_t index(int8_t device) {
        size_t i = size_t(-int(device));
        return i < size_t(device_count) ? i : 0;
    }
    // lookup_channel through the open records; a dead one is released.
    Channel* find_channel(uint16_t n);
    uint16_t call(int8_t device, Op code, const OpCall& args);
    uint8_t column_by_call();
    void put_chars_one_by_one(const uint8_t* data, size_t n);
    uint8_t width_by_call();

    ConsoleDevice* console_ = nullptr;
    std::array<const DeviceOps*, device_count> dispatch_{};
    std::array<const DeviceOps*, device_count>
        devices_{}; // as installed, for the start and end steps
    Channel* current_ = nullptr;
    // The dispatch's entry for the current channel's device (no_device_ for
    // the console): the current record's operations, found again whenever
    // the channel, a record or the dispatch changes. The character
    // operations above read it without a lookup.
    const DeviceOps* current_ops_ = &no_device_;
    // The dispatch's entry for a record's device (no_device_ when empty).
    const DeviceOps* entry_for(const Channel& record) const {
        const DeviceOps* ops = dispatch_[index(record.device)];
        return ops ? ops : &no_device_;
    }
    // Every record's operations, and the current channel's, found again
    // after the dispatch or a record's device changed.
    void find_channel_ops();
    // What current_ops_ holds for the console and an unavailable device:
    // nothing, so that every operation takes its checked way.
    static const DeviceOps no_device_;
    Channel printer_channel_;
    Channel* open_list_ = nullptr;
    Channel* free_list_ = nullptr;
    // The record the last lookup found: every line looks its file up twice.
    // Creating or releasing a record forgets it (none_found_, never open).
    Channel none_found_;
    Channel* last_found_ = &none_found_;
};

} // namespace qp
