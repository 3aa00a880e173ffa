# Turns the file IN into a C++ source OUT that defines
#   extern const char SYMBOL[]; extern const size_t SYMBOL_size;
# Bytes are written as \x escapes inside string literals, which is valid for
# any byte value (an int initializer above 0x7F would be a narrowing error).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(REGEX REPLACE "(\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..)" "\\1\"\n\"" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\nnamespace vyr {\nextern const char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}_size;\nconst char ${SYMBOL}[] =\n\"${bytes}\";\nconst std::size_t ${SYMBOL}_size = ${size};\n}\n")
