// Simulated driver and device objects: stacks built with
// IoAttachDeviceToDeviceStack, references taken by the Io and Ob functions,
// deletion that waits for the last reference, the MajorFunction table as the
// only way in, and device interfaces on physical devices. Misuses and leaks
// are planted and must show as verifier records.
#include "support/KernelFixture.h"

#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/WideText.h"

using namespace txq7test;

namespace {

NTSTATUS NTAPI answerPnp(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    (void)pDevice;
    return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS, 0x504E50);
}

NTSTATUS NTAPI keepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Sends a request of one major function to a device and returns its status.
NTSTATUS sendMajor(PDEVICE_OBJECT pDevice, UCHAR major, ULONG_PTR* pInformation = nullptr) {
    PIRP pIrp = IoAllocateIrp(pDevice->StackSize, FALSE);
    IoGetNextIrpStackLocation(pIrp)->MajorFunction = major;
    IoSetCompletionRoutine(pIrp, keepIrp, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(pDevice, pIrp);
    NTSTATUS status = pIrp->IoStatus.Status;
    if (pInformation != nullptr) {
        *pInformation = pIrp->IoStatus.Information;
    }
    IoFreeIrp(pIrp);
    return status;
}

const GUID kInterfaceClass = {0x7CEA03C0, 0xB596, 0x49BB, {0xA4, 0x52, 0x5F, 0x0A, 0x51, 0x47, 0xE7, 0xD2}};

class DeviceTest : public KernelTest {
protected:
    sim::IoManager& io() { return kernel().io(); }
    static NTSTATUS passDown(PDEVICE_OBJECT, PIRP pIrp) { return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS); }
};

} // namespace

TEST_F(DeviceTest, AttachingGoesOnTopOfTheStackAndGrowsStackSize) {
    runMain([&] {
        PDEVICE_OBJECT pPdo = io().createSimDevice(u"\\Driver\\bus", passDown);
        PDEVICE_OBJECT pFilter = io().createSimDevice(u"\\Driver\\filter", passDown, 0, pPdo);
        PDEVICE_OBJECT pFdo = io().createSimDevice(u"\\Driver\\function", passDown);
        EXPECT_EQ(pPdo->StackSize, 1);
        EXPECT_EQ(pFilter->StackSize, 2);
        EXPECT_EQ(IoAttachDeviceToDeviceStack(pFdo, pPdo), pFilter);
        EXPECT_EQ(pFdo->StackSize, 3);
        EXPECT_EQ(pFilter->AttachedDevice, pFdo);

        PDEVICE_OBJECT pBase = IoGetDeviceAttachmentBaseRef(pFdo);
        EXPECT_EQ(pBase, pPdo);
        EXPECT_EQ(io().referenceCount(pPdo), 1);
        ObDereferenceObject(pBase);
        PDEVICE_OBJECT pTop = IoGetAttachedDeviceReference(pPdo);
        EXPECT_EQ(pTop, pFdo);
        ObDereferenceObject(pTop);
        EXPECT_EQ(io().referenceCount(pPdo), 0);
        EXPECT_EQ(io().referenceCount(pFdo), 0);

        IoDetachDevice(pFilter);
        EXPECT_EQ(pFilter->AttachedDevice, nullptr);
        io().deleteSimDevice(pFdo);
        io().deleteSimDevice(pFilter);
        io().deleteSimDevice(pPdo);
    });
}

TEST_F(DeviceTest, IrpReachesADriverOnlyThroughItsMajorFunctionTable) {
    runMain([&] {
        PDRIVER_OBJECT pDriver = io().createDriverObject(u"\\Driver\\txq7");
        ASSERT_NE(pDriver->DriverExtension, nullptr);
        EXPECT_EQ(pDriver->DriverExtension->DriverObject, pDriver);
        PDEVICE_OBJECT pDevice = nullptr;
        ASSERT_EQ(IoCreateDevice(pDriver, 520, nullptr, FILE_DEVICE_KS, 0, FALSE, &pDevice), STATUS_SUCCESS);
        EXPECT_EQ(pDriver->DeviceObject, pDevice);
        EXPECT_EQ(pDevice->DriverObject, pDriver);
        EXPECT_NE(pDevice->Flags & DO_DEVICE_INITIALIZING, 0u);
        ASSERT_NE(pDevice->DeviceExtension, nullptr);
        const UCHAR* pExtension = static_cast<const UCHAR*>(pDevice->DeviceExtension);
        for (int i = 0; i < 520; ++i) {
            ASSERT_EQ(pExtension[i], 0) << "extension byte " << i;
        }

        // Unset entries answer as the platform's default does.
        EXPECT_EQ(sendMajor(pDevice, IRP_MJ_PNP), STATUS_INVALID_DEVICE_REQUEST);
        // A driver that overrides an entry afterwards gets the request there.
        pDriver->MajorFunction[IRP_MJ_PNP] = answerPnp;
        ULONG_PTR information = 0;
        EXPECT_EQ(sendMajor(pDevice, IRP_MJ_PNP, &information), STATUS_SUCCESS);
        EXPECT_EQ(information, 0x504E50u);
        EXPECT_EQ(sendMajor(pDevice, IRP_MJ_INTERNAL_DEVICE_CONTROL), STATUS_INVALID_DEVICE_REQUEST);

        IoDeleteDevice(pDevice);
        EXPECT_EQ(pDriver->DeviceObject, nullptr);
        io().deleteDriverObject(pDriver);
    });
}

TEST_F(DeviceTest, DeletedDeviceStaysUntilItsLastReferenceGoes) {
    runMain([&] {
        PDEVICE_OBJECT pDevice = io().createSimDevice(u"\\Driver\\bus", passDown);
        PDRIVER_OBJECT pDriver = pDevice->DriverObject;
        ObReferenceObject(pDevice);
        IoDeleteDevice(pDevice);
        EXPECT_TRUE(kernel().pool().isLive(pDevice, sim::BlockKind::Object));
        ObDereferenceObject(pDevice);
        EXPECT_FALSE(kernel().pool().isLive(pDevice, sim::BlockKind::Object));
        io().deleteDriverObject(pDriver);
    });
}

TEST_F(DeviceTest, ReferenceMisusesAreRecorded) {
    runMain([&] {
        PDEVICE_OBJECT pDevice = io().createSimDevice(u"\\Driver\\bus", passDown);
        ObDereferenceObject(pDevice);
        expectVerifierRecord("ob.dereference-unreferenced");
        int notAnObject = 0;
        ObReferenceObject(&notAnObject);
        expectVerifierRecord("ob.unknown-object");
        // Kept to the end: a leak.
        ObReferenceObject(pDevice);
    });
    expectVerifierRecordAtEnd("ob.reference-leak");
}

TEST_F(DeviceTest, DeletingAStackOutOfOrderIsRecorded) {
    runMain([&] {
        PDEVICE_OBJECT pPdo = io().createSimDevice(u"\\Driver\\bus", passDown);
        PDEVICE_OBJECT pFdo = io().createSimDevice(u"\\Driver\\function", passDown, 0, pPdo);
        PDRIVER_OBJECT pFdoDriver = pFdo->DriverObject;
        IoDeleteDevice(pFdo); // still attached to the PDO
        expectVerifierRecord("io.delete-without-detach");
        IoDeleteDevice(pFdo);
        expectVerifierRecord("io.unknown-device");
        io().deleteDriverObject(pFdoDriver);
        io().deleteSimDevice(pPdo);
    });
}

TEST_F(DeviceTest, DeviceInterfaceIsRegisteredOnThePhysicalDeviceOnly) {
    runMain([&] {
        PDEVICE_OBJECT pPdo = io().createSimDevice(u"\\Driver\\bus", passDown);
        PDEVICE_OBJECT pFdo = io().createSimDevice(u"\\Driver\\function", passDown, 0, pPdo);
        UNICODE_STRING link;
        EXPECT_EQ(IoRegisterDeviceInterface(pFdo, &kInterfaceClass, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
        ASSERT_EQ(IoRegisterDeviceInterface(pPdo, &kInterfaceClass, nullptr, &link), STATUS_SUCCESS);
        std::string text = sim::toUtf8(&link);
        EXPECT_NE(text.find("{7cea03c0-b596-49bb-a452-5f0a5147e7d2}"), std::string::npos) << text;
        EXPECT_EQ(link.Length, text.size() * sizeof(WCHAR));
        auto interfaces = io().deviceInterfaces();
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces[0].pPhysicalDevice, pPdo);
        EXPECT_FALSE(interfaces[0].enabled); // registered, not enabled
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        EXPECT_TRUE(io().deviceInterfaces()[0].enabled);
        RtlFreeUnicodeString(&link);
        EXPECT_EQ(link.Buffer, nullptr);

        // The link returned by a second registration is a new buffer too;
        // kept to the end, it is a leak.
        ASSERT_EQ(IoRegisterDeviceInterface(pPdo, &kInterfaceClass, nullptr, &link), STATUS_SUCCESS);
        EXPECT_EQ(io().deviceInterfaces().size(), 1u);
        io().deleteSimDevice(pFdo);
        io().deleteSimDevice(pPdo);
    });
    expectVerifierRecordAtEnd("rtl.string-leak");
}

// Between the runs of a kept machine: the registrations of deleted devices
// go, those of live devices stay as they were.
TEST_F(DeviceTest, ForgettingWhatIsGoneKeepsTheInterfacesOfLiveDevices) {
    runMain([&] {
        PDEVICE_OBJECT pGone = io().createSimDevice(u"\\Driver\\gone", passDown);
        PDEVICE_OBJECT pLive = io().createSimDevice(u"\\Driver\\live", passDown);
        UNICODE_STRING goneLink;
        UNICODE_STRING liveLink;
        ASSERT_EQ(IoRegisterDeviceInterface(pGone, &kInterfaceClass, nullptr, &goneLink), STATUS_SUCCESS);
        ASSERT_EQ(IoRegisterDeviceInterface(pLive, &kInterfaceClass, nullptr, &liveLink), STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&liveLink, TRUE), STATUS_SUCCESS);
        io().deleteSimDevice(pGone);
        EXPECT_EQ(io().deviceInterfaces().size(), 2u); // kept, as the platform keeps it

        io().forgetGone();
        auto interfaces = io().deviceInterfaces();
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces[0].pPhysicalDevice, pLive);
        EXPECT_EQ(interfaces[0].symbolicLink, std::u16string(liveLink.Buffer, liveLink.Length / sizeof(WCHAR)));
        EXPECT_TRUE(interfaces[0].enabled);
        RtlFreeUnicodeString(&goneLink);
        RtlFreeUnicodeString(&liveLink);
        io().deleteSimDevice(pLive);
    });
}

// A driver keeps its timer in the device extension: deleting the device while
// the timer is set frees the extension under it, which must be caught.
TEST_F(DeviceTest, DeletingADeviceWhoseExtensionHoldsASetTimerIsRecorded) {
    runMain([&] {
        PDEVICE_OBJECT pDevice = io().createSimDevice(u"\\Driver\\timed", passDown, sizeof(KTIMER));
        auto* pTimer = static_cast<PKTIMER>(pDevice->DeviceExtension);
        KeInitializeTimer(pTimer);
        KeSetTimer(pTimer, relativeMs(10), nullptr);
        io().deleteSimDevice(pDevice);
        expectVerifierRecord("timer.freed-while-set");
        LARGE_INTEGER past = relativeMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &past); // nothing touches the freed extension
    });
}
