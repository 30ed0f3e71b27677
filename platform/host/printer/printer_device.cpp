// A character device as the printer, or anything else that is neither a
// file nor a pipe. A printer (one that answers LPGETSTATUS) or a terminal
// takes each character with its own write, as the BIOS sends it, so each
// answer is that character's; the port's status register refines a failure
// (out of paper). The memory devices (/dev/null, /dev/full) answer every
// write alike: the first line is written at its line feed, and once that has
// worked they are buffered like a file. Other targets are written at every
// line feed (a block device never comes here from the command line, which
// refuses every disk as a printer).
//
// A terminal line (a serial port such as /dev/ttyS0 or /dev/ttyUSB0, a pty)
// takes the paper's bytes as they are: its output processing (which would
// turn each LF into CR LF) is off for the run, its speed, flow control and
// everything else kept, and its settings are put back at the end, on every
// way out (the fatal signals' handlers too). The run's own terminal is left
// as it is: the screen is drawn on it.
#include "platform/host/printer/printer_port.h"

#include "platform/host/signals.h"

#include <linux/lp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace qp {

namespace {

// Whether the terminal `fd` is the run's own: its controlling terminal, or
// the one its standard input, output or error is.
bool own_terminal(int fd, dev_t device) {
    if (::tcgetsid(fd) != -1) return true;
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat st {};
        if (::isatty(standard) && ::fstat(standard, &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == device)
            return true;
    }
    return false;
}

class DevicePort final : public HostPrinter::Port {
public:
    // `device`: a character device's number, or 0 for anything else.
    DevicePort(std::string name, double timeout_seconds, int fd, bool owned, dev_t device)
        : Port(std::move(name), timeout_seconds, HostPrinter::buffer_size) {
        use_descriptor(fd, owned);
        int port = 0;
        port_status_ = device != 0 && ::ioctl(fd, LPGETSTATUS, &port) == 0;
        memory_device_ = device != 0 && major(device) == 1; // mem, null, zero, full, random, ...
        mode_ = device != 0 && !memory_device_ ? Mode::each_char : Mode::each_line;
        if (device != 0 && ::isatty(fd) && !own_terminal(fd, device)) take_line(fd);
    }
    ~DevicePort() override { give_line_back(); }

private:
    // The line's output processing off, everything else as it was.
    void take_line(int fd) {
        termios raw{};
        if (::tcgetattr(fd, &line_saved_) != 0) return;
        raw = line_saved_;
        raw.c_oflag &= ~tcflag_t(OPOST);
        arm_line_restore(fd, line_saved_); // first: a fatal signal in between finds it
        if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
            disarm_line_restore();
            return;
        }
        line_fd_ = fd;
    }
    // At once: what was written was processed as it was written, and a line
    // held up by its flow control must not hold the end up.
    void give_line_back() {
        if (line_fd_ < 0) return;
        ::tcsetattr(line_fd_, TCSANOW, &line_saved_);
        disarm_line_restore();
        line_fd_ = -1;
    }
    void end_before_close(bool, std::string&, uint8_t&) override { give_line_back(); }

    void line_went() override {
        if (memory_device_) mode_ = Mode::blocks;
    }
    uint8_t with_port_status(uint8_t failure) override {
        int port = 0;
        if (port_status_ && ::ioctl(fd_, LPGETSTATUS, &port) == 0)
            failure |= pc_printer_status(port);
        return failure;
    }
    uint8_t ready_status() override {
        int port = 0;
        if (port_status_ && ::ioctl(fd_, LPGETSTATUS, &port) == 0) return pc_printer_status(port);
        return printer_status::ready;
    }

    bool memory_device_ = false; // /dev/null and its kind
    bool port_status_ = false;   // the device answers LPGETSTATUS
    int line_fd_ = -1;           // a terminal line whose settings the run changed
    termios line_saved_{};
};

} // namespace

std::unique_ptr<HostPrinter::Port> device_port(std::string name, double timeout_seconds, int fd,
                                               bool owned, dev_t device) {
    return std::make_unique<DevicePort>(std::move(name), timeout_seconds, fd, owned, device);
}

} // namespace qp
