// The run-time as one machine: start-up, the services the print run calls,
// error reports and the end of the run. It owns every record of the run and
// reaches the hardware only through the platform.
#pragma once

#include "platform/platform.h"
#include "runtime/channels/channels.h"
#include "runtime/channels/files.h"
#include "runtime/channels/print.h"
#include "runtime/channels/printer.h"
#include "runtime/console/console_device.h"
#include "runtime/console/keyboard.h"
#include "runtime/console/screen.h"
#include "runtime/program_data.h"
#include "runtime/run_state.h"
#include "runtime/services.h"

namespace qp {

class RunTime final : public Services {
public:
    RunTime(Platform& platform, const ProgramImage& program);
    RunTime(const RunTime&) = delete;
    RunTime& operator=(const RunTime&) = delete;

    // Starts the run-time, runs the program's main procedure once and ends
    // the run; answers the end status (0 after a normal end, 3 after an
    // error report or a break), which is also left in the DOS communication
    // area. The main procedure leaves only through end_run or an error.
    template <class MainProcedure> uint8_t run(MainProcedure&& main_procedure) {
        try {
            try {
                start_run();
                main_procedure();
                finish_run(0);
            } catch (const RunTimeError& error) {
                report_error(error);
            }
        } catch (const RunEnded& end) {
            return end.status;
        }
        return platform_.bios_data.end_status;
    }

    // ---- start-up and the end of the run ----
    void start_run();
    [[noreturn]] void report_error(const RunTimeError& error);
    [[noreturn]] void break_stop();
    [[noreturn]] void finish_run(uint8_t status);
    void break_hook();
    [[noreturn]] void critical_error_hook(uint8_t code);

    // ---- the services ----
    void clear_screen() override;
    void select_console() override;
    void select_printer() override;
    void print_string(std::string_view s) override;
    void print_string_line(std::string_view s) override;
    // The same for a string variable: the print run's calls take this one.
    void print_string_line(const StringVariable& s);
    void print_number(Single x) override;
    void print_tab(int16_t n) override;
    void input_number(std::string_view prompt, Single& item) override;
    void read_catalogue_entry(StringVariable& target) override;
    void open_input(uint16_t n, std::string_view name, std::string_view mode,
                    uint16_t record_length) override;
    int16_t at_end_of_file(uint16_t n) override;
    void select_input_file(uint16_t n) override;
    void read_line(StringVariable& target) override;
    void close_all() override;
    void end_run() override;

    // What the host said of a printer that failed only at the end of the run
    // (reported as the error its status stands for, unless the run had
    // reported one already or stopped on a break), or empty.
    const std::string& printer_failure() const { return printer_failure_; }
    // What the disk said of the failure that the report was of, with the
    // letter it met ("letter 76 (desubur) is not on the disk ..."), or empty.
    const std::string& disk_failure() const { return disk_failure_; }
    // The number of the error the run's report was of, 0 when there was none.
    uint8_t reported_error() const { return reported_error_; }

private:
    void hook_interrupts();
    void restore_machine();
    void screen_text(std::string_view text);
    void close_files_at_end();
    void finish_printer();
    // A failure met by the end sequence itself: reported once, the run still
    // ends once, with status 3.
    void report_at_end(const RunTimeError& error);
    void keep_disk_failure(const RunTimeError& error);

    Platform& platform_;
    RunState state_;
    Channels channels_;
    Screen screen_;
    Keyboard keyboard_;
    ConsoleDevices console_;
    Printer printer_;
    PrintServices print_;
    Files files_;
    ProgramImage program_;
    ProgramData data_;

    // What start-up saved, for the end of the run to put back.
    struct SavedMachine {
        Interrupts vectors;
        uint16_t equipment = 0;
        uint16_t word_0012 = 0;
    } saved_;
    bool ended_ = false;
    std::string printer_failure_;
    std::string disk_failure_;
    uint8_t reported_error_ = 0;
    // Where the run was when it ended: the location a disk error met while
    // closing the files at the end is reported at.
    ErrorLocation ending_location_;
};

} // namespace qp
