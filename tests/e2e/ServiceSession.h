#pragma once
// The service program as its clients meet it, for the end-to-end tests, the demo and the journeys that run
// the desktop programs against it: the network lab with this process in its client namespace, a temporary
// QUELMAR_ROOT with settings and the lab's profiles, and a private system bus whose activation file names
// the built QuelmarSvc, so the first call starts the service inside the namespace and the root. A pipe
// client records every record the service sends.
//
//   TServiceSession session(programFolder);   // before any thread: it enters the lab's client namespace
//   QCoreApplication app(argc, argv);          // (may come earlier, it starts no thread)
//   session.Call("GetSystemState");            // activates the service
//   session.ConnectPipe();                     // then every record arrives in Records() and OnRecord

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "Lab.h"
#include "PipeClient.h"
#include "PrivateBus.h"
#include "Quelmar.IPC.Messages.h"

namespace Quelmar::Testing {

class TServiceSession {
public:
    // The profiles the session writes, one per path of the lab.
    static inline const QString Udp = QStringLiteral("Lab-UDP");
    static inline const QString Tcp = QStringLiteral("Lab-TCP");
    static inline const QString Stunnel = QStringLiteral("Lab-Stunnel");

    // What a test may change about the session. Each field keeps the session as above when left as it is.
    struct TOptions {
        // The service's bus policy the private bus includes; the repository's when empty.
        QString PolicyFile = {};
        // The temporary root may be entered by every user (0755, as "/" is), so that a client under another
        // uid reaches the pipe and what the service shares with its group; inside, every file and folder
        // keeps the mode the service gives it. Otherwise the root is root's alone (0700).
        bool OpenRoot = false;
        // The standard error of the bus daemon, and so of the service it starts, goes to a file of the
        // session (ServiceErrors) rather than to this process's.
        bool CaptureServiceErrors = false;
    };

    // A copy of the repository's bus policy, written into Folder, in which Group takes the place of the
    // group "quelmar" (so its members may call the service); the copy's path, for TOptions::PolicyFile.
    // Raises ELabError when it cannot be written.
    static QString WriteGroupPolicy(const QString& Folder, const QString& Group);
    // The group the service gives its pipe and machine key (Security::ClientsGroup): "quelmar" where it
    // exists, else root's group. A policy copy for it lets one uid reach both the bus and the pipe.
    static gid_t ClientsGroup();
    static QString GroupName(gid_t Gid);
    // A uid for a client under another user: one of the user database (the bus refuses connections of
    // uids it cannot look up), neither root's nor nobody's ("daemon" where it exists). The bus judges its
    // groups by the process's own, which CommandAs sets: its groups in the database do not matter.
    static uid_t SpareUid();
    // Command run as Uid with Gid as its group and only supplementary group (setpriv), keeping this
    // process's environment (the bus's address, QUELMAR_ROOT) and namespace.
    static QStringList CommandAs(uid_t Uid, gid_t Gid, const QStringList& Command);

    // ProgramFolder holds QuelmarSvc (and QuelmarSeal). Raises ELabUnavailable or ELabError as TLab does,
    // and ELabError when the bus does not start; whatever was made by then is removed again.
    explicit TServiceSession(const QString& ProgramFolder) : TServiceSession(ProgramFolder, TOptions()) {}
    TServiceSession(const QString& ProgramFolder, const TOptions& Options);
    // Stops a running service (SIGTERM, then SIGKILL), then takes down the bus, the root and the lab.
    ~TServiceSession();
    TServiceSession(const TServiceSession&) = delete;
    TServiceSession& operator=(const TServiceSession&) = delete;

    TLab& Lab() { return *FLab; }
    const QString& ProgramFolder() const { return FProgramFolder; }
    QString Root() const { return FRoot.path(); }
    QString ProfileFolder() const;
    // The bus's address, as DBUS_SYSTEM_BUS_ADDRESS holds it for this process and its children.
    const QString& BusAddress() const { return FBus->Address(); }
    QDBusConnection& Bus() { return FConnection; }
    // The bus itself, for a desktop session whose programs use it as their system bus.
    TPrivateBus& PrivateBus() { return *FBus; }

    // A method of the service's interface on the session's connection, waiting as long as a loaded machine
    // needs to start the program.
    QDBusMessage Call(const QString& Method, const QVariantList& Args = {});

    // The service's pid while it holds its name; 0 otherwise.
    pid_t ServicePid();
    // Sends SIGTERM and waits until the program has ended and its name is free; False when it did not.
    bool StopService();
    // Sends SIGKILL, as a crash would end it: nothing of its own clean-up runs, and what it started (OpenVPN,
    // stunnel) stays behind. Waits until the program has ended and its name is free; False when it did not.
    // The next call starts the program again.
    bool KillService();

    // The sealed credentials text, made by QuelmarSeal in the program folder (the protection binds to that
    // folder and the service's machine key, so the service must have started once). Empty on failure.
    QString Seal(const QString& User, const QString& Password) const;

    // Connects a new pipe client (the records start again), retrying while the service binds its socket;
    // False after Timeout ms.
    bool ConnectPipe(int TimeoutMs = 30000);
    const QList<TServiceMessage>& Records() const { return FRecords; }
    // A record as the tests compare it.
    static QString Rec(int Code, const QString& Text);
    // The records from index From on as Rec texts, without log lines (23) and without the codes in Skipped.
    QStringList RecordTexts(qsizetype From = 0, const QList<int>& Skipped = {}) const;
    // Serves the event loop until the record has come after index From; False after GuardMs.
    bool WaitRecord(int Code, const QString& Text, qsizetype From = 0, int GuardMs = 120000);
    // Called for every record as it arrives (log lines, code 23, included).
    std::function<void(const TServiceMessage&)> OnRecord;

    // The running processes of this program (by its file name, "openvpn", "stunnel4") that the session's
    // service started: those with the session's QUELMAR_ROOT in the client namespace. Call it from a thread
    // in that namespace.
    QList<pid_t> ProcessesOf(const QString& Program) const;

    // What the bus daemon and the service wrote to standard error so far, with CaptureServiceErrors;
    // sanitizer reports of the service included.
    QByteArray ServiceErrors() const;

    // The service's newest log file and its text; empty when there is none.
    QString LogFile() const;
    QString LogText() const;

private:
    void WriteSettings();
    void WriteProfiles();
    void RestoreRoot();

    QString FProgramFolder;
    std::unique_ptr<TLab> FLab;
    QTemporaryDir FRoot;
    QByteArray FOldRoot;
    bool FHadRoot = false;
    std::unique_ptr<TPrivateBus> FBus;
    QDBusConnection FConnection{QString()};
    std::unique_ptr<TPipeClient> FPipe;
    QList<TServiceMessage> FRecords;
    QString FErrorFile;
};

// Every disable_ipv6 value of the calling thread's network namespace, by configuration name ("all",
// "default" and one per link).
QMap<QString, QByteArray> DisableIPv6Values();

} // namespace Quelmar::Testing
