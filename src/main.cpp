#include "server/server.h"
#include "util/log.h"

int main() {
    vyr::logf("VYR Core server, версия протокола %u", 1u);
    return 0;
}
