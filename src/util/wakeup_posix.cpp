// Wakeup on POSIX systems: a self-pipe. wake() writes one byte (a plain
// write, safe in a signal handler); a wait polls the read end and empties it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "util/log.h"
#include "util/wakeup.h"

namespace vyr {

Wakeup::Wakeup() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    for (int fd : ends) {
        // Non-blocking both ways: a full pipe already holds a wake-up, and
        // emptying it must not block once it is empty. Not inherited by
        // child processes.
        const int fl = fcntl(fd, F_GETFL, 0);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return;
        }
    }
    wait_ = ends[0];
    signal_ = ends[1];
}

Wakeup::~Wakeup() {
    if (wait_ != kClosed) ::close(static_cast<int>(wait_));
    if (signal_ != kClosed) ::close(static_cast<int>(signal_));
}

void Wakeup::wake() {
    if (signal_ == kClosed) return;
    const int saved = errno;  // a signal handler must leave errno as it was
    const char byte = 1;
    // EAGAIN means the pipe is full of wake-ups already: nothing is lost.
    [[maybe_unused]] const ssize_t r = ::write(static_cast<int>(signal_), &byte, 1);
    errno = saved;
}

void Wakeup::clear() {
    if (wait_ == kClosed) return;
    char bytes[64];
    while (::read(static_cast<int>(wait_), bytes, sizeof bytes) > 0) {
    }
}

void Wakeup::wait(int ms) {
    if (wait_ == kClosed) {
        sleepMs(ms);
        return;
    }
    pollfd fd{static_cast<int>(wait_), POLLIN, 0};
    ::poll(&fd, 1, ms < 0 ? 0 : ms);
    clear();
}

}  // namespace vyr
