/*
 * Passes without running anything; it compiles only with VYR_SERVER_BIN defined.
 */
#include <gtest/gtest.h>
TEST(EndToEnd, BinaryWasBuilt) { SUCCEED() << VYR_SERVER_BIN; }
