// A pin an application opened on a DirectMusic port through
// DMusPort::openPin: the stream the miniport made for it, driven through a
// DMusPin, and the port's count of open instances of that pin, which close()
// gives back. The pin holds a reference on its port while open.
#pragma once

#include "sim/portcls/DMusPin.h"

#include <memory>

namespace sim {

class DMusPort;

class PortPin {
public:
    PortPin(DMusPort& port, ULONG pinId, std::unique_ptr<DMusPin> pPin);
    ~PortPin();
    PortPin(const PortPin&) = delete;
    PortPin& operator=(const PortPin&) = delete;

    DMusPin& pin() { return *mpPin; }
    DMusPin* operator->() { return mpPin.get(); }
    ULONG pinId() const { return mPinId; }

    // Closes the stream (DMusPin::close) and gives the instance and the port
    // reference back. PASSIVE_LEVEL; runs once.
    void close();

private:
    DMusPort* mpPort;
    ULONG mPinId;
    std::unique_ptr<DMusPin> mpPin;
};

} // namespace sim
