#include "runtime/channels/printer.h"

#include "runtime/channels/byte_scan.h"
#include "runtime/error.h"

#include <algorithm>
#include <cstring>

namespace qp {

namespace {

constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;

// A control character: one that moves no print position. A function object,
// so that the byte scans look at it inline.
constexpr auto is_control = [](uint8_t c) { return c < 0x20; };

constexpr int8_t slot_devices[6] = {device_lpt1, device_lpt2, device_lpt3,
                                    device_cas1, device_com1, device_com2};

// The judgement of the status the BIOS answers for a character, tests in this
// order: out of paper counts only together with the I/O error bit; bit 5
// alone and bits 4, 6 and 7 raise nothing.
// The status bits on which judge_status raises an error.
constexpr uint8_t status_failing = printer_status::io_error | printer_status::time_out;

constexpr uint8_t status_error(uint8_t status) {
    using printer_status::no_paper;
    if ((status & no_paper) == no_paper) return err_out_of_paper;
    if (status & printer_status::io_error) return err_device_fault;
    if (status & printer_status::time_out) return err_device_timeout;
    return 0;
}

inline void judge_status(uint8_t status) {
    if (uint8_t error = status_error(status)) raise_error(error);
}

} // namespace

uint8_t printer_status_error(uint8_t status) {
    return status_error(status);
}

Printer::Printer(Platform& platform, Channels& channels)
    : bios_(platform.printer), bios_data_(platform.bios_data), channels_(channels) {
    for (uint8_t i = 0; i < units_.size(); ++i)
        units_[i].bios_number = i;
    for (uint8_t i = 0; i < slots_.size(); ++i) {
        slots_[i] = DeviceSlot{this, &units_[i < 3 ? i : 0], slot_devices[i]};
        ops_[i].device = &slots_[i];
    }
    for (uint8_t i = 0; i < 3; ++i) {
        ops_[i]
            .set(Op::open, op_open)
            .set(Op::close, op_close)
            .set(Op::set_width, op_set_width)
            .set(Op::put_char, op_put_char)
            .set(Op::column, op_column)
            .set(Op::width, op_width);
        ops_[i].start_step = lpt_start_step;
        ops_[i].put_chars = op_put_chars;
        ops_[i].put_line = op_put_line;
        ops_[i].put_printing_line = op_put_printing_line;
        ops_[i].window = &units_[i];    // its column is what op_column answers
        ops_[i].width_in_record = true; // what op_width answers
    }
    for (uint8_t i = 3; i < 6; ++i)
        ops_[i].start_step = unavailable_start_step;
}

void Printer::install() {
    for (uint8_t i = 0; i < slots_.size(); ++i)
        channels_.install_device(slots_[i].device, &ops_[i]);
}

void Printer::init_printer(uint8_t index) {
    if (index == 0) {
        Channel& channel = channels_.printer_channel();
        channel.mode = mode_output;
        channel.device = device_lpt1;
        channel.width = printer_default_width;
    }
    PrinterUnit& unit = units_[index];
    // BIOS data area 0040:0008 + 2 * index: the port base address, 0 when absent.
    if (bios_data_.printer_port[index] == 0) {
        unit.available = false;
        channels_.mark_unavailable(slots_[index].device);
        return;
    }
    unit.available = true;
    bios_.init_port(unit.bios_number); // interrupt 17h function 01h; the status is of no use
    PrinterBios::Window* room = bios_.window(unit.bios_number);
    unit.window = room ? room : &no_window;
}

void Printer::init_printers() {
    for (uint8_t index : {2, 1, 0})
        init_printer(index);
}

void Printer::send(const PrinterUnit& unit, uint8_t ch) {
    judge_status(bios_.print_char(unit.bios_number, ch)); // interrupt 17h function 00h
}

void Printer::printer_put(PrinterUnit& unit, const Channel& record, uint8_t ch) {
    if (ch == cr) {
        // CR and the LF that follows it in one call, judged as two: the LF
        // goes only when the CR did. A printer opened as a random file of
        // unlimited width gets the CR alone.
        static constexpr uint8_t line_end[2] = {cr, lf};
        size_t n = takes_cr_alone(record) ? 1 : 2;
        uint8_t status = 0;
        if (bios_.print_block(unit.bios_number, line_end, n, status_failing, status) < n)
            judge_status(status);
        unit.column = 0;
        return; // column 0 never reaches a width of 1 or more
    }
    send(unit, ch);
    if (ch < 0x20) return; // LF, TAB, form feed and the like do not move the column
    ++unit.column;
    if (record.width != unlimited_width && unit.column >= record.width)
        printer_put(unit, record, cr); // the automatic line end
}

void Printer::send_run(PrinterUnit& unit, const uint8_t* data, size_t n) {
    uint8_t status = 0;
    size_t printed = bios_.print_block(unit.bios_number, data, n, status_failing, status);
    unit.column = uint8_t(unit.column + printed); // counts modulo 256, as one by one
    if (printed < n) judge_status(status);        // raises: a failing bit is set
}

size_t Printer::end_line_in(const Channel& record, uint8_t* line, size_t n) {
    return PrinterWindow::end_line(line, n - 1, takes_cr_alone(record));
}

void Printer::send_line(PrinterUnit& unit, const Channel& record, uint8_t* line, size_t n) {
    size_t total = end_line_in(record, line, n);
    uint8_t status = 0;
    size_t printed = bios_.print_block(unit.bios_number, line, total, status_failing, status);
    if (printed == total) {
        unit.column = 0;
        return;
    }
    // The characters before the failure count; a CR that failed, or whose LF
    // failed, has not reset the column.
    unit.column = uint8_t(unit.column + std::min(printed, n - 1));
    judge_status(status); // raises: a failing bit is set
}

void Printer::printer_put_chars(PrinterUnit& unit, const Channel& record, const uint8_t* data,
                                size_t n) {
    // Most runs are printing characters that end before the width, perhaps
    // with a CR after them: one block (with the LF the CR brings). A run
    // that may end a line is copied as it is looked at, with room for its LF.
    if (record.width == unlimited_width || unit.column + n <= record.width) {
        if (n <= 256) {
            uint8_t line[257];
            size_t printing = copy_run_before(data, n, line, is_control);
            if (printing == n && unit.column + n < record.width) return send_run(unit, data, n);
            if (printing == n - 1 && data[n - 1] == cr) return send_line(unit, record, line, n);
        } else if (printing_run(data, n) == n && unit.column + n < record.width) {
            return send_run(unit, data, n);
        }
    }
    put_chars_piecewise(unit, record, data, n);
}

void Printer::printer_put_line(PrinterUnit& unit, const Channel& record, const uint8_t* data,
                               size_t n) {
    // The line and its CR as one run of n + 1, when that is one of
    // printer_put_chars's lines: copied as it is looked at, with room for
    // the LF.
    if (n < 256 && (record.width == unlimited_width || unit.column + n + 1 <= record.width)) {
        uint8_t line[257];
        if (copy_run_before(data, n, line, is_control) == n)
            return send_line(unit, record, line, n + 1);
    }
    if (n) printer_put_chars(unit, record, data, n);
    printer_put(unit, record, cr);
}

void Printer::put_chars_piecewise(PrinterUnit& unit, const Channel& record, const uint8_t* data,
                                  size_t n) {
    const uint8_t* end = data + n;
    while (data < end) {
        if (*data < 0x20) {
            printer_put(unit, record, *data++);
            continue;
        }
        // A run of printing characters, cut where the column reaches the
        // width: the last one of such a piece ends the line.
        const uint8_t* run_end = data + printing_run(data, size_t(end - data));
        while (data < run_end) {
            size_t piece = size_t(run_end - data);
            bool limited = record.width != unlimited_width;
            if (limited)
                piece = std::min<size_t>(
                    piece, unit.column < record.width ? size_t(record.width - unit.column) : 1);
            send_run(unit, data, piece);
            data += piece;
            if (limited && unit.column >= record.width)
                printer_put(unit, record, 0x0D); // the automatic line end
        }
    }
}

// ---- the LPT1-LPT3 operations ----

uint16_t Printer::op_open(void* slot, const OpCall& call) {
    auto& s = *static_cast<DeviceSlot*>(slot);
    const OpenRequest& request = *call.open;
    Channel* record = s.printer->channels_.create_channel(request.file_number, s.device,
                                                          mode_output | mode_random,
                                                          printer_default_width, 0, request.mode);
    record->mode = request.mode;
    return 0;
}

uint16_t Printer::op_close(void* slot, const OpCall& call) {
    static_cast<DeviceSlot*>(slot)->printer->channels_.release_channel(call.record);
    return 0;
}

uint16_t Printer::op_set_width(void*, const OpCall& call) {
    // A width of 0 would end every line at once, without end.
    if (call.value == 0 || call.value > unlimited_width) raise_error(err_illegal_function_call);
    call.record->width = uint8_t(call.value);
    return 0;
}

uint16_t Printer::op_put_char(void* slot, const OpCall& call) {
    auto& s = *static_cast<DeviceSlot*>(slot);
    s.printer->printer_put(*s.unit, *call.record, uint8_t(call.value));
    return 0;
}

namespace {

// Puts the common runs straight into the printer's window, when it has room
// for the run and an LF: printing characters that end before the width, and
// printing characters with a CR after them (with_cr: the CR is not in the
// data), a line that then ends. There each character is taken with the
// status "ready", as the printer promises. Answers whether the run went;
// when not, nothing of it was taken.
template <bool with_cr>
[[gnu::always_inline]] inline bool put_in_window(PrinterUnit& unit, const Channel& record,
                                                 const uint8_t* data, size_t n) {
    size_t total = n + with_cr; // the run's characters, its CR included
    if (total == 0 || total > 256) return false;
    if (record.width != unlimited_width && unit.column + total > record.width) return false;
    if (!unit.window_open(total + 1)) return false;
    uint8_t* line = unit.window->next;
    size_t printing = copy_run_before(data, n, line, is_control);
    if (!with_cr && printing == n && unit.column + n < record.width) {
        unit.window->next += n;
        unit.column = uint8_t(unit.column + n);
        return true;
    }
    if (with_cr ? printing == n : printing == n - 1 && data[n - 1] == cr) {
        unit.window->next += Printer::end_line_in(record, line, total);
        unit.column = 0;
        return true;
    }
    return false;
}

constexpr size_t line_move = PrinterWindow::line_move;

} // namespace

void Printer::op_put_chars(void* slot, Channel& record, const uint8_t* data, size_t n) {
    auto& s = *static_cast<DeviceSlot*>(slot);
    PrinterUnit& unit = *s.unit;
    if (!put_in_window<false>(unit, record, data, n))
        s.printer->printer_put_chars(unit, record, data, n);
}

void Printer::op_put_line(void* slot, Channel& record, const uint8_t* data, size_t n,
                          size_t readable) {
    auto& s = *static_cast<DeviceSlot*>(slot);
    PrinterUnit& unit = *s.unit;
    bool went = n < line_move && readable >= line_move
                    ? unit.put_short_line<false>(data, n, record.width, takes_cr_alone(record))
                    : put_in_window<true>(unit, record, data, n);
    // Otherwise through the printer's calls.
    if (!went) s.printer->printer_put_line(unit, record, data, n);
}

void Printer::op_put_printing_line(void* slot, Channel& record, const uint8_t* data, size_t n,
                                   size_t readable) {
    // A short line whose CR falls within the width goes at once, when its
    // source may be read that far; any other goes as any line.
    auto& s = *static_cast<DeviceSlot*>(slot);
    if (!(readable >= line_move &&
          s.unit->put_short_line<true>(data, n, record.width, takes_cr_alone(record))))
        op_put_line(slot, record, data, n, readable);
}

uint16_t Printer::op_column(void* slot, const OpCall&) {
    auto& s = *static_cast<DeviceSlot*>(slot);
    return s.unit->column;
}

uint16_t Printer::op_width(void*, const OpCall& call) {
    return call.record->width;
}

void Printer::lpt_start_step(void* slot) {
    auto& s = *static_cast<DeviceSlot*>(slot);
    s.printer->init_printer(uint8_t(s.unit - s.printer->units_.data()));
}

void Printer::unavailable_start_step(void* slot) {
    auto& s = *static_cast<DeviceSlot*>(slot);
    s.printer->channels_.mark_unavailable(s.device);
}

} // namespace qp
