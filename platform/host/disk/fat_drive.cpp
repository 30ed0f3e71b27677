#include "platform/host/disk/fat_drive.h"

#include "platform/host/disk/archival_image.h"
#include "platform/host/disk/read_ahead.h"
#include "platform/host/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {

namespace {

constexpr size_t record_size = 128;  // DOS's default record, the unit of every read
constexpr size_t sector_bytes = 512; // the boot sector that tells one disk from another
constexpr size_t entry_size = 32;    // a directory entry

uint16_t word16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t word32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The fields of a BIOS parameter block that place the file system's parts.
struct Parameters {
    uint32_t sector_size, sectors_per_cluster, reserved, fats, root_entries, total, fat_sectors;
};

// The diskettes of the first DOS versions carry no parameter block: the media
// descriptor byte at the start of the first FAT (the second sector) says
// which of the four formats the disk is.
struct EarlyFormat {
    uint8_t media;
    Parameters parameters;
};
constexpr EarlyFormat early_formats[] = {
    {0xFE, {512, 1, 1, 2, 64, 320, 1}},  // 160K: one side, 8 sectors a track
    {0xFC, {512, 1, 1, 2, 64, 360, 2}},  // 180K: one side, 9 sectors a track
    {0xFF, {512, 2, 1, 2, 112, 640, 1}}, // 320K: two sides, 8 sectors a track
    {0xFD, {512, 2, 1, 2, 112, 720, 2}}, // 360K: two sides, 9 sectors a track
};

bool power_of_two(uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

std::string hex_byte(uint8_t b) {
    const char* digits = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15], 'h'};
}

// The parameter block of a boot sector, when it has a plausible one: DOS
// takes a sector that starts with a jump for a boot sector with parameters.
// Otherwise `why` says what the sector holds instead ("with no DOS boot
// sector: ...", "whose boot sector gives ...").
std::optional<Parameters> parameter_block(const uint8_t* boot, std::string& why) {
    if (boot[0] != 0xEB && boot[0] != 0xE9) {
        why = "with no DOS boot sector: its first sector starts with " + hex_byte(boot[0]) +
              ", not a jump";
        return std::nullopt;
    }
    Parameters p{};
    p.sector_size = word16(boot + 11);
    p.sectors_per_cluster = boot[13];
    p.reserved = word16(boot + 14);
    p.fats = boot[16];
    p.root_entries = word16(boot + 17);
    p.total = word16(boot + 19) ? word16(boot + 19) : word32(boot + 32);
    p.fat_sectors = word16(boot + 22);
    uint8_t media = boot[21];
    auto gives = [&](const std::string& what) {
        why = "whose boot sector gives " + what;
        return std::nullopt;
    };
    if (!power_of_two(p.sector_size) || p.sector_size < 512 || p.sector_size > 4096)
        return gives(std::to_string(p.sector_size) + " bytes a sector");
    if (!power_of_two(p.sectors_per_cluster))
        return gives(std::to_string(p.sectors_per_cluster) + " sectors a cluster");
    if (p.reserved < 1) return gives("no reserved sector for itself");
    if (p.fats < 1 || p.fats > 2) return gives(std::to_string(p.fats) + " FATs");
    if (p.total == 0) return gives("0 sectors in all");
    if (media != 0xF0 && media < 0xF8) return gives("the media byte " + hex_byte(media));
    return p;
}

// What a first sector that is a master boot record holds: its partitions,
// or none.
std::string partitions_of(const uint8_t* boot) {
    std::string listed;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = boot + 446 + 16 * i;
        if (entry[4] == 0) continue;
        if (!listed.empty()) listed += "; ";
        listed += "partition " + std::to_string(i + 1) + " of type " + hex_byte(entry[4]) + ", " +
                  std::to_string(word32(entry + 12)) + " sectors from sector " +
                  std::to_string(word32(entry + 8));
    }
    return listed;
}

// True when the boot sector is a FAT32 volume's: no FAT size of 16 bits, one
// of 32, and the type that FAT32's own parameters name.
bool fat32_boot_sector(const uint8_t* boot) {
    return word16(boot + 22) == 0 && word32(boot + 36) != 0 &&
           std::memcmp(boot + 82, "FAT32   ", 8) == 0;
}

} // namespace

std::optional<FatLayout> fat_layout(std::span<const uint8_t> first_bytes, std::string* what) {
    auto say = [&](std::string text) {
        if (what) *what = std::move(text);
        return std::nullopt;
    };
    if (first_bytes.size() < sector_bytes) return say("shorter than a boot sector");
    const uint8_t* boot = first_bytes.data();
    std::string why;
    std::optional<Parameters> parameters = parameter_block(boot, why);
    std::optional<Parameters> early;
    if (first_bytes.size() >= sector_bytes + 3 && first_bytes[sector_bytes + 1] == 0xFF &&
        first_bytes[sector_bytes + 2] == 0xFF) {
        for (const EarlyFormat& format : early_formats)
            if (first_bytes[sector_bytes] == format.media) early = format.parameters;
    }
    // The first DOS's boot sectors start with a jump too, with code where the
    // parameters would be: parameters whose FAT does not begin with their own
    // media byte give way to an early format's media byte.
    if (parameters && early) {
        uint64_t fat_at = uint64_t(parameters->reserved) * parameters->sector_size;
        if (fat_at < first_bytes.size() && first_bytes[fat_at] != boot[21]) parameters.reset();
    }
    bool from_boot_sector = bool(parameters);
    if (!parameters) parameters = early;
    if (!parameters) {
        if (boot[510] == 0x55 && boot[511] == 0xAA && boot[0] != 0xEB && boot[0] != 0xE9) {
            std::string partitions = partitions_of(boot);
            if (!partitions.empty())
                return say("with a partition table where a boot sector would be (" + partitions +
                           "): a partition is a disk of its own");
            return say(why + ", and ends in 55h AAh with an empty partition table");
        }
        return say(why);
    }
    const Parameters& p = *parameters;
    if (from_boot_sector && fat32_boot_sector(boot)) return say("holding a FAT32 volume");
    if (p.fat_sectors == 0) return say("whose boot sector gives 0 sectors a FAT");
    if (p.root_entries == 0) return say("whose boot sector gives 0 root directory entries");
    FatLayout layout;
    layout.sector_size = p.sector_size;
    layout.cluster_size = p.sector_size * p.sectors_per_cluster;
    layout.fat_offset = uint64_t(p.reserved) * p.sector_size;
    layout.fat_size = uint64_t(p.fat_sectors) * p.sector_size;
    layout.root_offset = layout.fat_offset + uint64_t(p.fats) * p.fat_sectors * p.sector_size;
    layout.root_entries = p.root_entries;
    uint64_t root_sectors =
        (uint64_t(p.root_entries) * entry_size + p.sector_size - 1) / p.sector_size;
    uint64_t data_sector = p.reserved + uint64_t(p.fats) * p.fat_sectors + root_sectors;
    if (data_sector >= p.total)
        return say("whose boot sector gives " + std::to_string(p.total) +
                   " sectors in all, leaving none for data after the first " +
                   std::to_string(data_sector));
    layout.data_offset = data_sector * p.sector_size;
    uint64_t clusters = (p.total - data_sector) / p.sectors_per_cluster;
    if (clusters >= 65525)
        return say("whose boot sector gives " + std::to_string(p.total) + " sectors in all: " +
                   std::to_string(clusters) + " clusters, more than FAT16's 65524");
    layout.fat16 = clusters >= 4085;
    // Only the clusters that the FAT has entries for can be in a chain.
    uint64_t fat_bytes = uint64_t(p.fat_sectors) * p.sector_size;
    uint64_t described = layout.fat16 ? fat_bytes / 2 : fat_bytes * 2 / 3;
    layout.cluster_count = uint32_t(std::min(clusters, described > 2 ? described - 2 : 0));
    if (layout.cluster_count == 0)
        return say("whose FAT of " + std::to_string(p.fat_sectors) +
                   " sectors has no room for a cluster");
    return layout;
}

std::string fat_disk_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::string("not there (") + std::strerror(errno) + ")";
    bool device = S_ISBLK(st.st_mode);
    if (!device && !S_ISREG(st.st_mode))
        return S_ISFIFO(st.st_mode)   ? "a FIFO"
               : S_ISCHR(st.st_mode)  ? "a character device"
               : S_ISSOCK(st.st_mode) ? "a socket"
                                      : "a special file";
    // A drive with no disk in it is the run's "Disk not Ready", not the
    // operator's mistake.
    auto not_ready = [](int error) {
        return error == ENOMEDIUM || error == ENXIO || error == ENODEV;
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        if (device && not_ready(errno)) return {};
        return std::string("a disk that cannot be read (") + std::strerror(errno) + ")";
    }
    std::vector<uint8_t> first(fat_layout_bytes);
    ssize_t got = ::pread(fd.get(), first.data(), first.size(), 0);
    if (got < 0) {
        if (device && not_ready(errno)) return {};
        return std::string("a disk that cannot be read (") + std::strerror(errno) + ")";
    }
    if (got == 0) return device ? std::string() : "an empty file";
    first.resize(size_t(got));
    std::string what;
    if (ArchivalFormat format = archival_format(first); !device && format != ArchivalFormat::none) {
        std::string name = archival_format_name(format);
        std::optional<SectorImage> image = read_archival_image(path, format, &what);
        if (!image) return name + " that cannot be read: " + what;
        // First sectors marked bad are the run's media error, not a usage error.
        std::span<const uint8_t> decoded(image->bytes.data(),
                                         std::min(image->bytes.size(), fat_layout_bytes));
        if (!image->fault(0, decoded.size()).empty() || fat_layout(decoded, &what)) return {};
        return name + " " + what;
    }
    if (fat_layout(first, &what)) return {};
    if (device) return "a disk " + what;
    return "a file of " + std::to_string(st.st_size) + " bytes " + what;
}

namespace {

// A file of a FAT volume: its size from its directory entry, and its clusters
// as runs of consecutive clusters, as far as its chain could be followed.
class FatFile : public DriveFile {
public:
    FatFile(std::shared_ptr<const UniqueFd> fd, const std::string& path, bool device,
            const FatLayout& layout)
        : fd_(std::move(fd)), path_(path), device_(device), layout_(layout) {}
    // A file of an archival image, whose sectors are held in memory.
    FatFile(std::shared_ptr<const SectorImage> image, const std::string& path,
            const FatLayout& layout)
        : image_(std::move(image)), path_(path), device_(false), layout_(layout) {}

    // The fault of a disk that ends before the bytes asked for: an image cut
    // short has lost them; a drive whose device reads nothing more has had
    // its disk taken out.
    DiskFault ended(const std::string& what) const {
        if (device_) return not_ready_fault(path_, "no disk is in the drive");
        return media_fault(path_, what);
    }

    // The bytes at `offset` of the disk, `size` of them or fewer where the
    // disk ends; read through the read-ahead block, or from an archival
    // image's sectors, where a sector marked bad or missing is a media error.
    std::span<const uint8_t> disk_bytes(uint64_t offset, size_t size) {
        if (image_) {
            const std::vector<uint8_t>& all = image_->bytes;
            if (offset >= all.size()) return {};
            size_t n = size_t(std::min<uint64_t>(size, all.size() - offset));
            if (std::string why = image_->fault(offset, n); !why.empty())
                throw media_fault(path_, why);
            return {all.data() + offset, n};
        }
        std::span<const uint8_t> bytes;
        if (int error = block_.read(fd_->get(), offset, size, bytes))
            throw host_fault(error, path_);
        return bytes;
    }

    void set_layout(const FatLayout& layout) { layout_ = layout; }
    // Finds the name in the root directory; false when it is not there.
    bool find(Fcb& fcb);
    // Follows the chain from `first` for as many clusters as `size` needs.
    void follow_chain(uint32_t first, uint32_t size);

    uint8_t read_record(uint32_t record, uint8_t* dta) override;

private:
    uint32_t fat_entry(uint32_t cluster);

    struct Run {
        uint32_t index;   // the file's cluster index the run starts at
        uint32_t cluster; // its first cluster; the next ones follow it
    };
    std::shared_ptr<const UniqueFd> fd_;       // a block device's is the drive's, held for the run
    std::shared_ptr<const SectorImage> image_; // an archival image's sectors, else null
    std::string path_;
    bool device_;
    FatLayout layout_;
    ReadAhead block_;
    uint32_t size_ = 0;
    std::vector<Run> runs_;
    uint32_t sound_clusters_ = 0; // the clusters that can be read, from the first
    std::string fault_;           // why the next one cannot
};

bool FatFile::find(Fcb& fcb) {
    const uint8_t* wanted = fcb.name(); // the name and the extension that follows it
    if (wanted[0] == ' ') return false;
    constexpr uint8_t hidden = 0x02, system = 0x04, label = 0x08, directory = 0x10,
                      long_name = 0x0F; // the attribute bits of a long name's piece
    for (uint32_t i = 0; i < layout_.root_entries; ++i) {
        std::span<const uint8_t> entry =
            disk_bytes(layout_.root_offset + uint64_t(i) * entry_size, entry_size);
        if (entry.size() < entry_size) throw ended("the image ends inside its root directory");
        if (entry[0] == 0x00) break;    // no entry was ever made from here on
        if (entry[0] == 0xE5) continue; // deleted
        uint8_t attributes = entry[11];
        // A long name's pieces, the volume label and subdirectories are not
        // files; nor, to an FCB open, are hidden and system files.
        if ((attributes & long_name) == long_name) continue;
        if (attributes & (label | directory | hidden | system)) continue;
        bool same = true;
        for (size_t k = 0; k < 11 && same; ++k) {
            uint8_t c = k == 0 && entry[0] == 0x05 ? 0xE5 : entry[k]; // 05h stands for E5h
            same = dos_upper(c) == dos_upper(wanted[k]);
        }
        if (!same) continue;
        size_ = word32(&entry[28]);
        fcb.set_word16(Fcb::current_block_offset, 0);
        fcb.set_word16(Fcb::record_size_offset, record_size);
        fcb.set_word32(Fcb::file_size_offset, size_);
        fcb.set_word16(Fcb::date_offset, word16(&entry[24])); // as the entry has them
        fcb.set_word16(Fcb::time_offset, word16(&entry[22]));
        follow_chain(word16(&entry[26]), size_);
        return true;
    }
    return false;
}

uint32_t FatFile::fat_entry(uint32_t cluster) {
    // A FAT12 entry is a byte and a half, and may straddle two blocks: it is
    // read a byte at a time.
    uint64_t offset =
        layout_.fat_offset + (layout_.fat16 ? 2 * uint64_t(cluster) : cluster + cluster / 2);
    uint8_t bytes[2];
    for (int k = 0; k < 2; ++k) {
        std::span<const uint8_t> byte = disk_bytes(offset + k, 1);
        if (byte.empty()) throw ended("the image ends inside its FAT");
        bytes[k] = byte[0];
    }
    uint32_t value = word16(bytes);
    if (layout_.fat16) return value;
    return cluster % 2 ? value >> 4 : value & 0xFFF;
}

void FatFile::follow_chain(uint32_t first, uint32_t size) {
    uint32_t needed = uint32_t((uint64_t(size) + layout_.cluster_size - 1) / layout_.cluster_size);
    uint32_t last = layout_.cluster_count + 1; // the highest data cluster
    uint32_t bad = layout_.fat16 ? 0xFFF7 : 0xFF7;
    std::vector<bool> seen(size_t(last) + 1);
    uint32_t cluster = first;
    uint32_t previous = 0;
    for (uint32_t index = 0; index < needed; ++index) {
        std::string after =
            " after " + std::to_string(index) + " of its " + std::to_string(needed) + " clusters";
        if (cluster == 0 || cluster > bad) {
            fault_ = "its cluster chain ends" + after;
            return;
        }
        if (cluster == bad) {
            fault_ = "its cluster chain runs into a bad cluster" + after;
            return;
        }
        if (cluster < 2 || cluster > last) {
            fault_ = "its cluster chain leaves the FAT" + after;
            return;
        }
        if (seen[cluster]) {
            fault_ = "its cluster chain runs in a loop" + after;
            return;
        }
        seen[cluster] = true;
        if (runs_.empty() || cluster != previous + 1) runs_.push_back({index, cluster});
        previous = cluster;
        sound_clusters_ = index + 1;
        if (index + 1 < needed) cluster = fat_entry(cluster);
    }
}

uint8_t FatFile::read_record(uint32_t record, uint8_t* dta) {
    uint64_t offset = uint64_t(record) * record_size;
    if (offset >= size_) return read_end_of_file; // no data: the transfer buffer is left alone
    size_t n = size_t(std::min<uint64_t>(record_size, size_ - offset));
    uint32_t index = uint32_t(offset / layout_.cluster_size);
    if (index >= sound_clusters_) throw media_fault(path_, fault_);
    auto run = std::upper_bound(runs_.begin(), runs_.end(), index,
                                [](uint32_t i, const Run& r) { return i < r.index; }) -
               1;
    uint32_t cluster = run->cluster + (index - run->index);
    // Records are 128-byte pieces of whole sectors: one never straddles two
    // read-ahead blocks.
    uint64_t at = layout_.data_offset + uint64_t(cluster - 2) * layout_.cluster_size +
                  offset % layout_.cluster_size;
    std::span<const uint8_t> data = disk_bytes(at, record_size);
    if (data.size() < n)
        throw ended("the image ends before its sector " + std::to_string(at / layout_.sector_size));
    if (n == record_size) [[likely]] {
        std::memcpy(dta, data.data(), record_size);
        return read_whole_record;
    }
    std::memcpy(dta, data.data(), n);
    std::memset(dta + n, 0, record_size - n); // the rest of a partial record is zeros
    return read_partial_record;
}

} // namespace

namespace {

// Bytes read past the kernel's cache, straight from the disk: a buffer
// aligned for direct reads, of whole logical blocks.
class DirectBuffer {
public:
    explicit DirectBuffer(size_t size) : size_(size) {
        void* memory = nullptr;
        if (::posix_memalign(&memory, 4096, size) != 0) throw std::bad_alloc();
        memory_ = static_cast<uint8_t*>(memory);
    }
    ~DirectBuffer() { std::free(memory_); }
    DirectBuffer(const DirectBuffer&) = delete;
    DirectBuffer& operator=(const DirectBuffer&) = delete;
    uint8_t* data() { return memory_; }
    size_t size() const { return size_; }

private:
    uint8_t* memory_ = nullptr;
    size_t size_;
};

// The first `size` bytes of the disk `fd` (fewer where it ends), read from
// the disk itself: through a descriptor opened for direct reads, or, when
// `direct` is false, after the kernel was told to drop its cached copy of
// them. Answers 0 or the host's error number.
int read_past_cache(int fd, bool direct, size_t size, std::vector<uint8_t>& out) {
    int block = 512;
    if (::ioctl(fd, BLKSSZGET, &block) != 0 || block < 512 || block > 4096) block = 512;
    size_t whole = (size + size_t(block) - 1) / size_t(block) * size_t(block);
    DirectBuffer buffer(whole);
    if (!direct) ::posix_fadvise(fd, 0, off_t(whole), POSIX_FADV_DONTNEED);
    size_t got = 0;
    while (got < whole) {
        ssize_t n = ::pread(fd, buffer.data() + got, whole - got, off_t(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    out.assign(buffer.data(), buffer.data() + std::min(got, size));
    return 0;
}

} // namespace

FatDrive::FatDrive(std::string path) : path_(std::move(path)) {}
FatDrive::~FatDrive() = default;

std::unique_ptr<DriveFile> FatDrive::open_on_device(Fcb& fcb) {
    // The drive is opened anew, past the kernel's cache: an open is where
    // the drive's driver asks the drive whether its disk was changed (and a
    // drive with none answers "no medium"), and the cache then holds nothing
    // of the disk taken out. Its close is not the device's last (the held
    // descriptor stays), so the cache of the disk still in is kept.
    bool direct = true;
    UniqueFd look(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_DIRECT));
    if (!look && errno == EINVAL) { // a device that takes no direct reads
        direct = false;
        look.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    }
    if (!look) throw host_fault(errno, path_);
    struct stat st {};
    if (::fstat(look.get(), &st) != 0) throw host_fault(errno, path_);
    if (!S_ISBLK(st.st_mode)) throw not_ready_fault(path_, "it is no longer a disk image");
    const char* another = "another disk is in the drive";
    if (device_ && uint64_t(st.st_rdev) != device_number_) throw not_ready_fault(path_, another);
    uint64_t size = 0;
    if (::ioctl(look.get(), BLKGETSIZE64, &size) == 0 && size == 0)
        throw not_ready_fault(path_, "no disk is in the drive");
    std::vector<uint8_t> identity;
    size_t wanted = identity_.empty() ? fat_layout_bytes : identity_.size();
    if (int error = read_past_cache(look.get(), direct, wanted, identity))
        throw host_fault(error, path_);
    if (identity.empty()) throw not_ready_fault(path_, "no disk is in the drive");
    if (identity_.empty()) {
        std::string what;
        std::optional<FatLayout> layout = fat_layout(identity, &what);
        if (!layout) throw media_fault(path_, "it is a disk " + what);
        size_t length = size_t(layout->fat_offset + layout->sector_size);
        if (length > identity.size())
            if (int error = read_past_cache(look.get(), direct, length, identity))
                throw host_fault(error, path_);
        UniqueFd held(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!held) throw host_fault(errno, path_);
        layout_ = *layout;
        identity_ = std::move(identity);
        device_ = std::make_shared<const UniqueFd>(std::move(held));
        device_number_ = uint64_t(st.st_rdev);
    } else if (identity != identity_) {
        // DOS reports a diskette changed for another as a drive not ready.
        throw not_ready_fault(path_, another);
    }
    auto file = std::make_unique<FatFile>(device_, path_, true, layout_);
    if (!file->find(fcb)) return nullptr;
    return file;
}

namespace {

// What tells one version of a file from another: another file put in its
// place, or the file written since.
std::array<int64_t, 5> file_identity(const struct stat& st) {
    return {int64_t(st.st_dev), int64_t(st.st_ino), int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

} // namespace

std::unique_ptr<DriveFile> FatDrive::open_archival(Fcb& fcb, const struct stat& st,
                                                   ArchivalFormat format) {
    // Read whole at the first open, and again only when the file has changed
    // since: another image put in its place is another disk unless its boot
    // sector is the same.
    if (!archive_ || file_identity(st) != archive_identity_) {
        std::string why;
        std::optional<SectorImage> image = read_archival_image(path_, format, &why);
        if (!image)
            throw media_fault(path_, "it is " + archival_format_name(format) +
                                         " that cannot be read: " + why);
        auto read = std::make_shared<const SectorImage>(std::move(*image));
        std::span<const uint8_t> first(read->bytes.data(),
                                       std::min(read->bytes.size(), fat_layout_bytes));
        if (std::string fault = read->fault(0, first.size()); !fault.empty())
            throw media_fault(path_, fault);
        if (first_bytes_.empty()) {
            std::string what;
            std::optional<FatLayout> layout = fat_layout(first, &what);
            if (!layout)
                throw media_fault(path_, "it is " + archival_format_name(format) + " " + what);
            layout_ = *layout;
            first_bytes_.assign(first.begin(), first.begin() + sector_bytes);
        } else if (first.size() < sector_bytes ||
                   !std::equal(first_bytes_.begin(), first_bytes_.end(), first.begin())) {
            throw not_ready_fault(path_, "another disk is in the drive");
        }
        archive_ = std::move(read);
        archive_identity_ = file_identity(st);
    }
    auto file = std::make_unique<FatFile>(archive_, path_, layout_);
    if (!file->find(fcb)) return nullptr;
    return file;
}

std::unique_ptr<DriveFile> FatDrive::open(Fcb& fcb) {
    struct stat path_stat {};
    if (::stat(path_.c_str(), &path_stat) == 0 && S_ISBLK(path_stat.st_mode))
        return open_on_device(fcb);
    // An image file is opened again for every file (its cache outlives its
    // closes): another image put in its place is seen at the next open.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw host_fault(errno, path_);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw host_fault(errno, path_);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        throw not_ready_fault(path_, "it is no longer a disk image");
    if (S_ISBLK(st.st_mode)) return open_on_device(fcb); // made a device since the look

    auto file = std::make_unique<FatFile>(std::make_shared<const UniqueFd>(std::move(fd)), path_,
                                          false, layout_);
    std::span<const uint8_t> first = file->disk_bytes(0, fat_layout_bytes);
    if (ArchivalFormat format = archival_format(first); format != ArchivalFormat::none)
        return open_archival(fcb, st, format);
    if (first_bytes_.empty()) {
        std::string what;
        std::optional<FatLayout> layout = fat_layout(first, &what);
        if (!layout) throw media_fault(path_, "it is a disk " + what);
        layout_ = *layout;
        first_bytes_.assign(first.begin(), first.begin() + sector_bytes);
        file->set_layout(layout_);
    } else if (first.size() < sector_bytes ||
               !std::equal(first_bytes_.begin(), first_bytes_.end(), first.begin())) {
        // DOS reports a diskette changed for another as a drive not ready.
        throw not_ready_fault(path_, "another disk is in the drive");
    }
    if (!file->find(fcb)) return nullptr;
    return file;
}

} // namespace qp
