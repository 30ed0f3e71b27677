/*
 * Drives HostDrives the way a DOS program would: a test lays out files in a scratch directory that
 * stands for a disk, fills in a file control block, then opens, reads records and closes through
 * it. What comes back is checked in four places: the answer byte, the shared transfer buffer, the
 * critical error code and the text of the last failure. A transfer address has to be set on each
 * new HostDrives, and a block's record number before each random read. Two tests need no disk and
 * check ReadAhead and the mapping of host errors by themselves.
 */
#include "platform/host/disk/drives.h"
#include "platform/host/unique_fd.h"

#include "tests/support/dos_calls.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::block;
using test::critical_of;
using test::CriticalError;
using test::throw_critical;
using test::write_file;

// Members are initialised in the order declared, so scratch has to come before root, which copies
// its path. The drives come after interrupts and are therefore destroyed before it.
struct HostDrivesTest : ::testing::Test {
    test::ScratchDir scratch;
    fs::path root = scratch.path;
    fs::path disk; // the default drive
    fs::path drive_b;
    Interrupts interrupts;
    // Indexed by the block's drive number less one: entry 1 is drive 2, B. The 25 entries reach
    // drive 25, so 26 has none, and drive 0 means the default drive, which is passed separately.
    std::array<std::string, 25> lettered;
    std::unique_ptr<HostDrives> drives;
    // Room for one 128-byte record. The drives get only its address and write each record over the
    // last, so a test looks at it before the next read.
    std::array<uint8_t, 128> dta{};

    HostDrivesTest() {
        disk = root / "disk";
        drive_b = root / "b";
        fs::create_directory(disk);
        fs::create_directory(drive_b);
        lettered[1] = drive_b.string();
        interrupts.critical_error_vector = throw_critical;
        make_drives();
    }

    // Builds the drives from the present values of disk and lettered. A test that changes either
    // calls this again, since the drives were given the path when they were made. The new object
    // needs its transfer address set anew.
    void make_drives() {
        drives = std::make_unique<HostDrives>(interrupts, disk.string(), lettered);
        drives->set_disk_transfer_address(dta.data());
    }

    // Takes the block by value, so the caller's copy stays unopened. `found` tells a file that is
    // absent from one that is merely empty.
    std::string read_all(Fcb fcb, bool* found = nullptr) {
        return test::read_all(*drives, dta, fcb, found);
    }
};

TEST_F(HostDrivesTest, NamesMatchEntriesOfTheDriveDirectoryOnly) {
    // Case is ignored, so both LETTER1 and letter1 must reach this entry, while the longer and
    // shorter names made below must not be taken for it.
    write_file(disk / "Letter1", "plain");
    write_file(disk / "LETTER1.TXT", "text");
    write_file(disk / "letter1.tx", "two letters");
    write_file(disk / "LETTER12", "longer name");
    // Four characters do not fit a block's three-character extension. A match on the first three
    // would make this a second candidate for LETTER1.TXT.
    write_file(disk / "LETTER1.TXTX", "longer extension");
    write_file(disk / "Dotted.", "dot, no extension");
    write_file(disk / "a.b.c", "split at the last dot");
    write_file(disk / ".hidden", "no name");
    write_file(root / "SECRET", "outside the drive");
    fs::create_directory(disk / "sub");
    write_file(disk / "sub" / "INNER", "in a subdirectory");
    fs::create_directory(disk / "FOLDER");
    // A link that leads nowhere is in the listing but has no file behind it, so it must be
    // answered as not found, not as an error.
    fs::create_symlink(root / "nowhere", disk / "GHOST");
    ASSERT_EQ(::mkfifo((disk / "PIPE").c_str(), 0600), 0); // opening it would wait for a writer
    // Links are followed: only what they lead to counts.
    fs::create_symlink(disk / "Letter1", disk / "ALIAS");
    fs::create_symlink(disk / "FOLDER", disk / "DIRLINK");
    fs::create_symlink(disk / "PIPE", disk / "PIPELINK");

    struct Case {
        std::string_view name, extension;
        const char* content; // nullptr: not found
    } cases[] = {
        {"LETTER1", "", "plain"},
        {"letter1", "", "plain"},
        {"LeTtEr1", "TxT", "text"},
        {"LETTER1", "TX", "two letters"},
        {"LETTER", "", nullptr},
        {"LETTER1", "T", nullptr},
        {"LETTER12", "", "longer name"},
        {"DOTTED", "", nullptr},
        {"A.B", "C", "split at the last dot"},
        {"", "HIDDEN", nullptr},
        {"../SECRE", "", nullptr},
        {"..", "", nullptr},
        {".", "", nullptr},
        {"SUB/INNE", "R", nullptr},
        {"/", "", nullptr},
        {"FOLDER", "", nullptr},
        {"GHOST", "", nullptr},
        {"PIPE", "", nullptr},
        {"ALIAS", "", "plain"},
        {"DIRLINK", "", nullptr},
        {"PIPELINK", "", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "." + std::string(c.extension));
        bool found = false;
        std::string content = read_all(block(0, c.name, c.extension), &found);
        EXPECT_EQ(found, c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(content, c.content);
        }
    }
    // Neither the files read to their end nor the names refused may leave an open file behind.
    EXPECT_EQ(drives->open_files(), 0);
}

// The steps build on each other: each one changes the directory as the step before left it, and
// the same block name, LETTER, is then looked up afresh. Where two spellings match, the first in
// byte order wins: 'L' is 0x4C and 'l' 0x6C, so LETTER comes before letter.
TEST_F(HostDrivesTest, AKeptListingFollowsEveryChangeOfTheDirectory) {
    // Listings kept as soon as the directory is older than the listing: each
    // open after the first uses the kept one unless the directory changed.
    drives = std::make_unique<HostDrives>(interrupts, disk.string(), lettered,
                                          std::chrono::nanoseconds(0));
    // make_drives passes no listing age, so the drives are built by hand here and the address has
    // to be set by hand too.
    drives->set_disk_transfer_address(dta.data());
    write_file(disk / "letter", "lower");
    struct Step {
        const char* what;
        void (*change)(const fs::path& disk);
        const char* content; // nullptr: not found
    } steps[] = {
        {"the first listing", [](const fs::path&) {}, "lower"},
        {"nothing changed", [](const fs::path&) {}, "lower"},
        {"an entry that comes first in byte order",
         [](const fs::path& d) { write_file(d / "LETTER", "upper"); }, "upper"},
        {"that entry removed", [](const fs::path& d) { fs::remove(d / "LETTER"); }, "lower"},
        {"the letter renamed away",
         [](const fs::path& d) { fs::rename(d / "letter", d / "other"); }, nullptr},
        {"renamed back", [](const fs::path& d) { fs::rename(d / "other", d / "Letter"); }, "lower"},
        {"an entry made, with the directory's modification time set back",
         [](const fs::path& d) {
             // Saved before the new entry is made and put back after it. A listing judged by the
             // modification time alone would still look current and give "lower", from Letter,
             // where the answer is now "set back".
             fs::file_time_type modified = fs::last_write_time(d);
             write_file(d / "LETTER", "set back");
             fs::last_write_time(d, modified);
         },
         "set back"},
        {"replaced by a directory",
         [](const fs::path& d) {
             // Both spellings have to go, or the one left would still be found. The directory then
             // made matches by name but is no file.
             fs::remove(d / "Letter");
             fs::remove(d / "LETTER");
             fs::create_directory(d / "letter");
         },
         nullptr},
        {"another disk in the drive",
         [](const fs::path& d) {
             // The path stays the same but the directory is a new one, so nothing kept from the
             // old one may answer for it.
             fs::remove_all(d);
             fs::create_directory(d);
             write_file(d / "LETTER", "another disk");
         },
         "another disk"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Apart from the listings in time, so that a change has a later stamp.
        ::usleep(20'000);
        step.change(disk);
        ::usleep(20'000);
        bool found = false;
        std::string content = read_all(block(0, "LETTER"), &found);
        EXPECT_EQ(found, step.content != nullptr);
        if (step.content) {
            EXPECT_EQ(content, step.content);
        }
    }
}

// Asks for LETTER, then two other names, then LETTER again: what is kept for one name must neither
// hide another's file nor be mistaken for it.
TEST_F(HostDrivesTest, ALargeDirectoryHoldsOnlyTheMatchesOfEachOpen) {
    drives = std::make_unique<HostDrives>(interrupts, disk.string(), lettered,
                                          std::chrono::nanoseconds(0));
    drives->set_disk_transfer_address(dta.data());
    for (int i = 0; i < 1100; ++i)
        write_file(disk / ("f" + std::to_string(i)), "file " + std::to_string(i));
    write_file(disk / "letter", "lower");
    write_file(disk / "LETTER", "upper");
    ::usleep(20'000);
    // Each open finds its own name, and the first in byte order of its matches.
    EXPECT_EQ(read_all(block(0, "LETTER")), "upper");
    // Must match as a whole name: f50 to f59 and f500 to f599 begin the same way.
    EXPECT_EQ(read_all(block(0, "F5")), "file 5");
    EXPECT_EQ(read_all(block(0, "F1099")), "file 1099");
    EXPECT_EQ(read_all(block(0, "LETTER")), "upper");
}

TEST_F(HostDrivesTest, EachDriveIsItsOwnDirectory) {
    write_file(disk / "SAME", "default drive");
    write_file(drive_b / "same", "drive B");
    EXPECT_EQ(read_all(block(0, "SAME")), "default drive");
    EXPECT_EQ(read_all(block(2, "SAME")), "drive B");
    // Drive A has no directory, and Z and beyond do not exist.
    for (uint8_t drive : {1, 26, 255}) {
        // Starts as true so that the check passes only if the failed open sets it to false.
        bool found = true;
        read_all(block(drive, "SAME"), &found);
        EXPECT_FALSE(found) << int(drive);
    }
}

// Records are 128 bytes, so F300 is two whole records and 300 - 256 = 44 bytes of a third. F256
// ends exactly at a record's end: its record 2 is the end of the file, not a partial record of no
// bytes.
TEST_F(HostDrivesTest, RecordAnswersAtTheEndOfTheFile) {
    std::string content(300, 'x');
    // The values wrap round at 256, which still makes neighbouring records differ: record 0 begins
    // with byte 65 and record 1 with 65 + 128 = 193, so a read from the wrong one of the two
    // shows.
    std::iota(content.begin(), content.end(), 'A');
    write_file(disk / "F300", content);
    write_file(disk / "F256", std::string(256, 'y'));
    write_file(disk / "EMPTY", "");

    struct Case {
        std::string_view file;
        uint32_t record;
        uint8_t answer;
        size_t data; // bytes of the file in the buffer
    } cases[] = {
        {"F300", 0, read_whole_record, 128},    {"F300", 1, read_whole_record, 128},
        {"F300", 2, read_partial_record, 44},   {"F300", 3, read_end_of_file, 0},
        {"F300", 1000000, read_end_of_file, 0}, {"F256", 1, read_whole_record, 128},
        {"F256", 2, read_end_of_file, 0},       {"EMPTY", 0, read_end_of_file, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " record " + std::to_string(c.record));
        Fcb fcb = block(0, c.file);
        ASSERT_EQ(drives->open_file(fcb), 0);
        fcb.set_random_record(c.record);
        // A filler that is neither zero nor 'y', so that an untouched buffer can be told from zero
        // padding and from the data of F256.
        dta.fill(0xEE);
        EXPECT_EQ(drives->random_read(fcb), c.answer);
        EXPECT_EQ(fcb.random_record(), c.record) << "the read does not advance the field";
        if (c.answer == read_end_of_file) {
            EXPECT_TRUE(std::all_of(dta.begin(), dta.end(), [](uint8_t b) { return b == 0xEE; }))
                << "no data: the buffer is left alone";
        } else {
            std::string expected = c.file == "F300" ? content.substr(c.record * 128, c.data)
                                                    : std::string(c.data, 'y');
            EXPECT_EQ(std::string(dta.begin(), dta.begin() + c.data), expected);
            EXPECT_TRUE(std::all_of(dta.begin() + c.data, dta.end(), [](uint8_t b) { return !b; }))
                << "a partial record is padded with zeros";
        }
        EXPECT_EQ(drives->close_file(fcb), 0);
    }
}

TEST_F(HostDrivesTest, OpenFillsInTheBlock) {
    write_file(disk / "SIZED.TXT", std::string(1000, 'z'));
    Fcb fcb = block(0, "sized", "txt");
    ASSERT_EQ(drives->open_file(fcb), 0);
    // The size in bytes, not rounded up to whole records, which would give 1024.
    EXPECT_EQ(fcb.word32(Fcb::file_size_offset), 1000u);
    EXPECT_EQ(fcb.word16(Fcb::record_size_offset), 128);
    EXPECT_EQ(fcb.word16(Fcb::current_block_offset), 0);
    EXPECT_EQ(std::string(fcb.name(), fcb.name() + 8), "sized   ") << "the name stays as given";
    EXPECT_EQ(drives->close_file(fcb), 0);
}

TEST_F(HostDrivesTest, EveryRecordOfALargeFileIsExactInAnyOrder) {
    // Several read-ahead blocks and a partial last record, read out of order.
    std::string content(3 * HostDrives::read_ahead + 77, '\0');
    // A fixed seed: the same bytes and the same order come up in each run, so a failure can be
    // repeated.
    std::mt19937 random(8);
    for (char& c : content)
        c = char(random());
    write_file(disk / "BIG", content);
    Fcb fcb = block(0, "BIG");
    ASSERT_EQ(drives->open_file(fcb), 0);
    // The division drops the partial record at the end. Adding two covers that one and one more
    // that lies wholly beyond the file.
    uint32_t records = uint32_t(content.size() / 128 + 2);
    std::vector<uint32_t> order(records);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    for (uint32_t record : order) {
        fcb.set_random_record(record);
        uint8_t answer = drives->random_read(fcb);
        size_t offset = size_t(record) * 128;
        // The offset is compared first because the sizes are unsigned: for a record beyond the end
        // the subtraction would wrap to a huge number and min would give 128.
        size_t n = offset < content.size() ? std::min<size_t>(128, content.size() - offset) : 0;
        ASSERT_EQ(answer, n == 128 ? read_whole_record
                          : n > 0  ? read_partial_record
                                   : read_end_of_file)
            << record;
        if (n) {
            ASSERT_EQ(std::string(dta.begin(), dta.begin() + n), content.substr(offset, n));
        }
    }
    drives->close_file(fcb);
}

// The 200 bytes at opening are record 0 and 72 bytes of record 1. After the growth record 1 must
// still be those 72 bytes and then zeros, with none of the added 'G's.
TEST_F(HostDrivesTest, AFileEndsAtItsSizeWhenOpened) {
    // Growing by more than a read-ahead block, as a printer target that is
    // the letter itself does, adds nothing to what is read.
    write_file(disk / "GROWS", std::string(200, 'g'));
    Fcb fcb = block(0, "GROWS");
    ASSERT_EQ(drives->open_file(fcb), 0);
    std::ofstream(disk / "GROWS", std::ios::binary | std::ios::app)
        << std::string(2 * HostDrives::read_ahead, 'G');
    fcb.set_random_record(1);
    EXPECT_EQ(drives->random_read(fcb), read_partial_record);
    EXPECT_EQ(std::string(dta.begin(), dta.begin() + 73), std::string(72, 'g') + '\0');
    fcb.set_random_record(2);
    EXPECT_EQ(drives->random_read(fcb), read_end_of_file);
    // Lies inside the grown file but in a later read-ahead block, so bytes loaded earlier cannot
    // account for the answer.
    fcb.set_random_record(HostDrives::read_ahead / 128);
    EXPECT_EQ(drives->random_read(fcb), read_end_of_file);
    drives->close_file(fcb);
}

// A file found shorter than it was when opened was cut short while it was
// read (truncated, or rewritten in place by an editor): a media error that
// says how far it got, not a quiet end. What was read ahead before the cut
// is served as it was read.
TEST_F(HostDrivesTest, AFileCutShortWhileItIsReadIsAMediaError) {
    // The row cut to 130 reads record 1, bytes 128 to 255 of the 300 there were: two of them are
    // still there, yet the answer is an error that names 130, not a partial record. In the last
    // row the record starts exactly at the cut and finds nothing at all, which must not pass for
    // the end of the file either.
    const size_t block_size = HostDrives::read_ahead;
    struct Row {
        const char* what;
        size_t size;       // when opened
        size_t read_first; // records read before the cut
        size_t cut_to;     // the size it is cut to
        size_t read_at;    // the record read after the cut
        size_t got;        // the bytes it got to
    } rows[] = {
        {"a small letter, cut before its first read", 300, 0, 130, 1, 130},
        {"a small letter, emptied", 300, 0, 0, 0, 0},
        {"a large letter, cut beyond what was read ahead", 6 * block_size, 1, 2 * block_size + 50,
         (2 * block_size) / 128, 2 * block_size + 50},
        {"a large letter, cut at a block's end", 6 * block_size, 1, 3 * block_size,
         (3 * block_size) / 128, 3 * block_size},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        write_file(disk / "SHRINKS", std::string(row.size, 's'));
        Fcb fcb = block(0, "SHRINKS");
        ASSERT_EQ(drives->open_file(fcb), 0);
        // The large files have just record 0 read here. That loads the start of the file and
        // leaves the records near the cut to be fetched after it.
        for (size_t record = 0; record < row.read_first; ++record) {
            fcb.set_random_record(uint32_t(record));
            ASSERT_EQ(drives->random_read(fcb), read_whole_record);
        }
        fs::resize_file(disk / "SHRINKS", row.cut_to);
        fcb.set_random_record(0); // read ahead before the cut, or cut before it was read
        if (row.read_first) {
            EXPECT_EQ(drives->random_read(fcb), read_whole_record);
        }
        fcb.set_random_record(uint32_t(row.read_at));
        // The fixture's handler turns the critical error into something critical_of can catch and
        // give back as a code.
        EXPECT_EQ(critical_of([&] { drives->random_read(fcb); }), critical_media_error);
        EXPECT_EQ(drives->last_failure(),
                  "was cut short while it printed: " + std::to_string(row.got) + " of " +
                      std::to_string(row.size) + " bytes");
        drives->close_file(fcb);
    }
}

TEST_F(HostDrivesTest, ARemovedDriveIsNotReady) {
    write_file(disk / "LONG", std::string(2 * HostDrives::read_ahead, 'L'));
    write_file(disk / "NEXT", "next letter");
    Fcb fcb = block(0, "LONG");
    ASSERT_EQ(drives->open_file(fcb), 0);
    fcb.set_random_record(0);
    ASSERT_EQ(drives->random_read(fcb), read_whole_record);

    // On Linux an open descriptor goes on reading a file that has been removed. The answer
    // expected here therefore depends on the disk's directory being looked at, not just on the
    // read going through.
    fs::remove_all(disk);
    fcb.set_random_record(HostDrives::read_ahead / 128); // beyond what was read ahead
    EXPECT_EQ(critical_of([&] { drives->random_read(fcb); }), critical_drive_not_ready);
    Fcb next = block(0, "NEXT");
    EXPECT_EQ(critical_of([&] { drives->open_file(next); }), critical_drive_not_ready);
    EXPECT_EQ(drives->last_failure(), "could not be read: the disk " + disk.string() +
                                          " is not ready (No such file or directory)");

    // Another disk in the drive: the file open from the first one is not ready.
    fs::create_directory(disk);
    write_file(disk / "NEXT", "next letter");
    // The path exists again, but as a different directory. The open file belongs to the first one,
    // so its reads go on failing while new opens work.
    EXPECT_EQ(critical_of([&] { drives->random_read(fcb); }), critical_drive_not_ready);
    EXPECT_EQ(drives->last_failure(), "could not be read: the disk " + disk.string() +
                                          " is not ready (another disk is in the drive)");
    // Closing needs no disk: a block whose reads failed can still be closed and its slot given
    // back.
    EXPECT_EQ(drives->close_file(fcb), 0);
    EXPECT_EQ(read_all(block(0, "NEXT")), "next letter");
}

TEST_F(HostDrivesTest, WithoutAHandlerTheCallFails) {
    // Cleared after the drives were built, and it still takes effect: the vector is looked up when
    // the error happens. With no handler to ask, the open gives 0xFF in place of a critical error.
    interrupts.critical_error_vector = nullptr;
    fs::remove_all(disk);
    Fcb fcb = block(0, "ANY");
    EXPECT_EQ(drives->open_file(fcb), 0xFF);
}

TEST(ReadAheadTest, AReadErrorIsTheHostsErrorWithNothingLoaded) {
    // Reading this process's memory at address 0 fails with an I/O error.
    UniqueFd memory(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(memory);
    ReadAhead block;
    std::span<const uint8_t> bytes;
    EXPECT_EQ(block.read(memory.get(), 0, 128, bytes), EIO);
    // A failed read must not mark its range as held, or the next read of those bytes would be
    // served from a buffer that was never filled.
    EXPECT_FALSE(block.holds(0, 128));
}

TEST_F(HostDrivesTest, AReadErrorIsAMediaErrorThatSaysWhy) {
    // A disk that fails to read: this process's memory, read at address 0.
    fs::create_symlink("/proc/self/mem", root / "failing.img");
    // The disk is now a file instead of a directory, and the drives have to be made again to see
    // the new path. The error comes from reading the disk itself, so it does not matter that no
    // file ANY exists.
    disk = root / "failing.img";
    make_drives();
    Fcb fcb = block(0, "ANY");
    EXPECT_EQ(critical_of([&] { drives->open_file(fcb); }), critical_media_error);
    EXPECT_EQ(drives->last_failure(),
              "could not be read from the disk " + disk.string() + ": Input/output error");
}

TEST_F(HostDrivesTest, AFileThatCannotBeOpenedIsAMediaError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    write_file(disk / "LOCKED", "secret");
    // The name is still in the listing, so the file is found and only opening it fails. That has
    // to be told as an error, not as a missing letter.
    fs::permissions(disk / "LOCKED", fs::perms::none);
    Fcb fcb = block(0, "LOCKED");
    EXPECT_EQ(critical_of([&] { drives->open_file(fcb); }), critical_media_error);
}

// A block keeps what its open wrote into it even after it is closed, so a slot used again must not
// let the old block read the new file.
TEST_F(HostDrivesTest, AClosedBlockReadsNothing) {
    write_file(disk / "ONE", std::string(128, '1'));
    write_file(disk / "TWO", std::string(128, '2'));
    Fcb one = block(0, "ONE");
    ASSERT_EQ(drives->open_file(one), 0);
    EXPECT_EQ(drives->close_file(one), 0);
    EXPECT_EQ(drives->close_file(one), 0xFF) << "closed twice";
    Fcb two = block(0, "TWO");
    ASSERT_EQ(drives->open_file(two), 0); // takes the freed slot
    // Cleared so that a '2' arriving through the stale block would show.
    dta.fill(0);
    EXPECT_EQ(drives->random_read(one), read_end_of_file) << "the stale block reaches no file";
    EXPECT_EQ(dta[0], 0);
    EXPECT_EQ(drives->random_read(two), read_whole_record);
    EXPECT_EQ(dta[0], '2');
    EXPECT_EQ(drives->open_files(), 1);
    // With nowhere to put the record the read answers that there is no room, even though the block
    // is open and the record exists.
    drives->set_disk_transfer_address(nullptr);
    EXPECT_EQ(drives->random_read(two), read_no_room);
    drives->close_file(two);
}

// Errors that say the path or device is gone mean a drive that is not ready; the other read errors
// here are media errors. EROFS depends on the direction: it is write protection only when writing.
TEST(HostErrors, CriticalErrorCodes) {
    struct Case {
        int error;
        bool writing;
        uint8_t code;
    } cases[] = {
        {ENOENT, false, critical_drive_not_ready},    {ENOTDIR, false, critical_drive_not_ready},
        {ENODEV, false, critical_drive_not_ready},    {ENXIO, false, critical_drive_not_ready},
        {ENOMEDIUM, false, critical_drive_not_ready}, {ESTALE, false, critical_drive_not_ready},
        {EROFS, true, critical_write_protect},        {EROFS, false, critical_media_error},
        {EIO, false, critical_media_error},           {EACCES, false, critical_media_error},
    };
    for (const Case& c : cases)
        EXPECT_EQ(critical_error_code(c.error, c.writing), c.code) << c.error;
}

} // namespace
} // namespace qp
