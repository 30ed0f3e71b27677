// The print run against a recording fake of the services: the exact order of
// service calls for the start numbers that matter, and how failures travel.
#include "job/catalogue.h"
#include "job/print_run.h"
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qp {
namespace {

// Records every service call as one line of text. Letter files are scripted
// as their lines; the catalogue is the real one.
class RecordingServices : public Services {
public:
    // Holds the calls in the order they were made. The tests compare these texts exactly, so
    // changing the wording, a blank or the position of a record breaks the expected lists further
    // down.
    std::vector<std::string> calls;
    Single typed;                                          // what input_number stores
    std::map<std::string, std::vector<std::string>> files; // name -> lines; missing: empty file
    std::optional<std::string> fail_on; // raise `fail_error` when this call is recorded
    uint8_t fail_error = err_file_not_found;

    void clear_screen() override { record("clear_screen"); }
    void select_console() override { record("select_console"); }
    void select_printer() override { record("select_printer"); }
    void print_string(std::string_view s) override { record("print_string " + std::string(s)); }
    void print_string_line(std::string_view s) override {
        record("print_string_line " + std::string(s));
    }
    // The number text brings its own leading blank for a positive value, so letter 61 is logged
    // with two blanks, as "print_number  61". The expected texts below rely on that.
    void print_number(Single x) override { record("print_number " + text_of(x)); }
    void print_tab(int16_t n) override { record("print_tab " + std::to_string(n)); }
    void input_number(std::string_view prompt, Single& item) override {
        record("input_number '" + std::string(prompt) + "'");
        // Assigned after recording, so a failure scripted for this call leaves the item as it was.
        item = typed;
    }
    void read_catalogue_entry(StringVariable& target) override {
        record("read_catalogue_entry");
        // The call is already in the log when the real catalogue raises its own out of data error,
        // so a read past the last entry still counts as a recorded call.
        catalogue.read_catalogue_entry(target);
    }
    void open_input(uint16_t n, std::string_view name, std::string_view mode,
                    uint16_t record_length) override {
        record("open_input " + std::to_string(n) + " " + std::string(name) + " " +
               std::string(mode) + " " + std::to_string(record_length));
        auto it = files.find(std::string(name));
        // A name without a script opens as an empty file rather than failing; a missing file is
        // played through fail_on instead. The lines are copied and the position returns to zero,
        // so a name that is opened again is read from its first line.
        pending = it == files.end() ? std::vector<std::string>{} : it->second;
        next_line = 0;
    }
    int16_t at_end_of_file(uint16_t n) override {
        record("at_end_of_file " + std::to_string(n));
        // Minus one means the end is reached, zero means a line is left. With two scripted lines
        // the answers are 0, 0 and -1. The file number is logged but does not select anything, as
        // the fake holds the lines of one file at a time.
        return next_line >= pending.size() ? -1 : 0;
    }
    void select_input_file(uint16_t n) override {
        record("select_input_file " + std::to_string(n));
    }
    void read_line(StringVariable& target) override {
        record("read_line");
        // Reading past the last line makes at() throw std::out_of_range, which the handlers for
        // RunTimeError do not catch, so a run that skips the end test fails its test.
        target.assign(pending.at(next_line++));
    }
    void close_all() override { record("close_all"); }
    void end_run() override { record("end_run"); }

private:
    // Logs first and raises second, so a failing call is the last text in the log. The match is on
    // the complete text, arguments included, and the first call that equals fail_on raises.
    void record(std::string call) {
        calls.push_back(call);
        if (fail_on && call == *fail_on) raise_error(fail_error);
    }
    static std::string text_of(Single x) { return std::string(number_text(x).view()); }
    LetterCatalogue catalogue;
    std::vector<std::string> pending;
    size_t next_line = 0;
};

// Everything expected before the first catalogue read: the screen prompts, the typed number, then
// four empty printer lines as the top margin. The printer or console is selected again before each
// print.
const std::vector<std::string> dialogue = {
    "clear_screen",
    "select_console",
    "print_string_line This program prints the Quillfold letters out on paper",
    "select_console",
    "print_string_line Make sure your printer is on with plenty of paper.",
    "select_console",
    "print_string_line Put the Quillfold letter disk in the defalt disk drive.",
    "select_console",
    "print_string_line What letter number do you want to start printing at?",
    "input_number ''",
    "select_printer",
    "print_string_line ",
    "select_printer",
    "print_string_line ",
    "select_printer",
    "print_string_line ",
    "select_printer",
    "print_string_line ",
};

// The calls that print letter `number` with the given lines.
void append_letter(std::vector<std::string>& calls, int number,
                   const std::vector<std::string>& lines) {
    // Letter numbers start at 1 and the entries at 0, so letter 106 is entry 105.
    std::string name(LetterCatalogue::entries[number - 1]);
    calls.push_back("read_catalogue_entry");
    calls.push_back("open_input 1 " + name + " I 0");
    calls.push_back("select_printer");
    calls.push_back("print_number  " + std::to_string(number));
    calls.push_back("select_printer");
    calls.push_back("print_string File Name: ");
    calls.push_back("print_string_line " + name);
    // Each line costs six calls, with the end test ahead of the read. A letter of three lines
    // therefore gives 7 + 18 + 2 = 27 calls, and an empty file gives 9.
    for (const std::string& line : lines) {
        calls.push_back("at_end_of_file 1");
        calls.push_back("select_input_file 1");
        calls.push_back("read_line");
        calls.push_back("select_printer");
        calls.push_back("print_tab 7");
        calls.push_back("print_string_line " + line);
    }
    // The end test that answers true and leaves the loop; it happens for an empty file too.
    calls.push_back("at_end_of_file 1");
    calls.push_back("close_all");
}

std::vector<std::string> expected_run(int first_letter, const RecordingServices& fake) {
    std::vector<std::string> calls = dialogue;
    // Letters before the start are passed over by reading their names without opening them.
    // Starting at 5 gives four bare reads, then the read that belongs to letter 5. Any start from
    // 1 to 106 makes 106 reads in total, with no further read before end_run.
    for (int n = 1; n < first_letter; ++n)
        calls.push_back("read_catalogue_entry");
    for (int n = first_letter; n <= 106; ++n) {
        auto it = fake.files.find(std::string(LetterCatalogue::entries[n - 1]));
        append_letter(calls, n, it == fake.files.end() ? std::vector<std::string>{} : it->second);
    }
    calls.push_back("end_run");
    return calls;
}

struct StartCase {
    const char* label;
    Single typed;
    int first_letter;
};

class PrintRunStartTest : public testing::TestWithParam<StartCase> {};

TEST_P(PrintRunStartTest, CallsTheServicesInOrderFromTheFirstLetterOn) {
    RecordingServices fake;
    fake.typed = GetParam().typed;
    fake.files["LEMADUDI"] = {"Dear Sir,", "", "Yours faithfully"};
    fake.files["vaniruru"] = {"one line"};
    fake.files["bo"] = {"last", "letter"};
    JobVariables v;
    print_run(fake, v);
    // The expected list takes its lines from the same fake, so the scripts above are the single
    // source for both sides. The empty second line must still come out as a tab and an empty
    // print.
    EXPECT_EQ(fake.calls, expected_run(GetParam().first_letter, fake));
}

// The last byte is the exponent plus 80h; the third holds the sign in its top bit and the fraction
// behind a hidden leading one. So 20h, 83h is binary 0.101 times 8, which is 5. A fraction starts
// at the next whole letter, 5.5 at 6, and values below 1 start at letter 1.
INSTANTIATE_TEST_SUITE_P(
    StartNumbers, PrintRunStartTest,
    testing::Values(StartCase{"one", Single::from_bytes(0, 0, 0x00, 0x81), 1},
                    StartCase{"five", Single::from_bytes(0, 0, 0x20, 0x83), 5},
                    StartCase{"five_and_a_half", Single::from_bytes(0, 0, 0x30, 0x83), 6},
                    StartCase{"last", Single::from_bytes(0, 0, 0x54, 0x87), 106},
                    StartCase{"zero", Single{}, 1},
                    StartCase{"minus_one", Single::from_bytes(0, 0, 0x80, 0x81), 1},
                    StartCase{"one_half", Single::from_bytes(0, 0, 0x00, 0x80), 1}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.label; });

TEST(PrintRunTest, StartAboveTheCatalogueEndsWithOutOfDataAfterTheMargin) {
    for (Single typed : {Single::from_bytes(0, 0, 0x56, 0x87),    // 107
                         Single::from_bytes(0, 0, 0x55, 0x87),    // 106.5
                         Single::from_bytes(0, 0, 0x7A, 0x8A)}) { // 1000
        // A new fake for each value, because the catalogue inside it keeps its read position and
        // the log keeps growing.
        RecordingServices fake;
        fake.typed = typed;
        JobVariables v;
        try {
            print_run(fake, v);
            FAIL() << "the run ended without an error";
        } catch (const RunTimeError& e) {
            EXPECT_EQ(e.number(), err_out_of_data);
            // The fake hands raise_error just a number, so this checks that the error also arrives
            // with the place of the call in the job.
            ASSERT_TRUE(e.location.known);
            EXPECT_EQ(e.location.segment, call_site::segment);
            EXPECT_EQ(e.location.offset, call_site::read_catalogue_entry);
        }
        std::vector<std::string> expected = dialogue;
        // 106 reads succeed and the 107th raises. For 106.5 the next whole letter is 107, so it
        // ends the same way as 107 and 1000: no file is opened and end_run is not reached.
        for (int n = 1; n <= 107; ++n)
            expected.push_back("read_catalogue_entry");
        EXPECT_EQ(fake.calls, expected);
    }
}

TEST(PrintRunTest, RepeatedNamesPrintTheFileAgainUnderTheirOwnNumber) {
    RecordingServices fake;
    fake.typed = Single::from_bytes(0, 0, 0x00, 0x81);
    JobVariables v;
    print_run(fake, v);
    std::vector<std::string> headers;
    // The file name is printed three calls after the number: printer selection, label, printer
    // selection is not repeated, then the name. The bound keeps i + 3 inside the log, and a number
    // that was not printed leaves the list short of three.
    for (size_t i = 0; i + 3 < fake.calls.size(); ++i)
        if (fake.calls[i] == "print_number  61" || fake.calls[i] == "print_number  73" ||
            fake.calls[i] == "print_number  92")
            headers.push_back(fake.calls[i + 3]);
    EXPECT_EQ(headers, std::vector<std::string>(3, "print_string_line vaniruru"));
}

struct FailureCase {
    const char* label;
    const char* failing_call;
    uint8_t error;
    uint16_t offset;
};

class PrintRunFailureTest : public testing::TestWithParam<FailureCase> {};

// A failing service stops the run at once: nothing after it is called, and the
// error carries the failing call's own location.
TEST_P(PrintRunFailureTest, StopsAtTheFailingCall) {
    const FailureCase& c = GetParam();
    RecordingServices fake;
    fake.typed = Single::from_bytes(0, 0, 0x00, 0x81);
    fake.files["LEMADUDI"] = {"first", "second"};
    fake.fail_on = c.failing_call;
    fake.fail_error = c.error;
    JobVariables v;
    try {
        print_run(fake, v);
        FAIL() << "the run ended without an error";
    } catch (const RunTimeError& e) {
        EXPECT_EQ(e.number(), c.error);
        EXPECT_EQ(e.location.offset, c.offset);
    }
    ASSERT_FALSE(fake.calls.empty());
    EXPECT_EQ(fake.calls.back(), c.failing_call);
    // The first match must also be the last entry, which rules out a retry as well as any later
    // call.
    auto first = std::find(fake.calls.begin(), fake.calls.end(), c.failing_call);
    EXPECT_EQ(first + 1, fake.calls.end()) << "calls went on after the failure";
}

// Each text is matched at its first occurrence in a run from letter 1. "print_string_line " is
// thus the first margin line, and the open of MODEDU fails in letter 2, after letter 1 has been
// printed and closed.
INSTANTIATE_TEST_SUITE_P(
    Failures, PrintRunFailureTest,
    testing::Values(
        FailureCase{"missing_letter", "open_input 1 MODEDU I 0", err_file_not_found,
                    call_site::open_input},
        FailureCase{"printer_in_margin", "print_string_line ", err_device_unavailable,
                    call_site::margin_line},
        FailureCase{"printer_in_header", "print_string File Name: ", err_out_of_paper,
                    call_site::header_label},
        FailureCase{"printer_in_body", "print_string_line second", err_device_timeout,
                    call_site::body_line},
        FailureCase{"disk_in_read", "read_line", err_disk_not_ready, call_site::read_line},
        FailureCase{"disk_in_end_test", "at_end_of_file 1", err_disk_media_error,
                    call_site::at_end_of_file},
        FailureCase{"disk_in_close", "close_all", err_disk_write_protect, call_site::close_all}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

TEST(LetterCatalogueTest, HandsOutTheEntriesInOrderThenOutOfData) {
    LetterCatalogue catalogue;
    std::vector<std::string> read;
    StringVariable entry("old");
    for (size_t i = 0; i < LetterCatalogue::entry_count; ++i) {
        catalogue.read_catalogue_entry(entry);
        read.emplace_back(entry.view());
    }
    EXPECT_EQ(read.front(), "LEMADUDI");
    EXPECT_EQ(read[1], "MODEDU");
    EXPECT_EQ(read[2], "MAZ");
    EXPECT_EQ(read[3], "desubur");
    EXPECT_EQ(read.back(), "bo");
    // Positions count from 1. These seven entries repeat an earlier name, which leaves 106 - 7 =
    // 99 distinct names; position 61 is used twice, by 73 and 92.
    for (auto [position, earlier] :
         {std::pair{48, 29}, {73, 61}, {76, 4}, {92, 61}, {95, 70}, {96, 74}, {100, 81}})
        EXPECT_EQ(read[position - 1], read[earlier - 1]) << position;
    std::set<std::string> distinct(read.begin(), read.end());
    EXPECT_EQ(distinct.size(), 99u);
    // The first three names are in capitals, so the check for no capital letters begins with the
    // fourth.
    for (size_t i = 3; i < read.size(); ++i)
        for (char c : read[i])
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << read[i];

    try {
        catalogue.read_catalogue_entry(entry);
        FAIL() << "the 107th read succeeded";
    } catch (const RunTimeError& e) {
        EXPECT_EQ(e.number(), err_out_of_data);
    }
    // The target must keep the last name after the failed read, and the cursor must stay at the
    // entry count instead of moving on.
    EXPECT_EQ(entry.view(), "bo") << "nothing is assigned past the last entry";
    EXPECT_EQ(catalogue.cursor(), LetterCatalogue::entry_count);
}

} // namespace
} // namespace qp
