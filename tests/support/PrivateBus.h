#pragma once
// A private dbus-daemon for one test, in place of the system bus (or, in its session form, of the desktop's
// session bus). Start it after QUELMAR_ROOT and any namespace are set: a service it activates inherits the
// daemon's whole environment.

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "ShellTestSupport.h"

namespace Quelmar::Testing {

// A file of the source tree, by its path from the top ("shared/dbus/...").
QString SourceFile(const QString& relativePath);
// A copy of the repository's bus policy, written into folder, in which group takes the place of the group
// "quelmar" (so its members may call the service); the copy's path, for TOptions::PolicyFile. Empty when
// the policy names no such group or the copy cannot be written.
QString WriteGroupPolicy(const QString& folder, const QString& group);
// The name of a group of the group database; empty when it has none.
QString GroupName(gid_t gid);

class TPrivateBus {
public:
    enum class TKind {
        // Type system, with the system bus's default policy, the service's policy and the fake's rule.
        System,
        // Type session, no policy: everybody owns and calls everything.
        Session,
    };
    struct TOptions {
        TKind Kind = TKind::System;
        // The service's bus policy to include (System only); the repository's when empty.
        QString PolicyFile;
        // The environment variable that tells programs the bus's address; by default the one of its kind.
        const char* AddressVariable = nullptr;
        // In place of PolicyFile, every policy in this folder, as the system bus reads its system.d.
        QString PolicyFolder = {};
        // A folder of activation files read besides the bus's own (AddService).
        QString ServiceFolder = {};
    };

    TPrivateBus() : TPrivateBus(TOptions()) {}
    explicit TPrivateBus(const TOptions& options);
    ~TPrivateBus();
    TPrivateBus(const TPrivateBus&) = delete;
    TPrivateBus& operator=(const TPrivateBus&) = delete;

    // False when the daemon did not start (the reason is on standard error).
    bool IsRunning() const { return !FAddress.isEmpty(); }
    // "unix:path=..." (path sockets only, so that other network namespaces reach it too).
    const QString& Address() const { return FAddress; }
    // Activation: the daemon itself starts the command (no helper, no change of user) for the name.
    void AddService(const QString& name, const QString& command);
    // A new connection of this test to the bus, closed when the bus goes.
    QDBusConnection Connect();

private:
    QTemporaryDir FDir;
    std::unique_ptr<ScopedEnv> FEnv;
    std::unique_ptr<ChildProcess> FDaemon;
    QString FAddress;
    QStringList FConnections;
};

} // namespace Quelmar::Testing
