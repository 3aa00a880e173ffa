/*
 * Checks that an empty string survives being written and read back as bytes.
 */
#include <gtest/gtest.h>

#include "net/bytes.h"

TEST(ByteCodec, EmptyTextIsTwoZeroBytes) {
    vyr::ByteWriter w;
    w.str("");
    ASSERT_EQ(w.size(), 2u);
    vyr::ByteReader r(w.data(), w.size());
    EXPECT_EQ(r.str(), "");
    EXPECT_TRUE(r.ok);
}
