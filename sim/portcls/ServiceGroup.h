// A port-class service group: a service sink that hands each service request
// on to its members. PcNewServiceGroup makes one in the simulated pool, so a
// group whose references never balance shows in the end-of-run leak check
// with where it was made.
//
// Members change and requests fan out under one spin lock; a member's
// RequestService only queues a DPC, which is allowed there. Once RemoveMember
// has returned, no request reaches the removed member any more.
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"

namespace sim {

// Fault option of PcNewServiceGroup, off by default: while
// `groupsWithFailure` is above 0, each call still hands out a new group but
// returns `failureStatus`, and counts the option down. Nothing on the
// platform promises a null group with a failure status, so a caller has to
// give back what came. Tests set it and clear it with reset().
struct ServiceGroupFaults {
    ULONG groupsWithFailure = 0;
    NTSTATUS failureStatus = STATUS_UNSUCCESSFUL;

    void reset() { *this = ServiceGroupFaults{}; }
};
ServiceGroupFaults& serviceGroupFaults();

class ServiceGroup final : public IServiceGroup {
public:
    static constexpr ULONG kMembersMax = 32;

    ServiceGroup();
    ~ServiceGroup();
    ServiceGroup(const ServiceGroup&) = delete;
    ServiceGroup& operator=(const ServiceGroup&) = delete;

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, PVOID* ppInterface) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    // The last Release frees the group.
    ULONG STDMETHODCALLTYPE Release() override;

    void STDMETHODCALLTYPE RequestService() override;

    NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK pSink) override;
    void STDMETHODCALLTYPE RemoveMember(PSERVICESINK pSink) override;
    void STDMETHODCALLTYPE SupportDelayedService() override;
    void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG ullDelay) override;
    void STDMETHODCALLTYPE CancelDelayedService() override;

    ULONG members() const;
    ULONG requests() const { return mRequests; }

private:
    LONG volatile mRefCount = 1;
    KSPIN_LOCK mLock;
    PSERVICESINK mMembers[kMembersMax];
    ULONG mMemberCount = 0;
    ULONG mRequests = 0;
};

} // namespace sim
