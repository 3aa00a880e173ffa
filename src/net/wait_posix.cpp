// The main loop's wait on POSIX systems: poll on the socket and on the
// Wakeup's self-pipe.
#include <poll.h>

#include <cerrno>
#include <cmath>

#include "net/socket.h"
#include "net/wait.h"

namespace vyr {

LoopWait::~LoopWait() = default;

WaitResult LoopWait::wait(UdpSocket& socket, Wakeup& wakeup, double timeoutSeconds) {
    pollfd fds[2];
    nfds_t count = 0;
    if (socket.isOpen()) fds[count++] = pollfd{static_cast<int>(socket.nativeHandle()), POLLIN, 0};
    if (wakeup.isOpen()) fds[count++] = pollfd{static_cast<int>(wakeup.waitHandle()), POLLIN, 0};
    // Rounded up: a wait that ended a little early would only make the loop
    // run one more pass before the tick is due.
    const double ms = timeoutSeconds > 0 ? std::ceil(timeoutSeconds * 1000.0) : 0.0;
    const int timeoutMs = ms > 60000.0 ? 60000 : static_cast<int>(ms);
    const int r = ::poll(fds, count, timeoutMs);
    const int err = errno;
    // Emptied only when poll says there is something in it: under a stream
    // of datagrams most waits end for the socket, and a read that finds
    // nothing would cost a system call every pass.
    if (r < 0 || (wakeup.isOpen() && (fds[count - 1].revents & POLLIN) != 0)) wakeup.clear();
    if (r > 0) return WaitResult::Ready;
    // A signal (the stop request) interrupts the wait: the caller looks at
    // its flags again at once.
    if (r < 0) return err == EINTR ? WaitResult::Ready : WaitResult::Failed;
    return WaitResult::TimedOut;
}

}  // namespace vyr
