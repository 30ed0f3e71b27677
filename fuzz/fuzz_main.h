// The libFuzzer entry point of one fuzz target: a failed check prints what
// failed and aborts, so that libFuzzer keeps the input as a crash.
#pragma once

#include "fuzz/checks.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

// Use it once per program and at global scope, since it defines the one C-linkage function that
// libFuzzer calls. The span only views the fuzzer's bytes, so a check must not keep it after
// returning; a size of 0 gives an empty span. A check passes by returning and fails by throwing:
// the first handler can print what(), the second catches types not derived from std::exception,
// which carry no known text.
#define QP_FUZZ_TARGET(check)                                                                      \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                      \
        try {                                                                                      \
            check(std::span<const uint8_t>(data, size));                                           \
        } catch (const std::exception& e) {                                                        \
            std::fprintf(stderr, "check failed: %s\n", e.what());                                  \
            std::abort();                                                                          \
        } catch (...) {                                                                            \
            std::fprintf(stderr, "check failed: an unexpected exception\n");                       \
            std::abort();                                                                          \
        }                                                                                          \
        return 0;                                                                                  \
    }
