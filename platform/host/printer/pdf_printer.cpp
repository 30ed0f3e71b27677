#include "platform/host/printer/pdf_printer.h"

#include "platform/host/code_page.h"
#include "platform/host/file_io.h"
#include "platform/host/printer/printer_target.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qp {

namespace {

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The permissions a new file gets from the process's file mode mask.
mode_t new_file_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The name "DIR/.NAME.XXXXXX" with a new random end.
std::string temporary_name(const std::string& target) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string path = directory_of(target) + "/." + name_of(target) + ".";
    for (int i = 0; i < 6; ++i)
        path += letters[random() % (sizeof letters - 1)];
    return path;
}

// Creates a new file of a name no other has, "DIR/.NAME.XXXXXX". Its path,
// or empty with errno set.
std::string create_temporary(const std::string& target, UniqueFd& fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = temporary_name(target);
        int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (opened >= 0) {
            fd.reset(opened);
            return path;
        }
        if (errno != EEXIST) return "";
    }
    return "";
}

// An unnamed file in the target's directory, of which a run that is killed
// leaves nothing; invalid (errno set) where the file system cannot make one,
// or where it could not be named afterwards (no /proc to name it by).
UniqueFd create_unnamed(const std::string& target) {
    if (::access("/proc/self/fd", X_OK) != 0) return UniqueFd();
    return UniqueFd(::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
}

// Gives the unnamed file `fd` the name `path`, which must not exist: 0 or
// errno.
int name_unnamed(int fd, const std::string& path) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// The directory of temporary files: $TMPDIR, else /tmp.
std::string temporary_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir == '/' ? dir : "/tmp";
}

// Creates a file in the temporary directory that no other process can name
// (O_TMPFILE; where the file system has none, one unlinked as soon as it is
// made), open to be written and read. False with errno set.
bool create_unnamed_temporary(UniqueFd& fd) {
    std::string dir = temporary_directory();
    int opened = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (opened < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string pattern = dir + "/quillprint-XXXXXX";
        opened = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (opened >= 0) ::unlink(pattern.c_str());
    }
    if (opened < 0) return false;
    fd.reset(opened);
    return true;
}

} // namespace

// ---- the paper drawn into a document ----

PdfPages::PdfPages(int fd, PaperSize size, const PageLayout& layout, PdfDescription description)
    : fd_(fd), paper_(size),
      document_(layout, [this](const unsigned char* data, size_t n) { return take(data, n); }),
      description_(std::move(description)) {
    buffer_.reserve(write_block);
}

// The document's bytes come in pieces of a few dozen: they go to the file a
// block at a time.
bool PdfPages::take(const unsigned char* data, size_t n) {
    // After a failed write the document has a hole: nothing more goes out.
    if (write_error_) return false;
    if (buffer_.size() + n > write_block && !flush()) return false;
    if (n >= write_block) return write_all(fd_, data, n, write_error_);
    buffer_.append(reinterpret_cast<const char*>(data), n);
    return true;
}

bool PdfPages::flush() {
    bool ok = write_all(fd_, reinterpret_cast<const unsigned char*>(buffer_.data()), buffer_.size(),
                        write_error_);
    buffer_.clear();
    return ok;
}

void PdfPages::letter_opened(size_t number, std::string_view name) {
    letter_ = std::to_string(number) + " ";
    for (char c : name)
        append_glyph_utf8(letter_, uint8_t(c));
    letter_number_ = number;
}

std::string PdfPages::title() const {
    std::string title = description_.title;
    if (first_letter_ == 0) return title;
    if (!title.empty()) title += ' ';
    title += std::to_string(first_letter_);
    if (last_letter_ != first_letter_) title += "-" + std::to_string(last_letter_);
    return title;
}

bool PdfPages::add_page(const PaperPage& sheet) {
    if (sheet.printed()) printed_ = true;
    if (!document_.add_page(sheet)) return false;
    // The first page is written at once: a file that takes nothing (a full
    // disk, a reader gone) stops the paper at the first page, not a block
    // of pages later.
    return document_.pages() != 1 || flush();
}

uint8_t PdfPages::failed() {
    if (!failure_)
        failure_ = disk_full(write_error_) ? printer_status::no_paper : printer_status::io_error;
    return failure_;
}

uint8_t PdfPages::feed(uint8_t ch) {
    if (failure_) return failure_;
    paper_.feed(ch);
    while (paper_.has_sheet())
        if (!add_page(paper_.take_sheet())) return failed();
    if (!letter_.empty() && ch >= 0x20) {
        // The letter's header starts on the page under the print head.
        document_.add_outline(letter_, document_.pages() + 1, paper_.line());
        letter_.clear();
        if (first_letter_ == 0) first_letter_ = letter_number_;
        last_letter_ = letter_number_;
    }
    return printer_status::ready;
}

uint8_t PdfPages::finish() {
    if (failure_) return failure_;
    if (std::optional<PaperPage> last = paper_.take_last_sheet())
        if (!add_page(*last)) return failed();
    document_.describe({title(), description_.subject, description_.creator});
    // A write that failed fails the document, whatever the document says
    // of it.
    if (!document_.finish() || !flush() || write_error_) return failed();
    return printer_status::ready;
}

std::string PdfPages::failure_text() const {
    if (write_error_) return std::strerror(write_error_);
    return document_.error();
}

// ---- the printer target ----

PdfPrinter::PdfPrinter(std::string path, PaperSize size, PdfDescription description)
    : path_(std::move(path)) {
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0) {
        // A symbolic link to a file: the file it names takes the document.
        char resolved[PATH_MAX];
        if (S_ISLNK(st.st_mode) && ::stat(path_.c_str(), &st) == 0 &&
            ::realpath(path_.c_str(), resolved))
            target_ = resolved;
        else
            target_ = path_;
        if (!S_ISREG(st.st_mode))
            throw PrinterError("the PDF printer target " + path_ +
                               " is not a regular file; name a new or a regular file");
        target_exists_ = true;
    } else if (errno == ENOENT) {
        target_ = path_;
    } else {
        throw PrinterError("cannot open the printer target " + path_ + ": " + std::strerror(errno));
    }
    file_ = create_unnamed(target_);
    unnamed_ = bool(file_);
    if (!unnamed_) temporary_ = create_temporary(target_, file_);
    if (!unnamed_ && temporary_.empty()) {
        int beside = errno;
        std::string why = "cannot make a temporary file beside it in " + directory_of(target_) +
                          ": " + std::strerror(beside);
        if (!target_exists_)
            throw PrinterError("cannot open the printer target " + path_ + ": " + why);
        // A file that can be written in a directory that takes no new file:
        // the document is made elsewhere and written over it at the end.
        int target = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (target < 0)
            throw PrinterError("cannot open the printer target " + path_ + ": " + why +
                               ", and the file itself cannot be written: " + std::strerror(errno));
        in_place_.reset(target);
        if (!create_unnamed_temporary(file_))
            throw PrinterError("cannot open the printer target " + path_ +
                               ": cannot make a temporary file in " + temporary_directory() + ": " +
                               std::strerror(errno));
    } else {
        // The document gets the mode the target has, or a new file's.
        mode_t mode = target_exists_ ? st.st_mode & 07777 : new_file_mode();
        if (::fchmod(file_.get(), mode) != 0) {
            // Only the owner then reads it: the safer way to be wrong.
        }
        if (target_exists_ && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
            if (::fchown(file_.get(), st.st_uid, st.st_gid) != 0) {
                // Not allowed: the document is the process's own.
            }
        }
    }
    try {
        pdf_ = std::make_unique<PdfPages>(file_.get(), size, pdf_page_layout(paper_format(size)),
                                          std::move(description));
    } catch (...) {
        discard();
        throw;
    }
}

PdfPrinter::~PdfPrinter() {
    if (!finished_) discard();
}

void PdfPrinter::discard() {
    file_.reset();
    in_place_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

void PdfPrinter::letter_opened(size_t number, size_t, std::string_view name) {
    pdf_->letter_opened(number, name);
}

// Copies the complete document over the target: its room on the disk is had
// first, so that a full disk leaves the target as it was where the file
// system can say so. 0, or the errno of what failed.
int PdfPrinter::write_in_place() {
    int from = file_.get(), to = in_place_.get();
    off_t size = ::lseek(from, 0, SEEK_END);
    if (size < 0) return errno;
    struct stat st;
    if (::fstat(to, &st) != 0) return errno;
    if (size > 0 && ::fallocate(to, 0, 0, size) != 0) {
        int error = errno;
        if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
            if (::ftruncate(to, st.st_size) != 0) {
                // It keeps what fallocate gave it: its text is still the old one.
            }
            return error;
        }
    }
    std::vector<unsigned char> buffer(64 * 1024);
    for (off_t at = 0; at < size;) {
        ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        for (ssize_t done = 0; done < n;) {
            ssize_t written = ::pwrite(to, buffer.data() + done, size_t(n - done), at + done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return written < 0 ? errno : EIO;
            done += written;
        }
        at += n;
    }
    if (::ftruncate(to, size) != 0) return errno;
    if (::fsync(to) != 0) return errno;
    if (::close(in_place_.release()) != 0) return errno;
    return 0;
}

uint8_t PdfPrinter::print_char(uint8_t printer, uint8_t ch) {
    if (printer != 0) return printer_status::time_out;
    uint8_t status = pdf_->feed(ch);
    if (status != printer_status::ready) failure_ = status;
    return status;
}

uint8_t PdfPrinter::init_port(uint8_t printer) {
    return printer == 0 ? printer_status::ready : printer_status::time_out;
}

void PdfPrinter::finish() {
    if (finished_) return;
    finished_ = true;
    if (failure_) {
        // Reported on the character it stopped: the target stays as it was.
        discard();
        return;
    }
    uint8_t status = pdf_->finish();
    int error = 0;
    std::string why;
    if (status == printer_status::ready && !pdf_->printed()) {
        discard(); // nothing printed: nothing is made, the file there is kept
        return;
    }
    if (status == printer_status::ready && in_place_) {
        error = write_in_place();
    } else if (status == printer_status::ready) {
        if (::fsync(file_.get()) != 0) error = errno;
        // The unnamed document is named while it is open: the target's own
        // name where there is none yet, else a temporary one that is then
        // renamed over it.
        bool named = false;
        if (error == 0 && unnamed_) {
            if (!target_exists_) {
                error = name_unnamed(file_.get(), target_);
                named = error == 0;
            }
            for (int attempt = 0; !named && attempt < 100; ++attempt) {
                temporary_ = temporary_name(target_);
                error = name_unnamed(file_.get(), temporary_);
                if (error != EEXIST) break;
            }
            if (error != 0) temporary_.clear();
        }
        if (error == 0 && ::close(file_.release()) != 0) {
            error = errno;
            if (named) ::unlink(target_.c_str());
            named = false;
        }
        if (error == 0) {
            if (named || ::rename(temporary_.c_str(), target_.c_str()) == 0) {
                temporary_.clear();
                written_ = true;
                return;
            }
            error = errno;
        }
    }
    if (status == printer_status::ready && error == 0) {
        written_ = true; // in place
        discard();
        return;
    }
    why = error ? std::strerror(error) : pdf_->failure_text();
    discard();
    if (disk_full(error)) status = printer_status::no_paper;
    if (status == printer_status::ready) status = printer_status::io_error;
    throw PrinterFailure("cannot write the paper to " + path_ + ": " + why, status);
}

std::string PdfPrinter::delivery() const {
    if (!written_) return "";
    int pages = pdf_->pages();
    return std::to_string(pages) + (pages == 1 ? " page" : " pages") + " written to " + path_;
}

std::string PdfPrinter::failure_account() const {
    if (!failure_) return "";
    return "cannot write the paper to " + path_ + ": " + pdf_->failure_text();
}

std::unique_ptr<PdfPrinter> make_pdf_printer(std::string path, PaperSize size,
                                             PdfDescription description) {
    return std::make_unique<PdfPrinter>(std::move(path), size, std::move(description));
}

std::optional<PdfTarget> parse_pdf_target(std::string_view text) {
    for (auto [prefix, size] : {std::pair{std::string_view("pdf:"), PaperSize::letter},
                                std::pair{std::string_view("pdf-a4:"), PaperSize::a4}}) {
        if (!text.starts_with(prefix)) continue;
        if (text.size() == prefix.size())
            throw PrinterError("the printer target " + std::string(prefix) + " needs a file name");
        return PdfTarget{std::string(text.substr(prefix.size())), size};
    }
    return std::nullopt;
}

} // namespace qp
