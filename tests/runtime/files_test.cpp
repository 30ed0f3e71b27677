/*
 * Tests the disk files' path from a name to the lines read: parsing the name, opening a numbered
 * channel, testing for the end, selecting the channel, reading a line and closing. The files live
 * on a virtual DOS that logs each record read and can be told to fail a call, so the tests check
 * the number of reads and the state left by an error as well as the text. Replaced allocation
 * functions let a test refuse storage from a chosen size up. Small fake devices at the end show
 * how the same calls behave when the channel is not on the disk.
 */
#include "runtime/channels/files.h"

#include "platform/virtual/virtual_machine.h"
#include "runtime/error.h"

#include "tests/support/channels_test_support.h"
#include "tests/support/virtual_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// The program's storage, with a limit that a test can set: while
// `refused_from` is below SIZE_MAX, a request of that many bytes or more
// finds no room, as the run-time's full string space does.
namespace {
// SIZE_MAX means no limit in practice. Being thread_local, a limit set by a test does not touch
// allocations in other threads.
thread_local std::size_t refused_from = SIZE_MAX;
} // namespace

// The whole family of single-object forms is replaced, so that every
// allocation and release of that family meets its own kind (as the address
// sanitizer checks); the array and aligned forms stay as they are. GCC 12,
// once it inlines a replaced delete, takes its free() for a release of
// memory from the operator new it replaces, and says so with optimisation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// A zero size asks malloc for one byte, because malloc(0) may return null while operator new must
// return a valid pointer or throw. The limit is tested first, so a refused request takes no
// memory.
void* operator new(std::size_t size) {
    if (size >= refused_from) throw std::bad_alloc();
    if (void* storage = std::malloc(size ? size : 1)) return storage;
    throw std::bad_alloc();
}
// Same limit as the throwing form, but a refusal is reported as null: the function is noexcept, so
// a throw here would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size >= refused_from) return nullptr;
    return std::malloc(size ? size : 1);
}
// Both forms of new above take their storage from malloc, so each delete form must give it back
// with free.
void operator delete(void* storage) noexcept {
    std::free(storage);
}
void operator delete(void* storage, std::size_t) noexcept {
    std::free(storage);
}
void operator delete(void* storage, const std::nothrow_t&) noexcept {
    std::free(storage);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace qp {
namespace {

using namespace std::string_literals;

using test::error_of;
using test::list_length;
using test::VirtualFiles;

// Built from the two iterators, so NUL bytes are kept and the array needs no terminator.
std::string text(const auto& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// DOS's disk errors as the run's critical-error hook turns them into errors.
void raise_disk_error(void*, uint8_t code) {
    // The error is thrown out of the DOS call in progress, which is how a step is abandoned
    // halfway. A code that is neither of the two named ones becomes a media error, as 0x0C does in
    // a later test.
    raise_error(code == critical_write_protect     ? err_disk_write_protect
                : code == critical_drive_not_ready ? err_disk_not_ready
                                                   : err_disk_media_error);
}

// A new fixture is built for each test, so files, channels and counters start afresh. The virtual
// machine, the channels and the file routines come from VirtualFiles.
struct FilesTest : ::testing::Test, VirtualFiles {
    FilesTest() { vm.interrupts.critical_error_vector = raise_disk_error; }

    // Reads a letter the way the print run does: an end test before every
    // line, then the selection and the read; finally close_all.
    std::vector<std::string> read_letter(const std::string& content,
                                         const std::string& name = "LETTER") {
        vm.dos.add_file(name, content);
        files.open_input(1, name, "I", 0);
        std::vector<std::string> lines;
        StringVariable line;
        // The end test gives -1 at the end and 0 before it, so the negation works as for a truth
        // value. Testing before the first read lets an empty file give no lines instead of an
        // error.
        while (!files.at_end_of_file(1)) {
            files.select_input_file(1);
            files.read_line(line);
            lines.push_back(std::string(line.view()));
        }
        files.close_all();
        return lines;
    }
};

using Lines = std::vector<std::string>;

TEST_F(FilesTest, LetterFilesComeBackLineByLine) {
    const std::string a126(126, 'A'), a127(127, 'x'), a255(255, 'L'), a300(300, 'M');
    // The cases turn on records of 128 bytes. "Dear Sir" and "Yours" with their CR LFs make 17
    // bytes; without a 1Ah the rest of the record is zeros, which are dropped but still make one
    // empty line, and a second read finds the end. A file of exactly 128 bytes has no such zeros,
    // so it gives no extra line but also needs the second read.
    struct Row {
        const char* what;
        // A literal is split after \x1a when a hex digit follows, or the escape would swallow it.
        // Rows that contain a NUL need the s suffix, since a plain literal would be cut at the
        // first NUL.
        std::string content;
        // A line is full at 255 characters. After exactly 255 the CR LF is still unread and gives
        // an empty line; 300 characters come back as 255 and 45.
        Lines lines;
        size_t records; // DOS reads, the open's included
    } rows[] = {
        {"CR LF lines ended by 1Ah", "Dear Sir\r\nYours\r\n\x1a", {"Dear Sir", "Yours"}, 1},
        {"CR LF lines without 1Ah", "Dear Sir\r\nYours\r\n", {"Dear Sir", "Yours", ""}, 2},
        {"empty file", "", {}, 1},
        {"only 1Ah", "\x1a", {}, 1},
        {"a multiple of 128, no 1Ah", a126 + "\r\n", {a126}, 2},
        {"A B CR LF: the zeros give an empty line", "AB\r\n", {"AB", ""}, 2},
        {"1Ah in mid-line ends line and file",
         "AB\x1a"
         "CD\r\nEF\r\n",
         {"AB"},
         1},
        {"255 characters, then CR LF", a255 + "\r\n\x1a", {a255, ""}, 3},
        {"300 characters", a300 + "\r\n\x1a", {a300.substr(0, 255), a300.substr(255)}, 3},
        {"CR without LF", "ab\rcd\r\n\x1a", {"ab", "cd"}, 1},
        {"CR CR LF", "ab\r\r\ncd\r\n\x1a", {"ab", "", "cd"}, 1},
        {"CR without LF across a record boundary", a127 + "\rnext\r\n\x1a", {a127, "next"}, 2},
        {"CR LF across a record boundary", a127 + "\r\nnext\r\n\x1a", {a127, "next"}, 2},
        {"x LF CR y CR LF", "x\n\ry\r\n\x1a", {"x\n\ry"}, 1},
        {"LFs run on", "\n\nx\r\n\x1a", {"\n\nx"}, 1},
        {"LF as the last character", "ab\n", {"ab\n"}, 2},
        {"LF as the last character before 1Ah", "ab\n\x1a", {"ab\n"}, 1},
        {"LF NUL CR: the CR ends the line", "a\n\0\rb\r\n\x1a"s, {"a\n", "b"}, 1},
        {"NULs are dropped", "a\0b\r\n\0\0c\r\n\0\x1a"s, {"ab", "c", ""}, 1},
        {"CR as the last character", "ab\r", {"ab", ""}, 2},
        {"CR then 1Ah", "ab\r\x1a", {"ab"}, 1},
        {"LF as the 255th character",
         std::string(254, 'a') + "\n\r\nz\r\n\x1a",
         {std::string(254, 'a') + "\n", "", "z"},
         3},
        {"bytes of every value pass", "\x01\x1b\xff\xe9\x7f\r\n\x1a", {"\x01\x1b\xff\xe9\x7f"}, 1},
    };
    int file = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Cleared for every row, so that the count below covers this file's reads alone.
        vm.dos.records_read.clear();
        // Each row gets its own file name, L1, L2 and so on, so no row meets the content of
        // another.
        EXPECT_EQ(read_letter(row.content, std::string("L") + std::to_string(++file)), row.lines);
        EXPECT_EQ(vm.dos.records_read.size(), row.records);
        EXPECT_EQ(vm.dos.open_files(), 0);
    }
}

TEST_F(FilesTest, ManyRecordsInARowAreReadInOrder) {
    std::string content;
    Lines expected;
    for (int i = 0; i < 40; ++i) {
        expected.push_back("Line " + std::to_string(i) + std::string(size_t(i), '.'));
        content += expected.back() + "\r\n";
    }
    Lines lines = read_letter(content + "\x1a");
    EXPECT_EQ(lines, expected);
    // Rounds up to whole records, the added 1 being the closing 1Ah. Here the content is 1130
    // bytes, so 1131 bytes take 9 records, and the last holds 107 bytes, which is why DOS answers
    // with a partial record.
    size_t records = (content.size() + 1 + 127) / 128;
    ASSERT_EQ(vm.dos.records_read.size(), records);
    for (size_t i = 0; i < records; ++i) {
        EXPECT_EQ(vm.dos.records_read[i].record, i);
        EXPECT_EQ(vm.dos.records_read[i].file, "LETTER");
    }
    EXPECT_EQ(vm.dos.records_read.back().answer, read_partial_record);
}

TEST_F(FilesTest, EndOfAFileOfWholeRecordsNeedsOneMoreRead) {
    // 126 characters and CR LF fill the one record exactly, with no 1Ah to mark the end.
    vm.dos.add_file("FULL", std::string(126, 'a') + "\r\n");
    files.open_input(1, "FULL", "I", 0);
    StringVariable line;
    files.select_input_file(1);
    files.read_line(line);
    // Reading the line consumed the record's last byte without fetching another record; only the
    // end test that follows has to ask DOS.
    ASSERT_EQ(vm.dos.records_read.size(), 1u);
    EXPECT_EQ(files.at_end_of_file(1), -1);
    ASSERT_EQ(vm.dos.records_read.size(), 2u);
    EXPECT_EQ(vm.dos.records_read[1].record, 1u);
    EXPECT_EQ(vm.dos.records_read[1].answer, read_end_of_file);
    // The ended state is final: no further reads.
    EXPECT_EQ(files.at_end_of_file(1), -1);
    // The error comes from the state already recorded, so the number of reads below stays at 2.
    EXPECT_EQ(error_of([&] { files.read_line(line); }), err_input_past_end);
    EXPECT_EQ(vm.dos.records_read.size(), 2u);
}

TEST_F(FilesTest, ReadingPastTheEndRaisesAndKeepsTheVariable) {
    vm.dos.add_file("ONE", "only\r\n\x1a");
    files.open_input(1, "ONE", "I", 0);
    files.select_input_file(1);
    StringVariable line;
    files.read_line(line);
    EXPECT_EQ(line.view(), "only");
    EXPECT_EQ(files.at_end_of_file(1), -1);
    EXPECT_EQ(error_of([&] { files.read_line(line); }), err_input_past_end);
    EXPECT_EQ(line.view(), "only");
    EXPECT_EQ(error_of([&] { files.read_line(line); }), err_input_past_end);
    Channel* channel = channels.lookup_channel(1);
    ASSERT_NE(channel, nullptr);
    // The ended state shows as an empty buffer with nothing left in it, and repeated failing reads
    // do not disturb that.
    EXPECT_EQ(channel->buffer_fill, 0);
    EXPECT_EQ(channel->buffer_left, 0);
}

TEST_F(FilesTest, ReadLineCollectsInTheLineBufferAndReportsErrors) {
    vm.dos.add_file("ONE", "hello\r\n\x1a");
    files.open_input(1, "ONE", "I", 0);
    files.select_input_file(1);
    // Set to a different handler first, so that the check below proves read_line itself switches
    // to report_error.
    run_state.error_handler = ErrorHandler::overflow_recovery;
    StringVariable line{"a much longer value than the line that replaces it"};
    files.read_line(line);
    EXPECT_EQ(line.view(), "hello");
    EXPECT_EQ(run_state.error_handler, ErrorHandler::report_error);
    // Read as a C string, so this also checks that a NUL follows the line in the buffer; the
    // variable gets its value from the same read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(run_state.line_buffer.data())), "hello");
}

TEST_F(FilesTest, ALineWithoutRoomLeavesTheVariableAsItWas) {
    // A variable's storage grows to a whole line at the first line it
    // takes; when there is no room for that, it keeps its old value.
    vm.dos.add_file("ONE", std::string(50, 'w') + "\r\ntaken\r\nok\r\n\x1a");
    files.open_input(1, "ONE", "I", 0);
    files.select_input_file(1);
    StringVariable line{"short"};
    // No room for 32 bytes or more.
    const auto without_room = [&](size_t limit) {
        // The limit holds only during the read and is lifted before returning, so that the checks
        // and messages of the test can allocate again. error_of catches the run-time error, so the
        // restoring line is reached.
        refused_from = limit;
        int error = error_of([&] { files.read_line(line); });
        refused_from = SIZE_MAX;
        return error;
    };
    EXPECT_EQ(without_room(32), err_out_of_string_space);
    EXPECT_EQ(line.view(), "short") << "the variable keeps its old value";
    // The line that had no room was taken from the file all the same.
    files.read_line(line);
    EXPECT_EQ(line.view(), "taken");
    // A line in the variable's own storage needs no more room.
    EXPECT_EQ(without_room(1), 0);
    EXPECT_EQ(line.view(), "ok");
}

TEST_F(FilesTest, ALineInTheVariablesOwnStorageIsExactlyTheLine) {
    // Lines taken into a variable's storage are copied in blocks: every
    // length a line ended by its CR LF has, after values shorter and
    // longer, with nothing of the old value left behind.
    std::vector<size_t> lengths;
    // Stops at 254 because a line of 255 is ended by its length and would leave its CR LF to be
    // read as an extra empty line. Each n adds three lines: n = 10 gives 10, 244 and 5, so long
    // and short values follow each other.
    for (size_t n = 0; n <= 254; ++n)
        lengths.insert(lengths.end(), {n, 254 - n, n / 2});
    std::string content;
    std::vector<std::string> expected;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // The letter changes from line to line, so characters left over from the previous value
        // would show up in the comparison.
        expected.push_back(std::string(lengths[i], char('a' + i % 26)));
        content += expected.back() + "\r\n";
    }
    vm.dos.add_file("LENGTHS", content + "\x1a");
    files.open_input(1, "LENGTHS", "I", 0);
    // Starts at the full 255 characters, and the first line read has length 0, so even the first
    // read must replace the whole value.
    StringVariable line{std::string(255, '#')};
    for (const std::string& want : expected) {
        files.select_input_file(1);
        files.read_line(line);
        ASSERT_EQ(line.view(), want);
    }
}

TEST_F(FilesTest, EndTestLooksAtTheNextByteWithoutTakingIt) {
    vm.dos.add_file("T", "a\x1a");
    files.open_input(1, "T", "I", 0);
    // Asked twice on purpose: had the first test taken the a, the second would meet the 1Ah and
    // answer -1.
    EXPECT_EQ(files.at_end_of_file(1), 0);
    EXPECT_EQ(files.at_end_of_file(1), 0);
    files.select_input_file(1);
    StringVariable line;
    files.read_line(line);
    EXPECT_EQ(line.view(), "a");
    EXPECT_EQ(files.at_end_of_file(1), -1);
}

TEST_F(FilesTest, TwoFilesReadInTurnEachKeepTheirOwnBuffer) {
    // The lines of the two files differ in length, 24 or 25 bytes with CR LF here and 34 or 35 in
    // the other. The files therefore cross their records at different moments, and a refill of one
    // falls between reads of the other.
    auto a_line = [](int i) {
        return std::string(1, 'A') + std::to_string(i) + std::string(20, 'a');
    };
    auto b_line = [](int i) {
        return std::string(1, 'B') + std::to_string(i) + std::string(30, 'b');
    };
    std::string a, b;
    for (int i = 0; i < 20; ++i) {
        a += a_line(i) + "\r\n";
        b += b_line(i) + "\r\n";
    }
    vm.dos.add_file("A.TXT", a + "\x1a");
    vm.dos.add_file("B.TXT", b + "\x1a");
    files.open_input(1, "A.TXT", "I", 0);
    files.open_input(2, "B.TXT", "I", 0);
    StringVariable line;
    for (int i = 0; i < 20; ++i) {
        // read_line takes no number and reads from the selected channel, so the selection must be
        // repeated at each switch between files.
        files.select_input_file(1);
        files.read_line(line);
        EXPECT_EQ(line.view(), a_line(i));
        files.select_input_file(2);
        files.read_line(line);
        EXPECT_EQ(line.view(), b_line(i));
    }
    EXPECT_EQ(files.at_end_of_file(1), -1);
    EXPECT_EQ(files.at_end_of_file(2), -1);
    files.close_all();
    EXPECT_EQ(channels.open_list(), nullptr);
    EXPECT_EQ(vm.dos.open_files(), 0);
}

TEST_F(FilesTest, TheOpenFillsTheFileControlBlock) {
    // The 2 is the drive, B, which the b: in the name below must reach. Letters keep their case in
    // the control block.
    vm.dos.add_file(2, "x.txt", "data\r\n");
    files.open_input(5, "b:x.txt", "i", 0);
    Channel* channel = channels.lookup_channel(5);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->mode, mode_input);
    EXPECT_EQ(channel->device, device_disk);
    EXPECT_EQ(channel->width, 255);
    EXPECT_EQ(channel->fcb.drive(), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(channel->fcb.name()), 11), "x       txt");
    EXPECT_EQ(channel->fcb.word16(Fcb::record_size_offset), 128);
    EXPECT_EQ(channel->fcb.random_record(), 1u); // the first record is read
    EXPECT_EQ(channel->records_done, 1);
    // The file has only 6 bytes, yet the buffer counts as full: a partial record is taken as all
    // 128 bytes, with zeros after the data. Nothing has been read from it yet, so the fill and
    // what is left are equal.
    EXPECT_EQ(channel->buffer_fill, 128);
    EXPECT_EQ(channel->buffer_left, 128);
    EXPECT_EQ(text(channel->buffer).substr(0, 7), "data\r\n"s + '\0');
}

TEST(FileSpecTest, NamesParseByTheirRules) {
    struct Row {
        const char* text;
        uint8_t drive;
        int8_t device;
        // Eight characters of name and three of extension, padded with blanks. Without a point,
        // characters past the eighth run on into the extension, so ABCDEFGHIJ is stored with IJ
        // there. A drive letter counts from A as 1, in either case, and @ gives 0; device names
        // also match in either case.
        const char* name_and_extension; // the 11 stored characters
    } rows[] = {
        {"LEMADUDI", 0, 0, "LEMADUDI   "},
        {"b:x.txt", 2, 0, "x       txt"},
        {"AB..C", 0, 0, "AB      C  "},
        {"ABCDEFGHIJ", 0, 0, "ABCDEFGHIJ "},
        {"ABCDEFGH.XYZ", 0, 0, "ABCDEFGHXYZ"},
        {"ABCDEFGHIJKL.\x01", 0, 0, "ABCDEFGHIJK"}, // never examined after 11
        {"ABCDEFGHIJK..", 0, 0, "ABCDEFGHIJK"},
        {"a:LETTER", 1, 0, "LETTER     "},
        {"Y:Q", 25, 0, "Q          "},
        {"@:Q", 0, 0, "Q          "},
        {"lpt1:", 0, device_lpt1, "           "},
        {"KYBD:", 0, device_kybd, "           "},
        {"SCRN:x", 0, device_scrn, "x          "},
        {"", 0, 0, "           "},
        {"NAME.", 0, 0, "NAME       "},
        {"sp ce", 0, 0, "sp ce      "},
        {"\xe9t\xe9", 0, 0, "\xe9t\xe9        "},
        {"x:y", 24, 0, "y          "},
        {"COM1:"
         "9600,N,8,1",
         0, device_com1, "           "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        FileSpec file_spec = parse_file_spec(row.text);
        EXPECT_EQ(file_spec.drive, row.drive);
        EXPECT_EQ(file_spec.device, row.device);
        EXPECT_EQ(text(file_spec.name) + text(file_spec.extension), row.name_and_extension);
    }
}

TEST(FileSpecTest, MalformedNamesAreBadFileNumbers) {
    // The refusals mark the edges of the rules above. Y: is drive 25 but Z: is refused; a point
    // may follow eight characters but not nine; a second point passes right after the first but
    // not once the extension has begun. A control character is refused unless eleven characters
    // are already stored.
    for (const char* name :
         {"Z:X", ".TXT", ":X", "LPT:", "LPT12:", "1:X", "[:X", "AB:X", "ABCDEFGHI.X", "ABCDEFGHIJ.",
          "A\tB", "A\rB", "ABC.DE.F", "..", "A:.X"})
        EXPECT_EQ(error_of([&] { parse_file_spec(name); }), err_bad_file_number) << name;
}

TEST(FileSpecTest, SerialOptionsAreLimitedTo64Characters) {
    // 64 is the longest accepted and 65 the shortest refused. Too many options make a bad file
    // name, unlike the bad file number given for the malformed names above.
    EXPECT_EQ(parse_file_spec("COM2:" + std::string(64, 'o')).device, device_com2);
    EXPECT_EQ(error_of([&] { parse_file_spec("COM1:" + std::string(65, 'o')); }),
              err_bad_file_name);
    // Options are not parsed as a name.
    EXPECT_EQ(parse_file_spec("com1:..\x01").device, device_com1);
}

TEST_F(FilesTest, OpenRefusesBadRequestsInItsOrder) {
    vm.dos.add_file("THERE", "x\r\n");
    // Stays open during the whole table, so that the rows for number 1 meet a number in use. With
    // MISSING the answer is still that the file is open, which shows that the number is tested
    // before the disk is searched.
    files.open_input(1, "THERE", "I", 0);
    struct Row {
        uint16_t n;
        const char* name;
        const char* mode;
        int error;
    } rows[] = {
        {2, "THERE", "", err_bad_file_mode},
        {2, "THERE", "X", err_bad_file_mode},
        {0, ".TXT", "X", err_bad_file_mode}, // the mode is decoded first
        {0, ".TXT", "I", err_bad_file_number},
        {0, "THERE", "I", err_bad_file_number},
        {128, "THERE", "I", err_bad_file_number},
        {300, "THERE", "I", err_bad_file_number},
        {1, "THERE", "I", err_file_already_open},
        {1, "MISSING", "Input", err_file_already_open},
        {2, "MISSING", "I", err_file_not_found},
        {2, "THERE", "O", err_illegal_function_call}, // this system writes no file
        {2, "COM1:", "I", err_device_unavailable},
    };
    // The table's order matters for rows with two faults: number 0 with .TXT and mode X reports
    // the mode, and only a valid mode brings out the bad file number.
    for (const Row& row : rows)
        EXPECT_EQ(error_of([&] { files.open_input(row.n, row.name, row.mode, 0); }), row.error)
            << row.n << " " << row.name << " " << row.mode;
    // Channel 1 is untouched by all this.
    files.select_input_file(1);
    StringVariable line;
    files.read_line(line);
    EXPECT_EQ(line.view(), "x");
}

TEST_F(FilesTest, ALowerCaseModeLetterCounts) {
    vm.dos.add_file("F", "q\r\n\x1a");
    // 127 is the highest number accepted; the table above shows 128 refused. Only the first letter
    // of the mode word counts.
    files.open_input(127, "F", "input", 0);
    EXPECT_EQ(files.at_end_of_file(127), 0);
}

TEST_F(FilesTest, AFileNotFoundLeavesADeadRecordThatTheNextLookupReleases) {
    EXPECT_EQ(error_of([&] { files.open_input(1, "GONE", "I", 0); }), err_file_not_found);
    // The record had already been linked into the list when the search for the file failed, so it
    // stays there, marked closed, until a lookup meets it.
    ASSERT_NE(channels.open_list(), nullptr);
    EXPECT_EQ(channels.open_list()->mode, mode_closed);
    // Besides raising the error, this lookup moves the dead record to the free list, which the
    // next open draws from.
    EXPECT_EQ(error_of([&] { files.at_end_of_file(1); }), err_bad_file_number);
    EXPECT_EQ(channels.open_list(), nullptr);
    vm.dos.add_file("GONE", "back\r\n");
    files.open_input(1, "GONE", "I", 0);
    EXPECT_EQ(list_length(channels.free_list()), 0u); // the dead record was reused
    EXPECT_EQ(list_length(channels.open_list()), 1u);
}

TEST_F(FilesTest, NumbersThatAreNotOpenAreBadFileNumbers) {
    for (uint16_t n : {0, 1, 2, 127, 128, 255, 256, 65535}) {
        EXPECT_EQ(error_of([&] { files.at_end_of_file(n); }), err_bad_file_number) << n;
        EXPECT_EQ(error_of([&] { files.select_input_file(n); }), err_bad_file_number) << n;
        // Closing a number that is not open is no error, unlike testing or selecting it.
        EXPECT_EQ(error_of([&] { files.close_channel(n); }), 0) << n;
    }
}

TEST_F(FilesTest, OpeningAndClosingOneNumberAThousandTimesKeepsOneRecord) {
    vm.dos.add_file("LEMADUDI", "one line\r\n\x1a");
    StringVariable line;
    for (int i = 0; i < 1000; ++i) {
        files.open_input(1, "LEMADUDI", "I", 0);
        files.select_input_file(1);
        files.read_line(line);
        files.close_all();
        // A failed open in between leaves a dead record that is reused too.
        EXPECT_EQ(error_of([&] { files.open_input(1, "NOWHERE", "I", 0); }), err_file_not_found);
    }
    EXPECT_EQ(line.view(), "one line");
    // The last round ended with a failed open, so one dead record is still listed. The close_all
    // below moves it to the free list, and the count of one there shows that all the rounds shared
    // a single record.
    EXPECT_EQ(list_length(channels.open_list()), 1u);
    files.close_all();
    EXPECT_EQ(channels.open_list(), nullptr);
    EXPECT_EQ(list_length(channels.free_list()), 1u);
    EXPECT_EQ(vm.dos.open_files(), 0);
}

TEST_F(FilesTest, CloseAllWithNothingOpenDoesNothing) {
    files.close_all();
    EXPECT_EQ(vm.dos.closes, 0);
    vm.dos.add_file("F", "");
    files.open_input(1, "F", "I", 0);
    files.close_all();
    files.close_all();
    // The second close_all found nothing open, so DOS saw one close in all.
    EXPECT_EQ(vm.dos.closes, 1);
    files.open_input(1, "F", "I", 0);
    EXPECT_EQ(files.at_end_of_file(1), -1);
}

TEST_F(FilesTest, CloseAllLeavesThePrinterChannelAlone) {
    vm.dos.add_file("F", "x");
    files.open_input(3, "F", "I", 0);
    files.open_input(1, "F", "I", 0);
    channels.select_printer();
    files.close_all();
    EXPECT_EQ(channels.open_list(), nullptr);
    // The numbered channels are gone from the list, but the printer's channel is still there and
    // still selected.
    EXPECT_EQ(channels.current_channel(), &channels.printer_channel());
}

TEST_F(FilesTest, ADiskErrorInTheOpenLeavesNoLiveChannel) {
    vm.dos.add_file("F", "line\r\n\x1a");
    // The 1 means the next call of this kind, counted from here. The failure happens once, so the
    // second open below succeeds.
    vm.dos.inject_critical_error(VirtualDos::Call::open, 1, critical_drive_not_ready);
    EXPECT_EQ(error_of([&] { files.open_input(1, "F", "I", 0); }), err_disk_not_ready);
    EXPECT_EQ(channels.lookup_channel(1), nullptr);
    EXPECT_EQ(vm.dos.open_files(), 0);
    files.open_input(1, "F", "I", 0);
    EXPECT_EQ(files.at_end_of_file(1), 0);
}

TEST_F(FilesTest, ADiskErrorInTheFirstReadLeavesAnOpenEndedChannel) {
    vm.dos.add_file("F", "line\r\n\x1a");
    vm.dos.inject_critical_error(VirtualDos::Call::read, 1, critical_write_protect);
    EXPECT_EQ(error_of([&] { files.open_input(1, "F", "I", 0); }), err_disk_write_protect);
    Channel* channel = channels.lookup_channel(1);
    // Unlike a failure in the open call itself, the file is open by now, so the number stays
    // taken. With nothing in its buffer it tests as ended, and it still has to be closed to
    // release the DOS file.
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(files.at_end_of_file(1), -1);
    files.close_all();
    EXPECT_EQ(vm.dos.open_files(), 0);
    EXPECT_EQ(channels.open_list(), nullptr);
}

TEST_F(FilesTest, ADiskErrorInALaterReadCanBeFollowedByTheSameRecord) {
    // Record 0: 100 A, CR LF and 26 B; record 1: 74 B, CR LF, 1Ah.
    vm.dos.add_file("F", std::string(100, 'A') + "\r\n" + std::string(100, 'B') + "\r\n\x1a");
    files.open_input(1, "F", "I", 0);
    files.select_input_file(1);
    StringVariable line;
    files.read_line(line);
    EXPECT_EQ(line.view(), std::string(100, 'A'));
    // The open has already read record 0, so the read that fails is the one for record 1, in the
    // middle of the second line.
    vm.dos.inject_critical_error(VirtualDos::Call::read, 1, 0x0C);
    EXPECT_EQ(error_of([&] { files.read_line(line); }), err_disk_media_error);
    EXPECT_EQ(line.view(), std::string(100, 'A'));
    // The abandoned read did not advance past record 1.
    files.read_line(line);
    // The 26 B taken from record 0 went with the abandoned line, so the repeated read gives only
    // the 74 from record 1, not 100.
    EXPECT_EQ(line.view(), std::string(74, 'B'));
    EXPECT_EQ(files.at_end_of_file(1), -1);
    // The failed attempt is not logged, so record 1 appears once, for the read that succeeded.
    ASSERT_EQ(vm.dos.records_read.size(), 2u);
    EXPECT_EQ(vm.dos.records_read[1].record, 1u);
}

TEST_F(FilesTest, ADiskErrorInTheCloseStillEndsTheChannel) {
    vm.dos.add_file("F", "line\r\n\x1a");
    vm.dos.add_file("G", "other\r\n\x1a");
    files.open_input(1, "F", "I", 0);
    files.open_input(2, "G", "I", 0);
    vm.dos.inject_critical_error(VirtualDos::Call::close, 1, critical_drive_not_ready);
    // The error leaves close_all at once, with channel 1 still open. That is why a second
    // close_all is needed below.
    EXPECT_EQ(error_of([&] { files.close_all(); }), err_disk_not_ready);
    // The failed channel (2, first in the list) is gone; 1 closes as usual.
    EXPECT_EQ(channels.lookup_channel(2), nullptr);
    EXPECT_NE(channels.lookup_channel(1), nullptr);
    files.close_all();
    EXPECT_EQ(channels.open_list(), nullptr);
    files.open_input(2, "G", "I", 0);
    files.select_input_file(2);
    StringVariable line;
    files.read_line(line);
    EXPECT_EQ(line.view(), "other");
}

// A printer-like device whose open makes a channel in the devices' way.
struct FakeLpt {
    // Not owned; the fake only uses it to create and release its records.
    Channels* channels = nullptr;
    OpenRequest seen;
    FileSpec seen_spec; // a copy: the request's file_spec lives only for the call
    DeviceOps ops;
};

TEST_F(FilesTest, DeviceNamesOpenThroughTheDevicesOwnOpen) {
    FakeLpt lpt{&channels, {}, {}, {}};
    // This pointer comes back as the first argument of every operation. The handlers capture
    // nothing, so it is their only way to the fake's state.
    lpt.ops.device = &lpt;
    lpt.ops.set(Op::open, [](void* d, const OpCall& c) {
        auto& self = *static_cast<FakeLpt*>(d);
        self.seen = *c.open;
        self.seen_spec = *c.open->file_spec;
        // The third argument is the set of modes the device allows. A request for input is outside
        // it, so create_channel raises the bad file mode and the lines after it do not run.
        Channel* record = self.channels->create_channel(
            c.open->file_number, device_lpt1, mode_output | mode_random, 80, 0, c.open->mode);
        record->mode = c.open->mode;
        return uint16_t(0);
    });
    lpt.ops.set(Op::close, [](void* d, const OpCall& c) {
        // The device's own close has to release the record; that is what empties the open list
        // after close_all.
        static_cast<FakeLpt*>(d)->channels->release_channel(c.record);
        return uint16_t(0);
    });
    channels.install_device(device_lpt1, &lpt.ops);

    // The request is copied before the mode is refused, so seen already holds this failed call.
    // The checks on seen are valid only after the second open has overwritten it.
    EXPECT_EQ(error_of([&] { files.open_input(4, "lpt1:", "I", 0); }), err_bad_file_mode);
    EXPECT_EQ(channels.lookup_channel(4), nullptr);
    files.open_input(4, "LPT1:", "O", 0);
    EXPECT_EQ(lpt.seen.file_number, 4);
    EXPECT_EQ(lpt.seen.mode, mode_output);
    EXPECT_EQ(lpt.seen_spec.device, device_lpt1);
    // A device has no end test, and a channel open for output gives no input.
    EXPECT_EQ(error_of([&] { files.at_end_of_file(4); }), err_illegal_function_call);
    EXPECT_EQ(error_of([&] { files.select_input_file(4); }), err_input_past_end);
    files.close_all();
    EXPECT_EQ(channels.open_list(), nullptr);
    // The device's open handled everything, and DOS was not asked for a file.
    EXPECT_EQ(vm.dos.opens, 0);
}

// A keyboard-like device: characters from a script, then the end mark; a push
// back gives the last character again.
struct ScriptDevice {
    std::string script;
    size_t next = 0;
    int push_backs = 0;
    DeviceOps ops;
    ScriptDevice() {
        // Points at this very object, so a ScriptDevice must stay where it was built: the table in
        // a copy would still work on the original.
        ops.device = this;
        ops.set(Op::read_char,
                [](void* d, const OpCall&) -> uint16_t {
                    auto& self = *static_cast<ScriptDevice*>(d);
                    // The mark is returned again on every later read, since next does not move
                    // past the end of the script.
                    if (self.next == self.script.size()) return end_mark;
                    // Through uint8_t, so that a byte from 80h up is not sign-extended in the
                    // 16-bit result.
                    return uint8_t(self.script[self.next++]);
                })
            .set(Op::push_back, [](void* d, const OpCall&) {
                auto& self = *static_cast<ScriptDevice*>(d);
                ++self.push_backs;
                // Steps back over the last character read, so it relies on at least one read
                // having come before.
                --self.next;
                return uint16_t(0);
            });
    }
};

TEST_F(FilesTest, OnADeviceTheLineEndsAtTheCrWithoutLookingFurther) {
    ScriptDevice kybd;
    // The s suffix keeps the NUL and what follows it. The NUL is dropped in reading, so the third
    // line is xy.
    kybd.script = "ab\r\ncd\rx\0y\r"s;
    channels.install_device(device_kybd, &kybd.ops);
    // The fake has no open operation, so the channel is made directly and its mode set by hand.
    Channel* record = channels.create_channel(2, device_kybd, mode_input, 0, 0, mode_input);
    record->mode = mode_input;
    files.select_input_file(2);
    Lines lines;
    StringVariable line;
    for (int i = 0; i < 3; ++i) {
        files.read_line(line);
        lines.push_back(std::string(line.view()));
    }
    // The LF after the first CR is left for the next line, which keeps it.
    EXPECT_EQ(lines, (Lines{"ab", "\ncd", "xy"}));
    // No push back means that read_line stopped at the CR. On a disk file it also takes the LF
    // after it, which would mean reading one character further here.
    EXPECT_EQ(kybd.push_backs, 0);
    // The script is used up, so the device answers with its end mark before any character, and
    // that raises the error.
    EXPECT_EQ(error_of([&] { files.read_line(line); }), err_input_past_end);
}

} // namespace
} // namespace qp
