// Drives that are DOS disks: images made with mkfs.fat and filled with
// mcopy (dosfstools and mtools) at every diskette size and as FAT16, read
// through the host's DOS layer and by whole runs of the program.
#include "job/catalogue.h"
#include "platform/host/disk/drives.h"
#include "platform/host/disk/fat_drive.h"

#include "tests/support/dos_calls.h"
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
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

// Writes `bytes` at `offset` of a file.
void patch(const fs::path& file, std::streamoff offset, std::string_view bytes) {
    std::fstream disk(file, std::ios::binary | std::ios::in | std::ios::out);
    disk.seekp(offset);
    disk.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST_F(FatDriveTest, WhatIsNotAFatDiskIsSaid) {
    fs::path fat32 = root / "fat32.img";
    tool("mkfs.fat -C -F 32 " + shell_quoted(fat32.string()) + " 40000");
    write_file(root / "empty", "");
    write_file(root / "short", "twelve bytes");
    write_file(root / "text", "Dear Sir," + random_text(4096 - 9, 11));
    std::string partitioned(4096, '\0');
    partitioned[510] = '\x55';
    partitioned[511] = '\xAA';
    write_file(root / "unpartitioned", partitioned);
    // One partition of a 1.44M diskette's size, from sector 63.
    partitioned.replace(446 + 4, 1, "\x06");
    partitioned.replace(446 + 8, 8, std::string("\x3F\0\0\0\x40\x0B\0\0", 8));
    write_file(root / "partitioned", partitioned);
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0); // opening it would wait
    // A sound 1.44M boot sector with one field made wrong.
    const fs::path sound = make_image(format("1.44M"), "sound.img");
    struct Field {
        const char* file;
        std::streamoff offset;
        std::string bytes;
    } fields[] = {
        {"no-root.img", 17, std::string("\0\0", 2)},
        {"huge.img", 19, std::string("\0\0", 2)},
        {"no-fat.img", 22, std::string("\0\0", 2)},
        {"odd-sector.img", 11, "\xE8\x03"},
        {"odd-cluster.img", 13, "\x03"},
        {"three-fats.img", 16, "\x03"},
        {"media.img", 21, "\x12"},
        {"small.img", 19, std::string("\x14\0", 2)},
    };
    for (const Field& f : fields) {
        fs::copy_file(sound, root / f.file);
        patch(root / f.file, f.offset, f.bytes);
    }
    patch(root / "huge.img", 32, "\xFF\xFF\xFF\xFF");
    const std::string diskette = "a file of 1474560 bytes ";
    struct Case {
        const char* file;
        std::string said;
    } cases[] = {
        {"empty", "an empty file"},
        {"short", "a file of 12 bytes shorter than a boot sector"},
        {"text", "a file of 4096 bytes with no DOS boot sector: its first sector starts with 44h, "
                 "not a jump"},
        {"unpartitioned",
         "a file of 4096 bytes with no DOS boot sector: its first sector starts with 00h, not a "
         "jump, and ends in 55h AAh with an empty partition table"},
        {"partitioned", "a file of 4096 bytes with a partition table where a boot sector would be "
                        "(partition 1 of type 06h, 2880 sectors from sector 63): a partition is a "
                        "disk of its own"},
        {"fat32.img", "a file of 40960000 bytes holding a FAT32 volume"},
        {"no-root.img", diskette + "whose boot sector gives 0 root directory entries"},
        {"huge.img", diskette + "whose boot sector gives 4294967295 sectors in all: 4294967262 "
                                "clusters, more than FAT16's 65524"},
        {"no-fat.img", diskette + "whose boot sector gives 0 sectors a FAT"},
        {"odd-sector.img", diskette + "whose boot sector gives 1000 bytes a sector"},
        {"odd-cluster.img", diskette + "whose boot sector gives 3 sectors a cluster"},
        {"three-fats.img", diskette + "whose boot sector gives 3 FATs"},
        {"media.img", diskette + "whose boot sector gives the media byte 12h"},
        {"small.img", diskette + "whose boot sector gives 20 sectors in all, leaving none for "
                                 "data after the first 33"},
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

// A block device: an image on a read-only loop device, as a USB floppy drive
// is read, with a USB drive's read-ahead of 128 KiB. Putting another disk in
// is handing the loop device another image of the same size.
TEST_F(FatRunTest, ABlockDeviceIsReadOnceAndAnotherDiskInItIsNotReady) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    fs::path image = sample_image(format("1.44M"), "disk.img");
    const std::string letter = random_text(100000, 13); // beyond the first read-ahead block
    copy_in(image, "LETTER", letter);
    Command attached = run("losetup --find --show --read-only " + shell_quoted(image.string()));
    if (attached.status != 0)
        GTEST_SKIP() << "no loop device could be attached here: " << attached.output;
    std::string device = attached.output.substr(0, attached.output.find('\n'));
    struct Detach {
        std::string device;
        ~Detach() { run("losetup -d " + shell_quoted(device)); }
    } detach{device};
    run("blockdev --setra 256 " + shell_quoted(device));
    // The bytes read from the device so far, from the kernel's count of its sectors.
    const fs::path stat = fs::path("/sys/block") / fs::path(device).filename() / "stat";
    auto bytes_read = [&] {
        std::istringstream fields(file_text(stat));
        uint64_t reads = 0, merged = 0, sectors = 0;
        fields >> reads >> merged >> sectors;
        return sectors * 512;
    };
    // Another disk put in: the same image, one with another serial number,
    // one with another FAT (a letter deleted).
    fs::path same = root / "same.img", serial = root / "serial.img", fat = root / "fat.img";
    for (const fs::path& copy : {same, serial, fat})
        fs::copy_file(image, copy);
    patch(serial, 0x27, "\x11\x22\x33\x44");
    on_image(fat, "mdel", "nopifo");
    auto put_in = [&](const fs::path& disk) {
        int loop = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
        int backing = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
        int done = ::ioctl(loop, LOOP_CHANGE_FD, backing);
        int error = errno;
        ::close(backing);
        ::close(loop);
        ASSERT_EQ(done, 0) << "LOOP_CHANGE_FD: " << std::strerror(error);
    };

    EXPECT_EQ(fat_disk_problem(device), "");
    uint64_t before = bytes_read();
    use_disk(device);
    // Every letter of the catalogue, as a run reads them, and a large file.
    for (std::string_view name : LetterCatalogue::entries) {
        bool found = false;
        EXPECT_TRUE(read_all(block(name), &found) == file_text(sample_disk / std::string(name)))
            << name;
        EXPECT_TRUE(found) << name;
    }
    EXPECT_TRUE(read_all(block("LETTER")) == letter);
    uint64_t read = bytes_read() - before;
    EXPECT_LE(read, 2 * fs::file_size(image)) << "each sector about once, not once a letter";
    EXPECT_GT(read, 0u);

    // The same disk taken out and put back reads on.
    put_in(same);
    EXPECT_TRUE(read_all(block("LETTER")) == letter);
    for (const fs::path* other : {&serial, &fat}) {
        SCOPED_TRACE(other->filename().string());
        put_in(*other);
        Fcb again = block("LEMADUDI");
        EXPECT_EQ(critical_of([&] { drives->open_file(again); }), critical_drive_not_ready);
        EXPECT_EQ(drives->last_failure(), "could not be read: the disk " + device +
                                              " is not ready (another disk is in the drive)");
    }
    put_in(same);
    EXPECT_EQ(read_all(block("MAZ")), file_text(sample_disk / "MAZ")) << "the first disk again";
}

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

// ---- the disk checked before the paper ----

// A --check of `disk`, run in an empty directory of its own, where a printer
// opened would leave its LPT1.PRN.
test::ProgramResult check(const fs::path& disk, const fs::path& directory) {
    fs::create_directories(directory);
    test::ProgramRun run;
    run.arguments = {"--check", "-d", disk.string()};
    run.directory = directory.string();
    return test::run_program(run);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(FatRunTest, ACheckReadsEveryLetterAndSaysWhichCannotPrint) {
    fs::path image = sample_image(format("1.44M"), "holed.img");
    on_image(image, "mdel", "nopifo"); // letter 17
    auto runs = clusters_of(image, "LEMADUDI");
    ASSERT_FALSE(runs.empty());
    set_fat12(image, runs[0].first, 0xFFF); // letter 1 cut after its first cluster
    std::string vaniruru = std::to_string(fs::file_size(sample_disk / "vaniruru"));
    struct Case {
        fs::path disk;
        int status;
        std::vector<std::string> lines; // among those printed
        std::string summary;
    } cases[] = {
        {sample_disk,
         0,
         {"  1 LEMADUDI " + std::to_string(fs::file_size(sample_disk / "LEMADUDI")) + " bytes",
          " 61 vaniruru " + vaniruru + " bytes", " 92 vaniruru " + vaniruru + " bytes",
          "106 bo       " + std::to_string(fs::file_size(sample_disk / "bo")) + " bytes"},
         "99 of 99 files readable; 106 letters will print"},
        {image,
         1,
         {"  1 LEMADUDI could not be read from the disk " + image.string() +
              ": its cluster chain ends after 1 of its 2 clusters",
          " 17 nopifo   is not on the disk " + image.string(),
          " 61 vaniruru " + vaniruru + " bytes"},
         "97 of 99 files readable (missing: nopifo; unreadable: LEMADUDI); 104 of 106 letters "
         "will print"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk.string());
        fs::path directory = root / ("run" + std::to_string(n++));
        test::ProgramResult result = check(c.disk, directory);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err, "") << "nothing on the screen";
        std::vector<std::string> lines = lines_of(result.out);
        ASSERT_EQ(lines.size(), 107u) << result.out;
        for (const std::string& line : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                                << result.out;
        EXPECT_EQ(lines.back(), c.summary);
        EXPECT_TRUE(fs::is_empty(directory)) << "no printer opened";
    }
    // A disk that cannot be a drive is a usage error, as for a run.
    test::ProgramResult missing = check(root / "nowhere", root / "run-missing");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
}

// ---- archival images: ImageDisk, TeleDisk, CopyQM ----

// An ImageDisk file of a raw image of sectors of 512 bytes (by default a
// 1.44M one: 80 cylinders, two sides, 18 sectors a track), as ImageDisk
// writes one: each track's header and sector numbers, then each sector as a
// record, a sector of one byte repeated compressed to that byte. `records`
// gives the record type of some sectors (0: no data could be read, 5: data
// read with an error).
std::string imagedisk_of(const std::string& raw, const std::map<size_t, int>& records,
                         size_t cylinders = 80, size_t per_track = 18) {
    std::string out = "IMD 1.18: 02/01/2027 12:00:00\r\nmade by the tests\x1a";
    constexpr size_t heads = 2, size = 512;
    for (size_t cylinder = 0; cylinder < cylinders; ++cylinder)
        for (size_t head = 0; head < heads; ++head) {
            out += {char(3), char(cylinder), char(head), char(per_track), char(2)}; // 500 kbps MFM
            for (size_t s = 1; s <= per_track; ++s)
                out += char(s);
            for (size_t s = 0; s < per_track; ++s) {
                size_t n = (cylinder * heads + head) * per_track + s;
                std::string data = raw.substr(n * size, size);
                auto marked = records.find(n);
                if (marked != records.end() && marked->second == 0) {
                    out += '\0';
                } else if (marked != records.end()) {
                    out += char(marked->second) + data;
                } else if (data == std::string(size, data[0])) {
                    out += {char(2), data[0]};
                } else {
                    out += char(1) + data;
                }
            }
        }
    return out;
}

// TeleDisk's CRC: CRC-16 of polynomial A097h, from 0.
uint16_t teledisk_crc(std::string_view bytes) {
    uint16_t crc = 0;
    for (char c : bytes) {
        crc ^= uint16_t(uint8_t(c) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0xA097 : crc << 1);
    }
    return crc;
}

// A TeleDisk file of a raw 1.44M image, uncompressed: its header, then for
// each track a header and each sector's header and data. `records` marks
// some sectors (5: read with a CRC error, flag 02h; 0: no data, flag 20h).
std::string teledisk_of(const std::string& raw, const std::map<size_t, int>& records) {
    // "TD", volume 0, check 0, version 1.5, 500 kbps, a 3.5" drive, no
    // comment, all sectors, two sides.
    std::string out("TD\0\0\x15\x02\x04\0\0\x02", 10);
    uint16_t crc = teledisk_crc(out);
    out += {char(crc & 0xFF), char(crc >> 8)};
    for (int cylinder = 0; cylinder < 80; ++cylinder)
        for (int head = 0; head < 2; ++head) {
            std::string track{char(18), char(cylinder), char(head)};
            out += track + char(teledisk_crc(track) & 0xFF);
            for (int s = 0; s < 18; ++s) {
                size_t n = size_t((cylinder * 2 + head) * 18 + s);
                std::string data = raw.substr(n * 512, 512);
                auto marked = records.find(n);
                char flags = marked == records.end() ? 0 : marked->second == 5 ? 0x02 : 0x20;
                out += {char(cylinder), char(head), char(s + 1),
                        char(2),        flags,      char(teledisk_crc(data) & 0xFF)};
                if (flags == 0x20) continue;
                out += std::string("\x01\x02\x00", 3) + data; // 513 bytes: raw, then the data
            }
        }
    return out + '\xFF';
}

struct ArchivalTest : FatRunTest {
    void SetUp() override {
        FatRunTest::SetUp();
        if (run("command -v dsktrans").status != 0)
            GTEST_SKIP() << "dsktrans is missing: install libdsk-utils (tools/deps.sh --test)";
        if (!fat_disk_problem(converted(make_image(format("360K"), "probe.img"), "imd")).empty())
            GTEST_SKIP() << "this build reads no archival images: "
                         << fat_disk_problem((root / "probe.img.imd").string());
    }
    // The raw image converted by libdsk's own dsktrans to `type` (imd,
    // tele, copyqm).
    std::string converted(const fs::path& raw, const std::string& type) {
        fs::path out = raw.string() + "." + type;
        tool("dsktrans -itype raw -otype " + type + " " + shell_quoted(raw.string()) + " " +
             shell_quoted(out.string()) + " >/dev/null");
        return out.string();
    }
};

TEST_F(ArchivalTest, EachFormatGivesThePaperOfTheRawImage) {
    fs::path raw = sample_image(format("1.44M"), "letters.img");
    test::ProgramResult from_raw = print(raw);
    ASSERT_EQ(from_raw.status, 0) << from_raw.err;
    for (const char* type : {"imd", "tele", "copyqm"}) {
        SCOPED_TRACE(type);
        fs::path image = converted(raw, type);
        EXPECT_EQ(fat_disk_problem(image.string()), "");
        test::ProgramResult from_image = print(image);
        EXPECT_EQ(from_image.status, 0) << from_image.err;
        EXPECT_TRUE(from_image.out == from_raw.out)
            << from_image.out.size() << " bytes of paper, not " << from_raw.out.size();
    }
    // The diskette sizes of DOS, each read as its raw image is.
    for (const char* name : {"160K", "360K", "720K", "1.2M", "2.88M"}) {
        SCOPED_TRACE(name);
        fs::path small = make_image(format(name), std::string(name) + ".img");
        const std::string letter = random_text(20000, 15);
        copy_in(small, "LETTER", letter);
        use_disk(converted(small, "imd"));
        EXPECT_TRUE(read_all(block("LETTER")) == letter);
    }
    // A 360K diskette of the first DOS, whose boot sector has no parameters:
    // known by its FAT's media byte, as its raw image is.
    fs::path early = make_image(format("360K"), "early.img");
    const std::string letter = random_text(9000, 16);
    copy_in(early, "LETTER", letter);
    std::string bytes = file_text(early);
    bytes.replace(0, 512, std::string(512, '\xF6'));
    write_file(root / "early.imd", imagedisk_of(bytes, {}, 40, 9));
    use_disk(root / "early.imd");
    EXPECT_TRUE(read_all(block("LETTER")) == letter);
}

TEST_F(ArchivalTest, ASectorMarkedBadOrMissingIsAMediaErrorForTheLetterThatNeedsIt) {
    fs::path raw = sample_image(format("1.44M"), "letters.img");
    // On a 1.44M diskette cluster c is sector 33 + c - 2.
    auto sector_of = [&](const char* name) {
        return size_t(33 + clusters_of(raw, name)[0].first - 2);
    };
    const size_t bad = sector_of("LEMADUDI"), missing = sector_of("nopifo") + 1;
    const std::map<size_t, int> damage{{bad, 5}, {missing, 0}};
    // CopyQM images record no sector as bad or missing.
    for (fs::path image : {root / "damaged.imd", root / "damaged.td0"}) {
        SCOPED_TRACE(image.filename().string());
        write_file(image, image.extension() == ".imd" ? imagedisk_of(file_text(raw), damage)
                                                      : teledisk_of(file_text(raw), damage));
        EXPECT_EQ(fat_disk_problem(image.string()), "") << "the run finds the damage";
        use_disk(image);
        const std::string reason =
            "could not be read from the disk " + image.string() + ": its sector ";
        Fcb lemadudi = block("LEMADUDI");
        ASSERT_EQ(drives->open_file(lemadudi), 0);
        EXPECT_EQ(read_of(lemadudi, 0), 0x100 + critical_media_error);
        EXPECT_EQ(drives->last_failure(),
                  reason + std::to_string(bad) + " is marked bad in the image");
        EXPECT_EQ(read_of(lemadudi, 4), read_whole_record) << "its second sector is sound";
        drives->close_file(lemadudi);
        Fcb nopifo = block("nopifo");
        ASSERT_EQ(drives->open_file(nopifo), 0);
        EXPECT_EQ(read_of(nopifo, 3), read_whole_record);
        EXPECT_EQ(read_of(nopifo, 4), 0x100 + critical_media_error);
        EXPECT_EQ(drives->last_failure(),
                  reason + std::to_string(missing) + " is missing from the image");
        drives->close_file(nopifo);
        EXPECT_EQ(read_all(block("MAZ")), file_text(sample_disk / "MAZ"))
            << "other letters are sound";

        // A whole run stops at the letter, as at a diskette's bad sector; a
        // check names both.
        test::ProgramResult printed = print(image);
        EXPECT_EQ(printed.status, 3);
        EXPECT_NE(printed.err.find("Disk Media Error at address "), std::string::npos)
            << printed.err;
        EXPECT_NE(printed.err.find("quillprint: letter 1 (LEMADUDI) " + reason), std::string::npos)
            << printed.err;
        test::ProgramResult checked = check(image, root / "check");
        EXPECT_EQ(checked.status, 1);
        EXPECT_NE(checked.out.find("97 of 99 files readable (unreadable: LEMADUDI, nopifo); 104 of "
                                   "106 letters will print"),
                  std::string::npos)
            << checked.out;
    }

    // The boot sector marked bad: every letter is a media error, not a usage error.
    fs::path no_boot = root / "no-boot.imd";
    write_file(no_boot, imagedisk_of(file_text(raw), {{0, 5}}));
    EXPECT_EQ(fat_disk_problem(no_boot.string()), "");
    use_disk(no_boot);
    Fcb any = block("MAZ");
    EXPECT_EQ(critical_of([&] { drives->open_file(any); }), critical_media_error);
    EXPECT_EQ(drives->last_failure(), "could not be read from the disk " + no_boot.string() +
                                          ": its sector 0 is marked bad in the image");
}

TEST_F(ArchivalTest, WhatCannotBeReadIsSaidAndAnotherImageIsAnotherDisk) {
    fs::path raw = make_image(format("1.44M"), "disk.img", "-i 1234ABCD");
    copy_in(raw, "ONE", "one");
    const std::string imd = file_text(converted(raw, "imd"));
    write_file(root / "garbage.imd", "IMD but nothing that follows");
    write_file(root / "short.imd", imd.substr(0, 3000));
    write_file(root / "blank.imd", imagedisk_of(std::string(1474560, '\0'), {}));
    fs::copy_file(QP_SOURCE_DIR "/tests/data/imagedisk-libdsk-fails-on.imd", root / "fails.imd");
    struct Case {
        const char* file;
        std::string said;
    } cases[] = {
        {"garbage.imd", "an ImageDisk image that cannot be read: libdsk cannot read it (Disc "
                        "rejected by driver)"},
        {"short.imd", "an ImageDisk image that cannot be read: libdsk cannot read it (the image "
                      "is cut short, or cannot be read)"},
        {"blank.imd", "an ImageDisk image with no DOS boot sector: its first sector starts with "
                      "00h, not a jump"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fat_disk_problem((root / c.file).string()), c.said) << c.file;
    // Damage that makes libdsk itself fail hard (a division by zero: a
    // sanitizer build aborts on it instead) ends its reader, not us.
    EXPECT_TRUE(fat_disk_problem((root / "fails.imd").string())
                    .starts_with("an ImageDisk image that cannot be read: libdsk cannot read it "
                                 "(it failed on the image: "))
        << fat_disk_problem((root / "fails.imd").string());
    // A record type ImageDisk does not have: libdsk's own complaint on
    // standard error stays off the terminal, and the usage error says why.
    std::string odd = imd;
    odd[odd.find('\x1a') + 1 + 5 + 18] = '\x1a'; // the first sector's record
    write_file(root / "odd.imd", odd);
    test::ProgramResult refused = check(root / "odd.imd", root / "odd");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "quillprint: the disk " + (root / "odd.imd").string() +
                               " is not a directory or a DOS disk: it is an ImageDisk image that "
                               "cannot be read: libdsk cannot read it (Disc rejected by driver)\n");

    fs::path image = root / "drive.imd";
    write_file(image, imd);
    use_disk(image);
    EXPECT_EQ(read_all(block("ONE")), "one");
    // The same image written again reads on; one of another disk is not ready.
    write_file(image, imd);
    EXPECT_EQ(read_all(block("ONE")), "one");
    patch(raw, 0x27, "\x11\x22\x33\x44"); // another serial number
    write_file(image, file_text(converted(raw, "imd")));
    Fcb again = block("ONE");
    EXPECT_EQ(critical_of([&] { drives->open_file(again); }), critical_drive_not_ready);
    EXPECT_EQ(drives->last_failure(), "could not be read: the disk " + image.string() +
                                          " is not ready (another disk is in the drive)");
}

TEST_F(ArchivalTest, AnyDamageToAnImageIsAnAnswerNeverAFault) {
    // Random bytes over an ImageDisk image of a small disk (its header,
    // track headers, record types and data) and images cut short: the
    // start-up check says something or nothing, and every open and read
    // gives one of DOS's answers or a critical error.
    fs::path raw = make_image(format("160K"), "sound.img");
    const char* names[] = {"ONE", "TWO"};
    for (const char* name : names)
        copy_in(raw, name, random_text(3000, unsigned(name[1])));
    const std::string pristine = file_text(converted(raw, "imd"));
    std::mt19937 random(17);
    fs::path damaged = root / "damaged.imd";
    for (int round = 0; round < 150; ++round) {
        std::string bytes = pristine;
        for (int n = 1 + int(random() % 20); n > 0; --n)
            bytes[4 + random() % (round % 2 ? 2000 : bytes.size() - 4)] = char(random());
        if (round % 5 == 0) bytes.resize(4 + random() % (bytes.size() - 4));
        write_file(damaged, bytes);
        fat_disk_problem(damaged.string());
        use_disk(damaged);
        for (const char* name : names) {
            Fcb fcb = block(name);
            int opened = critical_of([&] { drives->open_file(fcb); });
            if (opened >= 0 || drives->open_files() == 0) continue;
            for (uint32_t record = 0; record < 30; ++record) {
                int answer = read_of(fcb, record);
                ASSERT_TRUE(answer == read_whole_record || answer == read_partial_record ||
                            answer == read_end_of_file || answer == 0x100 + critical_media_error)
                    << "round " << round << " " << name << " record " << record << ": " << answer;
            }
            drives->close_file(fcb);
        }
    }
}

// A machine without libdsk: the library hidden from the program in a mount
// namespace of its own.
TEST_F(ArchivalTest, WithoutLibdskOnlyArchivalImagesAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding the library in a mount namespace needs root";
    Command found = run("ldconfig -p | awk '/libdsk\\.so\\.4 /{print $NF; exit}'");
    std::string library = found.output.substr(0, found.output.find('\n'));
    if (library.empty()) GTEST_SKIP() << "ldconfig does not list libdsk.so.4";
    fs::path raw = sample_image(format("1.44M"), "letters.img");
    fs::path image = converted(raw, "imd");
    auto without_libdsk = [&](const fs::path& disk) {
        return run("unshare -m sh -c " +
                   shell_quoted("mount --bind /dev/null " + shell_quoted(library) + " && " +
                                shell_quoted(QP_PROGRAM) + " --check -d " +
                                shell_quoted(disk.string()) + " | tail -n 1"));
    };
    Command from_raw = without_libdsk(raw);
    if (from_raw.output.find("mount") != std::string::npos ||
        from_raw.output.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << from_raw.output;
    EXPECT_EQ(from_raw.output, "99 of 99 files readable; 106 letters will print\n");
    EXPECT_EQ(without_libdsk(sample_disk).output,
              "99 of 99 files readable; 106 letters will print\n");
    Command from_image = without_libdsk(image);
    EXPECT_NE(from_image.output.find("quillprint: the disk " + image.string() +
                                     " is not a directory or a DOS disk: it is an ImageDisk "
                                     "image that cannot be read: it needs libdsk (" +
                                     library),
              std::string::npos)
        << from_image.output;
}

// The disk is never written: a printer target that is a drive's image, the
// image behind a drive's loop device, a loop device over a drive's image, the
// drive's device or any other block device is a usage error before the
// dialogue, for a path, a PDF, a lettered drive and standard output alike.
TEST_F(FatRunTest, APrinterTargetThatIsTheDiskIsRefused) {
    for (const char* name : {"1.44M", "FAT16 32M"}) {
        SCOPED_TRACE(name);
        const fs::path image = sample_image(format(name), "letters.img");
        const std::string before = file_text(image);
        struct stat before_stat {};
        ASSERT_EQ(::stat(image.c_str(), &before_stat), 0);
        auto refused = [&](const std::vector<std::string>& arguments, const std::string& why,
                           int output_fd = -1) {
            SCOPED_TRACE(::testing::PrintToString(arguments));
            test::ChildOptions options{arguments};
            options.output_fd = output_fd;
            test::Child child(options);
            child.type("1\r");
            test::Outcome out = child.finish();
            EXPECT_EQ(out.status, 2) << out.screen;
            EXPECT_EQ(out.screen.find("What letter"), std::string::npos) << "no dialogue";
            EXPECT_NE(out.screen.find(why + ": the letter disk is never written"),
                      std::string::npos)
                << out.screen;
            struct stat after {};
            ASSERT_EQ(::stat(image.c_str(), &after), 0);
            EXPECT_EQ(after.st_size, before_stat.st_size);
            EXPECT_EQ(after.st_mtim.tv_sec, before_stat.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before_stat.st_mtim.tv_nsec);
            EXPECT_TRUE(file_text(image) == before) << "the image was written";
        };
        const std::string img = image.string(), disk = sample_disk.string();
        const std::string is_image = "is the disk image " + img;
        refused({"-d", img, "-p", img}, "the printer target " + img + " " + is_image);
        refused({"-d", img, "-p", "pdf:" + img}, is_image);
        refused({"-d", img, "-p", "pdf-a4:" + img}, is_image);
        refused({"-d", disk, "--drive", "B=" + img, "-p", img}, is_image);
        fs::create_symlink(image, root / "link.img");
        refused({"-d", disk, "--drive", "y=" + img, "-p", (root / "link.img").string()}, is_image);
        fs::remove(root / "link.img");
        // Standard output opened by the shell on the image (`-p - >>letters.img`).
        int appended = ::open(img.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(appended, 0);
        refused({"-d", img, "-p", "-"}, "the printer target, standard output, " + is_image,
                appended);
        ::close(appended);
        fs::remove(image);
    }
}

// The same with loop devices standing in for a USB floppy drive: attached
// writable, so that a target let through would be written.
TEST_F(FatRunTest, APrinterTargetThatIsTheDisksDeviceIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    for (const char* name : {"1.44M", "FAT16 32M"}) {
        SCOPED_TRACE(name);
        const fs::path image = sample_image(format(name), std::string(name) + ".img");
        const std::string before = file_text(image);
        Command attached = run("losetup --find --show " + shell_quoted(image.string()));
        if (attached.status != 0)
            GTEST_SKIP() << "no loop device could be attached here: " << attached.output;
        const std::string device = attached.output.substr(0, attached.output.find('\n'));
        struct Detach {
            std::string device;
            ~Detach() { run("losetup -d " + shell_quoted(device)); }
        } detach{device};
        auto refused = [&](const std::vector<std::string>& arguments, const std::string& why) {
            SCOPED_TRACE(::testing::PrintToString(arguments));
            test::ProgramRun program;
            program.arguments = arguments;
            program.input = "1\r";
            test::ProgramResult out = test::run_program(program);
            EXPECT_EQ(out.status, 2) << out.err;
            EXPECT_EQ(out.err.find("What letter"), std::string::npos) << "no dialogue";
            EXPECT_NE(out.err.find("the printer target " + why), std::string::npos) << out.err;
            EXPECT_NE(out.err.find("never written"), std::string::npos) << out.err;
            EXPECT_TRUE(file_text(image) == before) << "the image was written";
        };
        const std::string img = image.string(), disk = sample_disk.string();
        refused({"-d", img, "-p", device}, device + " is a loop device over the disk image " + img);
        refused({"-d", device, "-p", device}, device + " is the disk " + device);
        refused({"-d", device, "-p", img}, img + " is the image behind the disk " + device);
        refused({"-d", disk, "--drive", "C=" + device, "-p", "pdf:" + img},
                img + " is the image behind the disk " + device);
        // Any block device, a drive's or not, is a disk and never a printer.
        refused({"-d", disk, "-p", device}, device + " is a disk (a block device)");
    }
}

} // namespace
} // namespace qp
