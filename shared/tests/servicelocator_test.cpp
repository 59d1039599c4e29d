#include <gtest/gtest.h>

#include "Quelmar.Configuration.Defaults.h"
#include "Quelmar.LocalConfig.h"
#include "Quelmar.ServiceLocator.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

TEST(ServiceLocatorTest, ConfigurationIsTheRegistryLayerOverDefaultsOverTheEmptyEnd) {
    Testing::ScopedRoot root;
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
    reg.WriteInteger("OpenVPNVerbosity", 5);

    TContainer container;
    // Another configuration registered first does not become the default.
    container.RegisterType<TNullValueConfig>()
        .Implements<IConfiguration>(QStringLiteral("programOwn"))
        .DelegateTo([](TContainer&) { return std::make_shared<TNullValueConfig>(nullptr); });
    InitConfiguration(container);
    EXPECT_EQ(Container(), &container);

    auto config = container.Resolve<IConfiguration>();
    auto writable = container.Resolve<IWritableConfiguration>();
    auto registryLayer = std::dynamic_pointer_cast<TRegistryStoredConfig>(config);
    ASSERT_NE(registryLayer, nullptr);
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
    EXPECT_EQ(dynamic->GetValue("selectedserver").ToString(), "Sweden");

    // A new base object on every resolve.
    EXPECT_NE(container.Resolve<TBaseConfig>(), container.Resolve<TBaseConfig>());

    UnregisterServices();
    EXPECT_EQ(Container(), nullptr);
}

} // namespace
