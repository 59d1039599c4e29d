#pragma once
// The VPN tunnel: one OpenVPN process per connection attempt, released from its hold and given the user's
// credentials through its management socket, its console lines folded into a small set of state items,
// and four events that tell the service controller what changed. For servers reached through stunnel,
// stunnel runs first and the prepared profile is pointed at stunnel's local endpoint.
//
// Thread: everything here belongs to the main thread (the thread of the QCoreApplication), the owner
// thread of the service controller. Connect, Disconnect, Cleanup and IsConnected are called there, and the
// console lines and the end of each OpenVPN process are delivered there. The waits of an attempt (at the
// start, after each management command, after the stop signal, in Cleanup) keep serving the lines and the
// end of that attempt's process, and nothing else; a wait ends early once that process manager has been
// dropped.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.Stunnel.h"
#include "Quelmar.WinProcess.h"
#include "RTLHelpers.h"

namespace Quelmar {

QUELMAR_ENUM(TOpenVPNStateExItem, std::uint8_t, ovsConnected, ovsTerminated, ovsStarting, ovsStopping,
             ovsForcedTerminate, ovsConnectionError, ovsAuthFailed, ovsUserRequest)
// Item n is bit n.
QUELMAR_SET(TOpenVPNStateEx, TOpenVPNStateExItem)

// The item names in item order, in brackets: "[ovsStopping,ovsUserRequest]"; "[]" for the empty set.
QString StateExText(TOpenVPNStateEx StateEx);

// A management command that hands OpenVPN a credential ("username" or "password"), as sent or in
// OpenVPN's echo of it ("MANAGEMENT: CMD '...'"), with everything after its realm replaced by "[...]", so
// neither the user name nor the password reaches the log or the clients; any other line as it is.
QString RedactManagementSecrets(const QString& Line);

// The set right after the change that raised the event.
using TStateUpdatedEvent = std::function<void(TOpenVPNStateEx StateEx)>;

class IOpenVPNProcessManager : public virtual IConsoleProcessManager {
public:
    // Writes one command to OpenVPN's management socket. With ShowInLog the command is logged ("< " +
    // command, a credential in it redacted), or a failure as a warning. False when it could not be written.
    virtual bool SendCommand(const QString& Command, bool ShowInLog = true) = 0;
    // Serves this process's lines and end until OpenVPN answers the oldest command not yet answered
    // ("SUCCESS: ..." or "ERROR: ..."), and gives the answer. Nothing when the bound passes, the process or
    // its management connection ends, or Stop says so first.
    virtual std::optional<QString> WaitReply(int TimeoutMs, const std::function<bool()>& Stop = {}) = 0;
};

// One OpenVPN process for one prepared server. Registered transient in the container, with FLog and FCfg
// injected. Each instance takes the next management port of the service's run at its start (11153 first
// with the default base); the port names its management socket, "mgmt-<port>.sock" in the root-only
// management folder (Paths::ManagementFolder).
class TOpenVPNProcessManager : public TConsoleProcessManager, public virtual IOpenVPNProcessManager {
public:
    // Resolves a new manager from the program's container on the main thread (the caller waits) for the
    // prepared server. Raises when there is no prepared server.
    static std::shared_ptr<TOpenVPNProcessManager> CreateInstance(const IVPNServerPtr& AServer);
    ~TOpenVPNProcessManager() override;

    // The process runs and the management connection is up.
    bool IsRunning() override;
    bool SendCommand(const QString& Command, bool ShowInLog = true) override;
    std::optional<QString> WaitReply(int TimeoutMs, const std::function<bool()>& Stop = {}) override;

protected:
    QString GetExePath() override;
    // The OpenVPN options, each beginning with a blank: the Windows-only options named as ignorable, the
    // profile, scripts limited to built-ins, the management socket with hold, password queries and
    // signals, no time stamps, the verbosity (at least 3, below which OpenVPN prints no state lines),
    // credentials asked again after a failure, and DNS blocking when any DNS protection is on. Raises for a
    // path with a double quote, which would not reach OpenVPN as one argument.
    QString GetCommandLine() override;
    // The profile folder: file names in profiles are relative to it.
    QString GetWorkingDir() override;
    // Prepares the management folder, starts the process, connects the management socket as soon as it
    // accepts (at most 10 s) and waits for OpenVPN's greeting; True when the process runs and the
    // connection is up. Ends at once when the process ends first.
    bool DoStart() override;
    // Takes the next management port.
    void Initialize() override;
    // OpenVPN echoes the credential commands on its console.
    TLineRedaction LogRedaction() const override;
    // Releases the server and closes the management connection.
    void Dispose() override;

private:
    bool AttachManagementInterface();

    IVPNServerPtr FServer;
    QString FConfigFile;
    std::unique_ptr<TTCPCommandSender> FCmdIntf;
    quint16 FPort = 0;
};

// Runs the tunnel for the service controller. A container singleton with FLog, FCfg, FSvc, FPrvServers
// and FStunnel injected; held by shared_ptr; used on the main thread only.
class TOpenVPNManager : public std::enable_shared_from_this<TOpenVPNManager> {
public:
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;
    std::shared_ptr<IQuelmarService> FSvc; // held, never called
    std::shared_ptr<TOpenVPNServersProvider> FPrvServers;
    std::shared_ptr<TStunnelManager> FStunnel;

    // Starts an attempt to the named server. Returns once OpenVPN holds the credentials (or the attempt
    // has failed); OnConnect follows when the tunnel is up. A server without a prepared profile ends with
    // "Error starting OpenVPN: ..." and ovsConnectionError, without OnDisconnect. For a stunnel server
    // whose stunnel configuration has no "accept" line the error is raised to the caller, with nothing
    // left running.
    void Connect(const QString& AServerName, const QString& AUsername, const QString& APass);
    // The first request stops gracefully (stop signal, one second, then the process is ended); a forced
    // or second request drops the process at once. Without a process it only records the request.
    void Disconnect(bool Forced);
    // Drops what an earlier attempt left, before a new Connect. While that attempt is starting it first
    // waits five seconds; a connected process is left running (with a warning).
    void Cleanup();
    // A process runs, its management connection is up, and the state is exactly {ovsConnected}.
    bool IsConnected();

    TOpenVPNStateEx State() const { return FState; }
    // The prepared server of the current attempt; null when none.
    TOpenVPNServer* Server() const;
    // The tunnel address OpenVPN announced; empty when none.
    const QString& AssignedIP() const { return FAssignedIP; }
    // A process manager is held.
    bool ProcessRunning() const { return FOpenVPNInst != nullptr; }

    // Set once by the controller; each is raised only while set.
    const TStateUpdatedEvent& OnConnect() const { return FOnConnect; }
    void SetOnConnect(TStateUpdatedEvent value) { FOnConnect = std::move(value); }
    const TStateUpdatedEvent& OnDisconnect() const { return FOnDisconnect; }
    void SetOnDisconnect(TStateUpdatedEvent value) { FOnDisconnect = std::move(value); }
    const TStateUpdatedEvent& OnStarting() const { return FOnStarting; }
    void SetOnStarting(TStateUpdatedEvent value) { FOnStarting = std::move(value); }
    const TStateUpdatedEvent& OnStopping() const { return FOnStopping; }
    void SetOnStopping(TStateUpdatedEvent value) { FOnStopping = std::move(value); }

private:
    void StartOpenVPN();
    // The handlers of one attempt's process manager; an attempt number that is no longer the current one
    // (its process manager has been dropped or replaced) makes them do nothing.
    void ProcessStarted(std::uint64_t Attempt);
    void ProcessOutputLine(std::uint64_t Attempt, const QString& Line);
    void ProcessTerminated(std::uint64_t Attempt);
    bool IsCurrent(std::uint64_t Attempt) const { return FOpenVPNInst && Attempt == FAttempt; }

    void SetState(TOpenVPNStateExItem Item);
    void Raise(const TStateUpdatedEvent& Event) const;
    void StopOpenVPN();
    void ResetInstance();
    // Sends the command; after a successful send waits for its reply, serving the process meanwhile.
    // False when it could not be sent, or no reply came ("Connection aborted").
    bool SendManagementCommand(const QString& Command, bool ShowInLog = true);

    TOpenVPNStateEx FState;
    QString FAssignedIP;
    std::shared_ptr<IOpenVPNProcessManager> FOpenVPNInst;
    QString FUsername, FPassword;
    TStateUpdatedEvent FOnStopping, FOnStarting, FOnConnect, FOnDisconnect;
    IVPNServerPtr FServer;
    std::uint64_t FAttempt = 0;
};

} // namespace Quelmar
