#include "platform/host/disk/archival_image.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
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
        void* handle = ::dlopen(libdsk_soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            l.missing = std::string("it needs libdsk (") + (why ? why : "not found") + ")";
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

// Standard error sent to /dev/null while the object lives: libdsk tells of
// what it does not understand in an image on standard error, which during a
// run may be the terminal the PC's screen is drawn on. The run's own lines
// come from the same thread, never while libdsk reads.
class StandardErrorSilenced {
public:
    StandardErrorSilenced() {
        std::fflush(stderr);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ >= 0 && ::dup2(null, STDERR_FILENO) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
        ::close(null);
    }
    ~StandardErrorSilenced() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StandardErrorSilenced(const StandardErrorSilenced&) = delete;
    StandardErrorSilenced& operator=(const StandardErrorSilenced&) = delete;

private:
    int saved_ = -1;
};

// The largest image read whole: a FAT16 disk of 32 MiB, the largest raw image read.
constexpr uint64_t largest_image = 32 * 1024 * 1024;

} // namespace

std::optional<SectorImage> read_archival_image(const std::string& path, ArchivalFormat format,
                                               std::string* why) {
    auto say = [&](std::string text) {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    const Libdsk& dsk = libdsk();
    if (!dsk.missing.empty()) return say(dsk.missing);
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
    StandardErrorSilenced quiet;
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

#else

std::optional<SectorImage> read_archival_image(const std::string&, ArchivalFormat,
                                               std::string* why) {
    if (why) *why = "this build of quillprint reads none (it was built without libdsk)";
    return std::nullopt;
}

#endif

} // namespace qp
