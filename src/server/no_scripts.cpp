#include "server/no_scripts.h"

#include <cmath>

namespace vyr {

// Nothing ever waits for a tick.
double NoScripts::nextTickDue() const { return HUGE_VAL; }

}  // namespace vyr
