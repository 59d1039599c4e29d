#pragma once
// The bases of servers and server catalogues.

#include <QString>
#include <memory>
#include <mutex>
#include <type_traits>

#include "Quelmar.DataProviders.Core.h"
#include "Quelmar.ServerCollection.Properties.h"

namespace Quelmar {

// A server with its properties and a weak reference to the catalogue that made it. The properties are
// merged under a lock of their own: load updates, ping results and saves reach them from several threads.
class TBaseServer : public IVPNServer, public IPropertiesHolder {
public:
    // Keeps the catalogue only weakly: the catalogue owns its servers, not the other way round.
    explicit TBaseServer(const std::shared_ptr<IVPNServersProvider>& provider);
    ~TBaseServer() override = default;
    TBaseServer(const TBaseServer&) = delete;
    TBaseServer& operator=(const TBaseServer&) = delete;

    // A copy, taken under the lock.
    TServerProperties GetProperties() override;
    // Merges the value in (TServerProperties::Assign).
    void SetProperties(const TServerProperties& value) override;
    // The same copy, for const callers.
    TServerProperties PropertiesCopy() const;

    // Nothing here; the profile-backed servers answer.
    QString GetName() override { return QString(); }
    IPv4 GetIP() override { return IPv4(); }
    std::uint32_t GetPort() override { return 0; }
    QString GetProtocol() override { return QString(); }
    virtual void SetPort(std::uint32_t) {}
    virtual void SetProtocol(const QString&) {}

protected:
    // Replaces the address itself, without a merge.
    void SetPropertiesIP(IPv4 address);

    std::weak_ptr<IVPNServersProvider> FOwner;

private:
    mutable std::mutex FPropertiesLock;
    TServerProperties FProperties = TServerProperties::Empty();
};
using TBaseServerPtr = std::shared_ptr<TBaseServer>;

// A catalogue of servers of class T (which derives from TBaseServer): lookups over GetServers.
template <class T> class TBaseServersProvider : public IVPNServersProvider {
    static_assert(std::is_base_of_v<TBaseServer, T>, "a catalogue lists servers");

public:
    // A new list of the servers whose GetIP equals the address.
    virtual IVPNServerListPtr GetByIP(IPv4 address) {
        auto found = std::make_shared<TVPNServerList>();
        // Held here: the catalogue may publish a new list meanwhile.
        const IVPNServerListPtr servers = GetServers();
        for (const IVPNServerPtr& server : *servers)
            if (server->GetIP() == address) found->push_back(server);
        return found;
    }
    // The first server of that name, letter case ignored; null when there is none.
    virtual IVPNServerPtr GetByName(const QString& name) {
        const IVPNServerListPtr servers = GetServers();
        for (const IVPNServerPtr& server : *servers)
            if (server->GetName().compare(name, Qt::CaseInsensitive) == 0) return server;
        return nullptr;
    }
    IVPNServerListPtr GetServers() override = 0;
};

} // namespace Quelmar
