/*
 * Checks that a VpiInstance takes up at least 2592 bytes.
 */
#include <gtest/gtest.h>

#include "vpiktx/vpi.h"

TEST(Skeleton, InstanceBlockFitsHostRecords) { EXPECT_GE(sizeof(VpiInstance), 2592u); }
