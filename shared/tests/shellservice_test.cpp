/*
 * Checks TShell::GetServiceActive and SetServiceActive by pointing DBUS_SYSTEM_BUS_ADDRESS either
 * at no bus or at a private bus. Without a bus, or without anything serving systemd on it, every
 * unit reads inactive and each control throws EOSError. The fixture starts fake_systemd on the
 * private bus with five units whose states and reactions are set on its command line. The tests
 * read states, send start and stop requests, and then ask the fake through Controls which requests
 * it received.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTemporaryDir>

#include "PrivateBus.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// A private bus standing in for the system bus, open to everybody. It starts no services on demand.
const TPrivateBus::TOptions OpenSystemBus{TPrivateBus::TKind::Session, QString(), "DBUS_SYSTEM_BUS_ADDRESS"};

// Used by both tests without systemd: reading a state stays quiet, while controlling it throws in
// either direction.
void ExpectNoServiceControl() {
    EXPECT_FALSE(TShell::GetServiceActive(QStringLiteral("nftables")));
    EXPECT_THROW(TShell::SetServiceActive(QStringLiteral("nftables"), true), EOSError);
    EXPECT_THROW(TShell::SetServiceActive(QStringLiteral("nftables"), false), EOSError);
}

TEST(Services, WithoutABusNothingIsActiveAndControlFails) {
    QTemporaryDir dir;
    // The address names a socket that does not exist inside a fresh folder, so connecting fails.
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/nothing");
    ExpectNoServiceControl();
}

TEST(Services, WithoutSystemdOnTheBusNothingIsActiveAndControlFails) {
    TPrivateBus bus(OpenSystemBus);
    ASSERT_TRUE(bus.Address().startsWith("unix:"));
    ExpectNoServiceControl();
}

class ServicesWithSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        // FSystemd is started during member initialisation; waiting for its "ready" line keeps the
        // tests from racing its startup.
        ASSERT_TRUE(FBus.Address().startsWith("unix:"));
        ASSERT_EQ(FSystemd.ReadLine(), "ready");
    }
    // The start and stop requests systemd received, in order.
    QStringList Controls() {
        const QString name = QStringLiteral("probe");
        // A separate named connection asks the fake for its record; disconnecting by that name
        // afterwards lets a later call open it again.
        const QDBusMessage reply = QDBusConnection::connectToBus(FBus.Address(), name)
                                       .call(QDBusMessage::createMethodCall(
                                           QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/"),
                                           QStringLiteral("com.quelmar.Test"), QStringLiteral("Calls")));
        QDBusConnection::disconnectFromBus(name);
        return reply.arguments().value(0).toStringList();
    }

    // Declared before FSystemd, so the bus exists when the fake starts and is torn down only after
    // the fake.
    TPrivateBus FBus{OpenSystemBus};
    // Each argument is unit=state with an optional reaction: slow completes a start late, refuse
    // denies the request, and stuck never becomes active.
    ChildProcess FSystemd{TestBinFolder() + "/fake_systemd",
                          {"web.service=inactive:slow", "db.service=active", "locked.service=active:refuse",
                           "stuck.service=inactive:stuck", "crashed.service=failed"}};
};

TEST_F(ServicesWithSystemd, ActiveStateOfUnits) {
    struct Case {
        const char* name;
        bool active;
    } cases[] = {{"db", true},       {"db.service", true},       {"web", false},
                 {"missing", false}, {"crashed.service", false}, {"db.socket", false}};
    for (const Case& c : cases)
        EXPECT_EQ(TShell::GetServiceActive(QString::fromUtf8(c.name)), c.active) << c.name;
}

TEST_F(ServicesWithSystemd, ControlIsSentOnlyWhenTheStateDiffers) {
    TShell::SetServiceActive(QStringLiteral("db"), true);
    TShell::SetServiceActive(QStringLiteral("web"), false);
    TShell::SetServiceActive(QStringLiteral("crashed"), false);
    // No request reached the fake, because each unit was already in the requested state.
    EXPECT_EQ(Controls(), QStringList());

    // The start completes after a while: the call waits for it.
    TShell::SetServiceActive(QStringLiteral("web"), true);
    EXPECT_TRUE(TShell::GetServiceActive(QStringLiteral("web")));
    TShell::SetServiceActive(QStringLiteral("db.service"), false);
    EXPECT_FALSE(TShell::GetServiceActive(QStringLiteral("db")));
    // Requests are listed in order with the full unit name, even where the caller used the short
    // one.
    EXPECT_EQ(Controls(), (QStringList{"StartUnit web.service", "StopUnit db.service"}));
}

TEST_F(ServicesWithSystemd, RefusedStopAndUnknownUnitRaiseButALateStartDoesNot) {
    try {
        TShell::SetServiceActive(QStringLiteral("locked"), false);
        ADD_FAILURE() << "a refused stop was not reported";
    } catch (const EOSError& e) {
        // The message names the full unit and carries the text of the bus error.
        EXPECT_EQ(e.Message(), "Cannot stop the service \"locked.service\": Access denied");
    }
    EXPECT_THROW(TShell::SetServiceActive(QStringLiteral("missing"), true), EOSError);

    TShell::SetServiceActive(QStringLiteral("stuck"), true); // gives up after its wait, silently
    EXPECT_FALSE(TShell::GetServiceActive(QStringLiteral("stuck")));
    // The start for the unknown unit does not appear, while the refused stop and the stuck start
    // were both sent.
    EXPECT_EQ(Controls(), (QStringList{"StopUnit locked.service", "StartUnit stuck.service"}));
}

} // namespace
