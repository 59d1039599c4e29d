#pragma once
// The bases of servers and server catalogues.

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "Quelmar.DataProviders.Core.h"
#include "Quelmar.ServerCollection.Properties.h"

namespace Quelmar {

// The lock of one server's properties. A read or merge holds it for a few instructions (the record's texts
// are shared, not copied), and walks over thousands of servers take it thousands of times: an atomic flag
// costs a fraction of a mutex there. A waiter yields its time slice.
class TPropertiesLock {
public:
    void lock() noexcept {
        while (FHeld.test_and_set(std::memory_order_acquire))
            while (FHeld.test(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() noexcept { FHeld.clear(std::memory_order_release); }

private:
    std::atomic_flag FHeld;
};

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
    // Calls read with the properties under the lock and returns its result, copying no text: walks over
    // thousands of servers read the few values they need this way. read must not call back into the
    // server, and nothing it keeps may refer into the properties.
    template <class F> auto ReadProperties(F&& read) const {
        std::lock_guard lock(FPropertiesLock);
        return std::forward<F>(read)(static_cast<const TServerProperties&>(FProperties));
    }

    // The catalogue that made the server; null once it is gone.
    std::shared_ptr<IVPNServersProvider> Owner() const { return FOwner.lock(); }
    // How many times a server's properties address has changed in this process so far: an index by
    // address built before the count moved may miss a server.
    static std::uint64_t AddressChanges() { return FAddressChanges.load(std::memory_order_acquire); }
    // How many times any server's properties have changed in this process so far: a list sorted by their
    // values before the count moved may be out of order now.
    static std::uint64_t PropertyChanges() { return FPropertyChanges.load(std::memory_order_acquire); }

    // Whether both servers were made by the same catalogue (both without one count as the same).
    bool SameOwner(const TBaseServer& other) const {
        return !FOwner.owner_before(other.FOwner) && !other.FOwner.owner_before(FOwner);
    }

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
    static std::atomic<std::uint64_t> FAddressChanges;
    static std::atomic<std::uint64_t> FPropertyChanges;
    mutable TPropertiesLock FPropertiesLock;
    TServerProperties FProperties = TServerProperties::Empty();
};
using TBaseServerPtr = std::shared_ptr<TBaseServer>;

// Asks the processor early for the object of the server some places ahead in a walk over a list of them.
// The servers lie far apart in memory, and a walk over thousands would otherwise wait for each in turn.
template <class List> void PrefetchAhead(const List& servers, std::size_t i) {
    constexpr std::size_t Ahead = 8;
    if (i + Ahead >= servers.size()) return;
    const auto* object = reinterpret_cast<const char*>(servers[i + Ahead].get());
    using TObject = std::remove_cvref_t<decltype(*servers[i + Ahead])>;
    for (std::size_t offset = 0; offset < sizeof(TObject); offset += 64)
        __builtin_prefetch(object + offset);
}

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
