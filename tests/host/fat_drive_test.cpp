// Drives that are DOS disks: images made with mkfs.fat and filled with
// mcopy (dosfstools and mtools) at every diskette size and as FAT16, read
// through the host's DOS layer and by whole runs of the program.
#include "platform/host/disk/drives.h"
#include "platform/host/disk/fat_drive.h"

#include "tests/support/dos_calls.h"
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qp {
namespace {

namespace fs = std::filesystem;

// A file control block of the default drive, as the run fills it in.
Fcb block(std::string_view name, std::string_view extension = "") {
    return test::block(0, name, extension);
}
using test::critical_of;
using test::CriticalError;
using test::file_text;
using test::shell_quoted;
using test::throw_critical;
using test::write_file;

// The output of a shell command, with its exit status.
struct Command {
    int status;
    std::string output;
};
Command run(const std::string& command) {
    int status = -1;
    std::string output = test::command_output(command + " 2>&1", &status);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string random_text(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text)
        c = char(' ' + random() % 95);
    return text;
}

// The diskette formats of DOS, with the layout DOS gave each, and FAT16.
struct Format {
    const char* name;
    int kilobytes;
    const char* options; // for mkfs.fat
    bool early;          // a format of the first DOS versions, without parameters
};
const Format formats[] = {
    {"160K", 160, "-F 12 -M 0xFE -s 1 -r 64 -g 1/8", true},
    {"180K", 180, "-F 12 -M 0xFC -s 1 -r 64 -g 1/9", true},
    {"320K", 320, "-F 12 -M 0xFF -s 2 -r 112 -g 2/8", true},
    {"360K", 360, "-F 12 -M 0xFD -s 2 -r 112 -g 2/9", true},
    {"720K", 720, "-F 12 -M 0xF9 -s 2 -r 112 -g 2/9", false},
    {"1.2M", 1200, "-F 12 -M 0xF9 -s 1 -r 224 -g 2/15", false},
    {"1.44M", 1440, "-F 12 -M 0xF0 -s 1 -r 224 -g 2/18", false},
    {"2.88M", 2880, "-F 12 -M 0xF0 -s 2 -r 240 -g 2/36", false},
    {"FAT16 16M", 16384, "-F 16", false},
    // Clusters of one sector: a FAT of 128 KiB, read across read-ahead blocks.
    {"FAT16 32M", 32768, "-F 16 -s 1", false},
};
const Format& format(std::string_view name) {
    for (const Format& f : formats)
        if (f.name == name) return f;
    throw std::runtime_error("no format " + std::string(name));
}

struct FatDriveTest : ::testing::Test {
    test::ScratchDir scratch;
    fs::path root = scratch.path;
    Interrupts interrupts;
    std::unique_ptr<HostDrives> drives;
    std::array<uint8_t, 128> dta{};

    FatDriveTest() {
        interrupts.critical_error_vector = throw_critical;
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1); // mtools takes the images' geometry as it is
    }

    void SetUp() override {
        for (const char* tool : {"mkfs.fat", "mcopy"})
            if (run(std::string("command -v ") + tool + " || test -x /usr/sbin/" + tool +
                    " || test -x /sbin/" + tool)
                    .status != 0)
                FAIL() << tool << " is missing: install dosfstools and mtools (tools/deps.sh)";
    }

    static void tool(const std::string& command) {
        Command result = run("PATH=\"$PATH:/usr/sbin:/sbin\" " + command);
        ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
    }

    fs::path make_image(const Format& f, const std::string& name,
                        const std::string& more_options = "") {
        fs::path image = root / name;
        tool("mkfs.fat -C " + std::string(f.options) + " " + more_options + " " +
             shell_quoted(image.string()) + " " + std::to_string(f.kilobytes));
        return image;
    }
    // Copies `content` onto the image under `name` (a path on the disk, "::NAME").
    void copy_in(const fs::path& image, const std::string& name, const std::string& content) {
        fs::path source = root / "source";
        write_file(source, content);
        tool("mcopy -o -i " + shell_quoted(image.string()) + " " + shell_quoted(source.string()) +
             " " + shell_quoted("::" + name));
    }
    void on_image(const fs::path& image, const std::string& command, const std::string& name) {
        tool(command + " -i " + shell_quoted(image.string()) + " " + shell_quoted("::" + name));
    }

    void use_disk(const fs::path& disk) {
        drives =
            std::make_unique<HostDrives>(interrupts, disk.string(), std::array<std::string, 25>{});
        drives->set_disk_transfer_address(dta.data());
    }

    // The answer of record `record` of an open block, or the critical error
    // code it meets (as 0x100 + code).
    int read_of(Fcb& fcb, uint32_t record) {
        fcb.set_random_record(record);
        try {
            return drives->random_read(fcb);
        } catch (const CriticalError& e) {
            return 0x100 + e.code;
        }
    }

    // The content of the named file read record by record; `found` false
    // when the open answers not found.
    std::string read_all(Fcb fcb, bool* found = nullptr) {
        return test::read_all(*drives, dta, fcb, found);
    }
};

// The clusters of a file on an image, as mshowfat lists them ("<5-8> <11>").
std::vector<std::pair<int, int>> clusters_of(const fs::path& image, const std::string& name) {
    Command result =
        run("mshowfat -i " + shell_quoted(image.string()) + " " + shell_quoted("::" + name));
    std::vector<std::pair<int, int>> runs;
    std::regex run_pattern("<([0-9]+)(?:-([0-9]+))?>");
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), run_pattern), end;
         it != end; ++it) {
        int first = std::stoi((*it)[1]);
        runs.push_back({first, (*it)[2].matched ? std::stoi((*it)[2]) : first});
    }
    return runs;
}

TEST_F(FatDriveTest, EveryFormatReadsItsFilesWholeAndExact) {
    const std::string small = "Dear Sir,\r\nYours faithfully\r\n\x1a";
    const std::string multi = random_text(5000, 1);      // several clusters, a partial record
    const std::string large = random_text(70 * 1024, 2); // more than a read-ahead block
    const std::string whole = random_text(4 * 128, 3);   // whole records, no partial one
    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        fs::path image = make_image(f, std::string(f.name) + ".img");
        copy_in(image, "LEMADUDI", small);
        copy_in(image, "MAZ", multi);
        copy_in(image, "LARGE.TXT", large);
        copy_in(image, "WHOLE", whole);
        copy_in(image, "EMPTY", "");
        ASSERT_EQ(fat_disk_problem(image.string()), "");
        use_disk(image);
        struct Case {
            std::string_view name, extension;
            const std::string* content;
        } cases[] = {
            {"LEMADUDI", "", &small}, {"lemadudi", "", &small}, {"Maz", "", &multi},
            {"LARGE", "txt", &large}, {"WHOLE", "", &whole},
        };
        for (const Case& c : cases) {
            bool found = false;
            EXPECT_TRUE(read_all(block(c.name, c.extension), &found) == *c.content)
                << c.name << "." << c.extension;
            EXPECT_TRUE(found);
        }
        bool found = true;
        read_all(block("LARGE"), &found);
        EXPECT_FALSE(found) << "LARGE without its extension is another name";

        // The open fills in the block from the directory entry.
        Fcb fcb = block("MAZ");
        ASSERT_EQ(drives->open_file(fcb), 0);
        EXPECT_EQ(fcb.word32(Fcb::file_size_offset), multi.size());
        EXPECT_EQ(fcb.word16(Fcb::record_size_offset), 128);
        EXPECT_NE(fcb.word16(Fcb::date_offset), 0) << "the date of the last write";
        // The answers at the end: partial last record, then no data with the
        // buffer untouched.
        EXPECT_EQ(read_of(fcb, 5000 / 128), read_partial_record);
        EXPECT_EQ(dta[5000 % 128], 0) << "padded with zeros";
        dta.fill(0xEE);
        EXPECT_EQ(read_of(fcb, 5000 / 128 + 1), read_end_of_file);
        EXPECT_EQ(read_of(fcb, 1000000), read_end_of_file);
        EXPECT_EQ(dta[0], 0xEE);
        EXPECT_EQ(drives->close_file(fcb), 0);
        Fcb empty = block("EMPTY");
        ASSERT_EQ(drives->open_file(empty), 0);
        EXPECT_EQ(read_of(empty, 0), read_end_of_file);
        drives->close_file(empty);
        EXPECT_EQ(drives->open_files(), 0);
    }
}

TEST_F(FatDriveTest, OnlyFilesOfTheRootDirectoryOpen) {
    fs::path image = make_image(format("1.44M"), "disk.img", "-n LEMADUDI");
    copy_in(image, "Letter to Mr Smith.txt", "long name");
    copy_in(image, "desubur", "lower case name");
    copy_in(image, "GONE", "deleted");
    on_image(image, "mdel", "GONE");
    copy_in(image, "AFTER", "after the deleted entry");
    on_image(image, "mmd", "MODEDU");
    copy_in(image, "MODEDU/INNER", "in a subdirectory");
    copy_in(image, "HIDDEN", "hidden");
    on_image(image, "mattrib +h", "HIDDEN");
    copy_in(image, "READONLY", "read-only");
    on_image(image, "mattrib +r", "READONLY");
    use_disk(image);
    struct Case {
        std::string_view name, extension;
        const char* content; // nullptr: not found
    } cases[] = {
        {"LEMADUDI", "", nullptr}, // the volume label
        {"MODEDU", "", nullptr},   // a subdirectory
        {"INNER", "", nullptr},
        {"GONE", "", nullptr},
        {"AFTER", "", "after the deleted entry"},
        {"DESUBUR", "", "lower case name"},
        {"LETTER~1", "TXT", "long name"},
        {"Letter t", "o M", nullptr},
        {"HIDDEN", "", nullptr}, // hidden and system files are not found by an FCB open
        {"READONLY", "", "read-only"},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "." + std::string(c.extension));
        bool found = false;
        std::string content = read_all(block(c.name, c.extension), &found);
        EXPECT_EQ(found, c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(content, c.content);
        } else {
            EXPECT_EQ(drives->last_failure(), "is not on the disk " + image.string());
        }
    }
}

TEST_F(FatDriveTest, AFragmentedFileFollowsItsChain) {
    fs::path image = make_image(format("1.44M"), "disk.img");
    copy_in(image, "A", random_text(1500, 4));
    copy_in(image, "B", random_text(2000, 5));
    copy_in(image, "C", random_text(1000, 6));
    on_image(image, "mdel", "B");
    const std::string d = random_text(10000, 7);
    copy_in(image, "D", d); // into B's clusters, then on beyond C's
    ASSERT_GT(clusters_of(image, "D").size(), 1u) << "D is in more than one piece";
    use_disk(image);
    EXPECT_TRUE(read_all(block("D")) == d);
    // Read out of order: back to the first piece after the last.
    Fcb fcb = block("D");
    ASSERT_EQ(drives->open_file(fcb), 0);
    for (uint32_t record : {70u, 3u, 40u, 0u, 78u}) {
        ASSERT_NE(read_of(fcb, record), read_end_of_file) << record;
        size_t n = std::min<size_t>(128, d.size() - record * 128);
        EXPECT_EQ(std::string(dta.begin(), dta.begin() + n), d.substr(record * 128, n)) << record;
    }
    drives->close_file(fcb);
}

// Writes FAT12 entry `cluster` of the first FAT of a 1.44M image.
void set_fat12(const fs::path& image, int cluster, int value) {
    std::fstream disk(image, std::ios::binary | std::ios::in | std::ios::out);
    const std::streamoff at = 512 + cluster * 3 / 2;
    unsigned char bytes[2];
    disk.seekg(at);
    disk.read(reinterpret_cast<char*>(bytes), 2);
    unsigned word = bytes[0] | bytes[1] << 8;
    word = cluster % 2 ? (word & 0x000F) | unsigned(value) << 4 : (word & 0xF000) | unsigned(value);
    bytes[0] = uint8_t(word);
    bytes[1] = uint8_t(word >> 8);
    disk.seekp(at);
    disk.write(reinterpret_cast<char*>(bytes), 2);
}

TEST_F(FatDriveTest, ABrokenChainIsAMediaErrorWhereItBreaks) {
    fs::path sound = make_image(format("1.44M"), "sound.img");
    const std::string letter = random_text(8 * 512, 8); // eight clusters of one sector
    copy_in(sound, "FIRST", "before");
    copy_in(sound, "LETTER", letter);
    auto runs = clusters_of(sound, "LETTER");
    ASSERT_EQ(runs.size(), 1u);
    const int first = runs[0].first, third = first + 2;
    struct Case {
        const char* what;
        int value; // for the third cluster's entry
        const char* reason;
    } cases[] = {
        {"cut short", 0xFFF, "its cluster chain ends after 3 of its 8 clusters"},
        {"into a free cluster", 0x000, "its cluster chain ends after 3 of its 8 clusters"},
        {"into a bad cluster", 0xFF7,
         "its cluster chain runs into a bad cluster after 3 of its 8 clusters"},
        {"beyond the disk", 0xFF0, "its cluster chain leaves the FAT after 3 of its 8 clusters"},
        {"back to its start", first, "its cluster chain runs in a loop after 3 of its 8 clusters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path broken = root / "broken.img";
        fs::copy_file(sound, broken, fs::copy_options::overwrite_existing);
        set_fat12(broken, third, c.value);
        use_disk(broken);
        Fcb fcb = block("LETTER");
        ASSERT_EQ(drives->open_file(fcb), 0) << "the open reads no data";
        // The three clusters the chain reaches are read; the fourth is not.
        EXPECT_EQ(read_of(fcb, 0), read_whole_record);
        EXPECT_EQ(read_of(fcb, 3 * 4 - 1), read_whole_record);
        EXPECT_EQ(std::string(dta.begin(), dta.end()), letter.substr(11 * 128, 128));
        EXPECT_EQ(read_of(fcb, 3 * 4), 0x100 + critical_media_error);
        EXPECT_EQ(drives->last_failure(),
                  "could not be read from the disk " + broken.string() + ": " + c.reason);
        EXPECT_EQ(read_of(fcb, 0), read_whole_record) << "the file stays open";
        drives->close_file(fcb);
        EXPECT_EQ(read_all(block("FIRST")), "before") << "other files are sound";
    }
}

TEST_F(FatDriveTest, AnImageCutShortIsAMediaErrorAtItsEnd) {
    fs::path image = make_image(format("720K"), "disk.img");
    const std::string letter = random_text(6000, 9);
    copy_in(image, "LETTER", letter);
    std::string bytes = file_text(image);
    size_t at = bytes.find(letter.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    fs::resize_file(image, at + 1100); // inside the letter's second cluster
    use_disk(image);
    Fcb fcb = block("LETTER");
    ASSERT_EQ(drives->open_file(fcb), 0);
    EXPECT_EQ(read_of(fcb, 6), read_whole_record);
    EXPECT_EQ(read_of(fcb, 7), read_whole_record) << "up to the last whole record there";
    EXPECT_EQ(read_of(fcb, 8), 0x100 + critical_media_error) << "the record the cut falls in";
    EXPECT_EQ(read_of(fcb, 40), 0x100 + critical_media_error);
    EXPECT_NE(drives->last_failure().find(": the image ends before its sector "), std::string::npos)
        << drives->last_failure();
    drives->close_file(fcb);
}

TEST_F(FatDriveTest, EarlyDiskettesWithoutParametersAreKnownByTheirMediaByte) {
    // A boot sector without parameters, and one that starts with a jump and
    // has code where they would be: here the parameters of a 1.44M diskette,
    // which the FAT's own media byte contradicts.
    const std::string no_parameters(512, '\xF6');
    const std::string other_parameters =
        file_text(make_image(format("1.44M"), "other.img")).substr(0, 512);
    for (const Format& f : formats) {
        if (!f.early) continue;
        for (const std::string* boot : {&no_parameters, &other_parameters}) {
            SCOPED_TRACE(std::string(f.name) +
                         (boot == &no_parameters ? "" : ", code for parameters"));
            fs::path image = make_image(f, std::string(f.name) + ".img");
            const std::string letter = random_text(3000, 10);
            copy_in(image, "LETTER", letter);
            {
                std::fstream disk(image, std::ios::binary | std::ios::in | std::ios::out);
                disk.write(boot->data(), 512);
            }
            EXPECT_EQ(fat_disk_problem(image.string()), "");
            use_disk(image);
            EXPECT_TRUE(read_all(block("LETTER")) == letter);
            fs::remove(image);
        }
    }
}

TEST_F(FatDriveTest, AnyDamageToTheDiskIsAnAnswerNeverAFault) {
    // Random bytes over the boot sector, the FATs and the root directory of a
    // small disk: every open and read gives one of DOS's answers or a
    // critical error, and never reads outside what it holds.
    fs::path sound = make_image(format("160K"), "sound.img");
    const char* names[] = {"ONE", "TWO", "THREE"};
    for (const char* name : names)
        copy_in(sound, name, random_text(3000, unsigned(name[1])));
    const std::string pristine = file_text(sound);
    std::mt19937 random(14);
    fs::path damaged = root / "damaged.img";
    for (int round = 0; round < 300; ++round) {
        std::string bytes = pristine;
        size_t metadata = 512 * 7; // boot sector, two FATs of one sector, four of directory
        for (int n = 1 + int(random() % 40); n > 0; --n)
            bytes[random() % (round % 10 == 0 ? 512 : metadata)] = char(random());
        if (round % 7 == 0) bytes.resize(random() % bytes.size());
        write_file(damaged, bytes);
        use_disk(damaged);
        for (const char* name : names) {
            Fcb fcb = block(name);
            int opened = critical_of([&] { drives->open_file(fcb); });
            if (opened >= 0 || drives->open_files() == 0) continue;
            for (uint32_t record = 0; record < 40; ++record) {
                int answer = read_of(fcb, record);
                ASSERT_TRUE(answer == read_whole_record || answer == read_partial_record ||
                            answer == read_end_of_file || answer == 0x100 + critical_media_error)
                    << "round " << round << " " << name << " record " << record << ": " << answer;
            }
            drives->close_file(fcb);
        }
    }
}

TEST_F(FatDriveTest, WhatIsNotAFatDiskIsSaid) {
    fs::path fat32 = root / "fat32.img";
    tool("mkfs.fat -C -F 32 " + shell_quoted(fat32.string()) + " 40000");
    write_file(root / "empty", "");
    write_file(root / "short", "twelve bytes");
    write_file(root / "text", random_text(4096, 11));
    std::string partitioned(4096, '\0');
    partitioned[510] = '\x55';
    partitioned[511] = '\xAA';
    write_file(root / "partitioned", partitioned);
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0); // opening it would wait
    struct Case {
        const char* file;
        std::string said;
    } cases[] = {
        {"empty", "an empty file"},
        {"short", "a file of 12 bytes shorter than a boot sector"},
        {"text", "a file of 4096 bytes with no DOS boot sector"},
        {"partitioned",
         "a file of 4096 bytes with a partition table: its partitions are the disks (such as "
         "/dev/sdb1)"},
        {"fat32.img", "a file of 40960000 bytes holding a FAT32 volume"},
        {"fifo", "a FIFO"},
        {"missing", "not there (No such file or directory)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fat_disk_problem((root / c.file).string()), c.said) << c.file;
}

TEST_F(FatDriveTest, AnotherDiskOrNoneInTheDriveIsNotReady) {
    fs::path image = make_image(format("1.44M"), "disk.img", "-i 1234ABCD");
    copy_in(image, "ONE", random_text(3000, 12));
    copy_in(image, "TWO", "two");
    fs::path same = root / "same.img", other = root / "other.img";
    fs::copy_file(image, same);
    fs::copy_file(image, other);
    {
        std::fstream disk(other, std::ios::binary | std::ios::in | std::ios::out);
        disk.seekp(0x27); // the volume serial number
        disk.write("\x11\x22\x33\x44", 4);
    }
    use_disk(image);
    Fcb one = block("ONE");
    ASSERT_EQ(drives->open_file(one), 0);

    // The same disk taken out and put back: nothing has changed.
    fs::rename(same, image);
    EXPECT_EQ(read_all(block("TWO")), "two");
    // Another disk: the next open is not ready; the open file reads on from
    // the disk it was opened on, as DOS would from its buffers.
    fs::rename(other, image);
    Fcb two = block("TWO");
    EXPECT_EQ(critical_of([&] { drives->open_file(two); }), critical_drive_not_ready);
    EXPECT_EQ(drives->last_failure(), "could not be read: the disk " + image.string() +
                                          " is not ready (another disk is in the drive)");
    EXPECT_EQ(read_of(one, 20), read_whole_record);
    // No disk at all.
    fs::remove(image);
    EXPECT_EQ(critical_of([&] { drives->open_file(two); }), critical_drive_not_ready);
    EXPECT_EQ(drives->last_failure(), "could not be read: the disk " + image.string() +
                                          " is not ready (No such file or directory)");
    drives->close_file(one);
}

// A block device: an image on a loop device, as a USB floppy drive is read.
TEST_F(FatDriveTest, ABlockDeviceIsADiskToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    fs::path image = make_image(format("1.44M"), "disk.img");
    const std::string letter = random_text(100000, 13); // beyond the first read-ahead block
    copy_in(image, "LETTER", letter);
    Command attached = run("losetup --find --show --read-only " + shell_quoted(image.string()));
    if (attached.status != 0)
        GTEST_SKIP() << "no loop device could be attached here: " << attached.output;
    std::string device = attached.output.substr(0, attached.output.find('\n'));
    struct Detach {
        std::string device;
        bool attached = true;
        void now() {
            if (attached) run("losetup -d " + shell_quoted(device));
            attached = false;
        }
        ~Detach() { now(); }
    } detach{device};

    EXPECT_EQ(fat_disk_problem(device), "");
    use_disk(device);
    EXPECT_TRUE(read_all(block("LETTER")) == letter);
    // The disk taken out of the drive: the device is there, with nothing in
    // it (a loop device is let go once nothing holds it open).
    detach.now();
    for (int tries = 0; tries < 100 && run("losetup " + shell_quoted(device)).status == 0; ++tries)
        ::usleep(20000);
    if (run("losetup " + shell_quoted(device)).status == 0)
        GTEST_SKIP() << device << " was not let go";
    Fcb again = block("LETTER");
    EXPECT_EQ(critical_of([&] { drives->open_file(again); }), critical_drive_not_ready);
    EXPECT_EQ(drives->last_failure(),
              "could not be read: the disk " + device + " is not ready (no disk is in the drive)");
}

// ---- whole runs from an image ----

const fs::path sample_disk = fs::path(QP_SOURCE_DIR) / "examples" / "letters";

struct FatRunTest : FatDriveTest {
    // An image holding the sample letters.
    fs::path sample_image(const Format& f, const std::string& name) {
        fs::path image = make_image(f, name);
        std::string sources;
        for (const auto& entry : fs::directory_iterator(sample_disk))
            if (!entry.path().filename().string().starts_with("."))
                sources += " " + shell_quoted(entry.path().string());
        tool("mcopy -i " + shell_quoted(image.string()) + sources + " ::");
        return image;
    }
    test::ProgramResult print(const fs::path& disk, const std::string& keys = "1\r") {
        test::ProgramRun run;
        run.arguments = {"--disk", disk.string(), "--printer", "-"};
        run.input = keys;
        return test::run_program(run);
    }
};

TEST_F(FatRunTest, ThePaperFromAnImageIsThePaperFromTheDirectory) {
    test::ProgramResult from_directory = print(sample_disk);
    ASSERT_EQ(from_directory.status, 0) << from_directory.err;
    for (const char* name : {"360K", "1.44M", "FAT16 16M"}) {
        SCOPED_TRACE(name);
        test::ProgramResult from_image =
            print(sample_image(format(name), std::string(name) + ".img"));
        EXPECT_EQ(from_image.status, 0) << from_image.err;
        EXPECT_TRUE(from_image.out == from_directory.out)
            << from_image.out.size() << " bytes of paper, not " << from_directory.out.size();
        EXPECT_EQ(from_image.err, from_directory.err);
    }
}

TEST_F(FatRunTest, ADiskFailureNamesTheLetterOnStandardError) {
    fs::path image = sample_image(format("1.44M"), "holed.img");
    on_image(image, "mdel", "nopifo"); // letter 17
    test::ProgramResult missing = print(image, "15\r");
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("\nFile not found at address 1000:00B1\n"
                               "quillprint: letter 17 (nopifo) is not on the disk " +
                               image.string() + "\n"),
              std::string::npos)
        << missing.err;

    // A letter whose chain is cut after its first cluster.
    fs::path broken = sample_image(format("1.44M"), "broken.img");
    auto runs = clusters_of(broken, "LEMADUDI");
    ASSERT_FALSE(runs.empty());
    ASSERT_GT(fs::file_size(sample_disk / "LEMADUDI"), 512u);
    set_fat12(broken, runs[0].first, 0xFFF);
    test::ProgramResult cut = print(broken);
    EXPECT_EQ(cut.status, 3);
    EXPECT_NE(cut.err.find("Disk Media Error at address "), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find("quillprint: letter 1 (LEMADUDI) could not be read from the disk " +
                           broken.string() + ": its cluster chain ends after 1 of its "),
              std::string::npos)
        << cut.err;
}

} // namespace
} // namespace qp
