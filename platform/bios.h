// The PC BIOS services and data words that the run-time reaches the screen,
// the keyboard and the printer through. Each service is one small interface,
// implemented by the host (a real terminal, printer targets) and by the
// virtual machine that tests run on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace qp {

// Interrupt 10h: the text screen. Rows and columns are 0-based here, as the
// BIOS counts them.
class VideoBios {
public:
    virtual ~VideoBios() = default;
    // Function 00h: set the video mode (0, 1, 2, 3 or 7); blanks the screen.
    virtual void set_mode(uint8_t mode) = 0;
    // Function 01h: cursor shape; bit 5 of start_line hides the cursor.
    virtual void set_cursor_type(uint8_t start_line, uint8_t end_line) = 0;
    // Function 02h: the position of the next write and of the visible cursor.
    virtual void set_cursor_position(uint8_t page, uint8_t row, uint8_t column) = 0;
    // Function 06h: scroll the window up by `rows` rows (0 blanks the window);
    // blank rows in `attribute` enter below.
    virtual void scroll_up(uint8_t rows, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right,
                           uint8_t attribute) = 0;
    // Function 09h: `count` copies of `ch` from the cursor on; the cursor does
    // not move. Every code 00h-FFh shows its glyph.
    virtual void write_char(uint8_t ch, uint8_t page, uint8_t attribute, uint16_t count) = 0;
    // Function 0Fh: the mode in force.
    virtual uint8_t get_mode() = 0;
};

// One keystroke as interrupt 16h reports it: character code (0 for extended
// keys) and scan code.
struct KeyStroke {
    uint8_t code = 0;
    uint8_t scan = 0;
};

// Interrupt 16h: the keyboard.
class KeyboardBios {
public:
    virtual ~KeyboardBios() = default;
    // Function 01h: is a keystroke waiting? Does not wait or remove it.
    virtual bool key_waiting() = 0;
    // Function 00h: waits for a keystroke and removes it.
    virtual KeyStroke read_keystroke() = 0;
    // Idles until a keystroke waits, a break arrives (delivered through the
    // break vector before this returns), or the fast-tick clock reaches
    // `until_tick` (0: no limit). Stands for the processor halting between
    // interrupts: a wait costs no processor time. May return early.
    virtual void idle(uint64_t until_tick) = 0;
};

// The status byte interrupt 17h answers for a character, bit by bit.
namespace printer_status {
inline constexpr uint8_t time_out = 0x01;     // bit 0: the character was not taken in time
inline constexpr uint8_t io_error = 0x08;     // bit 3
inline constexpr uint8_t selected = 0x10;     // bit 4
inline constexpr uint8_t out_of_paper = 0x20; // bit 5
inline constexpr uint8_t acknowledge = 0x40;  // bit 6
inline constexpr uint8_t not_busy = 0x80;     // bit 7
// The answers of a printer: it took the character (not busy, selected); its
// paper ran out (bit 5, with the I/O error bit a port shows with it).
inline constexpr uint8_t ready = not_busy | selected;
inline constexpr uint8_t no_paper = out_of_paper | io_error;
} // namespace printer_status

// Interrupt 17h: the parallel printers; they answer the status above.
class PrinterBios {
public:
    virtual ~PrinterBios() = default;
    // Function 00h: print one character; answers the status.
    virtual uint8_t print_char(uint8_t printer, uint8_t ch) = 0;
    // Function 00h for each of `n` characters in order, stopping at the first
    // whose status has a bit of `stop` set. Answers how many were printed
    // before that one; `status` receives the stopping character's status, or
    // the last character's when none stopped (status_unset for n = 0). Every
    // character has the answer print_char would have given it: a printer that
    // takes a block at once overrides this, the others print one by one.
    static constexpr uint8_t status_unset = 0;
    virtual size_t print_block(uint8_t printer, const uint8_t* data, size_t n, uint8_t stop,
                               uint8_t& status) {
        status = status_unset;
        for (size_t i = 0; i < n; ++i) {
            status = print_char(printer, data[i]);
            if (status & stop) return i;
        }
        return n;
    }
    // A printer that buffers what it takes may lend the run a window on its
    // buffer: characters written at `next` (moving `next` on) are taken as
    // print_char takes them, each with the status "ready". The printer sees
    // how far `next` got at its next call, and then moves the window; the run
    // writes there only while next < end and `closed` is 0: the printer, or a
    // watch over it, closes the window when characters must go one call at a
    // time again, even from another thread or a signal handler. The window
    // lives as long as the printer; none (nullptr) by default.
    struct Window {
        static constexpr std::atomic<int> never{0}; // a flag that is never set
        uint8_t* next = nullptr;
        uint8_t* end = nullptr;
        std::atomic<int> closed{0};
    };
    virtual Window* window(uint8_t /*printer*/) { return nullptr; }
    // Function 01h: initialise the port; answers the status.
    virtual uint8_t init_port(uint8_t printer) = 0;
    // Ends the run's use of the printers: everything accepted reaches its
    // target. Called once by the end of the run, on every way out. A target
    // that fails only now (a command that exits in error, paper that does not
    // arrive) throws PrinterFailure, which the end reports.
    virtual void finish() {}
    // The host's account of the failure the printer answered while the
    // letters printed (what the host said, why), for the operator; empty when
    // there was none or nothing more is known than the status.
    virtual std::string failure_account() const { return {}; }
};

// A printer that fails at the end of the run: the status its paper's last
// character would have had (time-out, I/O error, out of paper), judged as the
// status of a character is, and the host's account of it, ready to show.
class PrinterFailure : public std::runtime_error {
public:
    explicit PrinterFailure(const std::string& account, uint8_t failure_status = 0x08)
        : std::runtime_error(account), status(failure_status) {}
    uint8_t status;
};

// The BIOS data area words that the run-time reads and writes (segment 0040h),
// and the DOS communication area byte that receives the end status.
struct BiosDataArea {
    uint16_t printer_port[3] = {0x378, 0, 0}; // 0040:0008, 000A, 000C: LPT1-LPT3, 0 when absent
    uint16_t equipment = 0x0021;              // 0040:0010: the equipment word
    uint16_t word_0012 = 0;                   // 0040:0012
    uint16_t page_start = 0;                  // 0040:004E: start offset of the display page
    uint8_t end_status = 0;                   // 0050:0001: the run's end status
};

// The speaker gate (port 61h) with timer channel 2 (ports 42h, 43h) as its
// tone source.
class Speaker {
public:
    virtual ~Speaker() = default;
    // Square wave of 1193180 / divisor Hz on the speaker until switched off.
    // `duration`: the fast ticks the tone is meant to last, for a speaker
    // that sounds on its own (a Linux console's tone generator), so that the
    // tone ends on time even while nobody is there to switch it off.
    virtual void on(uint16_t divisor, uint16_t duration) = 0;
    virtual void off() = 0;
};

// The 8253 timer as the tone queue uses it: a count of fast ticks of
// 2048/1193180 s (about 1.716 ms) on a monotonic clock.
class TickClock {
public:
    virtual ~TickClock() = default;
    virtual uint64_t now() = 0;
    // Waits until the count reaches `tick`, without processor time; may
    // return early when a signal arrives.
    virtual void wait_until(uint64_t tick) = 0;
};

} // namespace qp
