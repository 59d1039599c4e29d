/*
 * Prepares the server of one connection by copying its ".ovpn" profile from the configured profile
 * folder into the application's temporary folder and setting the configured protocol on that copy.
 * The copy lives as long as the server object: the destructor deletes it. IsStunnel tells a
 * stunnel profile apart either by its name or by a "#stunnel" parameter in the profile.
 */
#include "CatalogueStandIn.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Quelmar {

// Names of OpenVPN profile options that apply only on Windows.
const QStringList OvpnWindowsOnlyOptions{
    QStringLiteral("block-outside-dns"), QStringLiteral("ip-win32"),   QStringLiteral("tap-sleep"),
    QStringLiteral("register-dns"),      QStringLiteral("dhcp-renew"), QStringLiteral("dhcp-release"),
    QStringLiteral("dhcp-pre-release"),  QStringLiteral("win-sys"),    QStringLiteral("allow-nonadmin"),
    QStringLiteral("windows-driver"),    QStringLiteral("show-net-up")};

TOpenVPNServer::TOpenVPNServer(const QString& name, const QString& fullPath)
    : FName(name), FFullPath(fullPath) {
    FConfig.SetFileName(fullPath);
}

TOpenVPNServer::~TOpenVPNServer() {
    // The path is the temporary copy made by InitializeServer, so when the last shared pointer to
    // the server goes, its prepared profile goes with it.
    QFile::remove(FFullPath);
}

IVPNServerPtr TOpenVPNServersProvider::InitializeServer(const QString& ServerName) {
    const QString source = QDir(FCfg->GetValue(TConfigItemID::OpenVPNConfigPath).ToString())
                               .filePath(ServerName + QStringLiteral(".ovpn"));
    // A name holding '/' could point the profile and its copy outside their folders, so it is
    // refused like an empty name or a missing profile. This case is logged and returns null, while
    // a failed copy below raises.
    if (ServerName.isEmpty() || ServerName.contains(QLatin1Char('/')) || !QFileInfo::exists(source)) {
        FLog->Error(QStringLiteral("Configuration file not found (%1). Connection aborted.").arg(source));
        return nullptr;
    }
    const QString folder = FCfg->GetValue(TConfigItemID::AppTempPath).ToString();
    QDir().mkpath(folder);
    const QString copy = QDir(folder).filePath(ServerName + QStringLiteral(".ovpn"));
    // QFile::copy never overwrites, so a copy left from an earlier connection with the same name
    // must be removed first.
    QFile::remove(copy);
    if (!QFile::copy(source, copy)) throw Exception(QStringLiteral("Cannot copy %1").arg(source));
    auto server = std::make_shared<TOpenVPNServer>(ServerName, copy);
    const QString proto = FCfg->GetValue(TConfigItemID::ConnectionProtocol).ToString();
    server->Config().SetParam(QStringLiteral("proto"), proto);
    server->Config().SetAutoSave(true);
    return server;
}

bool TOpenVPNServersProvider::IsStunnel(const IVPNServerPtr& AServer) {
    // A server of any other class is never stunnel. The name test ignores case, so "NL-STUNNEL-1"
    // and "nl-stunnel-1" both match.
    auto* server = dynamic_cast<TOpenVPNServer*>(AServer.get());
    return server && (server->GetName().contains(QStringLiteral("Stunnel"), Qt::CaseInsensitive) ||
                      server->Config().ParamExists(QStringLiteral("#stunnel")));
}

} // namespace Quelmar
