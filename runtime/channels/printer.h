// The parallel printers LPT1-LPT3 as channel devices. Every character goes to
// the printer through one interrupt 17h call, its status is judged at once,
// and the print position on the paper is counted here, since a printer cannot
// report it. The unused devices CAS1, COM1 and COM2 live here too: they have
// no operations and are marked unavailable at start-up.
#pragma once

#include "platform/platform.h"
#include "runtime/channels/channels.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qp {

constexpr uint8_t printer_default_width = 80;

// One parallel printer: its window and column, and its port.
struct PrinterUnit : PrinterWindow {
    uint8_t bios_number = 0; // the printer number passed to interrupt 17h: 0 = LPT1
    bool available = false;  // the BIOS data area held a port address at start-up
};

// The run-time error a printer status stands for, judged as a character's
// status is: 27 "Out of Paper", 25 "Device Fault", 24 "Device Timeout", or 0
// when it raises nothing.
uint8_t printer_status_error(uint8_t status);

class Printer {
public:
    Printer(Platform& platform, Channels& channels);
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // Installs the operations of LPT1-LPT3, CAS1, COM1 and COM2 into the
    // channels; their start steps run with the channels' device start steps.
    void install();

    // The start step of printer `unit` (0 = LPT1): for LPT1 the printer
    // channel is filled in first; a printer without a port address becomes
    // unavailable, one with a port is initialised.
    void init_printer(uint8_t unit);
    // All three, in the start order LPT3, LPT2, LPT1.
    void init_printers();

    // Sends one character to the printer of `record`'s device, judges the
    // status, adds LF after CR and counts the column, ending the line
    // automatically at the channel's width.
    void printer_put(PrinterUnit& unit, const Channel& record, uint8_t ch);
    // printer_put for each of `n` characters in order, with one BIOS block
    // call for every run of printing characters (20h-FFh) that ends no line.
    void printer_put_chars(PrinterUnit& unit, const Channel& record, const uint8_t* data, size_t n);
    // printer_put_chars of the `n` characters and then printer_put of a CR,
    // in one block when they are printing characters that fit the line.
    void printer_put_line(PrinterUnit& unit, const Channel& record, const uint8_t* data, size_t n);

    PrinterUnit& unit(uint8_t index) { return units_[index]; }

    // Puts the CR at line[n - 1] and, unless the record takes the CR alone,
    // its LF after it; answers the length of the line with its end.
    static size_t end_line_in(const Channel& record, uint8_t* line, size_t n);

private:
    // What a device's routines are handed: the owner and which device.
    struct DeviceSlot {
        Printer* printer = nullptr;
        PrinterUnit* unit = nullptr; // LPT1-LPT3's own (LPT1's for the others)
        int8_t device = 0;
    };

    void send(const PrinterUnit& unit, uint8_t ch);
    // Printing characters that end no line, in one block; the column counts
    // those printed, and a failure raises on the one that failed.
    void send_run(PrinterUnit& unit, const uint8_t* data, size_t n);
    // Printing characters that end no line, at line[0] to line[n - 2], then
    // a CR and its LF after them, in one block; `line` has room for n + 1.
    void send_line(PrinterUnit& unit, const Channel& record, uint8_t* line, size_t n);
    // printer_put_chars for a run that is not one of its common two: the
    // control characters one by one, the printing ones in pieces that end
    // where the width ends a line.
    [[gnu::noinline]] void put_chars_piecewise(PrinterUnit& unit, const Channel& record,
                                               const uint8_t* data, size_t n);

    static uint16_t op_open(void* slot, const OpCall& call);
    static uint16_t op_close(void* slot, const OpCall& call);
    static uint16_t op_set_width(void* slot, const OpCall& call);
    static uint16_t op_put_char(void* slot, const OpCall& call);
    static void op_put_chars(void* slot, Channel& record, const uint8_t* data, size_t n);
    static void op_put_line(void* slot, Channel& record, const uint8_t* data, size_t n,
                            size_t readable);
    static void op_put_printing_line(void* slot, Channel& record, const uint8_t* data, size_t n,
                                     size_t readable);
    static uint16_t op_column(void* slot, const OpCall& call);
    static uint16_t op_width(void* slot, const OpCall& call);
    static void lpt_start_step(void* slot);
    static void unavailable_start_step(void* slot);

    PrinterBios& bios_;
    BiosDataArea& bios_data_;
    Channels& channels_;
    std::array<PrinterUnit, 3> units_;
    std::array<DeviceSlot, 6> slots_; // LPT1, LPT2, LPT3, CAS1, COM1, COM2
    std::array<DeviceOps, 6> ops_;    // in the same order
};

} // namespace qp
