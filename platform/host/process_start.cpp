#include "platform/host/process_start.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace qp {

namespace {

std::array<bool, 3> closed_at_start{};

// Puts something harmless on the closed descriptor `fd`, the lowest one
// free: /dev/null, or where there is none (a bare chroot) a pipe's end whose
// other end is closed, which reads its end or refuses writes alike.
void fill(int fd) {
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
        int ends[2];
        if (::pipe(ends) != 0) return;
        int kept = fd == STDIN_FILENO ? ends[0] : ends[1];
        ::close(fd == STDIN_FILENO ? ends[1] : ends[0]);
        opened = kept;
    }
    if (opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
    }
}

} // namespace

void prepare_process() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed_at_start[size_t(fd)] = true;
        fill(fd);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool standard_stream_was_closed(int fd) {
    return fd >= 0 && fd < 3 && closed_at_start[size_t(fd)];
}

} // namespace qp
