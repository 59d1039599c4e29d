/*
 * Builds a journey's whole environment in a fixed order: the constructor picks the group and user,
 * writes a group policy, starts the service harness, then adds the extra server addresses with
 * their forwarding, writes the profiles, the location database and the country icons, and
 * optionally starts the fake provider. WriteSettings and NewDesktop run after construction and
 * depend on FService being set. WriteSettings also reads FProvider to choose the provider URL. The
 * destructor drops the provider before the service, the reverse of creation.
 */
#include "JourneySession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "FakeProvider.h"
#include "FileHelpers.h"
#include "GeoTestSupport.h"
#include "Paths.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"

namespace Quelmar::Testing {

namespace {

// The lab's server answers on two more addresses, forwarded to its own in the server namespace.
const QString AmsterdamAddress = QStringLiteral("198.18.0.11");
const QString NewYorkAddress = QStringLiteral("198.18.0.12");

// WriteLocationDatabase and WriteSettings both use this, so the database written is the one the
// settings name.
QString LocationDatabase() {
    return Paths::SystemPath(QStringLiteral("/opt/quelmar-journey/IP2LOCATION-LITE-DB5.BIN"));
}

// Every failure here raises ELabError with one shared prefix.
void Fail(const QString& what) {
    throw ELabError(QStringLiteral("journey: ") + what);
}

} // namespace

TJourneySession::TJourneySession(bool Provider) {
    // The policy names the group the service gives its pipe and machine key, which the desktop user joins;
    // the root is open to it.
    FGroup = TServiceSession::ClientsGroup();
    // The journey's own user when it has one: journeys running side by side never reach each other's
    // programs.
    FUid = TestUser() ? TestUser()->Uid : TServiceSession::SpareUid();
    TServiceSession::TOptions options;
    options.PolicyFile =
        TServiceSession::WriteGroupPolicy(FPolicyDir.path(), TServiceSession::GroupName(FGroup));
    options.OpenRoot = true;
    // The service must exist before the helpers below, since AddServerAddresses and WriteProfiles
    // reach the lab and the profile folder through FService.
    FService = std::make_unique<TServiceSession>(QStringLiteral(QUELMAR_BINARY_DIR "/bin"), options);
    AddServerAddresses();
    WriteProfiles();
    WriteLocationDatabase();
    CopyCountryIcons();
    if (Provider) {
        // It is created in the lab's server namespace and serves PublicAddress as the body of
        // ipdist/ipshow.php, the same path WriteSettings puts in the provider URL.
        FProvider = std::make_unique<TFakeProvider>(QString(TLab::OutsideAddress), Lab().ServerNamespace());
        FProvider->Put(QStringLiteral("ipdist/ipshow.php"), PublicAddress.toUtf8());
    }
}

TJourneySession::~TJourneySession() {
    // Resets in the reverse of creation order, so the provider goes first while the service and
    // its lab still exist.
    FProvider.reset();
    FService.reset();
}

void TJourneySession::AddServerAddresses() {
    // Each extra address is a single-host /32 on the server's interface, so the server namespace
    // accepts packets sent to it.
    for (const QString& address : {AmsterdamAddress, NewYorkAddress})
        Lab().RunInServer({"ip", "addr", "add", address + QStringLiteral("/32"), "dev", "lab-srv"});
    // The rules file lives in the temporary policy folder, and its destination NAT rewrites both
    // extra addresses to the lab server's own.
    const QString rules = FPolicyDir.filePath(QStringLiteral("forward.nft"));
    WriteFile(rules, QStringLiteral("table ip quelmar-journey {\n"
                                    "  chain prerouting {\n"
                                    "    type nat hook prerouting priority dstnat;\n"
                                    "    ip daddr { %1, %2 } dnat to %3\n"
                                    "  }\n"
                                    "}\n")
                         .arg(AmsterdamAddress, NewYorkAddress, QString(TLab::ServerAddress))
                         .toUtf8());
    Lab().RunInServer({"nft", "-f", rules});
}

void TJourneySession::WriteProfiles(const QList<std::pair<QString, QString>>& Extra) {
    QDir folder(FService->ProfileFolder());
    // Every existing file is removed first, so a second call with other Extra pairs replaces the
    // earlier set rather than adding to it.
    for (const QString& file : folder.entryList(QDir::Files))
        folder.remove(file);
    QList<std::pair<QString, QString>> servers = {
        {Frankfurt, QString(TLab::ServerAddress)}, {Amsterdam, AmsterdamAddress}, {NewYork, NewYorkAddress}};
    servers += Extra;
    const QString profile = Lab().Profile(TLabPath::Udp);
    // The match includes the trailing space, so only the address changes and the rest of the line
    // stays. If the lab profile lacks this exact text, no replacement happens and every profile
    // keeps the lab server's address.
    const QString remote = QStringLiteral("remote %1 ").arg(TLab::ServerAddress);
    for (const auto& [name, address] : servers) {
        QString text = profile;
        text.replace(remote, QStringLiteral("remote %1 ").arg(address));
        WriteFile(folder.filePath(name + QStringLiteral(".ovpn")), text.toUtf8());
    }
}

void TJourneySession::WriteLocationDatabase() {
    // The servers' addresses in their cities; the client's own and its public address in Paris.
    const std::vector<TRange> ranges = {
        {Addr("0.0.0.0"), "-", 0, 0},
        {Addr("198.18.0.1"), "de", 50.11f, 8.68f},
        {Addr("198.18.0.2"), "fr", 48.86f, 2.35f},
        {Addr("198.18.0.3"), "-", 0, 0},
        {Addr("198.18.0.11"), "nl", 52.37f, 4.89f},
        {Addr("198.18.0.12"), "us", 40.71f, -74.01f},
        {Addr("198.18.0.13"), "-", 0, 0},
        {Addr("198.18.77.0"), "fr", 48.86f, 2.35f},
        {Addr("198.18.78.0"), "-", 0, 0},
    };
    const QString file = LocationDatabase();
    // The parent folder is created first because WriteFile is given the full path.
    QDir().mkpath(QFileInfo(file).path());
    WriteFile(file, BuildDatabase(ranges, true));
}

void TJourneySession::CopyCountryIcons() {
    const QDir built(QStringLiteral(QUELMAR_BINARY_DIR "/share/icons"));
    const QString icons = Paths::DataFolder() + QStringLiteral("/Icons");
    QDir().mkpath(icons);
    // QFile::copy does not overwrite an existing file, so icons left from an earlier run stay as
    // they were.
    for (const QString& file : built.entryList({QStringLiteral("*.ico")}, QDir::Files))
        QFile::copy(built.filePath(file), icons + QLatin1Char('/') + file);
    // The check looks at the target folder, not the copy results, so a folder already holding
    // icons passes even if nothing was copied.
    if (QDir(icons).isEmpty()) Fail(QStringLiteral("no country icons in ") + built.path());
}

void TJourneySession::WriteSettings(bool StoredCredentials) {
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey(QStringLiteral("Software\\Quelmar"), true))
        Fail(QStringLiteral("cannot open the settings"));
    reg.WriteBool(QStringLiteral("UpdateServersOnAppStart"), false);
    reg.WriteBool(QStringLiteral("VersionCheckScheduled"), false);
    reg.WriteBool(QStringLiteral("SoundNotifications"), true);
    reg.WriteString(QStringLiteral("IP2LocFilePath"), LocationDatabase());
    // Without a provider, the setting is written as an empty string.
    reg.WriteString(QStringLiteral("PublicIPProviders"),
                    FProvider ? FProvider->Url(TProviderPort::Https, QStringLiteral("ipdist/ipshow.php"))
                              : QString());
    // These are cleared on every call. Only SaveCredentials and Credentials are written back, and
    // only when StoredCredentials is set.
    for (const char* name : {"SaveCredentials", "Credentials", "LastConnectedServer", "FavoriteServers"})
        reg.DeleteValue(QString::fromLatin1(name));
    if (!StoredCredentials) return;
    // The sealing binds to the service's machine key: the service must have started once.
    if (FService->Call(QStringLiteral("CheckAlive")).type() != QDBusMessage::ReplyMessage)
        Fail(QStringLiteral("the service did not start"));
    const QString sealed = FService->Seal(Lab().User(), Lab().Password());
    // An empty sealed string is treated as failure.
    if (sealed.isEmpty()) Fail(QStringLiteral("cannot seal the credentials"));
    // This runs only after sealing succeeded, so any earlier failure leaves both values deleted.
    reg.WriteBool(QStringLiteral("SaveCredentials"), true);
    reg.WriteString(QStringLiteral("Credentials"), sealed);
}

std::unique_ptr<TDesktopSession> TJourneySession::NewDesktop() {
    TDesktopSession::TOptions options;
    options.Uid = FUid;
    options.Gid = FGroup;
    options.Groups = {FGroup};
    // The desktop's system bus is the harness's private bus and its root is the service's root, so
    // desktop programs reach the service under test.
    options.SystemBus = &FService->PrivateBus();
    options.Root = FService->Root();
    auto desktop = std::make_unique<TDesktopSession>(options);
    // These are the two sounds that the SoundNotifications setting turns on.
    desktop->AddSound(QStringLiteral("Quelmar.Connected"));
    desktop->AddSound(QStringLiteral("Quelmar.Disconnected"));
    return desktop;
}

} // namespace Quelmar::Testing
