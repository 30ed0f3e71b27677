// Libraries that only some printer targets use are opened at their first
// call instead of at the program's start: fontconfig and zlib for PDF paper
// and the CUPS client for the spooler. A run that prints to a file, a device
// or a command then neither maps nor relocates them (a few dozen libraries
// between them), which keeps its start quick and its memory small.
//
// A source that calls such a library includes the library's own headers,
// then, as its last include, the lazy header of that library
// (lazy_fontconfig.h, lazy_zlib.h, lazy_cups.h), which turns each function
// it names into a call through a pointer looked up once.
#pragma once

#include <string>

namespace qp {

// The library `soname`, opened at the first call and never closed; nullptr,
// with `why` set to the dynamic linker's words, when it cannot be had.
void* open_library(const char* soname, std::string& why);

// The function `name` of the library `soname`, which is opened at the first
// look-up and stays open. A library or function that cannot be had raises
// PrinterError, naming it.
void* lazy_symbol(const char* soname, const char* name);

} // namespace qp

// The function `name` of `soname` as a pointer of its declared type, looked
// up at the first call from this place.
#define QP_LAZY(soname, name)                                                                      \
    ([]() {                                                                                        \
        static const auto function =                                                               \
            reinterpret_cast<decltype(&::name)>(::qp::lazy_symbol(soname, #name));                 \
        return function;                                                                           \
    }())
