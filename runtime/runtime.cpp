#include "runtime/runtime.h"

#include <cstdio>
#include <string>

namespace qp {

RunTime::RunTime(Platform& platform, const ProgramImage& program)
    : platform_(platform), screen_(platform, state_),
      keyboard_(platform, screen_, channels_, state_), console_(screen_, keyboard_, channels_),
      printer_(platform, channels_), print_(channels_), files_(platform, channels_, state_),
      program_(program), data_(program.data) {
    state_.break_stop_routine = [](void* self) { static_cast<RunTime*>(self)->break_stop(); };
    state_.break_stop_context = this;
    console_.install();
    printer_.install();
    files_.install();
}

// ---- start-up ----

void RunTime::start_run() {
    // No error being handled, the DATA's cursor before its first entry.
    state_.error_handler = ErrorHandler::report_error;
    state_.break_flag = false;
    data_.restore();
    ended_ = false;
    reported_error_ = 0;
    // The screen in a text mode, with the interrupt hooks in place.
    hook_interrupts();
    screen_.screen_init();
    // The devices: the printers prepared, the unused devices unavailable.
    channels_.device_start_steps();
}

void RunTime::hook_interrupts() {
    saved_.vectors = platform_.interrupts;
    saved_.equipment = platform_.bios_data.equipment;
    saved_.word_0012 = platform_.bios_data.word_0012;
    platform_.interrupts.break_vector = [](void* self) {
        static_cast<RunTime*>(self)->break_hook();
    };
    platform_.interrupts.break_context = this;
    platform_.interrupts.critical_error_vector = [](void* self, uint8_t code) {
        static_cast<RunTime*>(self)->critical_error_hook(code);
    };
    platform_.interrupts.critical_error_context = this;
}

// ---- the hooks ----

void RunTime::break_hook() {
    screen_.stop_tone();
    keyboard_.cancel_function_key_text();
    state_.break_flag = true;
}

void RunTime::critical_error_hook(uint8_t code) {
    // DOS's own question (abort, retry, ignore) is never asked: the DOS call
    // is abandoned and the file step fails with the matching error.
    switch (code) {
    case critical_write_protect: raise_error(err_disk_write_protect);
    case critical_drive_not_ready: raise_error(err_disk_not_ready);
    default: raise_error(err_disk_media_error);
    }
}

// ---- reports and the end of the run ----

void RunTime::screen_text(std::string_view text) {
    for (char c : text)
        screen_.console_write_char(uint8_t(c));
}

namespace {

// "SSSS:OOOO": four upper-case hexadecimal digits, a colon and four more.
std::string location_text(const ErrorLocation& location) {
    char text[10];
    std::snprintf(text, sizeof text, "%04X:%04X", location.segment, location.offset);
    return text;
}

constexpr char line_end = 0x0D; // CR: the screen moves to column 1 of the next row

} // namespace

void RunTime::report_error(const RunTimeError& error) {
    ending_location_ = error.location;
    reported_error_ = error.number();
    keep_disk_failure(error);
    screen_text(std::string(1, line_end) + std::string(error_message(error.number())) +
                " at address " + location_text(error.location) + line_end);
    finish_run(3);
}

void RunTime::keep_disk_failure(const RunTimeError& error) {
    // A letter that is missing or cannot be read: the disk's own account of
    // it, beside the report, names the letter the run was at.
    switch (error.number()) {
    case err_file_not_found:
    case err_disk_write_protect:
    case err_disk_not_ready:
    case err_disk_media_error: break;
    default: return;
    }
    std::string account = platform_.dos.last_failure();
    size_t number = data_.cursor();
    if (account.empty() || number == 0) return;
    disk_failure_ =
        "letter " + std::to_string(number) + " (" + std::string(data_[number - 1]) + ") " + account;
}

void RunTime::break_stop() {
    ending_location_ = program_.input_call;
    screen_text(std::string(1, line_end) + "*Break*");
    finish_run(3);
}

void RunTime::end_run() {
    ending_location_ = program_.end_call;
    finish_run(0);
}

void RunTime::close_files_at_end() {
    // A disk error while a file is closed here is reported once; the failed
    // close has released the record, so the end goes on and never closes it
    // again.
    while (Channel* record = channels_.open_list()) {
        try {
            files_.close_channel(record->file_number);
        } catch (const RunTimeError& error) {
            report_at_end(error);
        }
    }
}

void RunTime::report_at_end(const RunTimeError& error) {
    // One run, one report: after an error report or a break, a failure met
    // while the run ends is not shown again (the host's account of a printer
    // failure still goes to the operator, see printer_failure).
    if (platform_.bios_data.end_status != 0) return;
    screen_text(std::string(error_message(error.number())) + " at address " +
                location_text(ending_location_) + line_end + line_end);
    platform_.bios_data.end_status = 3;
}

void RunTime::finish_printer() {
    // Nothing more is sent: the paper the run accepted reaches its target. A
    // target that fails only now (a command that exits in error) is reported.
    try {
        platform_.printer.finish();
    } catch (const PrinterFailure& failure) {
        // The host's own account of the failure (a command's exit status,
        // paper that did not arrive) is kept for the program to show as well.
        printer_failure_ = failure.what();
        uint8_t number = printer_status_error(failure.status);
        report_at_end(RunTimeError(number ? number : uint8_t(err_device_fault)));
    } catch (const std::exception& failure) {
        printer_failure_ = failure.what();
        report_at_end(RunTimeError(err_device_fault));
    }
}

void RunTime::finish_run(uint8_t status) {
    if (ended_) throw RunEnded{platform_.bios_data.end_status}; // a run ends exactly once
    ended_ = true;
    platform_.bios_data.end_status = status;
    screen_.console_write_char(line_end);
    close_files_at_end();
    channels_.device_end_steps();
    finish_printer();
    restore_machine();
    throw RunEnded{platform_.bios_data.end_status};
}

void RunTime::restore_machine() {
    BiosDataArea& bios = platform_.bios_data;
    bool equipment_changed = bios.equipment != saved_.equipment;
    bios.equipment = saved_.equipment;
    // The start-up mode again if the run changed the equipment word, or after
    // a normal end if the mode has changed; neither happens in this system.
    if (equipment_changed ||
        (bios.end_status == 0 && screen_.state().screen_mode != screen_.state().start_mode)) {
        platform_.video.set_mode(screen_.state().start_mode);
        screen_.set_cursor(1, 1);
    }
    screen_.stop_tone();
    screen_.show_cursor();
    platform_.interrupts = saved_.vectors;
    bios.word_0012 = saved_.word_0012;
}

// ---- the services ----

void RunTime::clear_screen() {
    screen_.clear_screen();
}
void RunTime::select_console() {
    channels_.select_console();
}
void RunTime::select_printer() {
    print_.select_printer();
}
void RunTime::print_string(std::string_view s) {
    print_.print_string(s);
}
void RunTime::print_string_line(std::string_view s) {
    print_.print_string_line(s);
}
void RunTime::print_string_line(const StringVariable& s) {
    print_.print_string_line(s);
}
void RunTime::print_number(Single x) {
    print_.print_number(x);
}
void RunTime::print_tab(int16_t n) {
    print_.print_tab(n);
}
void RunTime::input_number(std::string_view prompt, Single& item) {
    keyboard_.input_number(prompt, item);
}
void RunTime::read_catalogue_entry(StringVariable& target) {
    data_.read(target);
}
void RunTime::open_input(uint16_t n, std::string_view name, std::string_view mode,
                         uint16_t record_length) {
    // The letter the catalogue entry just read names: told to the host's
    // progress display once per letter, before its file opens.
    if (size_t number = data_.cursor(); number > 0)
        platform_.progress.letter_opened(number, data_.size(), name);
    files_.open_input(n, name, mode, record_length);
}
int16_t RunTime::at_end_of_file(uint16_t n) {
    return files_.at_end_of_file(n);
}
void RunTime::select_input_file(uint16_t n) {
    files_.select_input_file(n);
}
void RunTime::read_line(StringVariable& target) {
    files_.read_line(target);
}
void RunTime::close_all() {
    files_.close_all();
}

} // namespace qp
