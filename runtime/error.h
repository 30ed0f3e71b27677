// Run-time errors: the one failure type of the system and the way it travels.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace qp {

// The error numbers that any step of the system can raise.
enum ErrorNumber : uint8_t {
    err_out_of_data = 4,
    err_illegal_function_call = 5,
    err_overflow = 6,
    err_out_of_memory = 7,
    err_out_of_string_space = 14,
    err_device_timeout = 24,
    err_device_fault = 25,
    err_out_of_paper = 27,
    err_bad_file_number = 52,
    err_file_not_found = 53,
    err_bad_file_mode = 54,
    err_file_already_open = 55,
    err_device_io_error = 57,
    err_input_past_end = 62,
    err_bad_file_name = 64,
    err_device_unavailable = 68,
    err_disk_write_protect = 70,
    err_disk_not_ready = 71,
    err_disk_media_error = 72,
};

// The fixed message of an error number, exactly as it is reported.
std::string_view error_message(uint8_t number);

// Where a failing service was called from: the pair printed after " at address ".
struct ErrorLocation {
    uint16_t segment = 0;
    uint16_t offset = 0;
    bool known = false;
};

// A raised error on its way to the handler in force. The job's call wrapper
// fills in the location of the call that failed.
class RunTimeError : public std::exception {
public:
    explicit RunTimeError(uint8_t number) : number_(number) {}
    uint8_t number() const { return number_; }
    const char* what() const noexcept override;
    ErrorLocation location;

private:
    uint8_t number_;
};

// Abandons the failing service: nothing after this point runs, and the error
// number goes to the handler in force (the catch that stands for it).
[[noreturn]] void raise_error(uint8_t number);

// The two handlers a raised error can go to.
enum class ErrorHandler : uint8_t {
    report_error,      // report on the screen and end the run
    overflow_recovery, // refuse the typed entry and ask again
};

// Thrown by the end of the run to unwind to the program's entry once the run
// has finished: carries the end status (0 or 3).
struct RunEnded {
    uint8_t status;
};

} // namespace qp
