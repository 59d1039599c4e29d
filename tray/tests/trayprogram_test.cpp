// The tray's container: the services its form and its boxes are made from.

#include <gtest/gtest.h>

#include "Container.h"
#include "Logging.h"
#include "Quelmar.ServiceLocator.h"
#include "TaskDialogs.h"
#include "TestSupport.h"
#include "TrayForm.h"
#include "TrayProgram.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// The tray's container registers the form under its name and the box, and resolves one logger as
// the same instance with and without the default name.
TEST(TrayRegistrationsTest, TheContainerGivesItsOwnLoggerBesideTheFormAndTheBox) {
    ScopedRoot root;
    TContainer container;
    RegisterTrayComponents(container);
    EXPECT_TRUE(container.HasService<TfmTray>(QStringLiteral("TfmTray")));
    EXPECT_TRUE(container.HasService<TMsgBox>());
    ASSERT_TRUE(container.HasService<ILogger>());
    const std::shared_ptr<ILogger> log = container.Resolve<ILogger>();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(container.Resolve<ILogger>(), log);
    EXPECT_EQ(container.Resolve<ILogger>(DefaultLoggerName), log);
    // Undone here as RunTray does after its container is used.
    UnregisterServices();
}

} // namespace
