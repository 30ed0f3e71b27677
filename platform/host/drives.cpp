#include "platform/host/drives.h"

#include "platform/host/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {

namespace {

constexpr uint8_t open_ok = 0x00;
constexpr uint8_t not_found = 0xFF;
constexpr size_t record_size = 128; // DOS's default record, the unit of every read

// The reserved bytes of an open block: the file's slot (1-based) and the
// generation of the open, so that a block closed or copied stale finds nothing.
constexpr int slot_offset = Fcb::reserved_offset;
constexpr int generation_offset = Fcb::reserved_offset + 2;
constexpr int date_offset = 0x14; // DOS date and time of the last write
constexpr int time_offset = 0x16;

std::string_view trimmed(const uint8_t* field, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(field), size);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

uint8_t upper(char c) {
    return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : uint8_t(c);
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

// The DOS date and time words of a modification time (local time; the DOS
// calendar starts in 1980).
void set_date_time(Fcb& fcb, time_t when) {
    struct tm t {};
    if (!localtime_r(&when, &t) || t.tm_year < 80) {
        t = {};
        t.tm_year = 80;
        t.tm_mday = 1;
    }
    fcb.set_word16(date_offset,
                   uint16_t(std::min(t.tm_year - 80, 127) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday));
    fcb.set_word16(time_offset, uint16_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2));
}

// The errors of a drive whose directory is not (or no longer) there: a disk
// taken out, a mount gone, a network share lost.
bool drive_gone(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENODEV || error == ENXIO ||
           error == ENOMEDIUM || error == ESTALE;
}

} // namespace

uint8_t critical_error_code(int error, bool writing) {
    if (drive_gone(error)) return critical_drive_not_ready;
    if (writing && error == EROFS) return critical_write_protect;
    return critical_media_error;
}

bool entry_matches(const std::string& entry, const uint8_t* name, const uint8_t* extension) {
    std::string_view wanted_name = trimmed(name, 8);
    std::string_view wanted_extension = trimmed(extension, 3);
    if (wanted_name.empty()) return false;
    std::string_view text(entry);
    size_t dot = text.rfind('.');
    if (dot == std::string_view::npos)
        return wanted_extension.empty() && same_letters(text, wanted_name);
    return !wanted_extension.empty() && same_letters(text.substr(0, dot), wanted_name) &&
           same_letters(text.substr(dot + 1), wanted_extension);
}

struct HostDrives::OpenFile {
    UniqueFd fd;
    uint8_t drive = 0;
    uint16_t generation = 0;
    dev_t directory_device = 0; // the directory the file was found in,
    ino_t directory_inode = 0;  // to tell a drive whose disk has changed
    // The read-ahead block: `length` bytes of the file from `start`; `at_end`
    // when the file ended inside it.
    std::vector<uint8_t> block;
    uint64_t start = 0;
    size_t length = 0;
    bool loaded = false;
    bool at_end = false;

    bool holds(uint64_t offset) const {
        return loaded && offset >= start && (offset + record_size <= start + length || at_end);
    }
};

HostDrives::HostDrives(Interrupts& interrupts, std::string default_drive,
                       const std::array<std::string, 25>& lettered)
    : interrupts_(interrupts) {
    directories_[0] = std::move(default_drive);
    std::copy(lettered.begin(), lettered.end(), directories_.begin() + 1);
}

HostDrives::~HostDrives() = default;

void HostDrives::disk_error(int error) {
    // The hooked handler does not return; without one the call fails.
    interrupts_.deliver_critical_error(critical_error_code(error));
}

HostDrives::OpenFile* HostDrives::file_of(const Fcb& fcb) {
    uint16_t slot = fcb.word16(slot_offset);
    if (slot == 0 || slot > slots_.size()) return nullptr;
    OpenFile* file = slots_[slot - 1].get();
    if (!file || file->generation != fcb.word16(generation_offset)) return nullptr;
    return file;
}

int HostDrives::open_files() const {
    return int(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return bool(s); }));
}

uint8_t HostDrives::open_file(Fcb& fcb) {
    uint8_t drive = fcb.drive();
    if (drive >= drive_count || directories_[drive].empty()) return not_found;
    // The name never becomes part of a path: the drive's directory is listed
    // and only an entry it holds is opened, relative to it.
    UniqueFd directory(::open(directories_[drive].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat directory_stat {};
    if (!directory || ::fstat(directory.get(), &directory_stat) != 0) {
        disk_error(errno);
        return not_found;
    }

    // The entries whose names match, with the type the listing gives them.
    struct Match {
        std::string name;
        unsigned char type;
        bool operator<(const Match& other) const { return name < other.name; }
    };
    std::vector<Match> matches;
    {
        int listing_fd = ::dup(directory.get());
        DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
        if (!listing) {
            int error = errno;
            if (listing_fd >= 0) ::close(listing_fd);
            disk_error(error);
            return not_found;
        }
        errno = 0;
        while (const dirent* entry = ::readdir(listing)) {
            std::string entry_name = entry->d_name;
            if (entry_name != "." && entry_name != ".." &&
                entry_matches(entry_name, fcb.name(), fcb.extension()))
                matches.push_back({std::move(entry_name), entry->d_type});
            errno = 0;
        }
        int error = errno;
        ::closedir(listing);
        if (error != 0) {
            disk_error(error);
            return not_found;
        }
    }
    // On a file system that tells case apart several entries may match: the
    // first in byte order is taken, so a run always opens the same one.
    std::sort(matches.begin(), matches.end());

    for (const Match& match : matches) {
        // Only regular files are files to DOS; anything else (a directory, a
        // device, a FIFO, a dangling link) is passed over as DOS passes over
        // directory entries, and is never opened. The listing tells most
        // entries' type; a link, or an entry of a file system that does not
        // say, is looked at first.
        const char* entry = match.name.c_str();
        if (match.type == DT_LNK || match.type == DT_UNKNOWN) {
            struct stat entry_stat {};
            if (::fstatat(directory.get(), entry, &entry_stat, 0) != 0) {
                if (errno == ENOENT || errno == ELOOP) continue;
                disk_error(errno);
                return not_found;
            }
            if (!S_ISREG(entry_stat.st_mode)) continue;
        } else if (match.type != DT_REG) {
            continue;
        }
        UniqueFd fd(::openat(directory.get(), entry, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) {
            if (errno == ENOENT) continue; // gone since the listing
            // A file that is there but cannot be read (permission denied, ...)
            // is a disk error, not a missing file.
            disk_error(errno);
            return not_found;
        }
        struct stat file_stat {};
        if (::fstat(fd.get(), &file_stat) != 0) {
            disk_error(errno);
            return not_found;
        }
        if (!S_ISREG(file_stat.st_mode)) continue; // replaced since the look

        auto file = std::make_unique<OpenFile>();
        file->fd = std::move(fd);
        file->drive = drive;
        file->generation = ++generation_ == 0 ? ++generation_ : generation_;
        file->directory_device = directory_stat.st_dev;
        file->directory_inode = directory_stat.st_ino;
        auto free_slot = std::find(slots_.begin(), slots_.end(), nullptr);
        if (free_slot == slots_.end()) {
            if (slots_.size() == 0xFFFF) return not_found; // no handle left
            free_slot = slots_.insert(slots_.end(), nullptr);
        }
        fcb.set_word16(slot_offset, uint16_t(free_slot - slots_.begin() + 1));
        fcb.set_word16(generation_offset, file->generation);
        fcb.set_word16(Fcb::current_block_offset, 0);
        fcb.set_word16(Fcb::record_size_offset, record_size);
        fcb.set_word32(Fcb::file_size_offset,
                       uint32_t(std::min<uint64_t>(uint64_t(file_stat.st_size), 0xFFFFFFFF)));
        set_date_time(fcb, file_stat.st_mtime);
        *free_slot = std::move(file);
        return open_ok;
    }
    return not_found;
}

bool HostDrives::fill(OpenFile& file, uint64_t offset) {
    // Going to the disk: the drive's directory must still be the one the file
    // was found in, as a removed disk makes the drive not ready.
    struct stat directory_stat {};
    if (::stat(directories_[file.drive].c_str(), &directory_stat) != 0) {
        disk_error(errno);
        return false;
    }
    if (directory_stat.st_dev != file.directory_device ||
        directory_stat.st_ino != file.directory_inode) {
        interrupts_.deliver_critical_error(critical_drive_not_ready);
        return false;
    }
    file.loaded = false;
    file.block.resize(read_ahead);
    file.start = offset - offset % read_ahead; // records never straddle two blocks
    file.length = 0;
    while (file.length < read_ahead) {
        ssize_t got = ::pread(file.fd.get(), file.block.data() + file.length,
                              read_ahead - file.length, off_t(file.start + file.length));
        if (got < 0) {
            if (errno == EINTR) continue;
            disk_error(errno);
            return false;
        }
        if (got == 0) break;
        file.length += size_t(got);
    }
    file.at_end = file.length < read_ahead;
    file.loaded = true;
    return true;
}

uint8_t HostDrives::random_read(Fcb& fcb) {
    OpenFile* file = file_of(fcb);
    if (!file) return read_end_of_file;
    if (!dta_) return read_no_room;
    uint64_t offset = uint64_t(fcb.random_record()) * record_size;
    if (!file->holds(offset) && !fill(*file, offset)) return read_end_of_file;
    uint64_t end = file->start + file->length;
    size_t n = offset < end ? size_t(std::min<uint64_t>(record_size, end - offset)) : 0;
    if (n == 0) return read_end_of_file; // no data: the transfer buffer is left alone
    const uint8_t* record = file->block.data() + (offset - file->start);
    if (n == record_size) [[likely]] {
        std::memcpy(dta_, record, record_size); // a move of known size, without a call
        return read_whole_record;
    }
    std::memcpy(dta_, record, n);
    std::memset(dta_ + n, 0, record_size - n); // the rest of a partial record is zeros
    return read_partial_record;
}

uint8_t HostDrives::close_file(Fcb& fcb) {
    OpenFile* file = file_of(fcb);
    if (!file) return not_found;
    slots_[fcb.word16(slot_offset) - 1].reset(); // nothing was written: nothing to lose
    return open_ok;
}

} // namespace qp
