#pragma once
// The user's whole set-up for the journeys and the GUI connect benchmark: the service harness (lab, root,
// private system bus activating the built QuelmarSvc) with three servers the location database places in
// Germany, the Netherlands and the United States, the fake provider answering the public address, and a
// private desktop session whose programs run as a throw-away user in the service's group and use the
// harness's bus as their system bus.
//
//   TJourneySession journey;                  // before any thread: the harness enters the lab's namespace
//   journey.WriteSettings(false);             // no stored credentials
//   auto desktop = journey.NewDesktop();
//   TSessionProcess& manager = desktop->Start("Quelmar", {}, true);

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <sys/types.h>

#include "DesktopSession.h"
#include "ServiceSession.h"

namespace Quelmar::Testing {

class TFakeProvider;

class TJourneySession {
public:
    // The servers of the profile folder, in the order of their names.
    static inline const QString Frankfurt = QStringLiteral("Germany-Frankfurt-1");
    static inline const QString Amsterdam = QStringLiteral("Netherlands-Amsterdam-1");
    static inline const QString NewYork = QStringLiteral("US-NewYork-1");
    // The address the fake provider reports as the public one; the database puts it in Paris.
    static inline const QString PublicAddress = QStringLiteral("198.18.77.7");

    // With Provider, the fake provider answers the public address (code 35 follows a connection).
    // Raises ELabUnavailable when the machine cannot run the lab, ELabError when a part does not start.
    explicit TJourneySession(bool Provider = true);
    ~TJourneySession();
    TJourneySession(const TJourneySession&) = delete;
    TJourneySession& operator=(const TJourneySession&) = delete;

    TServiceSession& Service() { return *FService; }
    TLab& Lab() { return FService->Lab(); }
    // The throw-away user the desktop programs run as, in the group the pipe socket, the machine key and
    // the profile folders use ("quelmar", else root's) and no other.
    uid_t User() const { return FUid; }
    gid_t Group() const { return FGroup; }

    // The machine settings of a journey: nothing fetched at the start, the provider (or nothing) for
    // every URL list, the location database, sounds on. With StoredCredentials the lab's credentials are
    // stored as the manager stores them, so it opens on the server list; without, nothing is stored.
    void WriteSettings(bool StoredCredentials);
    // Replaces the profile folder's servers by the three of this session plus Extra (name, lab address
    // of the server) pairs.
    void WriteProfiles(const QList<std::pair<QString, QString>>& Extra = {});

    // A new desktop session for the programs of the build's program folder.
    std::unique_ptr<TDesktopSession> NewDesktop();

    // The programs of the session's root still running in the lab's namespace, by file name ("Quelmar",
    // "QuelmarTray", "openvpn").
    QList<pid_t> Running(const QString& Program) const { return FService->ProcessesOf(Program); }

private:
    void AddServerAddresses();
    void WriteLocationDatabase();
    void CopyCountryIcons();

    QTemporaryDir FPolicyDir;
    uid_t FUid = 0;
    gid_t FGroup = 0;
    std::unique_ptr<TServiceSession> FService;
    std::unique_ptr<TFakeProvider> FProvider;
};

} // namespace Quelmar::Testing
