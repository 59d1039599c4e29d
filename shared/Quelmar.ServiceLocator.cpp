/*
 * Fills a program's dependency container with the shared registrations and keeps, in an atomic
 * pointer, the container handed over last, so that Container() can give it out anywhere.
 * InitConfiguration registers the logging and then the configuration chain, where each layer is
 * built over the layer below, resolved by name: the registry store over the defaults over the
 * empty-value end. RegisterServices adds the prepared servers, the geolocation, the catalogue and
 * the service client. Both end with Build, after every registration is in place;
 * UnregisterServices only clears the pointer.
 */
#include "Quelmar.ServiceLocator.h"

#include <atomic>

#include "Logging.h"
#include "Quelmar.COMServiceAdapter.h"
#include "Quelmar.Configuration.Defaults.h"
#include "Quelmar.GeoLocation.IP2Loc.h"
#include "Quelmar.LocalConfig.h"
#include "Quelmar.ServerCollection.h"

namespace Quelmar {

namespace {
// Atomic so that Container() may be read from any thread while a registration call stores the
// pointer; nothing here owns or frees the container.
std::atomic<TContainer*> gContainer{nullptr};
}

TContainer* Container() {
    return gContainer.load();
}

void InitConfiguration(TContainer& container) {
    gContainer = &container;
    // The store and the writer get their logger injected: the logging comes first.
    RegisterLogging(container);

    container.RegisterType<TBaseConfig>();
    container.RegisterType<TLocalConfig>()
        .Implements<IDynamicConfiguration>()
        .Implements<IObservableDynamicConfiguration>()
        .AsSingleton()
        .InjectField(&TLocalConfig::FLog);
    // The end of the chain: made with nullptr as its argument, so no further layer is passed to
    // it.
    container.RegisterType<TNullValueConfig>()
        .Implements<TNullValueConfig>(QStringLiteral("configEmpty"))
        .Implements<IConfiguration>()
        .AsSingleton()
        .DelegateTo([](TContainer&) { return std::make_shared<TNullValueConfig>(nullptr); });
    container.RegisterType<TDefaultConfig>()
        .Implements<TDefaultConfig>(QStringLiteral("configDefault"))
        .Implements<IConfiguration>()
        .AsSingleton()
        .DelegateTo([](TContainer& c) {
            // Resolved by the name "configEmpty", so this layer gets that singleton and not
            // whichever IConfiguration the container would otherwise pick.
            return std::make_shared<TDefaultConfig>(
                c.Resolve<TNullValueConfig>(QStringLiteral("configEmpty")));
        });
    container.RegisterType<TRegistryStoredConfig>()
        .Implements<TRegistryStoredConfig>(QStringLiteral("configRegistryObject"))
        .Implements<IConfiguration>(QStringLiteral("configRegistry"))
        .Implements<IWritableConfiguration>()
        .AsSingleton()
        .AsDefault()
        .DelegateTo([](TContainer& c) {
            // Likewise resolved by name, so the registry layer sits over the defaults singleton.
            return std::make_shared<TRegistryStoredConfig>(
                c.Resolve<TDefaultConfig>(QStringLiteral("configDefault")));
        });
    container.Build();
}

void RegisterServices(TContainer& container) {
    gContainer = &container;
    // The catalogue's prepared servers: resolved with (catalogue, profile path, temporary copy).
    container.RegisterType<TOpenVPNServer>().Implements<TOpenVPNServer>().Implements<IVPNServer>().DelegateTo(
        [](TContainer&, std::shared_ptr<IVPNServersProvider> owner, QString path, bool temporary) {
            return std::make_shared<TOpenVPNServer>(owner, path, temporary);
        });
    container.RegisterType<TIP2LocProvider>()
        .Implements<ILocationProvider>()
        .AsSingleton()
        .InjectField(&TBaseLocationProvider::FLog)
        .InjectField(&TBaseLocationProvider::FCfg);
    container.RegisterType<TOpenVPNServersProvider>()
        .Implements<TOpenVPNServersProvider>(QStringLiteral("serverListProvider"))
        .Implements<TOpenVPNServersProvider>()
        .Implements<IVPNServersProvider>()
        .AsSingleton()
        .InjectField(&TOpenVPNServersProvider::FLog)
        .InjectField(&TOpenVPNServersProvider::FCfg)
        .InjectField(&TOpenVPNServersProvider::FLocalCfg)
        .InjectField(&TOpenVPNServersProvider::FPrvLocations)
        // The flags are the program's own (the service registers none with images); optional.
        .OnInitialize([](TOpenVPNServersProvider& p, TContainer& c) {
            // HasService is asked first, so a program without a flags provider still gets the
            // catalogue, whose FPrvFlags then stays null.
            if (c.HasService<IFlagsProvider>()) p.FPrvFlags = c.Resolve<IFlagsProvider>();
        });
    container.RegisterType<TComServiceAdapter>()
        .Implements<TComServiceAdapter>()
        .Implements<IVpnComService>()
        .AsSingleton()
        .InjectField(&TComServiceAdapter::FLog);
    container.Build();
}

void UnregisterServices() {
    // The container itself is left untouched; its owner frees it.
    gContainer = nullptr;
}

} // namespace Quelmar
