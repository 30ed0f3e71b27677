/*
 * Routes every character and record operation to the console, the printer channel or a numbered
 * file channel, through a table of operations per device. Selecting a channel stores its record
 * and a cached pointer to its operations; a null record stands for the console, which is called
 * directly. That cache has to be refreshed whenever the dispatch, the selection or a reused record
 * changes, and the functions here that change one of these do so. Records move between an open
 * list and a free list and are deleted only with the whole object.
 */
#include "runtime/channels/channels.h"

#include "runtime/error.h"

#include <new>

namespace qp {

const uint8_t DeviceNameTable[41] = {
    'K',  'Y',  'B', 'D', 0xFF, 'S',  'C',  'R', 'N', 0xFE, 'C',  'A',  'S',  '1',
    0xFD, 'C',  'O', 'M', '1',  0xFC, 'C',  'O', 'M', '2',  0xFB, 'L',  'P',  'T',
    '1',  0xFA, 'L', 'P', 'T',  '2',  0xF9, 'L', 'P', 'T',  '3',  0xF8, 0x00,
};

std::optional<int8_t> match_device_name(std::string_view prefix) {
    const uint8_t* entry = DeviceNameTable;
    while (*entry != 0) {
        size_t i = 0;
        while (i < prefix.size()) {
            uint8_t c = uint8_t(prefix[i]);
            if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
            // The top-bit test ends the name here, so a prefix byte of 80h or more can't match a
            // number byte and run on into the next name.
            if (entry[i] & 0x80 || entry[i] != c) break;
            ++i;
        }
        // A match takes every prefix character and ends exactly where the name does.
        if (i == prefix.size() && entry[i] & 0x80) return int8_t(entry[i]);
        while (!(*entry & 0x80))
            ++entry;
        ++entry; // past the device number byte
    }
    return std::nullopt;
}

const DeviceOps Channels::no_device_{};

Channels::~Channels() {
    for (Channel* list : {open_list_, free_list_})
        while (list) {
            Channel* next = list->next;
            delete list;
            list = next;
        }
}

void Channels::install_device(int8_t device, const DeviceOps* ops) {
    dispatch_[index(device)] = ops;
    devices_[index(device)] = ops;
    find_channel_ops();
}

// devices_ keeps its entry, so an installed device still gets its end step after this.
void Channels::mark_unavailable(int8_t device) {
    dispatch_[index(device)] = nullptr;
    find_channel_ops();
}

// Records on the free list are passed over; create_channel looks their operations up on reuse. The
// current channel comes last because it copies what its record has just been given.
void Channels::find_channel_ops() {
    printer_channel_.ops = entry_for(printer_channel_);
    for (Channel* record = open_list_; record; record = record->next)
        record->ops = entry_for(*record);
    current_ops_ = current_ ? current_->ops : &no_device_;
}

// The start order: LPT3, LPT2, LPT1, COM2, COM1, CAS1, SCRN, KYBD.
static constexpr int8_t device_step_order[] = {device_lpt3, device_lpt2, device_lpt1, device_com2,
                                               device_com1, device_cas1, device_scrn, device_kybd};

void Channels::device_start_steps() {
    for (int8_t device : device_step_order) {
        if (device == device_cas1 || device == device_com1 || device == device_com2) {
            mark_unavailable(device);
            continue;
        }
        if (const DeviceOps* ops = devices_[index(device)]; ops && ops->start_step)
            ops->start_step(ops->device);
    }
    find_channel_ops(); // the printer channel has its device now
}

void Channels::device_end_steps() {
    for (int8_t device : device_step_order)
        if (const DeviceOps* ops = devices_[index(device)]; ops && ops->end_step)
            ops->end_step(ops->device);
}

void Channels::select(Channel* record) {
    current_ = record;
    current_ops_ = record ? record->ops : &no_device_;
    print_format_flags[0] = print_format_flags[1] = false;
}

void Channels::select_console() {
    select(nullptr);
}

void Channels::select_printer() {
    select(&printer_channel_);
}

// Both checks come before the selection, so a refused file leaves the current channel and the
// print-format flags as they were.
void Channels::select_output_file(uint16_t n) {
    Channel* record = lookup_channel(n);
    if (!record) raise_error(err_bad_file_number);
    if (record->mode == mode_input) raise_error(err_bad_file_mode);
    select(record);
}

uint16_t Channels::call(int8_t device, Op code, const OpCall& args) {
    const DeviceOps* ops = dispatch_[index(device)];
    if (!ops) raise_error(err_device_unavailable);
    // Codes are byte offsets of two-byte entries, so halving gives the index: put_char, 12h, is
    // routine 9.
    DeviceRoutine routine = ops->routines[uint8_t(code) / 2];
    if (!routine) raise_error(err_illegal_function_call);
    return routine(ops->device, args);
}

uint16_t Channels::device_call(Op code, Channel* record, uint16_t value) {
    return call(record->device, code, OpCall{record, value, nullptr});
}

uint16_t Channels::device_open(int8_t device, const OpenRequest& request) {
    return call(device, Op::open, OpCall{nullptr, 0, &request});
}

void Channels::channel_put_char(uint8_t c) {
    if (!current_) return console_->write_char(c);
    device_call(Op::put_char, current_, c);
}

void Channels::put_chars_one_by_one(const uint8_t* data, size_t n) {
    if (!current_) {
        for (size_t i = 0; i < n; ++i)
            console_->write_char(data[i]);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        device_call(Op::put_char, current_, data[i]);
}

uint8_t Channels::column_by_call() {
    if (!current_) return console_->column();
    return uint8_t(device_call(Op::column, current_));
}

uint8_t Channels::width_by_call() {
    if (!current_) return console_->width();
    return uint8_t(device_call(Op::width, current_));
}

uint16_t Channels::channel_read_char() {
    if (current_) return device_call(Op::read_char, current_);
    if (push_back_slot.full) {
        push_back_slot.full = false;
        return push_back_slot.character;
    }
    // A key is a single byte, so even a typed 1Ah comes back as 1Ah and is never taken for
    // end_mark, 11Ah.
    return console_->read_char();
}

void Channels::channel_push_back(uint8_t c) {
    if (current_) {
        device_call(Op::push_back, current_, c);
        return;
    }
    // There is room for one character: a second push back before a read replaces the first.
    push_back_slot = PushBackSlot{true, c};
}

Channel* Channels::find_channel(uint16_t n) {
    if (n > 255) return nullptr;
    Channel* found = last_found_;
    // none_found_ has file number 0, so without the first test a search for file 0 would take it
    // for a real record.
    if (found == &none_found_ || found->file_number != n) {
        found = open_list_;
        while (found && found->file_number != n)
            found = found->next;
        if (!found) return nullptr;
    }
    if (found->mode == mode_closed) { // dead: its open failed
        release_channel(found);
        return nullptr;
    }
    last_found_ = found;
    return found;
}

// The storage every record needs besides the device's extra part.
static constexpr uint16_t channel_fixed_size = 64;

Channel* Channels::create_channel(uint16_t n, int8_t device, uint8_t allowed_modes, uint8_t width,
                                  uint16_t extra_size, uint8_t open_mode) {
    // The modes are single bits, so one AND tests membership; mode 0 is always refused. Nothing
    // has been changed yet if this raises.
    if (!(open_mode & allowed_modes)) raise_error(err_bad_file_mode);
    uint16_t needed = uint16_t(channel_fixed_size + extra_size);
    Channel* record = nullptr;
    // First fit: with 128 extra bytes needed is 192, so free records of 100 and 200 are tried in
    // turn and the second is taken, keeping its capacity of 200.
    for (Channel** link = &free_list_; *link; link = &(*link)->next)
        if ((*link)->capacity >= needed) {
            record = *link;
            *link = record->next;
            break;
        }
    uint16_t capacity = record ? record->capacity : needed;
    if (!record) {
        record = new (std::nothrow) Channel;
        if (!record) raise_error(err_out_of_memory);
    }
    last_found_ = &none_found_;
    *record = Channel{};
    // The reset above wiped the capacity, hence the copy taken beforehand. It also left the mode
    // at mode_closed, so until the opener sets a mode, a lookup of this number releases the
    // record.
    record->capacity = capacity;
    record->next = open_list_;
    open_list_ = record;
    record->file_number = uint8_t(n);
    record->device = device;
    record->width = width;
    record->ops = entry_for(*record);
    // Releasing a record doesn't deselect it, so current_ may already point here while
    // current_ops_ still holds the operations of its former device.
    if (current_ == record) current_ops_ = record->ops; // the current one, released before
    return record;
}

// Moves the record to the free list without deleting it, so pointers to it stay valid but may
// later show another file. A record that isn't on the open list, such as one released twice,
// raises an error before either list changes.
void Channels::release_channel(Channel* record) {
    last_found_ = &none_found_;
    Channel** link = &open_list_;
    while (*link && *link != record)
        link = &(*link)->next;
    if (!*link) raise_error(err_device_io_error);
    *link = record->next;
    record->next = free_list_;
    free_list_ = record;
}

} // namespace qp
