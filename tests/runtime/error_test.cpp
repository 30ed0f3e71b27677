/*
 * Checks the fixed texts of the run-time errors, and that raising an error throws a RunTimeError
 * that carries its number but no known location.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

TEST(RunTimeErrorTest, MessagesAreTheFixedTexts) {
    struct Row {
        uint8_t number;
        const char* message;
    } rows[] = {
        {4, "Out of DATA"},         {5, "Illegal function call"}, {6, "Overflow"},
        {7, "Out of memory"},       {14, "Out of string space"},  {24, "Device Timeout"},
        {25, "Device Fault"},       {27, "Out of Paper"},         {52, "Bad file number"},
        {53, "File not found"},     {54, "Bad file mode"},        {55, "File already open"},
        {57, "Device I/O Error"},   {62, "Input past end"},       {64, "Bad file name"},
        {68, "Device Unavailable"}, {70, "Disk Write Protect"},   {71, "Disk not Ready"},
        {72, "Disk Media Error"},
    };
    // The cast shows the number as digits in a failure, since a uint8_t would stream as a
    // character.
    for (const Row& row : rows)
        EXPECT_EQ(error_message(row.number), row.message) << int(row.number);
}

TEST(RunTimeErrorTest, RaiseErrorAbandonsTheStepWithItsNumber) {
    // Stays false only if raise_error throws. Without a throw the last check fails, so checks
    // skipped in the handler cannot go unnoticed.
    bool after = false;
    try {
        raise_error(err_file_not_found);
        after = true;
    } catch (const RunTimeError& e) {
        EXPECT_EQ(e.number(), 53);
        EXPECT_FALSE(e.location.known);
    }
    EXPECT_FALSE(after);
}

} // namespace
} // namespace qp
