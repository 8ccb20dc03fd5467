// The x64 layouts our declarations promise, checked once more at run time so
// a failing size names itself in the test report (the headers also assert).
#include "platform/Kernel.h"
#include "platform/PortCls.h"
#include "platform/Usb.h"

#include <gtest/gtest.h>

TEST(PlatformTypes, FixedWidthsMatchThePlatform) {
    EXPECT_EQ(sizeof(ULONG), 4u);
    EXPECT_EQ(sizeof(LONG), 4u);
    EXPECT_EQ(sizeof(ULONG_PTR), 8u);
    EXPECT_EQ(sizeof(WCHAR), 2u);
    EXPECT_EQ(sizeof(LARGE_INTEGER), 8u);
    EXPECT_EQ(sizeof(GUID), 16u);
    EXPECT_FALSE(NT_SUCCESS(STATUS_UNSUCCESSFUL));
    EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
}
