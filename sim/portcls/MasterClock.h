// The DirectMusic port's master clock: the simulated kernel's clock, in the
// 100 ns units of the platform's reference time.
#pragma once

#include "platform/PortCls.h"

namespace sim {

class MasterClock final : public IMasterClock {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, PVOID* ppInterface) override;
    // The owner holds the first reference and frees the object itself.
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    NTSTATUS STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pTime) override;

    ULONG references() const;

private:
    LONG volatile mRefCount = 1;
};

} // namespace sim
