// Libraries opened at their first call: what is there is found, what is not
// is a printer error that names it.
#include "platform/host/lazy_library.h"
#include "platform/host/printer/printer_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qp {
namespace {

TEST(LazyLibraryTest, FindsAFunctionOnceAndAgain) {
    void* first = lazy_symbol("libc.so.6", "strlen");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lazy_symbol("libc.so.6", "strlen"), first);
    auto strlen_of = reinterpret_cast<size_t (*)(const char*)>(first);
    EXPECT_EQ(strlen_of("letters"), 7u);
}

TEST(LazyLibraryTest, WhatCannotBeHadIsAPrinterErrorNamingIt) {
    struct Case {
        const char* library;
        const char* function;
        const char* named;
    } cases[] = {
        {"libquillprint-none.so.9", "anything", "libquillprint-none.so.9"},
        {"libc.so.6", "qp_no_such_function", "qp_no_such_function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        try {
            lazy_symbol(c.library, c.function);
            ADD_FAILURE() << "no error";
        } catch (const PrinterError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace qp
