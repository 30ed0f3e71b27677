/*
 * Maps error numbers to their fixed report texts and throws the exception that carries a number
 * out of a failing service.
 */
#include "runtime/error.h"

namespace qp {

std::string_view error_message(uint8_t number) {
    switch (number) {
    case err_out_of_data: return "Out of DATA";
    case err_illegal_function_call: return "Illegal function call";
    case err_overflow: return "Overflow";
    case err_out_of_memory: return "Out of memory";
    case err_out_of_string_space: return "Out of string space";
    case err_device_timeout: return "Device Timeout";
    case err_device_fault: return "Device Fault";
    case err_out_of_paper: return "Out of Paper";
    case err_bad_file_number: return "Bad file number";
    case err_file_not_found: return "File not found";
    case err_bad_file_mode: return "Bad file mode";
    case err_file_already_open: return "File already open";
    case err_device_io_error: return "Device I/O Error";
    case err_input_past_end: return "Input past end";
    case err_bad_file_name: return "Bad file name";
    case err_device_unavailable: return "Device Unavailable";
    case err_disk_write_protect: return "Disk Write Protect";
    case err_disk_not_ready: return "Disk not Ready";
    case err_disk_media_error: return "Disk Media Error";
    // Any other byte still yields text, so a report can be composed for it: 0 or 5 + 256 cut to 8
    // bits give "Unknown error" and "Illegal function call".
    default: return "Unknown error";
    }
}

const char* RunTimeError::what() const noexcept {
    // data() is a valid C string only because every message is a whole literal, zero-terminated
    // and static; keep it so.
    return error_message(number_).data();
}

void raise_error(uint8_t number) {
    // The location leaves here unset: 0000:0000, known false.
    throw RunTimeError(number);
}

} // namespace qp
