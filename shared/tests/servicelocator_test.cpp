/*
 * Checks how InitConfiguration, RegisterServices and UnregisterServices fill a TContainer and make
 * it the one the global Container() returns. The first test builds the configuration chain: a
 * registry layer that answers first, then the defaults, then an end where every value is
 * unassigned. It also checks that the writable, dynamic and observable interfaces resolve to
 * shared objects. The second test shows that a container given only the configuration cannot
 * resolve the location, server-list or COM services. A container that also gets RegisterServices,
 * a flags provider and Build resolves them as singletons with their dependencies injected.
 */
#include <gtest/gtest.h>

#include "Quelmar.COMServiceAdapter.h"
#include "Quelmar.Configuration.Defaults.h"
#include "Quelmar.GeoLocation.IP2Loc.h"
#include "Quelmar.LocalConfig.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServiceLocator.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

TEST(ServiceLocatorTest, ConfigurationIsTheRegistryLayerOverDefaultsOverTheEmptyEnd) {
    Testing::ScopedRoot root;
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
    // The value 5 differs from the default of 3 checked below, so reading 5 proves that the
    // registry layer answered before the defaults.
    reg.WriteInteger("OpenVPNVerbosity", 5);

    TContainer container;
    // Another configuration registered first does not become the default.
    container.RegisterType<TNullValueConfig>()
        .Implements<IConfiguration>(QStringLiteral("programOwn"))
        .DelegateTo([](TContainer&) { return std::make_shared<TNullValueConfig>(nullptr); });
    // InitConfiguration also makes this container the one Container() returns, as the next line
    // checks.
    InitConfiguration(container);
    EXPECT_EQ(Container(), &container);

    auto config = container.Resolve<IConfiguration>();
    auto writable = container.Resolve<IWritableConfiguration>();
    // The resolved IConfiguration is the registry layer itself; the defaults and the unassigned
    // end are reached only through it.
    auto registryLayer = std::dynamic_pointer_cast<TRegistryStoredConfig>(config);
    ASSERT_NE(registryLayer, nullptr);
    // The writable and read-only configurations are one object, so a write through one is seen
    // through the other.
    EXPECT_EQ(dynamic_cast<IConfiguration*>(writable.get()), config.get());
    EXPECT_EQ(container.Resolve<IConfiguration>("configRegistry"), config);
    EXPECT_EQ(config->GetValue(TConfigItemID::OpenVPNVerbosity).ToInt(), 5);        // registry
    EXPECT_EQ(config->GetValue(TConfigItemID::MaxFavoriteItems).ToInt(), 10);       // defaults
    EXPECT_TRUE(config->GetValue(TConfigItemID::LastUsedCustomDNS).IsUnassigned()); // empty end
    EXPECT_TRUE(
        container.Resolve<IConfiguration>("configDefault")->GetValue(TConfigItemID::OpenVPNVerbosity) ==
        Variant(3));

    // The run-time store is one object behind both of its interfaces.
    auto dynamic = container.Resolve<IDynamicConfiguration>();
    auto observable = container.Resolve<IObservableDynamicConfiguration>();
    EXPECT_EQ(dynamic_cast<IDynamicConfiguration*>(observable.get()), dynamic.get());
    observable->SetValue("SelectedServer", "Sweden");
    // The key is read back in another letter case than it was set, so the run-time store finds
    // names without regard to case.
    EXPECT_EQ(dynamic->GetValue("selectedserver").ToString(), "Sweden");

    // A new base object on every resolve.
    EXPECT_NE(container.Resolve<TBaseConfig>(), container.Resolve<TBaseConfig>());

    // Container() must stop pointing at this stack object before the object goes out of scope.
    UnregisterServices();
    EXPECT_EQ(Container(), nullptr);
}

TEST(ServiceLocatorTest, TheTrayHasNoServicesTheOthersHaveThem) {
    Testing::ScopedRoot root;
    TContainer tray;
    InitConfiguration(tray);
    // The tray container got only InitConfiguration, so resolving a service throws
    // EResolveException instead of returning null.
    EXPECT_THROW(tray.Resolve<ILocationProvider>(), EResolveException);
    EXPECT_THROW(tray.Resolve<IVPNServersProvider>(), EResolveException);
    EXPECT_THROW(tray.Resolve<IVpnComService>(), EResolveException);
    EXPECT_NE(tray.Resolve<IConfiguration>(), nullptr);
    EXPECT_NE(tray.Resolve<IObservableDynamicConfiguration>(), nullptr);

    TContainer service;
    InitConfiguration(service);
    RegisterServices(service);
    // The test registers its own flags provider as a singleton, and the catalogue below must
    // receive this one.
    service.RegisterType<TEmptyFlagsProvider>().Implements<IFlagsProvider>().AsSingleton();
    service.Build();
    EXPECT_EQ(Container(), &service);
    EXPECT_NE(std::dynamic_pointer_cast<TIP2LocProvider>(service.Resolve<ILocationProvider>()), nullptr);
    // Two resolves give one object, so the location provider is held as a singleton.
    EXPECT_EQ(service.Resolve<ILocationProvider>(), service.Resolve<ILocationProvider>());

    // One catalogue, whichever way it is asked for, with its services injected.
    const auto catalogue = service.Resolve<TOpenVPNServersProvider>("serverListProvider");
    EXPECT_EQ(service.Resolve<TOpenVPNServersProvider>(), catalogue);
    EXPECT_EQ(service.Resolve<IVPNServersProvider>().get(),
              static_cast<IVPNServersProvider*>(catalogue.get()));
    EXPECT_NE(catalogue->FCfg, nullptr);
    EXPECT_NE(catalogue->FLocalCfg, nullptr);
    EXPECT_NE(catalogue->FLog, nullptr);
    EXPECT_EQ(catalogue->FPrvLocations, service.Resolve<ILocationProvider>());
    EXPECT_NE(std::dynamic_pointer_cast<TEmptyFlagsProvider>(catalogue->FPrvFlags), nullptr);

    // Servers: a new one per resolve, made with the catalogue's arguments.
    const std::shared_ptr<IVPNServersProvider> owner = catalogue;
    // The arguments carry the owning catalogue, a profile path and a flag; the server's name comes
    // from the file name without folder or extension, so "/nowhere/A.ovpn" gives "A".
    const TResolveArgs args(owner, QStringLiteral("/nowhere/A.ovpn"), false);
    const auto a = service.Resolve<IVPNServer>(QString(), args);
    const auto b = service.Resolve<IVPNServer>(QString(), args);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->GetName(), "A");

    // One client of the service, with its logger.
    const auto adapter = service.Resolve<TComServiceAdapter>();
    EXPECT_EQ(service.Resolve<IVpnComService>().get(), static_cast<IVpnComService*>(adapter.get()));
    // The adapter's logger is the container's ILogger, not a copy of its own.
    EXPECT_EQ(adapter->FLog, service.Resolve<ILogger>());
    UnregisterServices();
}

} // namespace
