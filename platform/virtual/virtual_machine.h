// The recording machine that tests run on: every platform service held in
// memory, recording what happened (screen cells, paper bytes, tones, records
// read) so that tests assert behaviour, not calls. No test sleeps: time is a
// virtual tick count that advances only when the run waits.
#pragma once

#include "platform/platform.h"
#include "platform/text_screen.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// The screen: video memory as the BIOS keeps it, for tests to read.
class VirtualVideo final : public TextScreen {
public:
    using TextScreen::TextScreen;
};

class VirtualClock : public TickClock {
public:
    uint64_t now() override { return ticks; }
    void wait_until(uint64_t tick) override { ticks = std::max(ticks, tick); }
    uint64_t ticks = 1;
};

class VirtualKeyboard : public KeyboardBios {
public:
    VirtualKeyboard(Interrupts& interrupts, VirtualClock& clock)
        : interrupts_(interrupts), clock_(clock) {}

    // The script: keystrokes and breaks, taken in order. When the script runs
    // out while a key is awaited, a break arrives (as at the end of piped input).
    void type(std::string_view text);       // each byte as a typed character, scan 0
    void press(uint8_t code, uint8_t scan); // one keystroke
    void extended(uint8_t scan) { press(0, scan); }
    void send_break(); // a Ctrl-Break at this point of the script

    bool key_waiting() override;
    KeyStroke read_keystroke() override;
    void idle(uint64_t until_tick) override;

    size_t keys_left() const { return script_.size(); }

private:
    struct Event {
        bool is_break;
        KeyStroke key;
    };
    void deliver_breaks();
    Interrupts& interrupts_;
    VirtualClock& clock_;
    std::deque<Event> script_;
};

class VirtualPrinter : public PrinterBios {
public:
    uint8_t print_char(uint8_t printer, uint8_t ch) override;
    uint8_t init_port(uint8_t printer) override;
    void finish() override;

    // The printer answers `status` for the character with this 0-based index
    // among all characters sent to `printer` (accepted or not).
    void answer_at(size_t index, uint8_t status, uint8_t printer = 0) {
        take_window();
        scripted_[printer][index] = status;
        reopen_window();
    }
    // From this index on, every character gets `status`.
    void answer_from(size_t index, uint8_t status, uint8_t printer = 0) {
        take_window();
        from_index_[printer] = index;
        from_status_[printer] = status;
        reopen_window();
    }

    // LPT1 lends a window of up to `size` characters on a buffer of its own,
    // as a printer that buffers does (0, the default: none). The window ends
    // before the next character the script answers other than ready.
    void lend_window(size_t size);
    // Takes what the run wrote into the window, as the next call would:
    // before paper and sent are looked at.
    void take_window();
    Window* window(uint8_t printer) override;

    std::string paper[3]; // every byte each printer took
    size_t sent[3] = {};  // characters sent, taken or not
    int inits[3] = {};
    int finishes = 0;
    // When not 0, finish() fails with this status, as a target that fails
    // only at the end does (PrinterFailure, with no account of its own).
    uint8_t finish_status = 0;

private:
    uint8_t scripted_answer(uint8_t printer, size_t index) const;
    void reopen_window();

    std::map<size_t, uint8_t> scripted_[3];
    size_t from_index_[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    uint8_t from_status_[3] = {};
    std::vector<uint8_t> window_buffer_;
    Window window_;
};

class VirtualDos : public DosServices {
public:
    explicit VirtualDos(Interrupts& interrupts) : interrupts_(interrupts) {}

    // A file on a drive (0 = default, 1 = A, ...), named "NAME" or "NAME.EXT";
    // looked up without regard to case, as the host does. Files may be added,
    // changed and removed while others are open: an open file keeps reading
    // its own content, up to the size it had when it was opened.
    void add_file(uint8_t drive, std::string_view name, std::string_view content);
    void add_file(std::string_view name, std::string_view content) { add_file(0, name, content); }
    // The content of the file, to change in place (valid while the file is on
    // the drive); null when there is none.
    std::string* file(uint8_t drive, std::string_view name);
    void remove_file(uint8_t drive, std::string_view name);

    enum class Call { open, read, close };
    // The nth call (1-based, counted from now on) of that kind raises the
    // critical error `code` instead of doing its work.
    void inject_critical_error(Call call, int nth, uint8_t code);

    void set_disk_transfer_address(uint8_t* buffer) override { dta_ = buffer; }
    uint8_t open_file(Fcb& fcb) override;
    uint8_t random_read(Fcb& fcb) override;
    uint8_t close_file(Fcb& fcb) override;
    std::string last_failure() const override { return last_failure_; }

    struct RecordRead {
        std::string file; // "NAME.EXT" as stored
        uint32_t record;
        uint8_t answer;
    };
    std::vector<RecordRead> records_read;
    int opens = 0, closes = 0;
    int open_files() const;

private:
    struct Entry {
        std::string name;
        std::string content;
    };
    // An open file shares its entry, so that removing the entry from its
    // drive leaves the open file whole.
    struct Handle {
        std::shared_ptr<const Entry> entry;
        size_t size_at_open = 0;
    };
    bool critical(Call call);
    std::shared_ptr<Entry> find(uint8_t drive, const Fcb& fcb);
    Interrupts& interrupts_;
    uint8_t* dta_ = nullptr;
    std::map<uint8_t, std::vector<std::shared_ptr<Entry>>> drives_;
    std::vector<Handle> handles_;
    int calls_[3] = {};
    struct Fault {
        Call call;
        int at;
        uint8_t code;
    };
    std::vector<Fault> faults_;
    std::string last_failure_;
};

class VirtualSpeaker : public Speaker {
public:
    explicit VirtualSpeaker(VirtualClock& clock) : clock_(clock) {}
    void on(uint16_t divisor, uint16_t duration) override;
    void off() override;

    struct Tone {
        unsigned frequency; // Hz, 1193180 / divisor
        uint64_t duration;  // fast ticks; 0 while still sounding
        uint16_t meant;     // fast ticks it was meant to last
    };
    // Every tone in order; one switched to another without the speaker going off
    // counts as two tones.
    std::vector<Tone> tones;
    bool sounding() const { return sounding_; }
    int switch_offs = 0; // times a sounding speaker was switched off

private:
    void end_current();
    VirtualClock& clock_;
    bool sounding_ = false;
    uint64_t started_ = 0;
};

// Records every notice, in order.
class VirtualProgress : public ProgressNotice {
public:
    struct Letter {
        size_t number, count;
        std::string name;
        bool operator==(const Letter&) const = default;
    };
    void letter_opened(size_t number, size_t count, std::string_view name) override {
        letters.push_back({number, count, std::string(name)});
    }
    std::vector<Letter> letters;
};

struct VirtualMachine {
    explicit VirtualMachine(uint8_t start_mode = 3)
        : video(start_mode), keyboard(interrupts, clock), dos(interrupts), speaker(clock) {}
    VirtualMachine(const VirtualMachine&) = delete;

    Interrupts interrupts;
    VirtualClock clock;
    VirtualVideo video;
    VirtualKeyboard keyboard;
    VirtualPrinter printer;
    BiosDataArea bios_data;
    VirtualDos dos;
    VirtualSpeaker speaker;
    VirtualProgress progress;

    Platform platform() {
        return Platform{video,   keyboard, printer,    bios_data, dos,
                        speaker, clock,    interrupts, progress};
    }
};

} // namespace qp
