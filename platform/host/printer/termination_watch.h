// The printer as the run sees it on the host, with a SIGTERM or SIGHUP looked
// at before every character, and the screen shown before the end of the run
// waits for the printer. The run-time notices these only where it waits
// for a key, and once the start number is typed it never waits again: without
// this, a termination asked for while the letters print would be ignored and
// the run would go on to its end and report success. Here the character is
// not sent and the request unwinds to the program's entry, which lets what
// the printer already took reach the paper and ends by the signal.
#pragma once

#include "platform/bios.h"
#include "platform/host/signals.h"

#include <functional>
#include <utility>

namespace qp {

class TerminationWatch : public PrinterBios {
public:
    explicit TerminationWatch(PrinterBios& printer) : printer_(printer) {}
    ~TerminationWatch() override { close_on_termination(nullptr); }
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    // A termination that came while the printer waited is the run's end, not
    // the printer's failure: the wait it cut short answers like a time-out,
    // which the run must not report.
    uint8_t print_char(uint8_t printer, uint8_t ch) override {
        check_termination();
        uint8_t status = printer_.print_char(printer, ch);
        check_termination();
        return status;
    }
    // A block is looked at once, before its first character: a request that
    // comes while it goes is met at the next character sent.
    size_t print_block(uint8_t printer, const uint8_t* data, size_t n, uint8_t stop,
                       uint8_t& status) override {
        check_termination();
        size_t sent = printer_.print_block(printer, data, n, stop, status);
        check_termination();
        return sent;
    }
    // The printer's window, closed by a termination (at once when one is
    // pending): the run then sends its next characters through print_block,
    // which meets it. The watch lives no longer than the printer.
    Window* window(uint8_t printer) override {
        Window* window = printer_.window(printer);
        if (window) close_on_termination(&window->closed);
        return window;
    }
    uint8_t init_port(uint8_t printer) override { return printer_.init_port(printer); }
    // What the end of the run wrote on the screen (a report, "*Break*") is
    // shown by `show_screen` before the printer's end, which may wait for a
    // command, a pipe's reader or a CUPS job.
    void show_screen_with(std::function<void()> show_screen) {
        show_screen_ = std::move(show_screen);
    }
    // A failure the end meets because a termination cut its wait short is
    // that termination, with the printer's account of it.
    void finish() override {
        if (show_screen_) show_screen_();
        try {
            printer_.finish();
        } catch (const PrinterFailure& failure) {
            if (int signal = termination_signal()) throw TerminationRequest{signal, failure.what()};
            throw;
        }
    }
    std::string failure_account() const override { return printer_.failure_account(); }

private:
    PrinterBios& printer_;
    std::function<void()> show_screen_;
};

} // namespace qp
