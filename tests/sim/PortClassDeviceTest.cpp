// The simulated port class on its own: a test adapter driver (its own entry,
// AddDevice and start routine) over a simulated bus device that answers
// every PnP request, and a miniport double whose Init, GetDescription and
// NewStream results the test chooses and whose references it counts. Checks
// the driver load, device creation, the START order, IPort::Init's taking
// and giving back, subdevice registration per device, pin validation against
// the filter description, and the stop, restart and removal orders.
#include "support/KernelFixture.h"

#include "dmus/FilterDescriptions.h"
#include "sim/kernel/IoManager.h"
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/PnpManager.h"
#include "sim/portcls/PortPin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace txq7test;

namespace {

// An IMXF that only keeps its count; the pin drives it.
class NullStream final : public IMXF {
public:
    // Refuses each interface and clears the out pointer, so a caller that ignores the status still
    // holds nothing usable, and refs changes only through AddRef and Release.
    NTSTATUS QueryInterface(REFIID, PVOID* pp) override {
        *pp = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++refs; }
    // Only counts down and never deletes: the object is a plain member of MiniportDouble. refs
    // starts at 0, not 1, so it equals the references others hold, and a surplus Release would
    // wrap the unsigned count to a huge value.
    ULONG Release() override { return --refs; }
    NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS PutMessage(PDMUS_KERNEL_EVENT) override { return STATUS_SUCCESS; }
    NTSTATUS ConnectOutput(PMXF) override { return STATUS_SUCCESS; }
    NTSTATUS DisconnectOutput(PMXF) override { return STATUS_SUCCESS; }
    ULONG refs = 0;
};

// Lives on a test's stack and is not destroyed at zero references. refs starts at 0, so the count
// is what the port holds: 1 after a good Init, 0 once given back. Whatever port took it must let
// go before the test's scope ends.
class MiniportDouble final : public IMiniportDMus {
public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* pp) override {
        // Logged before the answer is chosen, so a refused interface shows up too. The Init test
        // relies on this to prove that exactly one query was made and for which interface.
        queried.push_back(iid);
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportDMus)) {
            *pp = static_cast<IMiniportDMus*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *pp = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    // The pointer is written whatever the status, so the two can disagree on purpose: a failure
    // with a valid description, or STATUS_SUCCESS with a null one. The failing Init cases use
    // both.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* pp) override {
        ++descriptionReads;
        *pp = const_cast<PPCFILTER_DESCRIPTOR>(pDescription);
        return descriptionStatus;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS Init(PUNKNOWN pAdapter, PRESOURCELIST pResources, PPORTDMUS pPort, PSERVICEGROUP* ppGroup) override {
        ++inits;
        adapterSeen = pAdapter;
        resourcesSeen = pResources;
        portSeen = pPort;
        // A group handed out even on failure: the port must give it back.
        if (PcNewServiceGroup(ppGroup, nullptr) != STATUS_SUCCESS) {
            *ppGroup = nullptr;
        }
        return initStatus;
    }
    void Service() override {}
    NTSTATUS NewStream(PMXF* ppStream, PUNKNOWN, POOL_TYPE, ULONG pinId, DMUS_STREAM_TYPE type, PKSDATAFORMAT,
                       PSERVICEGROUP* ppGroup, PAllocatorMXF, PMASTERCLOCK, PULONGLONG) override {
        // Recorded before the status check, so a stream refused here still leaves an entry, while
        // an opening the port rejects by itself leaves none. That difference is how the pin test
        // tells who refused.
        streamTypes.push_back({pinId, type});
        *ppStream = nullptr;
        *ppGroup = nullptr;
        if (newStreamStatus != STATUS_SUCCESS) {
            return newStreamStatus;
        }
        // The caller gets one reference to the single shared stream. With 16 capture pins open the
        // same object is handed out 16 times, and refs returns to 0 only when each pin has
        // released its own.
        stream.AddRef();
        *ppStream = &stream;
        return STATUS_SUCCESS;
    }

    const PCFILTER_DESCRIPTOR* pDescription = &FilterDescriptionBoth;
    NTSTATUS initStatus = STATUS_SUCCESS;
    NTSTATUS descriptionStatus = STATUS_SUCCESS;
    NTSTATUS newStreamStatus = STATUS_SUCCESS;
    ULONG refs = 0;
    int inits = 0;
    int descriptionReads = 0;
    // Starts as a non-null marker that is never dereferenced. Init overwrites it, so finding
    // nullptr afterwards proves that Init ran and was given null, which a null start value could
    // not show.
    PUNKNOWN adapterSeen = reinterpret_cast<PUNKNOWN>(1);
    PRESOURCELIST resourcesSeen = reinterpret_cast<PRESOURCELIST>(1);
    PPORTDMUS portSeen = nullptr;
    std::vector<GUID> queried;
    std::vector<std::pair<ULONG, DMUS_STREAM_TYPE>> streamTypes;
    NullStream stream;
};

// What the test driver saw; one per test, reached through a pointer the
// test sets, since the driver's routines have fixed signatures.
struct DriverLog {
    std::vector<std::string> events;
    // Starts at a level no test expects, so a later PASSIVE_LEVEL can only have been written by
    // the start routine.
    KIRQL startIrql = HIGH_LEVEL;
    NTSTATUS startStatus = STATUS_SUCCESS;
    ULONG extensionBytes = 520;
    // Borrowed pointers, read anew at each start. A test may change the list between two arrivals,
    // and a restart builds new ports over the same miniports.
    std::vector<MiniportDouble*> miniports; // registered at each start as "Port<n>"
};
// Set in SetUp and cleared in TearDown. The driver routines use it unchecked, so they may run only
// between the two.
DriverLog* gLog = nullptr;

// Builds one port per listed miniport and registers each on the device. The chosen status is
// returned only after that, and the checks are EXPECT, so a failed step is reported without
// leaving the routine early.
NTSTATUS NTAPI testStart(PDEVICE_OBJECT pFdo, PIRP, PRESOURCELIST) {
    gLog->events.push_back("start");
    gLog->startIrql = KeGetCurrentIrql();
    for (size_t n = 0; n < gLog->miniports.size(); ++n) {
        PPORT pPort = nullptr;
        EXPECT_EQ(PcNewPort(&pPort, CLSID_PortDMus), STATUS_SUCCESS);
        EXPECT_EQ(pPort->Init(pFdo, nullptr, gLog->miniports[n], nullptr, nullptr), STATUS_SUCCESS);
        // The index becomes one character: n = 0 gives "Port1", n = 1 gives "Port2". This yields a
        // digit only up to n = 8, "Port9"; a longer list would need another way to form names.
        std::u16string name = u"Port" + std::u16string(1, char16_t(u'1' + n));
        EXPECT_EQ(PcRegisterSubdevice(pFdo, reinterpret_cast<PWSTR>(name.data()), pPort), STATUS_SUCCESS);
        // Drops the reference from PcNewPort. The registration keeps the port alive from here, so
        // unregistering the subdevice is what later frees the port and gives the miniport back.
        pPort->Release();
    }
    return gLog->startStatus;
}

NTSTATUS NTAPI testAddDevice(PDRIVER_OBJECT pDriver, PDEVICE_OBJECT pPdo) {
    gLog->events.push_back("add");
    // extensionBytes is read at the time of the call, so a test must set it before the device is
    // added.
    return PcAddAdapterDevice(pDriver, pPdo, &testStart, 8, gLog->extensionBytes);
}

NTSTATUS NTAPI testEntry(PDRIVER_OBJECT pDriver, PUNICODE_STRING pPath) {
    return PcInitializeAdapterDriver(pDriver, pPath, &testAddDevice);
}

class PortClassDevice : public KernelTest {
protected:
    // The base comes first here and first again in TearDown, where gLog is cleared last: a driver
    // routine that runs during the base's teardown still finds its log.
    void SetUp() override {
        KernelTest::SetUp();
        gLog = &mLog;
    }
    void TearDown() override {
        KernelTest::TearDown();
        gLog = nullptr;
    }

    // A bus PDO that completes every PnP request, logging the minor code,
    // and fails START when told to.
    PDEVICE_OBJECT makePdo() {
        // The test owns the device returned and deletes it with deleteSimDevice after removing
        // what stands on it. The callback captures the fixture, so a change to mBusStartStatus
        // takes effect at the next START.
        return kernel().io().createSimDevice(u"\\Driver\\bus", [this](PDEVICE_OBJECT, PIRP pIrp) {
            const UCHAR minor = IoGetCurrentIrpStackLocation(pIrp)->MinorFunction;
            // The events carry the WDM minor codes in decimal: 0 is START, 2 REMOVE, 4 STOP and 5
            // QUERY_STOP, so "bus:0" before "start" means that the bus saw START first.
            mLog.events.push_back("bus:" + std::to_string(minor));
            // Only START can be made to fail. The REMOVE that follows a failed start still
            // succeeds, so the device can be cleaned up.
            return sim::IoManager::completeIrp(pIrp, minor == IRP_MN_START_DEVICE ? mBusStartStatus : STATUS_SUCCESS);
        });
    }

    DriverLog mLog;
    NTSTATUS mBusStartStatus = STATUS_SUCCESS;
};

} // namespace

TEST_F(PortClassDevice, DriverEntryKeepsAddDeviceAndRoutesEveryMajorFunctionToTheDispatcher) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
        EXPECT_EQ(pnp.driver()->DriverExtension->AddDevice, &testAddDevice);
        for (PDRIVER_DISPATCH dispatch : pnp.driver()->MajorFunction) {
            EXPECT_EQ(dispatch, &PcDispatchIrp);
        }
    });
}

TEST_F(PortClassDevice, AddDeviceMakesAZeroedExtensionOfTheSizeAskedAboveThePdoAndDoesNotStartIt) {
    struct Case {
        ULONG asked;
        ULONG expected;
    };
    // The first two sizes are used as asked. The third, 16, is too small for the port class's own
    // part and is raised to PORT_CLASS_DEVICE_EXTENSION_SIZE.
    for (Case c : {Case{520, 520}, Case{4096, 4096}, Case{16, PORT_CLASS_DEVICE_EXTENSION_SIZE}}) {
        SCOPED_TRACE(c.asked);
        // Clears the events of the pass before, since the list is compared whole below. Assigning
        // in place keeps the address gLog holds, and the size must be set after this line or the
        // reset would undo it.
        mLog = {};
        mLog.extensionBytes = c.asked;
        runMain([&] {
            sim::PnpManager pnp(kernel());
            ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
            PDEVICE_OBJECT pPdo = makePdo();
            ASSERT_EQ(pnp.addDevice(pPdo), STATUS_SUCCESS);
            sim::PortClassDevice* pDevice = pnp.device(pPdo);
            ASSERT_NE(pDevice, nullptr);
            EXPECT_EQ(pDevice->extensionBytes(), c.expected);
            EXPECT_EQ(pDevice->pdo(), pPdo);
            const auto* pBytes = static_cast<const UCHAR*>(pDevice->fdo()->DeviceExtension);
            // The port class's first pointer is its record; the rest is zero.
            for (ULONG n = sizeof(void*); n < c.expected; ++n) {
                ASSERT_EQ(pBytes[n], 0) << n;
            }
            EXPECT_EQ(pDevice->fdo()->Flags & DO_DEVICE_INITIALIZING, 0u);
            // A lone "add" shows that neither the bus nor the start routine has seen a START yet.
            EXPECT_EQ(mLog.events, (std::vector<std::string>{"add"}));
            EXPECT_EQ(pnp.remove(pPdo), STATUS_SUCCESS);
            EXPECT_EQ(pnp.device(pPdo), nullptr);
            kernel().io().deleteSimDevice(pPdo);
        });
    }
}

TEST_F(PortClassDevice, StartGoesDownTheStackFirstThenRunsTheStartRoutineAtPassiveLevel) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
        PDEVICE_OBJECT pPdo = makePdo();
        // The miniport list is empty, so the start routine only logs and returns this status. The
        // bus has already accepted START by then, and arrive must hand back the routine's failure.
        mLog.startStatus = STATUS_INSUFFICIENT_RESOURCES;
        EXPECT_EQ(pnp.arrive(pPdo), STATUS_INSUFFICIENT_RESOURCES);
        // A failed start is followed by REMOVE, which deletes the device.
        EXPECT_EQ(mLog.events, (std::vector<std::string>{"add", "bus:0", "start", "bus:2"}));
        EXPECT_EQ(mLog.startIrql, PASSIVE_LEVEL);
        EXPECT_EQ(pnp.device(pPdo), nullptr);
        kernel().io().deleteSimDevice(pPdo);
    });
}

TEST_F(PortClassDevice, StartFailedBelowNeverReachesTheStartRoutine) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
        PDEVICE_OBJECT pPdo = makePdo();
        mBusStartStatus = STATUS_DEVICE_NOT_READY;
        EXPECT_EQ(pnp.arrive(pPdo), STATUS_DEVICE_NOT_READY);
        // No "start" between the two bus entries: the failure from below ends the attempt, yet
        // REMOVE is still sent down.
        EXPECT_EQ(mLog.events, (std::vector<std::string>{"add", "bus:0", "bus:2"}));
        kernel().io().deleteSimDevice(pPdo);
    });
}

TEST_F(PortClassDevice, PortInitTakesTheMiniportByItsDMusInterfaceAndAcceptsNoAdapterNorResources) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
        PDEVICE_OBJECT pPdo = makePdo();
        ASSERT_EQ(pnp.addDevice(pPdo), STATUS_SUCCESS);
        MiniportDouble miniport;
        PPORT pPort = nullptr;
        ASSERT_EQ(PcNewPort(&pPort, CLSID_PortDMus), STATUS_SUCCESS);
        // The device is added but not started, so testStart does not run and this Init is the only
        // one the miniport sees.
        ASSERT_EQ(pPort->Init(pnp.device(pPdo)->fdo(), nullptr, &miniport, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(miniport.queried.size(), 1u);
        EXPECT_TRUE(IsEqualGUID(miniport.queried[0], IID_IMiniportDMus));
        // The one reference is the one QueryInterface added. Passing the raw pointer to Init
        // counts for nothing, so 0 would mean an unowned pointer and 2 a reference that is never
        // returned.
        EXPECT_EQ(miniport.refs, 1u);
        EXPECT_EQ(miniport.inits, 1);
        EXPECT_EQ(miniport.descriptionReads, 1);
        EXPECT_EQ(miniport.adapterSeen, nullptr);
        EXPECT_EQ(miniport.resourcesSeen, nullptr);
        EXPECT_EQ(static_cast<sim::DMusPort*>(pPort)->description(), &FilterDescriptionBoth);
        // A second Init is refused; the port keeps what it has.
        EXPECT_NE(pPort->Init(pnp.device(pPdo)->fdo(), nullptr, &miniport, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(miniport.refs, 1u);
        pPort->Release(); // the last reference: the port gives the miniport back
        EXPECT_EQ(miniport.refs, 0u);
        pnp.remove(pPdo);
        kernel().io().deleteSimDevice(pPdo);
    });
}

TEST_F(PortClassDevice, PortInitThatFailsGivesBackExactlyWhatItTook) {
    struct Case {
        const char* what;
        NTSTATUS initStatus;
        NTSTATUS descriptionStatus;
        const PCFILTER_DESCRIPTOR* pDescription;
    };
    // Each case breaks a different step. In the last one the miniport reports success throughout
    // and the port itself must turn the null description into a failure, which is why the check
    // below asks for any failing status instead of a particular one.
    const Case cases[] = {
        {"miniport Init fails", STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS, &FilterDescriptionBoth},
        {"GetDescription fails", STATUS_SUCCESS, STATUS_UNSUCCESSFUL, &FilterDescriptionBoth},
        {"no description", STATUS_SUCCESS, STATUS_SUCCESS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runMain([&] {
            sim::PnpManager pnp(kernel());
            ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
            PDEVICE_OBJECT pPdo = makePdo();
            ASSERT_EQ(pnp.addDevice(pPdo), STATUS_SUCCESS);
            MiniportDouble miniport;
            miniport.initStatus = c.initStatus;
            miniport.descriptionStatus = c.descriptionStatus;
            miniport.pDescription = c.pDescription;
            PPORT pPort = nullptr;
            ASSERT_EQ(PcNewPort(&pPort, CLSID_PortDMus), STATUS_SUCCESS);
            EXPECT_FALSE(NT_SUCCESS(pPort->Init(pnp.device(pPdo)->fdo(), nullptr, &miniport, nullptr, nullptr)));
            // Checked while the port is still alive: the miniport must go back within the failed
            // Init, not later when the port is released.
            EXPECT_EQ(miniport.refs, 0u);
            // A port without a miniport cannot be registered.
            EXPECT_EQ(PcRegisterSubdevice(pnp.device(pPdo)->fdo(), const_cast<PWSTR>(TXQ7_W("X")), pPort),
                      STATUS_INVALID_DEVICE_REQUEST);
            pPort->Release();
            pnp.remove(pPdo);
            kernel().io().deleteSimDevice(pPdo);
        });
    }
    // The service groups handed out on failure went back: the leak check
    // at the end finds none.
}

TEST_F(PortClassDevice, SubdeviceNamesAreKeptPerDevice) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
        MiniportDouble first, second;
        mLog.miniports = {&first};
        PDEVICE_OBJECT pA = makePdo();
        PDEVICE_OBJECT pB = makePdo();
        ASSERT_EQ(pnp.arrive(pA), STATUS_SUCCESS);
        // The start routine reads the list at each arrival, so both devices register a "Port1",
        // each over its own miniport. Changing the list does not touch the port pA already has.
        mLog.miniports = {&second};
        ASSERT_EQ(pnp.arrive(pB), STATUS_SUCCESS);
        ASSERT_NE(pnp.findPort(pA, u"Port1"), nullptr);
        ASSERT_NE(pnp.findPort(pB, u"Port1"), nullptr);
        EXPECT_NE(pnp.findPort(pA, u"Port1"), pnp.findPort(pB, u"Port1"));
        EXPECT_EQ(pnp.findPort(pA, u"Port1")->miniport(), &first);
        // The same name twice on one device collides.
        MiniportDouble third;
        PPORT pPort = nullptr;
        ASSERT_EQ(PcNewPort(&pPort, CLSID_PortDMus), STATUS_SUCCESS);
        ASSERT_EQ(pPort->Init(pnp.device(pA)->fdo(), nullptr, &third, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterSubdevice(pnp.device(pA)->fdo(), const_cast<PWSTR>(TXQ7_W("Port1")), pPort),
                  STATUS_OBJECT_NAME_COLLISION);
        pPort->Release();
        // Init gave the port one reference to this miniport. It reaches 0 here only if the refused
        // registration kept no reference to the port, making the Release above the last one.
        EXPECT_EQ(third.refs, 0u);
        EXPECT_EQ(pnp.remove(pA), STATUS_SUCCESS);
        EXPECT_EQ(pnp.remove(pB), STATUS_SUCCESS);
        EXPECT_EQ(first.refs, 0u);
        EXPECT_EQ(second.refs, 0u);
        kernel().io().deleteSimDevice(pA);
        kernel().io().deleteSimDevice(pB);
    });
}

TEST_F(PortClassDevice, PinOpeningIsCheckedAgainstTheFilterDescription) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
        // Declared after pnp and so destroyed before it. The device must be removed inside this
        // scope, or a port would still refer to a miniport that is gone.
        MiniportDouble miniport;
        mLog.miniports = {&miniport};
        PDEVICE_OBJECT pPdo = makePdo();
        ASSERT_EQ(pnp.arrive(pPdo), STATUS_SUCCESS);
        sim::DMusPort* pPort = pnp.findPort(pPdo, u"Port1");
        ASSERT_NE(pPort, nullptr);
        struct Case {
            const char* what;
            ULONG pin;
            const GUID* pSubFormat;
            NTSTATUS expected;
        };
        // Pins of the filter that renders and captures: 0 MIDI render,
        // 1 DirectMusic render, 2 and 3 bridges, 4 capture.
        const Case cases[] = {
            {"MIDI render", 0, &KSDATAFORMAT_SUBTYPE_MIDI, STATUS_SUCCESS},
            {"DirectMusic render", 1, &KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, STATUS_SUCCESS},
            {"capture", 4, &KSDATAFORMAT_SUBTYPE_MIDI, STATUS_SUCCESS},
            {"MIDI render with the DirectMusic format", 0, &KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, STATUS_NO_MATCH},
            {"bridge out", 2, &KSDATAFORMAT_SUBTYPE_MIDI_BUS, STATUS_INVALID_DEVICE_REQUEST},
            {"bridge in", 3, &KSDATAFORMAT_SUBTYPE_MIDI_BUS, STATUS_INVALID_DEVICE_REQUEST},
            {"no such pin", 5, &KSDATAFORMAT_SUBTYPE_MIDI, STATUS_INVALID_PARAMETER},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::unique_ptr<sim::PortPin> pPin;
            EXPECT_EQ(pPort->openPin(c.pin, *c.pSubFormat, &pPin), c.expected);
            // A pin object comes back exactly when the opening succeeds. It is closed before the
            // next case, so the instance count is 1 while open and 0 again after each pass,
            // refused openings included.
            EXPECT_EQ(pPin != nullptr, c.expected == STATUS_SUCCESS);
            if (pPin) {
                EXPECT_EQ(pPort->pinInstances(c.pin), 1u);
                pPin->close();
            }
            EXPECT_EQ(pPort->pinInstances(c.pin), 0u);
        }
        // Seven cases but three entries: the four refused ones were stopped by the port and never
        // reached NewStream.
        ASSERT_EQ(miniport.streamTypes.size(), 3u);
        EXPECT_EQ(miniport.streamTypes[0].second, DMUS_STREAM_MIDI_RENDER);
        // Pin 1 takes the DirectMusic format and still asks for a MIDI render stream: the type
        // follows the direction of the pin, not its format.
        EXPECT_EQ(miniport.streamTypes[1].second, DMUS_STREAM_MIDI_RENDER);
        EXPECT_EQ(miniport.streamTypes[2].second, DMUS_STREAM_MIDI_CAPTURE);
        EXPECT_EQ(miniport.stream.refs, 0u);

        // The instance limit of the pin, and a failed stream that gives its
        // instance back.
        std::vector<std::unique_ptr<sim::PortPin>> pins(16);
        // Sixteen openings fill the capture pin, so the one after them must fail for lack of
        // instances although the miniport would accept it.
        for (auto& pPin : pins) {
            ASSERT_EQ(pPort->openPin(4, KSDATAFORMAT_SUBTYPE_MIDI, &pPin), STATUS_SUCCESS);
        }
        std::unique_ptr<sim::PortPin> pExtra;
        EXPECT_EQ(pPort->openPin(4, KSDATAFORMAT_SUBTYPE_MIDI, &pExtra), STATUS_INSUFFICIENT_RESOURCES);
        pins.back()->close();
        // One instance is free now, so the port's own checks pass and the refusal comes from the
        // miniport, whose status must reach the caller unchanged.
        miniport.newStreamStatus = STATUS_INVALID_DEVICE_REQUEST;
        EXPECT_EQ(pPort->openPin(4, KSDATAFORMAT_SUBTYPE_MIDI, &pExtra), STATUS_INVALID_DEVICE_REQUEST);
        // 16 opened less 1 closed is 15. A count of 16 would mean that the failed stream kept the
        // instance taken for it.
        EXPECT_EQ(pPort->pinInstances(4), 15u);
        miniport.newStreamStatus = STATUS_SUCCESS;
        EXPECT_EQ(pPort->openPin(4, KSDATAFORMAT_SUBTYPE_MIDI, &pExtra), STATUS_SUCCESS);
        pExtra->close();
        // The last pin was closed above and is closed again here, so close must tolerate a second
        // call. The pin objects outlive the device in this scope, which is why they are closed
        // before remove instead of being left to their destructors.
        for (auto& pPin : pins) {
            pPin->close();
        }
        EXPECT_EQ(pnp.remove(pPdo), STATUS_SUCCESS);
        kernel().io().deleteSimDevice(pPdo);
    });
}

TEST_F(PortClassDevice, StopIsRefusedWhilePinsAreOpenAndThenUnregistersAndRestarts) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&testEntry), STATUS_SUCCESS);
        MiniportDouble miniport;
        mLog.miniports = {&miniport};
        PDEVICE_OBJECT pPdo = makePdo();
        ASSERT_EQ(pnp.arrive(pPdo), STATUS_SUCCESS);
        std::unique_ptr<sim::PortPin> pPin;
        ASSERT_EQ(pnp.findPort(pPdo, u"Port1")->openPin(0, KSDATAFORMAT_SUBTYPE_MIDI, &pPin), STATUS_SUCCESS);
        EXPECT_EQ(pnp.stop(pPdo), STATUS_INVALID_DEVICE_STATE);
        // The refused stop must change nothing: the subdevice is still registered and the open pin
        // still has its port.
        EXPECT_EQ(pnp.device(pPdo)->subdevices().size(), 1u);
        pPin->close();
        // Forgets the arrival and whatever the refused stop logged, so the list checked below
        // holds only the stop that succeeds and the restart.
        mLog.events.clear();
        EXPECT_EQ(pnp.stop(pPdo), STATUS_SUCCESS);
        EXPECT_TRUE(pnp.device(pPdo)->subdevices().empty());
        // Unregistering dropped the last reference to the port, and the port gave the miniport
        // back. A port pointer looked up before the stop is no longer valid.
        EXPECT_EQ(miniport.refs, 0u);
        EXPECT_EQ(pnp.start(pPdo), STATUS_SUCCESS);
        EXPECT_EQ(pnp.device(pPdo)->starts(), 2u);
        // The stop asks first (5) and then stops (4); the restart sends START down (0) before the
        // start routine runs. There is no second "add", because the same device is started again.
        EXPECT_EQ(mLog.events, (std::vector<std::string>{"bus:5", "bus:4", "bus:0", "start"}));
        EXPECT_EQ(miniport.refs, 1u);
        // Surprise removal does not finish the device; the remove after it is still needed before
        // the bus device may be deleted.
        EXPECT_EQ(pnp.surpriseRemove(pPdo), STATUS_SUCCESS);
        EXPECT_EQ(pnp.remove(pPdo), STATUS_SUCCESS);
        EXPECT_EQ(miniport.refs, 0u);
        kernel().io().deleteSimDevice(pPdo);
    });
}
