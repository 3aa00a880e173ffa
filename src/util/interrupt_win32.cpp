// Windows has no signal aimed at a thread: the target thread is suspended,
// the function runs on the timer thread while it stands still, and it goes on.
#include <windows.h>

#include "util/interrupt.h"

namespace vyr {

struct InterruptTarget::Handle {
    HANDLE thread = nullptr;
};

InterruptTarget::InterruptTarget(void (*runFn)(void*), void* contextPtr)
    : run(runFn), context(contextPtr), handle_(new Handle) {
    handle_->thread = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, ::GetCurrentThreadId());
}

InterruptTarget::~InterruptTarget() {
    if (handle_->thread != nullptr) ::CloseHandle(handle_->thread);
}

bool InterruptTarget::interrupt() {
    if (handle_->thread == nullptr) return false;
    if (::SuspendThread(handle_->thread) == static_cast<DWORD>(-1)) return false;
    // SuspendThread only asks; reading the context waits until the thread
    // has really stopped.
    CONTEXT state{};
    state.ContextFlags = CONTEXT_CONTROL;
    ::GetThreadContext(handle_->thread, &state);
    run(context);
    ::ResumeThread(handle_->thread);
    return true;
}

}  // namespace vyr
