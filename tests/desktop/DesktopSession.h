#pragma once
// A private desktop session for one test: an X server of its own (Xvfb, no window manager), a private
// session bus with the fake desktop hosts, a private system bus, private XDG folders and QUELMAR_ROOT, a
// sound sink for libcanberra, and the programs the test starts in it. Everything it started ends with it,
// by pid, also when the test fails.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "PrivateBus.h"
#include "TestSupport.h"

namespace Quelmar::Testing {

// A program started by a test, with its standard output on a pipe (and, when asked, its standard input).
// Ended by its pid when it goes: SIGTERM, then SIGKILL after a grace.
class TSessionProcess {
public:
    TSessionProcess(const QStringList& argv, const QStringList& environment, const QString& errorLog,
                    bool withInput = false, int extraFd = -1);
    ~TSessionProcess();
    TSessionProcess(const TSessionProcess&) = delete;
    TSessionProcess& operator=(const TSessionProcess&) = delete;

    pid_t Pid() const { return FPid; }
    // The probe's socket of the program; empty when it was started without one.
    const QString& ProbeSocket() const { return FProbeSocket; }
    void SetProbeSocket(const QString& path) { FProbeSocket = path; }

    // The next line of standard output without its line break; empty when none comes in time or it ended.
    QString ReadLine(int timeoutMs = Guard);
    bool Write(const QByteArray& bytes);
    int InputFd() const { return FIn; }
    int OutputFd() const { return FOut; }
    // The wait status once it has ended within the time; nullopt while it runs.
    std::optional<int> Wait(int timeoutMs = Guard);
    // Ends it: SIGTERM, then SIGKILL after the grace. False when it had to be killed.
    bool Terminate();

private:
    pid_t FPid = 0;
    int FOut = -1;
    int FIn = -1;
    QByteArray FBuffer;
    QString FProbeSocket;
};

// A file as it stands: device, inode and change time. An inode number comes back soon after its file goes,
// so the time tells a later file from the one seen.
struct TFileStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    std::int64_t ChangedNs = 0;
    bool operator==(const TFileStamp&) const = default;
};
// The path itself, a link not followed; nullopt when there is nothing.
std::optional<TFileStamp> FileStamp(const QString& path);

// The user of this test's desktop programs: a uid of its own, with the service's group, so that desktop tests
// running side by side never reach each other's programs (the tray's Exit ends every manager of its user).
struct TTestUser {
    uid_t Uid = 0;
    gid_t Gid = 0;
};
// Makes the test's user known to this process and all it starts: a private mount namespace whose
// /etc/passwd has an entry for it (the bus daemon refuses a uid it cannot look up), the host's untouched.
// Call it first in main, before any thread. Without root, or when it fails (the reason is on standard
// error), the test has no user of its own and its programs run as the test does.
void EnterTestUser();
std::optional<TTestUser> TestUser();

// While it lives, this process's effective uid and gid are the test's user's (when it has one): the
// session's programs take their window channel only from their own user. Process-wide, so kept short.
class TAsTestUser {
public:
    TAsTestUser();
    ~TAsTestUser();
    TAsTestUser(const TAsTestUser&) = delete;
    TAsTestUser& operator=(const TAsTestUser&) = delete;

private:
    bool FSwitched = false;
    gid_t FGid = 0;
};

// The window channel as the session's user speaks it.
namespace UserWindowChannel {
bool WindowExists(const QString& className);
std::int32_t SendMessage(const QString& className, std::uint32_t message, std::uint32_t wParam = 0,
                         std::uint32_t lParam = 0);
std::int32_t SendCopyData(const QString& className, std::uint32_t dwData, const QString& text);
// The bytes as they stand (SendRawWindowRequest).
std::int32_t SendRaw(const QString& className, const QByteArray& bytes);
} // namespace UserWindowChannel

class TDesktopSession {
public:
    struct TOptions {
        // 2: two screens side by side, joined with Xinerama.
        int Screens = 1;
        // Another user: the XDG folders belong to it and the programs run as it. When none is given, the
        // test's user (TestUser) when it has one.
        std::optional<uid_t> Uid;
        gid_t Gid = 0;
        std::vector<gid_t> Groups;
        // A system bus the test already runs (the service harness's); otherwise the session makes one.
        TPrivateBus* SystemBus = nullptr;
        // The folder whose programs Start() names; the build's program folder when empty.
        QString ProgramFolder;
        // The fake notification and status-notifier hosts on the session bus.
        bool DesktopHosts = true;
        // A QUELMAR_ROOT the test already made (the service harness's); otherwise the session makes one.
        QString Root;
    };

    TDesktopSession() : TDesktopSession(TOptions()) {}
    explicit TDesktopSession(const TOptions& options);
    ~TDesktopSession();
    TDesktopSession(const TDesktopSession&) = delete;
    TDesktopSession& operator=(const TDesktopSession&) = delete;

    // False when a part did not come up (the reason is on standard error).
    bool IsRunning() const { return FRunning; }
    QString Display() const { return QStringLiteral(":%1").arg(FDisplay); }
    int DisplayNumber() const { return FDisplay; }
    QString Folder() const { return FDir.path(); }
    QString RuntimeFolder() const { return Folder() + QStringLiteral("/runtime"); }
    QString HomeFolder() const { return Folder() + QStringLiteral("/home"); }
    QString ConfigHome() const { return Folder() + QStringLiteral("/config"); }
    QString DataHome() const { return Folder() + QStringLiteral("/data"); }
    QString Root() const { return FRoot ? FRoot->Path() : FOptions.Root; }
    std::optional<uid_t> Uid() const { return FOptions.Uid; }
    TPrivateBus& SessionBus() { return *FSessionBus; }
    TPrivateBus& SystemBus() { return FOptions.SystemBus ? *FOptions.SystemBus : *FOwnSystemBus; }
    pid_t XServerPid() const { return FXServer ? FXServer->Pid() : 0; }
    // Pids of every process the session runs now.
    std::vector<pid_t> Pids() const;

    // The environment of the session's programs, "NAME=value".
    QStringList Environment() const;
    // Starts a program (a name of the program folder, or a path) as the session's user. With a probe it
    // gets a probe socket of its own in the runtime folder. extraEnvironment ("NAME=value") comes last.
    TSessionProcess& Start(const QString& program, const QStringList& args = {}, bool probe = false,
                           const QStringList& extraEnvironment = {});
    // What a program started in the session has written to standard error, by its file name.
    QString ErrorLog(const QString& programName) const;
    // The same command prefixed so that it runs as the session's user.
    QStringList AsUser(const QStringList& argv) const;
    // Runs a tool of the desktop (xprop, xdotool) in the session and returns its standard output.
    QString Run(const QString& tool, const QStringList& args);

    // Every call the fake desktop hosts got, in order: {"interface", "member", "args": [...]}.
    nlohmann::ordered_json HostCalls();
    // A call to the fake hosts' control interface; its first reply value.
    QVariant HostControl(const QString& method, const QVariantList& args = {});

    // Sound: a WAV for the event id in the test theme, and the files the sink has written so far.
    void AddSound(const QString& eventId);
    QStringList SoundFiles() const;

private:
    void StartXServer();
    void RemoveDisplayFiles();
    void MakeFolders();
    void GiveToUser(const QString& path) const;

    TOptions FOptions;
    QTemporaryDir FDir;
    std::optional<ScopedRoot> FRoot;
    bool FRunning = false;
    int FDisplay = -1;
    int FProbeCount = 0;
    std::unique_ptr<TSessionProcess> FXServer;
    // The X server's socket and lock as it made them: a killed server leaves them behind.
    std::vector<std::pair<QString, TFileStamp>> FDisplayFiles;
    std::unique_ptr<TPrivateBus> FSessionBus;
    std::unique_ptr<TPrivateBus> FOwnSystemBus;
    std::list<std::unique_ptr<TSessionProcess>> FProcesses;
    std::optional<QDBusConnection> FHostConnection;
};

} // namespace Quelmar::Testing
