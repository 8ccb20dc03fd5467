// The two USBD library functions of the simulated platform: the interface
// search (criteria, start position, the bounds of wTotalLength, descriptors
// that end the search) and the configuration request it builds (size,
// header, one record per listed interface with its pipes, the list entries
// pointing into it, and NULL for an empty list or when pool runs out).
#include "platform/Kernel.h"
#include "platform/Usb.h"

#include "sim/kernel/Pool.h"
#include "support/KernelFixture.h"
#include "support/UsbConfigBuilder.h"

#include <gtest/gtest.h>

using txq7test::UsbConfigBuilder;

namespace {

// Gives a view into the vector, not a copy: writes through the pointer change the set, and the
// vector must outlive the pointer and not be resized meanwhile.
PUSB_CONFIGURATION_DESCRIPTOR asConfig(std::vector<uint8_t>& set) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
}

// Turns a pointer into an offset from the start of the set, with -1 for NULL, so the table of
// cases can list a failed search as a plain number.
LONG offsetOf(std::vector<uint8_t>& set, PUSB_INTERFACE_DESCRIPTOR p) {
    return p == nullptr ? -1 : LONG(reinterpret_cast<uint8_t*>(p) - set.data());
}

} // namespace

TEST(UsbdParseConfigurationDescriptorEx, FindsTheFirstMatchAtOrAfterTheStart) {
    auto set = UsbConfigBuilder()
                   .audioControl(0)                 // offset 9
                   .interface(1, 0, 0, 1, 2)        // 18
                   .interface(1, 1, 1, 1, 2)        // 27
                   .endpoint(0x03)                  // 36
                   .midiStreaming(2, 2)             // 45
                   .build();
    auto* pConfig = asConfig(set);
    // A criterion of -1 matches any value. Starts 18 and 27 show that a descriptor exactly at the
    // start counts. Start 28 lies one byte past the beginning of the last descriptor for interface
    // 1, so that search finds nothing.
    const struct {
        LONG start;
        LONG number, alternate, interfaceClass, subClass, protocol;
        LONG expected;
    } cases[] = {
        {0, -1, -1, -1, -1, -1, 9},  {0, 1, -1, -1, -1, -1, 18}, {0, 1, 1, -1, -1, -1, 27},
        {0, -1, -1, 1, 3, -1, 45},   {18, 1, -1, -1, -1, -1, 18}, {27, 1, -1, -1, -1, -1, 27},
        {28, 1, -1, -1, -1, -1, -1}, {0, 3, -1, -1, -1, -1, -1},  {0, -1, -1, -1, -1, 5, -1},
    };
    for (const auto& c : cases) {
        // Puts start and number into one value for failure messages: start 28 with number 1 shows
        // as 2801.
        SCOPED_TRACE(c.start * 100 + c.number);
        EXPECT_EQ(offsetOf(set, USBD_ParseConfigurationDescriptorEx(pConfig, set.data() + c.start, c.number, c.alternate,
                                                                     c.interfaceClass, c.subClass, c.protocol)),
                  c.expected);
    }
}

TEST(UsbdParseConfigurationDescriptorEx, StaysInsideTotalLengthAndStopsAtLengthZero) {
    auto set = UsbConfigBuilder().audioControl(0).midiStreaming(1, 0).build();
    auto* pConfig = asConfig(set);
    // The configuration descriptor and the first interface take 18 bytes. The second needs bytes
    // 18 to 26, and a total of 26 leaves out its last one, so it must not be returned.
    pConfig->wTotalLength = 18 + 8; // the second interface descriptor is cut
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, 1, -1, -1, -1, -1), nullptr);
    // The full length comes back first, so that only the zero length set next can end the search.
    pConfig->wTotalLength = USHORT(set.size());
    // Byte 9 is the length of the first interface descriptor. A search that stepped by it would
    // stay in place forever, so it has to give up before it reaches interface 1.
    set[9] = 0; // a zero-length descriptor before it
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, 1, -1, -1, -1, -1), nullptr);
    // A start one past the last byte gives NULL even with no criteria, without reading there.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(pConfig, set.data() + set.size(), -1, -1, -1, -1, -1), nullptr);
}

TEST(UsbdParseConfigurationDescriptorEx, ReturnsShortInterfaceDescriptorsForTheCallerToCheck) {
    // Like the platform's, the search compares fields, not bLength: an
    // interface descriptor of 5 bytes whose fields lie inside the set comes back.
    auto set = UsbConfigBuilder().bytes({5, 4, 0, 0, 2, 1, 3, 0, 0}).build();
    auto* pConfig = asConfig(set);
    PUSB_INTERFACE_DESCRIPTOR pFound = USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, 0, -1, -1, -1, -1);
    ASSERT_NE(pFound, nullptr);
    // A length of 5 ends after the endpoint count, so the class fields lie beyond what the
    // descriptor claims for itself. A caller that needs them has to check `bLength` first.
    EXPECT_EQ(pFound->bLength, 5);
}

// The request is allocated from pool, so these tests need the simulated kernel; the searches above
// work on plain memory.
class UsbdCreateConfigurationRequestEx : public txq7test::KernelTest {};

TEST_F(UsbdCreateConfigurationRequestEx, BuildsOneRecordPerListedInterfaceWithItsPipes) {
    auto set = UsbConfigBuilder().audioControl(0).midiStreaming(1, 2).endpoint(0x01).endpoint(0x81).build();
    auto* pConfig = asConfig(set);
    runMain([&] {
        // A NULL descriptor ends the list. The second member of each entry starts as NULL and is
        // filled in by the call.
        USBD_INTERFACE_LIST_ENTRY list[3] = {
            {USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, 0, -1, -1, -1, -1), nullptr},
            {USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, 1, -1, -1, -1, -1), nullptr},
            {nullptr, nullptr}};
        PURB pUrb = USBD_CreateConfigurationRequestEx(pConfig, list);
        ASSERT_NE(pUrb, nullptr);
        EXPECT_EQ(pUrb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
        // Two interfaces with two pipes in total: none on the audio control interface and two on
        // the streaming one.
        EXPECT_EQ(pUrb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 2));
        EXPECT_EQ(pUrb->UrbSelectConfiguration.ConfigurationDescriptor, pConfig);
        EXPECT_EQ(list[0].Interface, &pUrb->UrbSelectConfiguration.Interface);
        EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(0));
        EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
        // Records vary in length with their pipe count, so the next one is found by adding the
        // size of the one before; indexing them as an array would land in the wrong place.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface), reinterpret_cast<uint8_t*>(list[0].Interface) + GET_USBD_INTERFACE_SIZE(0));
        EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
        EXPECT_EQ(list[1].Interface->AlternateSetting, 0);
        EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
        EXPECT_EQ(list[1].Interface->Pipes[1].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
        // The handle is still empty because the request has only been built; pipes are opened when
        // it is sent to the bus.
        EXPECT_EQ(list[1].Interface->Pipes[1].PipeHandle, nullptr);
        // The caller owns the request. Once it is freed, the `Interface` pointers in the list
        // dangle.
        ExFreePoolWithTag(pUrb, 0);
    });
}

TEST_F(UsbdCreateConfigurationRequestEx, EmptyListOrNoMemoryGivesNull) {
    auto set = UsbConfigBuilder().audioControl(0).build();
    auto* pConfig = asConfig(set);
    runMain([&] {
        // The end marker comes first, so there is no interface to select.
        USBD_INTERFACE_LIST_ENTRY empty[1] = {{nullptr, nullptr}};
        EXPECT_EQ(USBD_CreateConfigurationRequestEx(pConfig, empty), nullptr);
        USBD_INTERFACE_LIST_ENTRY list[2] = {
            {USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, 0, -1, -1, -1, -1), nullptr}, {nullptr, nullptr}};
        // Armed just before the call, so the allocation that fails is the one for the request.
        kernel().pool().failNthAllocation(1);
        EXPECT_EQ(USBD_CreateConfigurationRequestEx(pConfig, list), nullptr);
    });
}
