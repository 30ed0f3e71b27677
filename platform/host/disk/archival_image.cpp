#include "platform/host/disk/archival_image.h"

#include "platform/host/file_io.h"
#include "platform/host/lazy_library.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#if QP_HAVE_LIBDSK
#include <libdsk.h>
#endif

namespace qp {

ArchivalFormat archival_format(std::span<const uint8_t> first_bytes) {
    auto starts = [&](const char* signature, size_t size) {
        return first_bytes.size() >= size && std::memcmp(first_bytes.data(), signature, size) == 0;
    };
    if (starts("IMD ", 4)) return ArchivalFormat::imagedisk;
    // TeleDisk: "TD", or "td" for its advanced compression, then the
    // volume sequence number, 0 for a single diskette.
    static constexpr char teledisk[] = {'T', 'D', 0}, teledisk_advanced[] = {'t', 'd', 0};
    if (starts(teledisk, 3) || starts(teledisk_advanced, 3)) return ArchivalFormat::teledisk;
    if (starts("CQ\x14", 3)) return ArchivalFormat::copyqm;
    return ArchivalFormat::none;
}

std::string archival_format_name(ArchivalFormat format) {
    switch (format) {
    case ArchivalFormat::imagedisk: return "an ImageDisk image";
    case ArchivalFormat::teledisk: return "a TeleDisk image";
    case ArchivalFormat::copyqm: return "a CopyQM image";
    case ArchivalFormat::none: break;
    }
    return "a raw image";
}

std::string SectorImage::fault(uint64_t offset, size_t size) const {
    if (size == 0) return {};
    uint64_t first = offset / sector_size, last = (offset + size - 1) / sector_size;
    for (uint64_t n = first; n <= last && n < sectors.size(); ++n) {
        if (sectors[n] == Sector::bad)
            return "its sector " + std::to_string(n) + " is marked bad in the image";
        if (sectors[n] == Sector::missing)
            return "its sector " + std::to_string(n) + " is missing from the image";
    }
    return {};
}

#if QP_HAVE_LIBDSK

namespace {

// The functions of libdsk that images are read with, looked up once.
struct Libdsk {
    decltype(&::dsk_open) open = nullptr;
    decltype(&::dsk_close) close = nullptr;
    decltype(&::dsk_getgeom) getgeom = nullptr;
    decltype(&::dsk_lread) lread = nullptr;
    decltype(&::dsk_strerror) strerror = nullptr;
    decltype(&::dsk_reportfunc_set) reportfunc_set = nullptr;
    std::string missing; // why it cannot be had, when it cannot
};

constexpr const char* libdsk_soname = "libdsk.so.4";

const Libdsk& libdsk() {
    static const Libdsk library = [] {
        Libdsk l;
        // Never closed: its functions stay in use for the run.
        std::string why;
        void* handle = open_library(libdsk_soname, why);
        if (!handle) {
            l.missing = "it needs libdsk (" + why + ")";
            return l;
        }
        auto look_up = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                ::dlsym(handle, name));
            if (!function && l.missing.empty())
                l.missing =
                    std::string("it needs libdsk, and ") + libdsk_soname + " has no " + name;
        };
        look_up(l.open, "dsk_open");
        look_up(l.close, "dsk_close");
        look_up(l.getgeom, "dsk_getgeom");
        look_up(l.lread, "dsk_lread");
        look_up(l.strerror, "dsk_strerror");
        look_up(l.reportfunc_set, "dsk_reportfunc_set");
        // libdsk's messages of work in progress are not for the screen of the run.
        if (l.missing.empty()) l.reportfunc_set([](const char*) {}, [] {});
        return l;
    }();
    return library;
}

const char* driver_of(ArchivalFormat format) {
    switch (format) {
    case ArchivalFormat::imagedisk: return "imd";
    case ArchivalFormat::teledisk: return "tele";
    case ArchivalFormat::copyqm: return "copyqm";
    case ArchivalFormat::none: break;
    }
    return nullptr;
}

// The largest image read whole: a FAT16 disk of 32 MiB, the largest raw image read.
constexpr uint64_t largest_image = 32 * 1024 * 1024;

// Reads the image through libdsk, which the caller has found there, in the
// process that calls it.
std::optional<SectorImage> read_with_libdsk(const Libdsk& dsk, const std::string& path,
                                            ArchivalFormat format, std::string* why) {
    auto say = [&](std::string text) {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    const char* driver = driver_of(format);
    if (!driver) return say("not an archival image");
    auto error = [&](dsk_err_t e) {
        // libdsk's system error is the C library's last error, which its own
        // reading of a file cut short leaves stale: it is not repeated.
        if (e == DSK_ERR_SYSERR) return std::string("the image is cut short, or cannot be read");
        const char* text = dsk.strerror(e);
        std::string said = text ? text : "error " + std::to_string(e);
        while (!said.empty() && (said.back() == '.' || said.back() == ' '))
            said.pop_back();
        return said;
    };
    // The driver is named, never guessed: among libdsk's guesses are its
    // remote drivers, which take a name for the address of a drive to reach.
    DSK_PDRIVER drive = nullptr;
    if (dsk_err_t e = dsk.open(&drive, path.c_str(), driver, nullptr); e != DSK_ERR_OK)
        return say("libdsk cannot read it (" + error(e) + ")");
    struct Closer {
        const Libdsk& dsk;
        DSK_PDRIVER& drive;
        ~Closer() { dsk.close(&drive); }
    } closer{dsk, drive};
    DSK_GEOMETRY geometry{};
    if (dsk_err_t e = dsk.getgeom(drive, &geometry); e != DSK_ERR_OK)
        return say("libdsk finds no diskette geometry in it (" + error(e) + ")");
    // DOS numbers a track's sectors from 1; libdsk, finding a track's first
    // sector unreadable, may take the next one for the first.
    geometry.dg_secbase = 1;
    uint64_t count = uint64_t(geometry.dg_cylinders) * geometry.dg_heads * geometry.dg_sectors;
    size_t sector_size = geometry.dg_secsize;
    if (count == 0 || sector_size < 128 || sector_size > 8192 ||
        count * sector_size > largest_image)
        return say("its geometry is no diskette's (" + std::to_string(geometry.dg_cylinders) +
                   " cylinders, " + std::to_string(geometry.dg_heads) + " sides, " +
                   std::to_string(geometry.dg_sectors) + " sectors of " +
                   std::to_string(sector_size) + " bytes)");
    SectorImage image;
    image.sector_size = uint32_t(sector_size);
    image.bytes.assign(size_t(count * sector_size), 0);
    image.sectors.assign(size_t(count), SectorImage::Sector::sound);
    for (uint64_t n = 0; n < count; ++n) {
        uint8_t* sector = image.bytes.data() + n * sector_size;
        dsk_err_t e = dsk.lread(drive, &geometry, sector, dsk_lsect_t(n));
        if (e == DSK_ERR_OK) continue;
        std::memset(sector, 0, sector_size);
        // A sector read with a bad CRC is bad; one whose address mark or
        // data the image lacks is missing.
        if (e == DSK_ERR_DATAERR)
            image.sectors[n] = SectorImage::Sector::bad;
        else if (e == DSK_ERR_NOADDR || e == DSK_ERR_NODATA || e == DSK_ERR_SEEKFAIL ||
                 e == DSK_ERR_NOTRDY)
            image.sectors[n] = SectorImage::Sector::missing;
        else
            return say("libdsk cannot read its sector " + std::to_string(n) + " (" + error(e) +
                       ")");
    }
    return image;
}

// What the reader's process hands over: a byte 1 and the sectors (their
// size, their count, each one's state, their bytes), or a byte 0 and why.
[[noreturn]] void hand_over(int fd, const std::optional<SectorImage>& image,
                            const std::string& why) {
    const uint8_t read = image ? 1 : 0;
    int error = 0;
    bool ok = write_all(fd, &read, 1, error);
    if (image) {
        const uint64_t count = image->sectors.size();
        ok = ok && write_all(fd, &image->sector_size, sizeof image->sector_size, error) &&
             write_all(fd, &count, sizeof count, error) &&
             write_all(fd, image->sectors.data(), image->sectors.size(), error) &&
             write_all(fd, image->bytes.data(), image->bytes.size(), error);
    } else {
        ok = ok && write_all(fd, why.data(), why.size(), error);
    }
    ::_exit(ok ? 0 : 1); // nothing of the run's is to be flushed or ended here
}

// The sectors handed over in `got`, or none when they do not add up.
std::optional<SectorImage> taken_over(const std::string& got, std::string& why) {
    if (got.empty()) return std::nullopt;
    if (got[0] == 0) {
        why = got.substr(1);
        return std::nullopt;
    }
    SectorImage image;
    uint64_t count = 0;
    const size_t head = 1 + sizeof image.sector_size + sizeof count;
    if (got.size() < head) return std::nullopt;
    std::memcpy(&image.sector_size, got.data() + 1, sizeof image.sector_size);
    std::memcpy(&count, got.data() + 1 + sizeof image.sector_size, sizeof count);
    if (count * (uint64_t(image.sector_size) + 1) != got.size() - head) return std::nullopt;
    const auto* states = reinterpret_cast<const SectorImage::Sector*>(got.data() + head);
    image.sectors.assign(states, states + count);
    const auto* bytes = reinterpret_cast<const uint8_t*>(got.data() + head + count);
    image.bytes.assign(bytes, bytes + count * image.sector_size);
    return image;
}

} // namespace

// libdsk parses what comes from outside, and some damaged images make it fail
// hard (one divides by zero in its sector lookup): each image is read in a
// process of its own, which hands the sectors over through a pipe, so that
// whatever libdsk meets ends that process, never the run. libdsk's own
// complaints of what it does not understand go to /dev/null there, not to
// the terminal the PC's screen is drawn on.
std::optional<SectorImage> read_archival_image(const std::string& path, ArchivalFormat format,
                                               std::string* why) {
    auto say = [&](std::string text) {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    // Opened here, before the process is split: the reader only calls it.
    const Libdsk& dsk = libdsk();
    if (!dsk.missing.empty()) return say(dsk.missing);
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return say(std::string("cannot read it: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_t reader = ::fork();
    if (reader < 0) {
        int error = errno;
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return say(std::string("cannot read it: ") + std::strerror(error));
    }
    if (reader == 0) {
        ::close(pipe_ends[0]);
        if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0)
            ::dup2(null, STDERR_FILENO);
        std::string child_why;
        std::optional<SectorImage> image = read_with_libdsk(dsk, path, format, &child_why);
        hand_over(pipe_ends[1], image, child_why);
    }
    ::close(pipe_ends[1]);
    std::string got;
    char block[64 * 1024];
    for (;;) {
        ssize_t n = ::read(pipe_ends[0], block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(block, size_t(n));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    while (::waitpid(reader, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return say(std::string("libdsk cannot read it (it failed on the image: ") +
                   ::strsignal(WTERMSIG(status)) + ")");
    std::string said;
    std::optional<SectorImage> image = taken_over(got, said);
    if (!image)
        return say(said.empty() ? std::string("libdsk cannot read it (it gave no sectors)") : said);
    return image;
}

#else

std::optional<SectorImage> read_archival_image(const std::string&, ArchivalFormat,
                                               std::string* why) {
    if (why) *why = "this build of quillprint reads none (it was built without libdsk)";
    return std::nullopt;
}

#endif

} // namespace qp
