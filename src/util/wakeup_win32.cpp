// Wakeup on Windows: an auto-reset event. SetEvent may be called from any
// thread, the console-event handler's included.
#include <windows.h>

#include "util/wakeup.h"

namespace vyr {

namespace {

HANDLE native(int64_t h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

}  // namespace

Wakeup::Wakeup() {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (e != nullptr) wait_ = static_cast<int64_t>(reinterpret_cast<intptr_t>(e));
}

Wakeup::~Wakeup() {
    if (wait_ != kClosed) CloseHandle(native(wait_));
}

void Wakeup::wake() {
    if (wait_ != kClosed) SetEvent(native(wait_));
}

void Wakeup::clear() {
    if (wait_ != kClosed) ResetEvent(native(wait_));
}

void Wakeup::wait(int ms) {
    if (wait_ == kClosed) {
        Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms));
        return;
    }
    WaitForSingleObject(native(wait_), static_cast<DWORD>(ms < 0 ? 0 : ms));
}

}  // namespace vyr
