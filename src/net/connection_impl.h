#pragma once
// Template bodies of Connection (hot path, kept inline).
#include "net/connection.h"

namespace vyr {

template <class Emit>
void Connection::flushTo(Emit&& emit, double now) {
    (void)emit;
    (void)now;
}

template <class Deliver>
bool Connection::receive(const uint8_t* data, size_t n, double now, Deliver&& deliver) {
    (void)data;
    (void)n;
    (void)now;
    (void)deliver;
    return false;
}

}  // namespace vyr
