#pragma once
// The vocabulary that the service, the manager and the tray share: result and message codes with their
// descriptions, the result record of every service method, the state snapshot and the interface through
// which the service's working objects reach the service module.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "Variant.h"

namespace Quelmar {

class IWritableConfiguration;

// A 32-bit value wherever it is stored; values outside the named ones are carried unchanged.
enum COMResultCode : std::int32_t {
    rcUndefined = 0,
    rcOK = 1,
    rcStateConnected = 10,
    rcStateNotConnected = 11,
    rcStateConnecting = 12,
    rcStateDisconnecting = 13,
    rcStateMetadataUpdating = 14,
    rcStateNetworkError = 15,
    rcEvent = 20,
    rcEventLog = 21,
    rcEventLogFile = 22,
    rcEventLogConsole = 23,
    rcEventAlert = 24,
    rcEventError = 25,
    rcEventFatal = 26,
    rcEventAppConnected = 30,
    rcEventAppDisconnected = 31,
    rcEventConnectionError = 32,
    rcEventVPNStateChanged = 33,
    rcEventKillSwitchActivated = 34,
    rcEventPublicIPChanged = 35,
    rcEventConfigChanged = 36,
    rcEventVPNServersUpdated = 37,
    rcEventNewVersionAvailable = 38,
    rcErrorNotImplemented = 253,
    rcErrorException = 254,
    rcErrorUnknown = 255,
    rcEventTempCustomDNS = 131,
};

// The English description of every code from 0 to 255; any other index gives the empty text.
class TIPCResultDescription {
public:
    static constexpr int Count = 256;
    const QString& operator[](std::int64_t code) const;
};
extern const TIPCResultDescription IPCResultDescription;

// The result of every service method as it travels on the bus.
struct TCOMResult {
    COMResultCode Code = rcUndefined;
    // A null text stands for a null BSTR.
    QString Msg;
    Variant Value;
};

// The client's form of the same record.
struct TIPCResult {
    COMResultCode Code = rcUndefined;
    QString Msg;
    Variant Value;

    TIPCResult() = default;
    TIPCResult(COMResultCode code, const QString& msg = QString(), const Variant& value = Variant())
        : Code(code), Msg(msg), Value(value) {}
    // Code and value unchanged; a null message becomes the empty text.
    TIPCResult(const TCOMResult& from);
};

// Snapshot of the service's state; its JSON keeps the member names (with the "Sate" spelling) and order.
struct TSystemState {
    std::int32_t ConnectionSate = 0;
    QString ConnectedServer;
    QString PublicIP;
    QString LocalIP;
    bool FirewallEnabled = false;
    bool KillSwitchActive = false;

    // One compact JSON object, members in field order.
    QString ToJson() const;
    // Absent members leave their field empty. Text that is not JSON, a value that is not an object, or a
    // member of the wrong kind (a ConnectionSate that is no integer in the 32-bit range too) raises the JSON
    // reader's exception.
    static TSystemState FromJson(const QString& json);
    // The state in the value of a GetSystemState answer; an empty or null value reads as "{}".
    static TSystemState FromValue(const Variant& value);

    friend bool operator==(const TSystemState&, const TSystemState&) = default;
};

// How the service's working objects (process managers, the pipe log appender, the network control) reach
// the service module; the module implements it.
class IQuelmarService {
public:
    virtual ~IQuelmarService() = default;
    // Broadcasts one pipe message with this code and text to every client. Safe from any thread.
    virtual void NotifyClient(std::int32_t code, const QString& msg) = 0;
    // Tries the addresses in order; True with the body as soon as one answers 200 with a non-empty body.
    virtual bool HttpGetText(const QStringList& urls, QString& response) = 0;
    // Makes the stunnel configuration of the server available before stunnel starts.
    virtual void GetStunnelConfig(const QString& serverName) = 0;
};

// The service as the manager calls it. The two synchronous operations must run on the main thread and answer
// the caller; the others return at once, run on a pool task each, and report only through the pipe. A
// failed call is logged and never raises, except GetSystemState's reading of a state that is not JSON.
class IVpnComService {
public:
    virtual ~IVpnComService() = default;
    // The empty state when the call fails.
    virtual TSystemState GetSystemState() = 0;
    // True when the service answers 38 (a newer version exists).
    virtual bool IsUpdateAvailable() = 0;
    // Sends the pending changes and drops them at once; nothing when there are none.
    virtual void SaveConfigurationAsync(const std::shared_ptr<IWritableConfiguration>& config) = 0;
    virtual void ConnectAsync(const QString& serverName, const QString& credentials) = 0;
    virtual void DisconnectAsync() = 0;
    virtual void ReloadServersAsync() = 0;
    virtual void UpdateServersLoadAsync() = 0;
    virtual void UpdateServersPingAsync(const QString& serverList) = 0;
    virtual void SetKillSwitchAsync(bool enabled) = 0;
    virtual void CheckAliveAsync() = 0;
    virtual void CheckConnectionAsync() = 0;
    // Waits at most timeoutMs for the asynchronous calls made so far; True when all have ended.
    virtual bool WaitForCalls(int timeoutMs) = 0;
    // The program ends: the synchronous calls waiting for their answers give up (as failed calls), and
    // later ones fail at once.
    virtual void AbandonWaits() = 0;
};

} // namespace Quelmar
