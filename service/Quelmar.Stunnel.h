#pragma once
// stunnel for the servers that are reached through it: the server's configuration, made usable and safe to
// run as root, and one stunnel process per connection attempt.

#include <QString>
#include <QStringList>
#include <memory>

#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.ServerCollection.ConfigFile.h"
#include "Quelmar.WinProcess.h"

namespace Quelmar {

// A stunnel configuration: lines of a name, "=" and a value. A line's name is the text before its first
// "=", trimmed, compared without regard to case; a line without "=" has none. Values are the text after the
// "=", untrimmed.
class TStunnelConfig : public TTextConfigFile {
public:
    bool ParamMatches(int lineIndex, const QString& name) const override;

    // Keeps blank lines, comments, section headers and the options stunnel needs to carry a tunnel
    // (client, accept, connect, cert, key, CAfile, verify, verifyChain, verifyPeer, checkHost, checkIP, sni,
    // options, ciphers, ciphersuites, sslVersion, sslVersionMin, sslVersionMax, delay, retry, TIMEOUT*);
    // every other line goes, CApath too (a folder of certificates cannot be held to the file rule below).
    // "foreground = yes" becomes the first line, so stunnel stays the launcher's child. Returns what was
    // removed ("option 'name'", or "line 'text'" for a line that is no option); a file already in this
    // form stays unchanged.
    QStringList RestrictOptions();
    // Holds the files that stunnel opens as root to the configuration's own folder: every "key" and
    // "CAfile" must name a regular file there by its bare name (no "/"), and every "cert" becomes the
    // absolute path of its file-name part there (of the configuration's own name with ".pem" when that part
    // is empty) and must be one too. A link, a FIFO, a folder or a missing file does not count: such a
    // line goes and is returned as "option 'name': ..."; a file already in this form stays unchanged.
    QStringList RestrictFiles(const QString& configFile);
    // Whether every "accept" is "localhost" or a plain dotted address of 127.0.0.0/8, a colon and a plain
    // port of 1 to 65535 (also when there is none).
    bool AcceptsOnLoopbackOnly() const;
    // Why stunnel would not read the lines, written in their encoding, as they stand (a line over 1,024
    // bytes, which stunnel splits, or NUL bytes, which end its lines); empty when it would.
    QString UnreadableReason() const;
};

class IStunnelProcessManager : public virtual IConsoleProcessManager {};

// One stunnel process for one server; its configuration file is stunnel's only argument and its folder is
// the working folder. Registered transient in the container, with FLog and FCfg injected.
class TStunnelProcessManager : public TConsoleProcessManager, public virtual IStunnelProcessManager {
public:
    // Resolves a new manager from the program's container on the main thread (the caller waits).
    static std::shared_ptr<TStunnelProcessManager> CreateInstance(const QString& ServerName,
                                                                  const QString& ConfigFile);

    // Null before Start and after the process manager has been disposed.
    TStunnelConfig* Config() const { return FConfig.get(); }

    // Makes the configuration usable from its folder and safe to run as root (runs at the start): the
    // "compression" line goes, RestrictOptions and RestrictFiles run (what they remove is logged), and the
    // file is saved when anything changed. Raises "Parameter 'cert' not found" when no "cert" line is left
    // after them (also when the file is missing); the file then stays as it is. A file with a line over
    // 1,024 bytes or a NUL byte, as stunnel would read it before or after these changes, or with an
    // "accept" that AcceptsOnLoopbackOnly refuses, is refused whole: "The stunnel configuration is refused:
    // ..." is raised, the file stays as it is and Config holds no lines (so OpenVPN finds no endpoint). The
    // file is read by FileHelpers::ReadFileAt: a link, or a file with a second name, raises EFOpenError.
    void PrepareConfig();

protected:
    QString GetExePath() override;
    QString GetCommandLine() override;
    QString GetWorkingDir() override;
    bool DoStart() override;
    void Initialize() override;
    void Dispose() override;

private:
    std::unique_ptr<TStunnelConfig> FConfig;
    QString FServerName;
    QString FConfigFile;
};

// Runs stunnel for the connection attempts of the OpenVPN manager: one process manager at a time. A
// container singleton with FLog, FCfg and FSvc injected; used on the main thread, held by shared_ptr.
class TStunnelManager : public std::enable_shared_from_this<TStunnelManager> {
public:
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;
    std::shared_ptr<IQuelmarService> FSvc;

    // Cleanup, then the names of the server's configuration
    // ("<AppTempPath>/<server>/<StunnelConfigFileName>"); when that file is missing the service controller is
    // asked for it. A server name that is not a plain file name is logged and gets no configuration, so the
    // start fails.
    void LoadConfiguration(const QString& ServerName);
    // Starts stunnel for the loaded configuration. A failure is logged ("Error starting Stunnel: ...") and
    // the process manager stays held, so ProcessRunning stays True until Cleanup.
    void StartProcess();
    // Ends the held stunnel process; its end notification then releases it.
    void StopProcess();
    // Releases the held process manager (which kills a process that still runs) and forgets the names.
    void Cleanup();

    bool ProcessRunning() const { return FStunnelInst != nullptr; }
    // The held process manager's configuration; null when none is held.
    TStunnelConfig* Config() const;
    // Serves the held process's lines and end until stunnel says its configuration is in place (it then
    // accepts on its endpoint), at most TimeoutMs. False when it did not say so in time or ended first, and
    // at once when its start failed.
    bool WaitReady(int TimeoutMs);

private:
    void StunnelStarted(IProcessManager* Sender);
    void StunnelTerminated(IProcessManager* Sender);

    std::shared_ptr<IStunnelProcessManager> FStunnelInst;
    QString FServerName;
    QString FConfigFile;
    bool FStarted = false; // the held process manager's Start succeeded
    bool FReady = false;   // the held process said "Configuration successful"
};

} // namespace Quelmar
