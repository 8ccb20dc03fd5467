// Bases for the small IMXF and IAllocatorMXF doubles of benchmarks and fuzz
// targets: the COM and graph methods nobody calls there, answered once (no
// interfaces, fixed references, no outputs, no data buffers), so a double
// writes only the PutMessage and GetMessage it is about.
#pragma once

#include "platform/PortCls.h"

namespace txq7test {

template <class Interface>
class MxfDouble : public Interface {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* pp) override {
        *pp = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
};

class AllocatorDouble : public MxfDouble<IAllocatorMXF> {
public:
    USHORT STDMETHODCALLTYPE GetBufferSize() override { return 0; }
    NTSTATUS STDMETHODCALLTYPE GetBuffer(PBYTE* pp) override {
        *pp = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS STDMETHODCALLTYPE PutBuffer(PBYTE) override { return STATUS_SUCCESS; }
};

} // namespace txq7test
