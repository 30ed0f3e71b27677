// A character device as the printer, or anything else that is neither a
// file nor a pipe. A printer (one that answers LPGETSTATUS) or a terminal
// takes each character with its own write, as the BIOS sends it, so each
// answer is that character's; the port's status register refines a failure
// (out of paper). The memory devices (/dev/null, /dev/full) answer every
// write alike: the first line is written at its line feed, and once that has
// worked they are buffered like a file. Other targets (a block device) are
// written at every line feed.
#include "platform/host/printer/printer_paper.h"

#include <linux/lp.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

namespace qp {

namespace {

class DevicePaper final : public HostPrinter::Paper {
public:
    // `device`: a character device's number, or 0 for anything else.
    DevicePaper(std::string name, double timeout_seconds, int fd, bool owned, dev_t device)
        : Paper(std::move(name), timeout_seconds, HostPrinter::buffer_size) {
        use_descriptor(fd, owned);
        int port = 0;
        port_status_ = device != 0 && ::ioctl(fd, LPGETSTATUS, &port) == 0;
        memory_device_ = device != 0 && major(device) == 1; // mem, null, zero, full, random, ...
        mode_ = device != 0 && !memory_device_ ? Mode::each_char : Mode::each_line;
    }

private:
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
};

} // namespace

std::unique_ptr<HostPrinter::Paper> device_paper(std::string name, double timeout_seconds, int fd,
                                                 bool owned, dev_t device) {
    return std::make_unique<DevicePaper>(std::move(name), timeout_seconds, fd, owned, device);
}

} // namespace qp
