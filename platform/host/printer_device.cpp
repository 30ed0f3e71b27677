// A character device as the printer. A printer (one that answers
// LPGETSTATUS) or a terminal takes each character with its own write, as the
// BIOS sends it, so each answer is that character's; the port's status
// register refines a failure (out of paper). The memory devices (/dev/null,
// /dev/full) answer every write alike: the first line is written at its line
// feed, and once that has worked they are buffered like a file.
#include "platform/host/printer_paper.h"

#include <linux/lp.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

namespace qp {

void HostPrinter::Paper::take_device(int fd, dev_t device) {
    int port = 0;
    port_status_ = ::ioctl(fd, LPGETSTATUS, &port) == 0;
    memory_device_ = major(device) == 1; // mem, null, zero, full, random, ...
    mode_ = memory_device_ ? Mode::each_line : Mode::each_char;
}

uint8_t HostPrinter::Paper::put_alone(uint8_t ch) {
    size_t written = 0;
    int error = 0;
    Outcome outcome = write_out(&ch, 1, written, error);
    if (outcome == Outcome::done) return status_ready;
    fail(outcome, error);
    return failure_status_;
}

uint8_t HostPrinter::Paper::port_status_of(uint8_t failure) {
    int port = 0;
    if (port_status_ && ::ioctl(fd_, LPGETSTATUS, &port) == 0) failure |= pc_printer_status(port);
    return failure;
}

uint8_t HostPrinter::Paper::ready_status() {
    int port = 0;
    if (port_status_ && ::ioctl(fd_, LPGETSTATUS, &port) == 0) return pc_printer_status(port);
    return status_ready;
}

} // namespace qp
