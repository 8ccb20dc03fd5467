// installMidiPort on the simulated port class, with an adapter on the fake
// bus and a functional device object of a test driver: a successful
// installation, and each failing step (the port, the factory, the
// miniport's Init, the registration) leaving no reference, no registration
// and no miniport that is used after it was destroyed (the pool poisons
// freed blocks, and the end-of-run check finds what is left).
#include "support/EngineHarness.h"

#include "adapter/PortInstallation.h"
#include "dmus/DMusMiniport.h"
#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/PnpManager.h"

#include <gtest/gtest.h>

using namespace txq7test;

namespace {

NTSTATUS NTAPI noStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }

NTSTATUS NTAPI addDevice(PDRIVER_OBJECT pDriver, PDEVICE_OBJECT pPdo) {
    return PcAddAdapterDevice(pDriver, pPdo, &noStart, 8, kDeviceExtensionBytes);
}

NTSTATUS NTAPI entry(PDRIVER_OBJECT pDriver, PUNICODE_STRING pPath) {
    return PcInitializeAdapterDriver(pDriver, pPath, &addDevice);
}

ULONG factoryCalls = 0;

NTSTATUS NTAPI failingFactory(PUNKNOWN* ppUnknown, USBMidiAdapterBase*) {
    ++factoryCalls;
    *ppUnknown = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
}

class PortInstallation : public AdapterTest {
protected:
    // In the body of runMain.
    void buildAll() {
        build();
        mpPnp = std::make_unique<sim::PnpManager>(kernel());
        ASSERT_EQ(mpPnp->loadDriver(&entry), STATUS_SUCCESS);
        mpPdo = kernel().io().createSimDevice(
            u"\\Driver\\bus", [](PDEVICE_OBJECT, PIRP pIrp) { return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS); });
        ASSERT_EQ(mpPnp->addDevice(mpPdo), STATUS_SUCCESS);
        mpFdo = mpPnp->device(mpPdo)->fdo();
    }
    void removeAll() {
        mpPnp->remove(mpPdo);
        kernel().io().deleteSimDevice(mpPdo);
        mpPnp.reset();
        teardown();
    }
    NTSTATUS install(const WCHAR* pName, PFNCREATEMINIPORT pFactory, PUNKNOWN* ppMiniport) {
        return installMidiPort(mpFdo, nullptr, const_cast<PWSTR>(pName), CLSID_PortDMus, pFactory, ppMiniport,
                               nullptr, mpAdapter);
    }

    std::unique_ptr<sim::PnpManager> mpPnp;
    PDEVICE_OBJECT mpPdo = nullptr;
    PDEVICE_OBJECT mpFdo = nullptr;
};

} // namespace

TEST_F(PortInstallation, InstalledPortHoldsTheMiniportAndTheOutPointerCarriesNoReference) {
    runMain([&] {
        buildAll();
        const LONG adapterRefs = mpAdapter->mRefCount;
        PUNKNOWN pMiniport = nullptr;
        ASSERT_EQ(install(TXQ7_W("P1"), &DMusMiniport::create, &pMiniport), STATUS_SUCCESS);
        ASSERT_NE(pMiniport, nullptr);
        sim::DMusPort* pPort = mpPnp->findPort(mpPdo, u"P1");
        ASSERT_NE(pPort, nullptr);
        EXPECT_EQ(pPort->miniport(), static_cast<PMINIPORTDMUS>(static_cast<DMusMiniport*>(
                                         static_cast<IMiniportDMus*>(pMiniport))));
        // The port's reference is the only one: the miniport's count is 1.
        EXPECT_EQ(pMiniport->AddRef(), 2u);
        EXPECT_EQ(pMiniport->Release(), 1u);
        EXPECT_EQ(mpAdapter->mRefCount, adapterRefs + 1);
        removeAll();
    });
}

TEST_F(PortInstallation, FailingStepsLeaveNoReferenceNoRegistrationAndNoMiniport) {
    enum class Fault { NewPort, Factory, MiniportInit, Registration };
    for (Fault fault : {Fault::NewPort, Fault::Factory, Fault::MiniportInit, Fault::Registration}) {
        SCOPED_TRACE(int(fault));
        factoryCalls = 0;
        runMain([&] {
            buildAll();
            PUNKNOWN pFirst = nullptr;
            if (fault == Fault::Registration) {
                ASSERT_EQ(install(TXQ7_W("P1"), &DMusMiniport::create, &pFirst), STATUS_SUCCESS);
            }
            const LONG adapterRefs = mpAdapter->mRefCount;
            const size_t registered = mpPnp->device(mpPdo)->subdevices().size();
            PUNKNOWN pMiniport = reinterpret_cast<PUNKNOWN>(1);
            NTSTATUS status = STATUS_SUCCESS;
            switch (fault) {
            case Fault::NewPort:
                // A class the port class does not make: no port, so the
                // factory is never called.
                status = installMidiPort(mpFdo, nullptr, const_cast<PWSTR>(TXQ7_W("P1")), IID_IUnknown,
                                         &failingFactory, &pMiniport, nullptr, mpAdapter);
                EXPECT_EQ(factoryCalls, 0u);
                break;
            case Fault::Factory:
                status = install(TXQ7_W("P1"), &failingFactory, &pMiniport);
                break;
            case Fault::MiniportInit:
                // The second allocation is the miniport's service group: its
                // Init fails while the miniport's own count is 0 but for the
                // installation's reference.
                kernel().pool().failNthAllocation(2);
                status = install(TXQ7_W("P1"), &DMusMiniport::create, &pMiniport);
                break;
            case Fault::Registration:
                // The name is taken: the port and the miniport, which hold
                // each other after Init, must both go.
                status = install(TXQ7_W("P1"), &DMusMiniport::create, &pMiniport);
                break;
            }
            EXPECT_FALSE(NT_SUCCESS(status));
            EXPECT_EQ(pMiniport, nullptr);
            EXPECT_EQ(mpAdapter->mRefCount, adapterRefs);
            EXPECT_EQ(mpPnp->device(mpPdo)->subdevices().size(), registered);
            removeAll();
        });
    }
}
