/*
 * Plays the machine's keyboard, printer, disk and speaker from memory, following a script and
 * recording what was done to them. Keys and breaks wait in one queue, and breaks reach the
 * interrupt vector when the keyboard is next asked. Printed characters arrive singly or through a
 * lent window, and both advance the same count that picks the scripted answers. Disk calls pass a
 * fault check first, then work through handles whose number is kept in the caller's control block.
 */
#include "platform/virtual/virtual_machine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace qp {

// ---- keyboard ----

void VirtualKeyboard::type(std::string_view text) {
    for (char c : text)
        press(uint8_t(c), 0);
}

void VirtualKeyboard::press(uint8_t code, uint8_t scan) {
    script_.push_back(Event{false, KeyStroke{code, scan}});
}

void VirtualKeyboard::send_break() {
    script_.push_back(Event{true, {}});
}

void VirtualKeyboard::deliver_breaks() {
    while (!script_.empty() && script_.front().is_break) {
        // Removed before delivery, so that a handler which throws or asks the keyboard again does
        // not meet the same break twice. A break queued behind a key stays until that key has been
        // read.
        script_.pop_front();
        interrupts_.deliver_break();
    }
}

bool VirtualKeyboard::key_waiting() {
    deliver_breaks();
    return !script_.empty();
}

KeyStroke VirtualKeyboard::read_keystroke() {
    deliver_breaks();
    if (script_.empty()) return KeyStroke{0x03, 0x2E}; // Ctrl-C: the script has ended
    KeyStroke key = script_.front().key;
    script_.pop_front();
    return key;
}

void VirtualKeyboard::idle(uint64_t until_tick) {
    deliver_breaks();
    // Scripted keys carry no time of their own: a wait with a deadline (a
    // tone running out) lets time run on to it even while keys are waiting,
    // so that such a wait always ends.
    if (until_tick != 0) {
        // Time never runs backwards here: a deadline already past leaves the clock as it is.
        clock_.ticks = std::max(clock_.ticks, until_tick);
        return;
    }
    if (!script_.empty()) return;
    // Nothing more will ever be typed: the end of the script is a break.
    interrupts_.deliver_break();
}

// ---- printer ----

uint8_t VirtualPrinter::scripted_answer(uint8_t printer, size_t index) const {
    uint8_t status = printer_status::ready;
    // An answer scripted for one exact index wins over the status that holds from an index
    // onwards.
    if (index >= from_index_[printer]) status = from_status_[printer];
    if (auto it = scripted_[printer].find(index); it != scripted_[printer].end())
        status = it->second;
    return status;
}

uint8_t VirtualPrinter::print_char(uint8_t printer, uint8_t ch) {
    // Characters already in the window are counted first, since the answer depends on the index:
    // with three of them there and none sent before, this character has index 3.
    take_window();
    // A refused character uses up its index too, so a retry gets the answer scripted for the next
    // one.
    uint8_t status = scripted_answer(printer, sent[printer]++);
    if ((status & 0x09) == 0) paper[printer] += char(ch); // taken unless time-out or I/O error
    reopen_window();
    return status;
}

void VirtualPrinter::finish() {
    // Collected before the throw below, so that the paper is complete even when finishing fails.
    take_window();
    ++finishes;
    if (finish_status) throw PrinterFailure("", finish_status);
}

uint8_t VirtualPrinter::init_port(uint8_t printer) {
    take_window();
    ++inits[printer];
    return printer_status::ready;
}

void VirtualPrinter::lend_window(size_t size) {
    // Must come before the buffer is resized, which may move it and would lose the characters not
    // yet collected.
    take_window();
    window_buffer_.assign(size, 0);
    reopen_window();
}

PrinterBios::Window* VirtualPrinter::window(uint8_t printer) {
    return printer == 0 && !window_buffer_.empty() ? &window_ : nullptr;
}

void VirtualPrinter::take_window() {
    if (window_buffer_.empty()) return;
    // The caller moves `next` past what it writes, so its distance from the start is the number of
    // characters to collect.
    size_t n = size_t(window_.next - window_buffer_.data());
    paper[0].append(reinterpret_cast<const char*>(window_buffer_.data()), n);
    sent[0] += n;
    reopen_window();
}

void VirtualPrinter::reopen_window() {
    // The window ends at its size, or before the first character the script
    // may answer other than ready, whichever comes first.
    size_t from = sent[0];
    // With 10 sent, a size of 8 and an error scripted at index 13, the window holds three
    // characters (10 to 12). When the very next index is not ready the window is empty, and the
    // character has to go through print_char to get its status.
    size_t stop = from + window_buffer_.size();
    if (from_status_[0] != printer_status::ready)
        stop = std::min(stop, std::max(from, from_index_[0]));
    for (auto it = scripted_[0].lower_bound(from); it != scripted_[0].end() && it->first < stop;
         ++it)
        if (it->second != printer_status::ready) stop = it->first;
    window_.next = window_buffer_.data();
    window_.end = window_buffer_.data() + (stop - from);
}

// ---- disk ----

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(uint8_t(x)) == std::toupper(uint8_t(y));
           });
}

std::string trimmed_field(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

constexpr int record_size = 128; // DOS's default record, the unit of every read

} // namespace

void VirtualDos::add_file(uint8_t drive, std::string_view name, std::string_view content) {
    drives_[drive].push_back(
        std::make_shared<Entry>(Entry{std::string(name), std::string(content)}));
}

std::string* VirtualDos::file(uint8_t drive, std::string_view name) {
    for (const auto& e : drives_[drive])
        if (same_name(e->name, name)) return &e->content;
    return nullptr;
}

void VirtualDos::remove_file(uint8_t drive, std::string_view name) {
    std::erase_if(drives_[drive], [&](const auto& e) { return same_name(e->name, name); });
}

void VirtualDos::inject_critical_error(Call call, int nth, uint8_t code) {
    // Counted from now: after four calls of this kind, `nth` 1 strikes the fifth.
    faults_.push_back(Fault{call, calls_[int(call)] + nth, code});
}

bool VirtualDos::critical(Call call) {
    int n = ++calls_[int(call)];
    for (const Fault& f : faults_)
        if (f.call == call && f.at == n) {
            // Set before delivery, because the hooked handler may leave without returning here.
            last_failure_ = "could not be read";
            interrupts_.deliver_critical_error(f.code);
            return true; // no handler hooked: the call fails
        }
    return false;
}

std::shared_ptr<VirtualDos::Entry> VirtualDos::find(uint8_t drive, const Fcb& fcb) {
    std::string name = trimmed_field(fcb.name(), 8);
    std::string extension = trimmed_field(fcb.extension(), 3);
    std::string wanted = extension.empty() ? name : name + "." + extension;
    // Looked up with find, so that asking for an unknown drive does not create it.
    auto it = drives_.find(drive);
    if (it == drives_.end() || name.empty()) return nullptr;
    for (const auto& e : it->second)
        if (same_name(e->name, wanted)) return e;
    return nullptr;
}

uint8_t VirtualDos::open_file(Fcb& fcb) {
    ++opens;
    if (critical(Call::open)) return 0xFF;
    std::shared_ptr<Entry> entry = find(fcb.drive(), fcb);
    if (!entry) {
        last_failure_ = "is not on the disk";
        return 0xFF;
    }
    // A closed handle is used again, so that any number of opens and closes
    // in turn keep fitting the block's 16-bit handle.
    auto free_handle =
        std::find_if(handles_.begin(), handles_.end(), [](const Handle& h) { return !h.entry; });
    // The insertion may move the handles, so the iterator is taken afresh from its result.
    if (free_handle == handles_.end()) free_handle = handles_.insert(handles_.end(), Handle{});
    *free_handle = Handle{entry, entry->content.size()};
    fcb.set_word16(Fcb::reserved_offset,
                   uint16_t(free_handle - handles_.begin() + 1)); // our handle, 1-based
    fcb.set_word16(Fcb::current_block_offset, 0);
    fcb.set_word16(Fcb::record_size_offset, record_size);
    fcb.set_word32(Fcb::file_size_offset, uint32_t(entry->content.size()));
    return 0x00;
}

uint8_t VirtualDos::random_read(Fcb& fcb) {
    if (critical(Call::read)) return read_end_of_file;
    uint16_t h = fcb.word16(Fcb::reserved_offset);
    // Zero marks a block without a handle, which is why the numbers start at 1.
    if (h == 0 || h > handles_.size() || !handles_[h - 1].entry) return read_end_of_file;
    const Handle& handle = handles_[h - 1];
    // The file ends at its size when it was opened, or where it ends now when
    // it has shrunk since.
    const std::string& data = handle.entry->content;
    const size_t end = std::min(handle.size_at_open, data.size());
    uint32_t record = fcb.random_record();
    // Widened before multiplying, as a large 32-bit record number times 128 would overflow.
    uint64_t offset = uint64_t(record) * record_size;
    uint8_t answer = read_end_of_file;
    if (offset < end) {
        // For a 300-byte file, record 2 starts at 256 and has 44 bytes, the other 84 being zeros;
        // record 3 starts at 384, past the end, and leaves the transfer area untouched.
        size_t n = std::min<size_t>(record_size, end - offset);
        std::memcpy(dta_, data.data() + offset, n);
        std::memset(dta_ + n, 0, record_size - n);
        answer = n == record_size ? read_whole_record : read_partial_record;
    }
    records_read.push_back(RecordRead{handle.entry->name, record, answer});
    return answer;
}

uint8_t VirtualDos::close_file(Fcb& fcb) {
    ++closes;
    if (critical(Call::close)) return 0xFF;
    uint16_t h = fcb.word16(Fcb::reserved_offset);
    if (h == 0 || h > handles_.size()) return 0xFF;
    // Emptied in place rather than erased, which would shift the numbers that other open blocks
    // hold.
    handles_[h - 1] = Handle{};
    return 0x00;
}

int VirtualDos::open_files() const {
    return int(std::count_if(handles_.begin(), handles_.end(),
                             [](const Handle& h) { return h.entry != nullptr; }));
}

// ---- speaker ----

void VirtualSpeaker::end_current() {
    // The length is known only once a tone ends, so it is filled in afterwards; `on` must call
    // this before adding the next tone, while the last entry is still the old one.
    if (sounding_) tones.back().duration = clock_.ticks - started_;
}

void VirtualSpeaker::on(uint16_t divisor, uint16_t duration) {
    end_current();
    // A divisor of 1193 gives 1000 Hz; zero is recorded as frequency 0 instead of dividing by it.
    tones.push_back(Tone{divisor ? 1193180u / divisor : 0u, 0, duration});
    started_ = clock_.ticks;
    sounding_ = true;
}

void VirtualSpeaker::off() {
    if (sounding_) ++switch_offs;
    end_current();
    sounding_ = false;
}

} // namespace qp
