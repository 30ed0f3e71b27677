// LPT1 on the host: the printer's paper goes to a file (appended to, like
// paper that piles up), a device node such as /dev/usb/lp0, standard output,
// or the standard input of a command. The BIOS status byte of each character
// comes from what the host says of the write: disk full is out of paper, any
// other write error an I/O error, no progress for the time-out a time-out.
#pragma once

#include "platform/bios.h"
#include "platform/host/printer_error.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// Where the paper goes, as the --printer option names it.
struct PrinterTarget {
    enum class Kind {
        path,            // a file or a device node
        standard_output, // "-"
        command,         // "|COMMAND", run by /bin/sh with the paper on its standard input
        none,            // "none": no printer port at all
    };
    Kind kind = Kind::standard_output;
    std::string text; // the path or the command
};

// Reads a target text: "-" is standard output, "|COMMAND" a command, "none"
// no printer, anything else a path. PrinterError for "|" without a command.
PrinterTarget parse_printer_target(std::string_view text);

// Standard output when it is not a terminal, else the file LPT1.PRN.
PrinterTarget default_printer_target();

// The PC status byte of a parallel port status register as the kernel's
// LPGETSTATUS reads it: the BIOS inverts bits 6 (acknowledge) and 3 (I/O
// error); bits 0 to 2 are the BIOS's own (0 means no time-out).
inline uint8_t pc_printer_status(int port_status) {
    return uint8_t((port_status & 0xF8) ^ 0x48);
}

class HostPrinter : public PrinterBios {
public:
    static constexpr size_t buffer_size = 128 * 1024;
    // A regular file's buffers: one filled by the run, the other full and
    // waiting for (or being written by) the writer thread. Larger ones
    // measure faster, up to 1 MiB, as the run hands over and wakes the
    // writer less often; more of them measure no faster, and more or larger
    // ones would take the peak memory past its limit.
    static constexpr size_t file_buffers = 2;
    static constexpr size_t file_buffer_size = 1024 * 1024;

    // Opens the target (starts the command); PrinterError when it cannot.
    // `timeout_seconds`: how long a character may wait without any progress.
    explicit HostPrinter(const PrinterTarget& target, double timeout_seconds = 30);
    ~HostPrinter() override; // finishes quietly when finish() was not called
    HostPrinter(const HostPrinter&) = delete;
    HostPrinter& operator=(const HostPrinter&) = delete;

    // The port the paper goes out through: the target and the way bytes get
    // to it, one kind of port for each kind of target.
    class Port;

    // False for the target "none": the run then has no port address for LPT1.
    bool has_port() const { return port_ != nullptr; }

    uint8_t print_char(uint8_t printer, uint8_t ch) override;
    // Takes the block into the buffer at once where the target buffers.
    size_t print_block(uint8_t printer, const uint8_t* data, size_t n, uint8_t stop,
                       uint8_t& status) override;
    // While `flag` is non-zero (the run is ending on a termination), a wait
    // for the target to take bytes gives up at once, answered as the
    // time-out it cuts short; what stays buffered is told by finish().
    void give_up_waiting_when(const std::atomic<int>& flag);
    // Called at every look a wait for the target takes (at least every
    // 100 ms, and at some steps of writing that may wait), on the run's
    // thread, so it must be cheap when it has nothing to do: the run's
    // screen is kept current while the printer holds it up (a resume or a
    // new size redraws it).
    void while_waiting(std::function<void()> look);
    // A window on the buffer while the target takes blocks without writing
    // at a line feed: a regular file within its reserved space, a memory
    // device once its first line went.
    Window* window(uint8_t printer) override;
    uint8_t init_port(uint8_t printer) override;
    // Sends what is still buffered (after what a file's writer thread has in
    // hand, and ends that thread), trims and syncs a file, waits for a pipe's
    // reader to take what the pipe holds, closes the target and waits for a
    // command (ending one that lingers). The end waits at most one time-out
    // without progress in all. Throws PrinterFailure, once everything is
    // closed, for what the run could not see: paper that the printer had
    // taken but did not arrive (a time-out or a fault), a file that would not
    // sync, a command that failed or had to be ended.
    void finish() override;
    // Why the printer failed while the letters printed, in the host's words.
    std::string failure_account() const override;
    // What the target itself said for the operator, once finished: a printer
    // command's standard output and error, as "printer command: ..." lines.
    std::vector<std::string> notes() const;
    // Where the paper went, for a file, once finished and whole; or empty.
    std::string delivery() const;

private:
    [[gnu::noinline]] size_t one_by_one(uint8_t printer, const uint8_t* data, size_t n,
                                        uint8_t stop, uint8_t& status);

    std::unique_ptr<Port> port_;
};

} // namespace qp
