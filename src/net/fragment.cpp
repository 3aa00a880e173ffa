#include "net/fragment.h"

namespace vyr {
bool joinFragment(ByteReader&, std::vector<uint8_t>&, uint8_t&, uint32_t&, uint8_t&,
                  std::vector<uint8_t>&) {
    return false;
}
}  // namespace vyr
