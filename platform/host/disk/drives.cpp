#include "platform/host/disk/drives.h"

#include "platform/host/disk/fat_drive.h"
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

std::string_view trimmed(const uint8_t* field, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(field), size);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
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
    fcb.set_word16(Fcb::date_offset,
                   uint16_t(std::min(t.tm_year - 80, 127) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday));
    fcb.set_word16(Fcb::time_offset, uint16_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2));
}

// The errors of a drive whose directory is not (or no longer) there: a disk
// taken out, a mount gone, a network share lost.
bool drive_gone(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENODEV || error == ENXIO ||
           error == ENOMEDIUM || error == ESTALE;
}

} // namespace

DiskFault host_fault(int error, const std::string& path) {
    uint8_t code = critical_error_code(error);
    std::string reason = std::strerror(error);
    if (code == critical_drive_not_ready) return not_ready_fault(path, reason);
    return media_fault(path, reason);
}

DiskFault media_fault(const std::string& path, const std::string& reason) {
    return {critical_media_error, "could not be read from the disk " + path + ": " + reason};
}

DiskFault not_ready_fault(const std::string& path, const std::string& reason) {
    return {critical_drive_not_ready,
            "could not be read: the disk " + path + " is not ready (" + reason + ")"};
}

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

namespace {

// A file open in a drive's directory.
class DirectoryFile : public DriveFile {
public:
    DirectoryFile(UniqueFd fd, const std::string& directory, const struct stat& directory_stat,
                  uint64_t size)
        : fd_(std::move(fd)), directory_(directory), directory_device_(directory_stat.st_dev),
          directory_inode_(directory_stat.st_ino), size_at_open_(size) {}

    uint8_t read_record(uint32_t record, uint8_t* dta) override {
        uint64_t offset = uint64_t(record) * record_size;
        // Most records lie whole in the loaded block, before the file's end.
        if (offset + record_size <= size_at_open_)
            if (const uint8_t* data = block_.whole(offset, record_size)) {
                std::memcpy(dta, data, record_size); // a move of known size, without a call
                return read_whole_record;
            }
        return read_record_apart(offset, dta);
    }

private:
    // read_record of a record that is not whole in the loaded block.
    [[gnu::noinline]] uint8_t read_record_apart(uint64_t offset, uint8_t* dta) {
        if (offset >= size_at_open_) return read_end_of_file; // no data, no disk access
        if (!block_.holds(offset, record_size)) load_block(offset);
        std::span<const uint8_t> data = block_.bytes(offset, record_size);
        size_t wanted = size_t(std::min<uint64_t>(record_size, size_at_open_ - offset));
        size_t n = std::min(data.size(), wanted);
        // Fewer bytes than the file held when it was opened: it was cut
        // short (truncated, or rewritten in place) while it printed. The
        // letter is no longer the one the run started, so its end is no end.
        if (n < wanted) throw cut_short(offset + n);
        if (n == record_size) [[likely]] {
            std::memcpy(dta, data.data(), record_size); // a move of known size, without a call
            return read_whole_record;
        }
        std::memcpy(dta, data.data(), n);
        std::memset(dta + n, 0, record_size - n); // the rest of a partial record is zeros
        return read_partial_record;
    }

    DiskFault cut_short(uint64_t read) const {
        return {critical_media_error, "was cut short while it printed: " + std::to_string(read) +
                                          " of " + std::to_string(size_at_open_) + " bytes"};
    }

    // Going to the disk for the block that holds `offset`: the drive's
    // directory must still be the one the file was found in, as a removed
    // disk makes the drive not ready. Apart, since most records need none.
    [[gnu::noinline]] void load_block(uint64_t offset) {
        struct stat directory_stat {};
        if (::stat(directory_.c_str(), &directory_stat) != 0) throw host_fault(errno, directory_);
        if (directory_stat.st_dev != directory_device_ || directory_stat.st_ino != directory_inode_)
            throw not_ready_fault(directory_, "another disk is in the drive");
        if (int error = block_.load(fd_.get(), offset)) throw host_fault(error, directory_);
    }

    UniqueFd fd_;
    std::string directory_;
    dev_t directory_device_; // the directory the file was found in,
    ino_t directory_inode_;  // to tell a drive whose disk has changed
    // The file ends at its size when it was opened, as DOS's block records
    // it: a file that grows while it is read (the printer's own target, say)
    // is not read without end. One found shorter than that is a media error.
    uint64_t size_at_open_;
    ReadAhead block_;
};

// A drive that is one directory of the host. Its listing is kept from one
// open to the next while the directory stays as it was: listing a directory
// walks the whole of it in the kernel, and the run opens every letter.
class DirectoryDrive : public Drive {
public:
    DirectoryDrive(std::string path, std::chrono::nanoseconds settles)
        : path_(std::move(path)), settles_(settles) {}
    std::unique_ptr<DriveFile> open(Fcb& fcb) override;

private:
    struct Entry {
        std::string name;
        unsigned char type; // as the listing gives it
        bool operator<(const Entry& other) const { return name < other.name; }
    };
    // The entries of the open `directory`, whose stat is `now`, that may
    // match `fcb`'s name (all of them, or only those that match where there
    // are too many to keep); `before` is the time just before that stat was
    // taken.
    const std::vector<Entry>& entries(int directory, const struct stat& now,
                                      const struct timespec& before, const Fcb& fcb);

    std::string path_;
    std::chrono::nanoseconds settles_;
    std::vector<Entry> listed_;
    struct stat listed_stat_ {}; // the directory's stat just before listed_ was listed
    bool listing_kept_ = false;  // listed_ answers while the directory's stat is listed_stat_
};

// A larger directory's listing is not kept: only the entries that match are
// held, as long as the open.
constexpr size_t kept_entries = 1024;

int64_t nanoseconds_of(const struct timespec& t) {
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// True when the directory's stat is the same: any entry made, removed or
// renamed changes its change time (and its modification time), which no
// one can set back.
bool same_directory(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           nanoseconds_of(a.st_mtim) == nanoseconds_of(b.st_mtim) &&
           nanoseconds_of(a.st_ctim) == nanoseconds_of(b.st_ctim);
}

const std::vector<DirectoryDrive::Entry>& DirectoryDrive::entries(int directory,
                                                                  const struct stat& now,
                                                                  const struct timespec& before,
                                                                  const Fcb& fcb) {
    if (listing_kept_ && same_directory(now, listed_stat_)) return listed_;
    listing_kept_ = false;
    listed_.clear();
    int listing_fd = ::dup(directory);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing) {
        int error = errno;
        if (listing_fd >= 0) ::close(listing_fd);
        throw host_fault(error, path_);
    }
    auto matches = [&fcb](const std::string& name) {
        return entry_matches(name, fcb.name(), fcb.extension());
    };
    bool too_many = false;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && (!too_many || matches(name))) {
            listed_.push_back({std::move(name), entry->d_type});
            if (!too_many && listed_.size() > kept_entries) {
                too_many = true;
                std::erase_if(listed_, [&](const Entry& e) { return !matches(e.name); });
            }
        }
        errno = 0;
    }
    int error = errno;
    ::closedir(listing);
    if (error != 0) {
        listed_.clear();
        throw host_fault(error, path_);
    }
    // Kept only when the directory had last changed well before the stat
    // that goes with the listing: any later change then has a later stamp.
    listed_stat_ = now;
    int64_t settled = nanoseconds_of(before) - settles_.count();
    listing_kept_ =
        !too_many && nanoseconds_of(now.st_mtim) < settled && nanoseconds_of(now.st_ctim) < settled;
    return listed_;
}

std::unique_ptr<DriveFile> DirectoryDrive::open(Fcb& fcb) {
    // The name never becomes part of a path: the drive's directory is listed
    // and only an entry it holds is opened, relative to it.
    struct timespec before {};
    ::clock_gettime(CLOCK_REALTIME, &before); // the clock file times are stamped by
    UniqueFd directory(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat directory_stat {};
    if (!directory || ::fstat(directory.get(), &directory_stat) != 0)
        throw host_fault(errno, path_);

    // The entries whose names match, with the type the listing gives them.
    std::vector<const Entry*> matches;
    for (const Entry& entry : entries(directory.get(), directory_stat, before, fcb))
        if (entry_matches(entry.name, fcb.name(), fcb.extension())) matches.push_back(&entry);
    // On a file system that tells case apart several entries may match: the
    // first in byte order is taken, so a run always opens the same one.
    std::sort(matches.begin(), matches.end(),
              [](const Entry* a, const Entry* b) { return *a < *b; });

    for (const Entry* match : matches) {
        // Only regular files are files to DOS; anything else (a directory, a
        // device, a FIFO, a dangling link) is passed over as DOS passes over
        // directory entries, and is never opened. The listing tells most
        // entries' type; a link, or an entry of a file system that does not
        // say, is looked at first.
        const char* entry = match->name.c_str();
        if (match->type == DT_LNK || match->type == DT_UNKNOWN) {
            struct stat entry_stat {};
            if (::fstatat(directory.get(), entry, &entry_stat, 0) != 0) {
                if (errno == ENOENT || errno == ELOOP) continue;
                throw host_fault(errno, path_);
            }
            if (!S_ISREG(entry_stat.st_mode)) continue;
        } else if (match->type != DT_REG) {
            continue;
        }
        UniqueFd fd(::openat(directory.get(), entry, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) {
            if (errno == ENOENT) continue; // gone since the listing
            // A file that is there but cannot be read (permission denied, ...)
            // is a disk error, not a missing file.
            throw host_fault(errno, path_);
        }
        struct stat file_stat {};
        if (::fstat(fd.get(), &file_stat) != 0) throw host_fault(errno, path_);
        if (!S_ISREG(file_stat.st_mode)) continue; // replaced since the look

        fcb.set_word16(Fcb::current_block_offset, 0);
        fcb.set_word16(Fcb::record_size_offset, record_size);
        fcb.set_word32(Fcb::file_size_offset,
                       uint32_t(std::min<uint64_t>(uint64_t(file_stat.st_size), 0xFFFFFFFF)));
        set_date_time(fcb, file_stat.st_mtime);
        return std::make_unique<DirectoryFile>(std::move(fd), path_, directory_stat,
                                               uint64_t(file_stat.st_size));
    }
    return nullptr;
}

} // namespace

HostDrives::HostDrives(Interrupts& interrupts, std::string default_drive,
                       const std::array<std::string, 25>& lettered,
                       std::chrono::nanoseconds settles)
    : interrupts_(interrupts) {
    paths_[0] = std::move(default_drive);
    std::copy(lettered.begin(), lettered.end(), paths_.begin() + 1);
    for (size_t i = 0; i < drive_count; ++i) {
        const std::string& path = paths_[i];
        if (path.empty()) continue;
        // A path that is not there (yet) is taken for a directory whose disk
        // is out, as before there were disk drives.
        struct stat st {};
        bool disk = ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        if (disk)
            drives_[i] = std::make_unique<FatDrive>(path);
        else
            drives_[i] = std::make_unique<DirectoryDrive>(path, settles);
    }
}

HostDrives::~HostDrives() = default;

void HostDrives::disk_error(const DiskFault& fault) {
    last_failure_ = fault.account;
    // The hooked handler does not return; without one the call fails.
    interrupts_.deliver_critical_error(fault.code);
}

HostDrives::OpenFile* HostDrives::file_of(const Fcb& fcb) {
    uint16_t slot = fcb.word16(slot_offset);
    if (slot == 0 || slot > slots_.size()) return nullptr;
    OpenFile& open = slots_[slot - 1];
    if (!open.file || open.generation != fcb.word16(generation_offset)) return nullptr;
    return &open;
}

int HostDrives::open_files() const {
    return int(std::count_if(slots_.begin(), slots_.end(),
                             [](const OpenFile& open) { return bool(open.file); }));
}

uint8_t HostDrives::open_file(Fcb& fcb) {
    uint8_t drive = fcb.drive();
    if (drive >= drive_count || !drives_[drive]) return not_found;
    std::unique_ptr<DriveFile> file;
    try {
        file = drives_[drive]->open(fcb);
    } catch (const DiskFault& fault) {
        disk_error(fault);
        return not_found;
    }
    if (!file) {
        last_failure_ = "is not on the disk " + paths_[drive];
        return not_found;
    }
    auto free_slot =
        std::find_if(slots_.begin(), slots_.end(), [](const OpenFile& open) { return !open.file; });
    if (free_slot == slots_.end()) {
        if (slots_.size() == 0xFFFF) return not_found; // no handle left
        free_slot = slots_.insert(slots_.end(), OpenFile{});
    }
    free_slot->file = std::move(file);
    free_slot->generation = ++generation_ == 0 ? ++generation_ : generation_;
    fcb.set_word16(slot_offset, uint16_t(free_slot - slots_.begin() + 1));
    fcb.set_word16(generation_offset, free_slot->generation);
    return open_ok;
}

uint8_t HostDrives::random_read(Fcb& fcb) {
    OpenFile* open = file_of(fcb);
    if (!open) return read_end_of_file;
    if (!dta_) return read_no_room;
    try {
        return open->file->read_record(fcb.random_record(), dta_);
    } catch (const DiskFault& fault) {
        disk_error(fault);
        return read_end_of_file;
    }
}

uint8_t HostDrives::close_file(Fcb& fcb) {
    OpenFile* open = file_of(fcb);
    if (!open) return not_found;
    open->file.reset(); // nothing was written: nothing to lose
    return open_ok;
}

} // namespace qp
