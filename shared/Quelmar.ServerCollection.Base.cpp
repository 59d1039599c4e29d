/*
 * Stores each server's properties behind its own spin lock and counts changes across all servers
 * in two process-wide atomic counters. Indexes and sorted lists compare these counters to find out
 * that they have gone stale.
 */
#include "Quelmar.ServerCollection.Base.h"

namespace Quelmar {

std::atomic<std::uint64_t> TBaseServer::FAddressChanges{0};
std::atomic<std::uint64_t> TBaseServer::FPropertyChanges{0};

TBaseServer::TBaseServer(const std::shared_ptr<IVPNServersProvider>& provider) : FOwner(provider) {}

TServerProperties TBaseServer::GetProperties() {
    return PropertiesCopy();
}

TServerProperties TBaseServer::PropertiesCopy() const {
    std::lock_guard lock(FPropertiesLock);
    return FProperties;
}

void TBaseServer::SetProperties(const TServerProperties& value) {
    std::lock_guard lock(FPropertiesLock);
    // The old address is read before Assign merges, so the address counter moves only when the
    // merge actually changes IP.
    const std::int32_t address = FProperties.IP;
    if (FProperties.Assign(value)) FPropertyChanges.fetch_add(1, std::memory_order_release);
    if (FProperties.IP != address) FAddressChanges.fetch_add(1, std::memory_order_release);
}

void TBaseServer::SetPropertiesIP(IPv4 address) {
    std::lock_guard lock(FPropertiesLock);
    // Setting the same address counts nothing; a new address moves both counters.
    if (FProperties.IP == address.Raw()) return;
    FProperties.IP = address.Raw();
    FPropertyChanges.fetch_add(1, std::memory_order_release);
    FAddressChanges.fetch_add(1, std::memory_order_release);
}

} // namespace Quelmar
