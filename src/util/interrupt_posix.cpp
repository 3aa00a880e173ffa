// A signal aimed at the target thread with the target in its value: the
// handler runs on that thread, between two of its instructions.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "util/interrupt.h"

namespace vyr {

namespace {

// A signal nothing else in the server uses.
constexpr int kSignal = SIGUSR2;

void onSignal(int, siginfo_t* info, void*) {
    // Only our own queued signal carries a target; a SIGUSR2 sent from
    // outside is ignored.
    if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != ::getpid()) return;
    const int saved = errno;
    auto* target = static_cast<InterruptTarget*>(info->si_value.sival_ptr);
    if (target != nullptr) target->run(target->context);
    errno = saved;
}

}  // namespace

struct InterruptTarget::Handle {
    pthread_t thread;
};

InterruptTarget::InterruptTarget(void (*runFn)(void*), void* contextPtr)
    : run(runFn), context(contextPtr), handle_(new Handle{::pthread_self()}) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction sa {};
        sa.sa_sigaction = onSignal;
        sigemptyset(&sa.sa_mask);
        // Blocking calls the signal lands in go on as if nothing happened.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaction(kSignal, &sa, nullptr);
    });
}

// The owner joins its timer thread before this runs, and a signal queued to
// the target thread is delivered to it on its way out of that join at the
// latest: none can arrive after.
InterruptTarget::~InterruptTarget() = default;

bool InterruptTarget::interrupt() {
    union sigval value {};
    value.sival_ptr = this;
    return ::pthread_sigqueue(handle_->thread, kSignal, value) == 0;
}

}  // namespace vyr
