/*
 * Drives three hosts of a private desktop session through their real interfaces: a tray icon
 * registered as a status notifier item, the notification server's capability list, and a scripted
 * fake window on the window channel. Each test builds its own TDesktopSession and starts a helper
 * program from the test binary folder. It learns what the helper saw from the lines the helper
 * prints, and reads the host's side through HostControl queries, direct D-Bus calls and the
 * recorded host calls. The tray test follows one path from registration through tooltip, icon,
 * activation and menu to the notification that the balloon produces.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>

#include "DesktopSession.h"
#include "HostReaders.h"
#include "ProbeClient.h"
#include "ShellTestSupport.h"
#include "WindowChannel.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;

namespace {

TEST(DesktopHostsTest, ATrayIconIsAStatusNotifierItemWithItsMenuAndBalloons) {
    TDesktopSession session;
    ASSERT_TRUE(session.IsRunning());
    TSessionProcess& tray = session.Start(TestBinFolder() + "/tray_demo", {});
    ASSERT_EQ(tray.ReadLine(), "ready") << session.ErrorLog("tray_demo").toStdString();
    QStringList items;
    // Items is polled because it can still be empty right after "ready"; the assignment inside the
    // lambda keeps the last non-empty list, whose first entry is then used as the item's bus
    // service name.
    ASSERT_TRUE(WaitFor([&] { return !(items = session.HostControl("Items").toStringList()).isEmpty(); }));
    const QString item = items.first();
    EXPECT_EQ(CallsOf(session, "RegisterStatusNotifierItem").size(), 1u);

    QDBusConnection bus = session.SessionBus().Connect();
    // ToolTip (s icon name, a(iiay) pixmaps, s title, s text); IconPixmap a(iiay).
    const QDBusArgument tip = ItemProperty(bus, item, "ToolTip").value<QDBusArgument>();
    // The ToolTip struct must be read field by field in signature order. ReadPixmaps consumes the
    // a(iiay) array between the icon name and the title even though its result is dropped; without
    // it, title and text would be read from the wrong fields.
    QString iconName, title, text;
    tip.beginStructure();
    tip >> iconName;
    ReadPixmaps(tip);
    tip >> title >> text;
    tip.endStructure();
    // Either text field may carry the tip, so both are accepted and both are printed on failure.
    EXPECT_TRUE(title == "Demo tip" || text == "Demo tip")
        << title.toStdString() << " / " << text.toStdString();
    const QDBusArgument pixmaps = ItemProperty(bus, item, "IconPixmap").value<QDBusArgument>();
    const std::vector<TPixmap> icon = ReadPixmaps(pixmaps);
    ASSERT_FALSE(icon.empty());
    EXPECT_GT(icon[0].Width, 0);
    // Each pixel takes 4 bytes of ARGB, so a 16 by 16 icon must carry 16 * 16 * 4 = 1024 bytes.
    EXPECT_EQ(icon[0].Argb.size(), icon[0].Width * icon[0].Height * 4);

    // Activate at 10,10 must get a proper reply rather than an error, and the demo program then
    // prints the activation reason it received.
    const QDBusMessage activate = bus.call(
        QDBusMessage::createMethodCall(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate")
            << 10 << 10,
        QDBus::Block, Guard);
    EXPECT_EQ(activate.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(tray.ReadLine(), "activated 3"); // QSystemTrayIcon::Trigger

    // Parsing with exceptions off yields a discarded value on bad text, so MenuId finds nothing
    // and the asserts print the dump instead of throwing.
    const json layout =
        json::parse(session.HostControl("MenuLayout", {item}).toString().toStdString(), nullptr, false);
    EXPECT_GE(MenuId(layout, "Open"), 0) << layout.dump();
    EXPECT_GE(MenuId(layout, "Quit"), 0) << layout.dump();
    const int balloon = MenuId(layout, "Balloon");
    ASSERT_GE(balloon, 0) << layout.dump();
    EXPECT_TRUE(session.HostControl("ClickMenuItem", {item, balloon}).toBool());
    EXPECT_EQ(tray.ReadLine(), "action Balloon");

    json notes;
    // The balloon's Notify call is polled for up to 3000 ms after the menu click; on failure the
    // test prints all host calls and the demo's error log.
    ASSERT_TRUE(WaitFor([&] { return !(notes = CallsOf(session, "Notify")).empty(); }, 3000))
        << session.HostCalls().dump() << session.ErrorLog("tray_demo").toStdString();
    const json& args = notes[0]["args"];
    // Notify takes eight arguments in the notification spec's order, so index 3 is the summary, 4
    // the body and 6 the hints map.
    ASSERT_EQ(args.size(), 8u) << notes.dump();
    EXPECT_EQ(args[3], "Demo");
    EXPECT_EQ(args[4], "Balloon text");
    EXPECT_TRUE(args[6].is_object() && !args[6].empty()) << args[6].dump(); // the hints
}

TEST(DesktopHostsTest, TheNotificationServerAnnouncesBodyMarkupOnlyWhenTold) {
    TDesktopSession session;
    ASSERT_TRUE(session.IsRunning());
    QDBusConnection bus = session.SessionBus().Connect();
    // Each pass sets the flag before asking again, so the one bus connection sees the capability
    // list follow the flag off and then on.
    for (bool markup : {false, true}) {
        SCOPED_TRACE(markup);
        session.HostControl("SetBodyMarkup", {markup});
        const QDBusMessage reply = bus.call(
            QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "GetCapabilities"),
            QDBus::Block, Guard);
        ASSERT_EQ(reply.arguments().size(), 1);
        EXPECT_EQ(reply.arguments().first().toStringList().contains("body-markup"), markup);
    }
}

TEST(DesktopHostsTest, AFakeWindowAnswersAsScripted) {
    TDesktopSession session;
    ASSERT_TRUE(session.IsRunning());
    ScopedEnv runtime("XDG_RUNTIME_DIR", session.RuntimeFolder());
    // The scripts are message=reply: one answers at once, one answers 1 after a delay, one never
    // answers, and any other message is unscripted; the cases below send these same message
    // numbers.
    TSessionProcess& window = session.Start(TestBinFolder() + "/fake_window",
                                            {"FMTfmMain", "38247=1", "38246=delay:300:1", "16=never"});
    ASSERT_EQ(window.ReadLine(), "listening");
    const struct Case {
        const char* name;
        std::uint32_t message;
        std::int32_t reply;
    } cases[] = {{"a reply", 38247, 1},
                 {"a reply after a delay", 38246, 1},
                 {"never: the sender gives up after its bound", WM_CLOSE, 0},
                 {"no script", 38248, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UserWindowChannel::SendMessage("FMTfmMain", c.message, 0, 0), c.reply);
        // The window echoes every request, answered or not, as "request", the message, two zero
        // fields and empty data, so each case also proves that the message arrived.
        EXPECT_EQ(window.ReadLine(), QStringLiteral("request %1 0 0 ").arg(c.message));
    }
    EXPECT_EQ(UserWindowChannel::SendCopyData("FMTfmMain", 1, "Quelmar Connect"), 0);
    // Copy data reaches the window as message 74, with the 1 from the call among its fields and
    // the text as data; 74 has no script here, so the answer is 0.
    EXPECT_EQ(window.ReadLine(), "request 74 0 1 Quelmar Connect");
}

} // namespace
