#include "Quelmar.ServerCollection.Base.h"

namespace Quelmar {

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
    FProperties.Assign(value);
}

void TBaseServer::SetPropertiesIP(IPv4 address) {
    std::lock_guard lock(FPropertiesLock);
    FProperties.IP = address.Raw();
}

} // namespace Quelmar
