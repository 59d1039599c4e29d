#pragma once
// What the service controller asks of the network control: the adapter kill switch, IPv6 switching and
// forced DNS.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include "RTLHelpers.h"

namespace Quelmar {

QUELMAR_ENUM(TSwitchMode, std::uint8_t, ncswNone, ncswDisconnect, ncswConnect)

// The outcome of the DNS list download the controller made for DNSListURLs; a failed one keeps no text.
struct TDNSListDownload {
    bool Succeeded = false;
    QString Text;
};

class INetworkControl {
public:
    virtual ~INetworkControl() = default;
    // Lists the adapters the kill switch would take down.
    virtual void EnumerateAdapters() = 0;
    // Takes the adapters down (once; a repeated call does nothing) and returns how many the kill switch
    // holds down afterwards: 0 means the kill switch holds nothing.
    virtual int DisableAdapters() = 0;
    // Brings back what the kill switch took down, also what an earlier run left down.
    virtual void EnableAdapters() = 0;
    virtual TSwitchMode SwitchMode() = 0;
    virtual void DisableIPv6() = 0;
    // DisableIPv6 in two halves: what it records is staged in the ledger's memory now, so that the next
    // ledger write carries it; the switching is returned, to be run later.
    virtual std::function<void()> StageDisableIPv6() {
        return [this] { DisableIPv6(); };
    }
    virtual void EnableIPv6() = 0;

    // The URLs to try in order for the DNS server list now; empty when no download is needed.
    virtual QStringList DNSListURLs() = 0;
    virtual QString ListCustomDNS(const TDNSListDownload& download) = 0;
    virtual void EnableCustomDNS(const TDNSListDownload& download) = 0;
    // EnableCustomDNS in two halves: the list is chosen and recorded in the settings now (LastUsedCustomDNS
    // included), and the returned step puts it on the links.
    virtual std::function<void()> StageCustomDNS(const TDNSListDownload& download) {
        return [this, download] { EnableCustomDNS(download); };
    }
    virtual void DisableCustomDNS() = 0;
    // As an attempt starts: stages in the ledger's memory, as an intent, what the DNS and IPv6 steps that
    // the settings call for will replace, read now (the servers too where the settings give them). The
    // steps read it all again and stage only what changed since.
    virtual void StageIntent() {}
    // The attempt failed or was cancelled: stages the removal of the intent's records that no change
    // followed.
    virtual void DiscardIntent() {}
    // The servers in use; nothing when no adapter matched or there are none.
    virtual std::optional<QStringList> GetDNS() = 0;
    // Puts back what a killed run left changed, where it is still ours.
    virtual void RestoreEarlierRun() = 0;
};

} // namespace Quelmar
