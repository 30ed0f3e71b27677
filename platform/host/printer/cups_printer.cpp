#include "platform/host/printer/cups_printer.h"

#include "platform/host/paper/paper.h"
#include "platform/host/paper/paper_pdf.h"
#include "platform/host/printer/pdf_printer.h"
#include "platform/host/printer/printer_port.h"
#include "platform/host/printer/printer_target.h"
#include "platform/host/signals.h"
#include "platform/host/unique_fd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#if QP_HAVE_CUPS
#include "platform/host/printer/lazy_cups.h" // last: the CUPS client opened at its first call
#endif

namespace qp {

namespace {

// A state reason is a keyword with an optional severity suffix.
struct Reason {
    std::string_view keyword;
    std::string_view severity; // "error", "warning", "report" or empty
};

Reason split_reason(std::string_view reason) {
    for (std::string_view severity : {"error", "warning", "report"}) {
        size_t n = severity.size() + 1;
        if (reason.size() > n && reason.ends_with(severity) && reason[reason.size() - n] == '-')
            return {reason.substr(0, reason.size() - n), severity};
    }
    return {reason, {}};
}

} // namespace

std::optional<CupsTarget> parse_cups_target(std::string_view text) {
    for (auto [prefix, raw] : {std::pair{std::string_view("cups"), false},
                               std::pair{std::string_view("cups-raw"), true}}) {
        CupsTarget target;
        target.raw = raw;
        if (text == prefix) return target;
        if (text.starts_with(prefix) && text.substr(prefix.size()).starts_with(":")) {
            std::string_view queue = text.substr(prefix.size() + 1);
            if (queue.empty())
                throw PrinterError("the printer target " + std::string(prefix) +
                                   ": needs a queue name");
            target.queue = std::string(queue);
            return target;
        }
    }
    return std::nullopt;
}

uint8_t cups_status_byte(const CupsPrinterState& state) {
    bool out_of_paper = false;
    bool fault = !state.accepting_jobs || state.state == CupsPrinterState::stopped;
    for (const std::string& text : state.reasons) {
        Reason reason = split_reason(text);
        // A "-report" of empty media is only information (another tray may
        // still feed); a warning or an error stops the paper.
        if ((reason.keyword == "media-empty" || reason.keyword == "media-needed") &&
            reason.severity != "report")
            out_of_paper = true;
        if (reason.keyword == "paused" || reason.keyword == "stopped" ||
            reason.keyword == "offline" || reason.keyword == "shutdown")
            fault = true;
    }
    if (out_of_paper) return printer_status::no_paper;
    if (fault) return printer_status::io_error;
    return printer_status::ready;
}

bool cups_media_is_a4(std::string_view media) {
    std::string name(media);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // PWG names (iso_a4_210x297mm) and PPD names (A4, A4.Borderless).
    return name == "a4" || name.starts_with("iso_a4_") || name.starts_with("iso_a4-") ||
           name.starts_with("a4.");
}

CupsForm cups_form(const CupsMedia& media) {
    PaperSize size = cups_media_is_a4(media.name) ? PaperSize::a4 : PaperSize::letter;
    PaperFormat form = paper_format(size);
    if (media.width <= 0 || media.length <= 0) return {size, pdf_page_layout(form)};
    auto points = [](int hundredths_of_mm) { return hundredths_of_mm / 2540.0 * 72; };
    return {size, page_layout(form, points(media.width), points(media.length),
                              {points(media.left), points(media.top), points(media.right),
                               points(media.bottom)})};
}

#if QP_HAVE_CUPS

bool cups_supported() {
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto check_interval = std::chrono::seconds(1);         // printer state while printing
constexpr auto follow_interval = std::chrono::milliseconds(200); // the job at the end
constexpr size_t raw_block = 16 * 1024;                          // raw bytes sent at once

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDelete>;

int integer_of(ipp_t* ipp, const char* name, int fallback) {
    ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    return attribute ? ippGetInteger(attribute, 0) : fallback;
}

std::string text_of(ipp_t* ipp, const char* name) {
    ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    const char* text = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
    return text ? text : "";
}

std::vector<std::string> keywords_of(ipp_t* ipp, const char* name) {
    std::vector<std::string> words;
    if (ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO))
        for (int i = 0; i < ippGetCount(attribute); ++i)
            if (const char* word = ippGetString(attribute, i, nullptr)) words.emplace_back(word);
    return words;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ',';
        text += word;
    }
    return text;
}

// The values of some attributes in one text, to tell whether any changed.
std::string progress_key(ipp_t* ipp, std::initializer_list<const char*> names) {
    std::string key;
    for (const char* name : names) {
        if (ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO)) {
            char value[1024];
            ippAttributeString(attribute, value, sizeof value);
            key += value;
        }
        key += '|';
    }
    return key;
}

bool failed(ipp_status_t status) {
    return status > IPP_STATUS_OK_EVENTS_COMPLETE;
}

// Whether the destination is a queue of the scheduler this process talks to,
// as its printer URI says (ipp://localhost/printers/NAME).
bool served_by_local_scheduler(cups_dest_t* dest) {
    const char* uri = cupsGetOption("printer-uri-supported", dest->num_options, dest->options);
    if (!uri) return false;
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
        return false;
    std::string_view name(host);
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]" || name == cupsServer();
}

// "the printer time-out (2 s)".
std::string time_out_text(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "the printer time-out (%g s)", seconds);
    return text;
}

// Why the scheduler this process talks to cannot be reached, found by a
// connection of the run's own (the library's loses the system's error).
std::string connect_problem(int msec) {
    const char* server = cupsServer();
    std::string name = server ? server : "";
    int error = ENOENT;
    if (name.starts_with("/")) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        error = !fd ? errno
                : ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                    ? 0
                    : errno;
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::string port = std::to_string(ippPort());
        if (int bad = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found); bad != 0)
            return ::gai_strerror(bad);
        for (addrinfo* at = found; at; at = at->ai_next) {
            UniqueFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                 at->ai_protocol));
            if (!fd) {
                error = errno;
                continue;
            }
            if (::connect(fd.get(), at->ai_addr, at->ai_addrlen) == 0) {
                error = 0;
                break;
            }
            error = errno;
            if (error != EINPROGRESS) continue;
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, msec) <= 0) {
                error = ETIMEDOUT;
                continue;
            }
            socklen_t size = sizeof error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0) break;
        }
        ::freeaddrinfo(found);
    }
    if (error == ETIMEDOUT) return "it did not answer within " + time_out_text(msec / 1000.0);
    return error ? std::strerror(error) : "the connection failed";
}

// What the library is told to wait before it asks whether to go on: it
// waits about a second more than that.
double wait_seconds(double timeout_seconds) {
    return std::max(timeout_seconds - 1.0, 0.25);
}

// Shuts a connection's socket down when a call into the CUPS library
// outlasts its deadline. The library asks give_up only after waits of its
// own choosing (it waits a second for the scheduler's first answer to a
// request, whatever the time-out), so without the watch a time-out below
// that would be met late. One thread of its own, started at the first
// call; where no thread can be had, the library's waits alone end a call.
class CallWatch {
public:
    CallWatch() = default;
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;
    ~CallWatch() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // From now until end(), the socket `fd` is shut down at `deadline`.
    void begin(int fd, Clock::time_point deadline) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        deadline_ = deadline;
        armed_ = fd >= 0;
        fired_ = false;
        if (armed_ && !thread_.joinable()) {
            try {
                thread_ = quiet_thread([this] { watch(); });
            } catch (const std::system_error&) {
                armed_ = false;
            }
        }
        changed_.notify_all();
    }
    // The call is over: true when the watch shut the socket down.
    bool end() {
        std::lock_guard lock(mutex_);
        armed_ = false;
        return fired_;
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            if (!armed_) {
                changed_.wait(lock);
            } else if (Clock::now() < deadline_) {
                changed_.wait_until(lock, deadline_);
            } else {
                ::shutdown(fd_, SHUT_RDWR);
                fired_ = true;
                armed_ = false;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    Clock::time_point deadline_{};
    bool armed_ = false;
    bool fired_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// One connection to the scheduler that serves the destination. A wait that
// lasts the printer time-out gives up, and says so.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Connects to the scheduler that knows the destination: the one this
    // process talks to (CUPS_SERVER, client.conf) for its own queues, else
    // the destination's own (a printer found on the network gets a
    // temporary queue there).
    bool open(cups_dest_t* dest, double timeout_seconds) {
        if (http_) return true;
        timed_out_ = false;
        int msec = int(std::min(timeout_seconds, 3600.0) * 1000);
        if (served_by_local_scheduler(dest)) {
            http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                 msec, nullptr);
        } else {
            char resource[1024] = "/";
            http_ = cupsConnectDest(dest, CUPS_DEST_FLAGS_NONE, msec, nullptr, resource,
                                    sizeof resource, nullptr, nullptr);
        }
        if (!http_) return false;
        timeout_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(timeout_seconds));
        httpSetTimeout(http_, wait_seconds(timeout_seconds), give_up, this);
        return true;
    }
    // Connects to the scheduler this process talks to, for the look-up of
    // the destination; false, with why in `why`, when it cannot.
    bool open_scheduler(double timeout_seconds, std::string& why) {
        timed_out_ = false;
        int msec = int(std::min(timeout_seconds, 3600.0) * 1000);
        http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, msec,
                             nullptr);
        if (!http_) {
            why = connect_problem(msec); // the library's error is lost by now
            return false;
        }
        timeout_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(timeout_seconds));
        httpSetTimeout(http_, wait_seconds(timeout_seconds), give_up, this);
        return true;
    }
    void close() {
        if (http_) httpClose(http_);
        http_ = nullptr;
    }
    http_t* http() const { return http_; }
    bool timed_out() const { return timed_out_; }

    // A call into the library on the connection, from its start to its end:
    // its wait is counted from the start, and at the printer time-out the
    // connection is shut down (give_up, or the watch where the library does
    // not ask), which the call answers as a time-out.
    class Call {
    public:
        explicit Call(Connection& connection) : connection_(connection) {
            connection_.timed_out_ = false;
            connection_.started_ = Clock::now();
            if (connection_.http_)
                connection_.watch_.begin(httpGetFd(connection_.http_),
                                         connection_.started_ + connection_.timeout_);
        }
        ~Call() {
            if (connection_.watch_.end()) connection_.timed_out_ = true;
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Connection& connection_;
    };

    // Sends a request (taken over) and answers the response, or nothing when
    // the scheduler refused it or could not be reached.
    IppPtr request(ipp_t* request) {
        Call call(*this);
        IppPtr response(cupsDoRequest(http_, request, "/"));
        if (!response || failed(cupsLastError())) return nullptr;
        return response;
    }

private:
    // Called while a read or write waits: it goes on waiting until the
    // printer time-out has passed since the call began, then gives up, and
    // shuts the connection down so that the library does not try again.
    static int give_up(http_t* http, void* self) {
        Connection& connection = *static_cast<Connection*>(self);
        // (A quarter of a second early is the time-out: the library's own
        // wait ends about when the time-out does.)
        constexpr auto early = std::chrono::milliseconds(250);
        if (Clock::now() - connection.started_ + early < connection.timeout_ &&
            !pending_termination())
            return 1;
        connection.timed_out_ = true;
        httpShutdown(http);
        return 0; // stop waiting
    }

    http_t* http_ = nullptr;
    bool timed_out_ = false;
    Clock::time_point started_ = Clock::now(); // the call that waits began
    Clock::duration timeout_{};
    CallWatch watch_;
};

// What the last question about the printer found.
struct PrinterAnswer {
    bool answered = false;
    bool timed_out = false;
    CupsPrinterState state;
    std::string media_default;
    std::string message;  // printer-state-message
    std::string progress; // what changes while the printer works through its queue
};

std::string state_detail(const std::vector<std::string>& reasons, const std::string& message) {
    std::string detail = joined(reasons);
    if (!message.empty()) detail += (detail.empty() ? "" : ": ") + message;
    return detail.empty() ? "" : " (" + detail + ")";
}

// A file of the process's own for a document on its way to the scheduler:
// it has no name, and goes with its descriptor.
UniqueFd anonymous_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string where = dir && *dir ? dir : "/tmp";
    UniqueFd fd(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        std::string pattern = where + "/quillprint-XXXXXX";
        fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
        if (fd) ::unlink(pattern.c_str());
    }
    if (!fd)
        throw PrinterError("cannot make a temporary file in " + where +
                           " for the CUPS job: " + std::strerror(errno));
    return fd;
}

// Whether the destinations (the scheduler's and lpoptions') list QUEUE/INSTANCE.
bool instance_known(const std::string& queue, const std::string& instance) {
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    bool known = cupsGetDest(queue.c_str(), instance.c_str(), count, dests) != nullptr;
    cupsFreeDests(count, dests);
    return known;
}

class CupsPrinter : public SpoolerPrinter {
public:
    CupsPrinter(const CupsTarget& target, double timeout_seconds, PdfDescription description);
    ~CupsPrinter() override;
    CupsPrinter(const CupsPrinter&) = delete;
    CupsPrinter& operator=(const CupsPrinter&) = delete;

    uint8_t print_char(uint8_t printer, uint8_t ch) override;
    size_t print_block(uint8_t printer, const uint8_t* data, size_t n, uint8_t stop,
                       uint8_t& status) override;
    uint8_t init_port(uint8_t printer) override;
    void finish() override;
    std::string job_line() const override { return job_line_; }
    // Why the destination refused the paper while the letters printed: its
    // state reasons and message, or the scheduler's error.
    std::string failure_account() const override { return failure_ ? refusal_ : ""; }
    void show_progress_with(Progress progress) override { progress_ = std::move(progress); }
    void letter_opened(size_t number, size_t, std::string_view name) override {
        if (pdf_) pdf_->letter_opened(number, name);
    }

private:
    void open_pdf_paper();
    uint8_t feed_pdf(const uint8_t* data, size_t n, size_t& taken);
    PrinterAnswer ask_printer();
    uint8_t check_printer();
    uint8_t ready_for_more();
    size_t take_raw(const uint8_t* data, size_t n);
    uint8_t fail(uint8_t status) {
        failure_ = status;
        return status;
    }
    uint8_t connection_failure(const Connection& connection) const {
        return connection.timed_out() ? printer_status::time_out : printer_status::io_error;
    }
    uint8_t refused_block() {
        refusal_ = job_.timed_out() ? scheduler_text() + " did not answer within " +
                                          time_out_text() + " taking the CUPS job " + job_name()
                                    : "the CUPS job " + job_name() +
                                          " did not take the paper: " + cupsLastErrorString();
        return connection_failure(job_);
    }
    bool start_job(const char* format);
    bool send(const char* data, size_t n);
    bool send_raw_buffer();
    bool submit_pdf();
    void end_document();
    void follow_job();
    std::string job_name() const {
        return std::string(dest_->name) + "-" + std::to_string(job_id_);
    }
    // What the title says while the job is followed: the job, and the page
    // the printer is at once the scheduler counts the pages printed
    // (`completed`; -1 while it does not).
    std::string waiting_text(int completed) const {
        std::string text = "quillprint: waiting for " + job_name();
        if (completed < 0) return text;
        int page = completed + 1;
        if (!raw_ && pdf_) page = std::min(page, std::max(pdf_->pages(), 1));
        return text + ", page " + std::to_string(page);
    }
    [[noreturn]] void fail_at_end(const std::string& what);
    // The end's failure for a connection that timed out, with its line.
    [[noreturn]] void time_out_at_end(const std::string& while_doing);
    // Adds to the account the job that is left half sent in the queue.
    void tell_left_job() {
        refusal_ += "; the unfinished job " + left_job_ +
                    " could not be cancelled (cancel it with "
                    "cancel " +
                    left_job_ + ")";
    }
    // Cancels the job once it cannot be completed, so that it is not left
    // in the queue half sent.
    bool cancel_job(double timeout_seconds = 0);
    // "the CUPS scheduler at 127.0.0.1:631" (or at its socket).
    static std::string scheduler_text() {
        const char* server = cupsServer();
        std::string name = server ? server : "";
        if (!name.starts_with("/")) name += ":" + std::to_string(ippPort());
        return "the CUPS scheduler at " + name;
    }
    std::string time_out_text() const { return qp::time_out_text(timeout_seconds_); }

    // The job's name: the title of its pages (the letters on them), or for
    // raw bytes, which go before any letter is known, the paper's own.
    std::string job_title() const {
        std::string title = pdf_ ? pdf_->title() : description_.title;
        return title.empty() ? "quillprint" : title;
    }

    bool raw_;
    PdfDescription description_;
    double timeout_seconds_;
    Clock::duration timeout_;
    cups_dest_t* dest_ = nullptr;
    std::string printer_uri_;
    Connection status_; // questions about the printer and the job
    Connection job_;    // the job's request and its document
    cups_dinfo_t* info_ = nullptr;
    int job_id_ = 0;
    bool document_open_ = false;

    UniqueFd pdf_file_;             // the document of a PDF job, as its pages come out
    std::unique_ptr<PdfPages> pdf_; // the pages for a PDF job
    std::string raw_buffer_;        // raw bytes not sent yet
    size_t raw_bytes_ = 0;          // raw bytes taken in all
    std::string job_line_;
    std::string refusal_;
    Progress progress_;
    bool accepted_any_ = false;
    bool checked_ = false;
    Clock::time_point last_check_{};
    uint8_t failure_ = 0; // the status every character gets after a failure
    bool finished_ = false;
    bool job_complete_ = false; // its document is closed: the job is the queue's
    std::string left_job_;      // a job half sent that could not be cancelled
};

CupsPrinter::CupsPrinter(const CupsTarget& target, double timeout_seconds,
                         PdfDescription description)
    : raw_(target.raw), description_(std::move(description)), timeout_seconds_(timeout_seconds),
      timeout_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(timeout_seconds))) {
    // A scheduler that drops the connection is an error to report, not the
    // end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The destination is looked up over a connection of the run's own, so
    // that a scheduler that does not answer holds the run no longer than the
    // time-out, and one that cannot be reached is told as such.
    {
        Connection lookup;
        std::string why;
        if (!lookup.open_scheduler(timeout_seconds_, why))
            throw PrinterError(scheduler_text() + " cannot be reached: " + why);
        // One question first, bounded by the time-out: a scheduler that
        // accepts and never answers is met here.
        ipp_t* hello = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
        ippAddString(hello, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "printer-name");
        IppPtr answer = lookup.request(hello);
        if (lookup.timed_out())
            throw PrinterError(scheduler_text() + " did not answer within " + time_out_text());
        if (!answer && cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
            throw PrinterError(scheduler_text() + " cannot be reached: " + cupsLastErrorString());
        // "QUEUE/INSTANCE": the instance's options (lpoptions) come with it.
        size_t slash = target.queue.find('/');
        std::string name = target.queue.substr(0, slash);
        std::string instance = slash == std::string::npos ? "" : target.queue.substr(slash + 1);
        {
            Connection::Call call(lookup);
            dest_ = cupsGetNamedDest(lookup.http(), name.empty() ? nullptr : name.c_str(),
                                     instance.empty() ? nullptr : instance.c_str());
        }
        if (!dest_ && lookup.timed_out())
            throw PrinterError(scheduler_text() + " did not answer within " + time_out_text());
        if (!dest_ && cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
            throw PrinterError(scheduler_text() + " cannot be reached: " + cupsLastErrorString());
        if (dest_ && !instance.empty() && !instance_known(name, instance)) {
            // CUPS answers an unknown instance with the queue itself: a
            // misspelt one would print without the options it was meant for.
            cupsFreeDests(1, dest_);
            dest_ = nullptr;
        }
    }
    if (!dest_) {
        if (target.queue.empty())
            throw PrinterError("there is no default CUPS destination; name a queue with "
                               "--printer cups:QUEUE");
        throw PrinterError("there is no CUPS destination " + target.queue);
    }
    bool connected = status_.open(dest_, timeout_seconds_);
    if (const char* uri =
            cupsGetOption("printer-uri-supported", dest_->num_options, dest_->options))
        printer_uri_ = uri; // known once connected, for a temporary queue
    if (!connected || printer_uri_.empty()) {
        // Looked up, yet not to be reached: tell it now rather than at the
        // first character.
        std::string what = "cannot connect to the CUPS destination " + std::string(dest_->name) +
                           ": " + cupsLastErrorString();
        cupsFreeDests(1, dest_);
        dest_ = nullptr;
        throw PrinterError(what);
    }
    // The job's options over the destination's, as lp puts them: the medium
    // among them chooses the pages' sheet too.
    for (const std::string& option : target.options)
        dest_->num_options = cupsParseOptions(option.c_str(), dest_->num_options, &dest_->options);
    if (target.copies > 0)
        dest_->num_options = cupsAddOption("copies", std::to_string(target.copies).c_str(),
                                           dest_->num_options, &dest_->options);
    if (!raw_) open_pdf_paper();
}

// The pages are drawn on the destination's medium, inside its margins: the
// user's chosen medium first (the destination's "media" option: lpoptions,
// an instance), else the queue's own default, which the printer's
// attributes give (media-default: a PPD's default page size, say), with the
// margins CUPS has for it; where CUPS knows the medium only by its name (a
// raw queue), the PDF file's margins on it. The destination's default as
// CUPS answers it (US Letter when no option names one) comes last.
void CupsPrinter::open_pdf_paper() {
    CupsMedia media;
    cups_size_t size{};
    cups_dinfo_t* info = cupsCopyDestInfo(status_.http(), dest_);
    const char* chosen = cupsGetOption("media", dest_->num_options, dest_->options);
    std::string name = chosen ? chosen : ask_printer().media_default;
    bool sized =
        info && (name.empty() ? cupsGetDestMediaDefault(status_.http(), dest_, info,
                                                        CUPS_MEDIA_FLAGS_DEFAULT, &size)
                              : cupsGetDestMediaByName(status_.http(), dest_, info, name.c_str(),
                                                       CUPS_MEDIA_FLAGS_DEFAULT, &size));
    if (sized)
        media = {size.media, size.width, size.length, size.left, size.top, size.right, size.bottom};
    else
        media.name = name;
    if (info) cupsFreeDestInfo(info);
    CupsForm form = cups_form(media);
    pdf_file_ = anonymous_file();
    pdf_ = std::make_unique<PdfPages>(pdf_file_.get(), form.size, form.layout, description_);
}

// Feeds characters to the pages: the status of the last one taken, or of
// the one the document stopped on.
uint8_t CupsPrinter::feed_pdf(const uint8_t* data, size_t n, size_t& taken) {
    uint8_t status = printer_status::ready;
    for (taken = 0; taken < n; ++taken) {
        status = pdf_->feed(data[taken]);
        if (status != printer_status::ready) {
            refusal_ = "cannot hold the pages of the CUPS job: " + pdf_->failure_text();
            fail(status);
            break;
        }
    }
    return status;
}

CupsPrinter::~CupsPrinter() {
    // A run that never reached finish(): an open document is dropped with
    // the connection, and the scheduler discards the unfinished job.
    job_.close();
    status_.close();
    if (info_) cupsFreeDestInfo(info_);
    if (dest_) cupsFreeDests(1, dest_);
}

PrinterAnswer CupsPrinter::ask_printer() {
    static const char* const wanted[] = {
        "printer-state",         "printer-state-reasons", "printer-is-accepting-jobs",
        "printer-state-message", "queued-job-count",      "media-default"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printer_uri_.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(std::size(wanted)), nullptr, wanted);
    PrinterAnswer answer;
    IppPtr response = status_.request(request);
    if (!response) {
        answer.timed_out = status_.timed_out();
        return answer;
    }
    answer.answered = true;
    answer.state.state = integer_of(response.get(), "printer-state", CupsPrinterState::idle);
    answer.state.reasons = keywords_of(response.get(), "printer-state-reasons");
    ipp_attribute_t* accepting =
        ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    answer.state.accepting_jobs = !accepting || ippGetBoolean(accepting, 0);
    answer.media_default = text_of(response.get(), "media-default");
    answer.message = text_of(response.get(), "printer-state-message");
    answer.progress = progress_key(response.get(), {"printer-state", "printer-state-reasons",
                                                    "printer-state-message", "queued-job-count"});
    return answer;
}

// The status byte the printer's state stands for now; when it will not take
// the paper, why is kept for the operator.
uint8_t CupsPrinter::check_printer() {
    last_check_ = Clock::now();
    checked_ = true;
    PrinterAnswer answer = ask_printer();
    std::string name = "the CUPS destination " + std::string(dest_->name);
    if (!answer.answered) {
        refusal_ = answer.timed_out
                       ? scheduler_text() + " did not answer within " + time_out_text() +
                             " when asked for the state of " + std::string(dest_->name)
                       : "cannot ask " + name + " for its state: " + cupsLastErrorString();
        return answer.timed_out ? printer_status::time_out : printer_status::io_error;
    }
    uint8_t status = cups_status_byte(answer.state);
    std::string detail = state_detail(answer.state.reasons, answer.message);
    if (status == printer_status::no_paper)
        refusal_ = name + " is out of paper" + detail;
    else if (!answer.state.accepting_jobs)
        refusal_ = name + " is not accepting jobs" + detail;
    else if (status & printer_status::io_error)
        refusal_ = name + " is stopped" + detail;
    return status;
}

// Asks the printer when it is time to (the first character, then about once
// a second) and, for a raw job, opens the job and sends what waits. 0 when
// the next characters may be taken, else the status they all get.
uint8_t CupsPrinter::ready_for_more() {
    if (failure_) return failure_;
    if (checked_ && Clock::now() - last_check_ < check_interval) return 0;
    if (uint8_t status = check_printer();
        status & (printer_status::io_error | printer_status::time_out))
        return fail(status);
    if (raw_) {
        if (!document_open_ && !start_job(CUPS_FORMAT_RAW)) {
            refusal_ = "cannot start a CUPS job on " + std::string(dest_->name) + ": " +
                       cupsLastErrorString();
            return fail(connection_failure(job_));
        }
        if (!send_raw_buffer()) return fail(refused_block());
    }
    return 0;
}

// Puts raw bytes after those waiting, sending a full block at once. How many
// were taken: all, or those before the one whose block could not be sent.
size_t CupsPrinter::take_raw(const uint8_t* data, size_t n) {
    for (size_t taken = 0; taken < n;) {
        size_t piece = std::min(n - taken, raw_block - raw_buffer_.size());
        raw_buffer_.append(reinterpret_cast<const char*>(data + taken), piece);
        taken += piece;
        if (raw_buffer_.size() >= raw_block && !send_raw_buffer()) {
            raw_buffer_.pop_back(); // the refused character is not on the paper
            fail(refused_block());
            raw_bytes_ += taken - 1;
            return taken - 1;
        }
    }
    raw_bytes_ += n;
    return n;
}

uint8_t CupsPrinter::print_char(uint8_t printer, uint8_t ch) {
    if (printer != 0) return printer_status::time_out; // LPT2 and LPT3 have nothing attached
    if (uint8_t trouble = ready_for_more()) return trouble;
    if (raw_) {
        if (take_raw(&ch, 1) == 0) return failure_;
    } else {
        size_t taken = 0;
        if (uint8_t status = feed_pdf(&ch, 1, taken); status != printer_status::ready)
            return status;
    }
    accepted_any_ = true;
    return printer_status::ready;
}

size_t CupsPrinter::print_block(uint8_t printer, const uint8_t* data, size_t n, uint8_t stop,
                                uint8_t& status) {
    // Every failure answered here has the I/O error or the time-out bit, and
    // a character taken has the status ready: a caller that stops on
    // anything else is served one character at a time.
    constexpr uint8_t failing = printer_status::io_error | printer_status::time_out;
    if (printer != 0 || n == 0 || (stop & failing) != failing ||
        (stop & printer_status::ready) != 0)
        return PrinterBios::print_block(printer, data, n, stop, status);
    if (uint8_t trouble = ready_for_more()) {
        status = trouble;
        return 0;
    }
    size_t taken = n;
    if (raw_) {
        taken = take_raw(data, n);
    } else {
        feed_pdf(data, n, taken);
    }
    if (taken > 0) accepted_any_ = true;
    status = taken == n ? printer_status::ready : failure_;
    return taken;
}

uint8_t CupsPrinter::init_port(uint8_t printer) {
    return printer == 0 ? printer_status::ready : printer_status::time_out;
}

// Creates the job and opens its one document.
bool CupsPrinter::start_job(const char* format) {
    if (!job_.open(dest_, timeout_seconds_)) return false;
    if (!info_) info_ = cupsCopyDestInfo(job_.http(), dest_);
    if (!info_) return false;
    Connection::Call call(job_);
    const std::string title = job_title();
    // The destination's options go with the job, as lp sends them: its
    // instance's, lpoptions' and the command's.
    if (failed(cupsCreateDestJob(job_.http(), dest_, info_, &job_id_, title.c_str(),
                                 dest_->num_options, dest_->options)))
        return false;
    if (cupsStartDestDocument(job_.http(), dest_, info_, job_id_, title.c_str(), format, 0, nullptr,
                              1) != HTTP_STATUS_CONTINUE) {
        cupsCancelDestJob(status_.http(), dest_, job_id_);
        return false;
    }
    document_open_ = true;
    return true;
}

bool CupsPrinter::send(const char* data, size_t n) {
    Connection::Call call(job_);
    return cupsWriteRequestData(job_.http(), data, n) == HTTP_STATUS_CONTINUE;
}

bool CupsPrinter::send_raw_buffer() {
    if (raw_buffer_.empty()) return true;
    if (!send(raw_buffer_.data(), raw_buffer_.size())) return false;
    raw_buffer_.clear();
    return true;
}

void CupsPrinter::fail_at_end(const std::string& what) {
    std::string why = cupsLastErrorString();
    if (!job_complete_) cancel_job();
    throw PrinterFailure(what + (why.empty() ? "" : ": " + why), printer_status::io_error);
}

void CupsPrinter::time_out_at_end(const std::string& while_doing) {
    if (!job_complete_) cancel_job();
    throw PrinterFailure(scheduler_text() + " did not answer within " + time_out_text() + " " +
                             while_doing,
                         printer_status::time_out);
}

// Within `timeout_seconds`, or the printer time-out. False when the job is
// still there: the scheduler would not cancel it.
bool CupsPrinter::cancel_job(double timeout_seconds) {
    if (job_id_ <= 0 || job_complete_) return true;
    job_.close(); // the document's connection, which may be stuck
    Connection cancel;
    bool cancelled = cancel.open(dest_, timeout_seconds > 0 ? timeout_seconds : timeout_seconds_) &&
                     !failed(cupsCancelDestJob(cancel.http(), dest_, job_id_));
    if (!cancelled) left_job_ = job_name();
    job_id_ = 0;
    return cancelled;
}

// Closes the document: the job is then complete in the scheduler's queue.
void CupsPrinter::end_document() {
    document_open_ = false;
    bool finished;
    {
        Connection::Call call(job_);
        finished = !failed(cupsFinishDestDocument(job_.http(), dest_, info_));
    }
    if (!finished) {
        if (job_.timed_out()) time_out_at_end("when the CUPS job " + job_name() + " was closed");
        fail_at_end("the CUPS job " + job_name() + " was not taken");
    }
    job_complete_ = true;
    std::string amount =
        raw_ ? std::to_string(raw_bytes_) + " bytes"
             : std::to_string(pdf_->pages()) + (pdf_->pages() == 1 ? " page" : " pages");
    job_line_ =
        "sent to " + std::string(dest_->name) + " as job " + job_name() + " (" + amount + ")";
}

// Sends the document from its file as the job's one document; false when the
// pages hold no printed character (nothing is sent then).
bool CupsPrinter::submit_pdf() {
    if (uint8_t status = pdf_->finish(); status != printer_status::ready)
        throw PrinterFailure("cannot hold the pages of the CUPS job: " + pdf_->failure_text(),
                             status);
    if (!pdf_->printed()) return false;
    if (!start_job(CUPS_FORMAT_PDF)) {
        if (job_.timed_out())
            time_out_at_end("when a CUPS job was started on " + std::string(dest_->name));
        fail_at_end("cannot start a CUPS job on " + std::string(dest_->name));
    }
    if (::lseek(pdf_file_.get(), 0, SEEK_SET) != 0)
        throw PrinterError(std::string("cannot read the pages of the CUPS job back: ") +
                           std::strerror(errno));
    std::string block(raw_block, '\0');
    for (;;) {
        ssize_t n = ::read(pdf_file_.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw PrinterError(std::string("cannot read the pages of the CUPS job back: ") +
                               std::strerror(errno));
        if (n == 0) break;
        if (!send(block.data(), size_t(n))) {
            if (job_.timed_out()) time_out_at_end("taking the CUPS job " + job_name());
            fail_at_end("the CUPS job " + job_name() + " was not taken");
        }
    }
    return true;
}

// Waits for the job to be printed, judging the printer as the characters
// were judged. The job is left in the queue when the wait ends without it.
void CupsPrinter::follow_job() {
    static const char* const wanted[] = {"job-state",
                                         "job-state-reasons",
                                         "job-printer-state-message",
                                         "job-impressions-completed",
                                         "job-media-sheets-completed",
                                         "job-k-octets-processed"};
    std::string last_progress;
    Clock::time_point deadline = Clock::now() + timeout_;
    for (;;) {
        if (pending_termination()) return; // the job prints without us
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     printer_uri_.c_str());
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      int(std::size(wanted)), nullptr, wanted);
        IppPtr job = status_.request(request);
        if (!job) {
            if (status_.timed_out()) time_out_at_end("about the CUPS job " + job_name());
            fail_at_end("cannot follow the CUPS job " + job_name());
        }
        int state = integer_of(job.get(), "job-state", IPP_JSTATE_PENDING);
        std::string reasons = joined(keywords_of(job.get(), "job-state-reasons"));
        std::string message = text_of(job.get(), "job-printer-state-message");
        std::string detail = " (" + reasons + (message.empty() ? "" : ": " + message) + ")";
        switch (state) {
        case IPP_JSTATE_COMPLETED: return;
        case IPP_JSTATE_CANCELED:
            throw PrinterError("the CUPS job " + job_name() + " was cancelled" + detail);
        case IPP_JSTATE_ABORTED:
            throw PrinterError("the CUPS job " + job_name() + " was aborted" + detail);
        default: break;
        }
        PrinterAnswer printer = ask_printer();
        if (!printer.answered) {
            if (printer.timed_out) time_out_at_end("about the CUPS job " + job_name());
            fail_at_end("cannot follow the CUPS job " + job_name());
        }
        // The job is in the queue already: a printer that stops taking new
        // jobs still prints it.
        CupsPrinterState printer_state = printer.state;
        printer_state.accepting_jobs = true;
        uint8_t status = cups_status_byte(printer_state);
        if (status == printer_status::no_paper)
            throw PrinterFailure("the CUPS destination " + std::string(dest_->name) +
                                     " is out of paper for the job " + job_name() +
                                     state_detail(printer.state.reasons, printer.message),
                                 printer_status::no_paper);
        if (status & printer_status::io_error)
            throw PrinterError("the CUPS destination " + std::string(dest_->name) +
                               " is not printing the job " + job_name() + " (" +
                               joined(printer.state.reasons) +
                               (printer.message.empty() ? "" : ": " + printer.message) + ")");
        if (state == IPP_JSTATE_STOPPED)
            throw PrinterError("the CUPS job " + job_name() + " was stopped" + detail);
        if (state == IPP_JSTATE_HELD)
            throw PrinterError("the CUPS job " + job_name() + " is held in the queue" + detail);

        std::string progress =
            progress_key(job.get(), {"job-state", "job-state-reasons", "job-printer-state-message",
                                     "job-impressions-completed", "job-media-sheets-completed",
                                     "job-k-octets-processed"});
        progress += printer.progress;
        Clock::time_point now = Clock::now();
        if (progress != last_progress) {
            last_progress = progress;
            deadline = now + timeout_;
        } else if (now >= deadline) {
            throw PrinterFailure("the CUPS job " + job_name() + " made no progress for " +
                                     time_out_text() + detail,
                                 printer_status::time_out);
        }
        if (progress_)
            progress_(waiting_text(integer_of(job.get(), "job-impressions-completed", -1)));
        std::this_thread::sleep_for(std::min<Clock::duration>(follow_interval, deadline - now));
    }
}

void CupsPrinter::finish() {
    if (finished_) return;
    finished_ = true;
    if (failure_) {
        // The run has reported the failure already. What the printer took
        // before it still goes into the queue, to print when the printer is
        // back; a refusal now adds nothing to the report. A raw job whose
        // connection timed out cannot be completed: it is only cancelled,
        // and that briefly, so that the end waits no second time-out.
        if (raw_ && (failure_ & printer_status::time_out) && job_.timed_out()) {
            if (!cancel_job(std::min(timeout_seconds_, 1.0))) tell_left_job();
            return;
        }
        try {
            if (raw_ && document_open_ && send_raw_buffer()) end_document();
            if (!raw_ && accepted_any_ && submit_pdf()) end_document();
        } catch (const std::exception&) {
        }
        if (!cancel_job()) tell_left_job(); // a job begun that could not be completed
        return;
    }
    if (!accepted_any_) return; // nothing printed: no job
    if (raw_) {
        if (!send_raw_buffer()) {
            if (job_.timed_out()) time_out_at_end("taking the CUPS job " + job_name());
            fail_at_end("the CUPS job " + job_name() + " was not taken");
        }
    } else if (!submit_pdf()) {
        return; // no printed character on the pages: no job
    }
    end_document();
    if (progress_) progress_(waiting_text(-1));
    struct Done {
        ~Done() {
            if (printer.progress_) printer.progress_("");
        }
        CupsPrinter& printer;
    } done{*this};
    follow_job();
}

} // namespace

std::unique_ptr<SpoolerPrinter> make_cups_printer(const CupsTarget& target, double timeout_seconds,
                                                  PdfDescription description) {
    return std::make_unique<CupsPrinter>(target, timeout_seconds, std::move(description));
}

#else // built without libcups

bool cups_supported() {
    return false;
}

std::unique_ptr<SpoolerPrinter> make_cups_printer(const CupsTarget&, double, PdfDescription) {
    throw PrinterError("this build of quillprint has no CUPS support (install the CUPS "
                       "development files, e.g. apt-get install libcups2-dev, and build again)");
}

#endif

} // namespace qp
