#pragma once
// Stands in for the server catalogue until it joins this branch: the prepared server of one connection (a
// temporary copy of its profile with the configured protocol and port) and the stunnel test. Replaced by
// the catalogue then; nothing else is meant to use it.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "IPHelpers.h"
#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.ServerCollection.h"

namespace Quelmar {

class IVPNServer {
public:
    virtual ~IVPNServer() = default;
    virtual QString GetName() = 0;
    virtual IPv4 GetIP() = 0;
    virtual QString GetProtocol() = 0;
    virtual std::uint32_t GetPort() = 0;
};
using IVPNServerPtr = std::shared_ptr<IVPNServer>;

extern const QStringList OvpnWindowsOnlyOptions;

class TOpenVPNServer : public IVPNServer {
public:
    TOpenVPNServer(const QString& name, const QString& fullPath);
    ~TOpenVPNServer() override;
    QString GetName() override { return FName; }
    IPv4 GetIP() override { return IPv4(); }
    QString GetProtocol() override { return QString(); }
    std::uint32_t GetPort() override { return 0; }
    const QString& FullPath() const { return FFullPath; }
    TOvpnFile& Config() { return FConfig; }

private:
    QString FName;
    QString FFullPath;
    TOvpnFile FConfig;
};

class TOpenVPNServersProvider {
public:
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;

    IVPNServerPtr InitializeServer(const QString& ServerName);
    static bool IsStunnel(const IVPNServerPtr& AServer);
};

} // namespace Quelmar
