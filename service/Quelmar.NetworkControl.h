#pragma once
// What the service controller asks of the network control: the adapter kill switch. The DNS and IPv6
// operations join it as they are built.

#include <cstdint>

#include "RTLHelpers.h"

namespace Quelmar {

QUELMAR_ENUM(TSwitchMode, std::uint8_t, ncswNone, ncswDisconnect, ncswConnect)

class INetworkControl {
public:
    virtual ~INetworkControl() = default;
    // Takes the adapters down (once; a repeated call does nothing) and returns how many the kill switch
    // holds down afterwards: 0 means the kill switch holds nothing.
    virtual int DisableAdapters() = 0;
    // Brings back what the kill switch took down, also what an earlier run left down.
    virtual void EnableAdapters() = 0;
    virtual TSwitchMode SwitchMode() = 0;
    virtual void DisableIPv6() = 0;
    virtual void EnableIPv6() = 0;
    virtual void RestoreEarlierRun() = 0;
};

} // namespace Quelmar
