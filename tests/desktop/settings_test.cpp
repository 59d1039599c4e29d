// The settings page in the real manager, in a private desktop session with the fake service: reaching it
// and its sections from the navigation bar, the reconnect bar that follows the service's connection state,
// leaving it for the server list, and "Check now" while the service holds the answer.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "DesktopSession.h"
#include "FakeService.h"
#include "ProbeClient.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;

namespace {

class SettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The programs from a folder of the test's own: an ending tray kills the managers of its folder.
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(QUELMAR_BINARY_DIR "/bin/Quelmar"), Programs.path() + "/Quelmar"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(QUELMAR_BINARY_DIR "/bin/QuelmarTray"),
                                Programs.path() + "/QuelmarTray"));
        TDesktopSession::TOptions options;
        options.ProgramFolder = Programs.path();
        Session = std::make_unique<TDesktopSession>(options);
        ASSERT_TRUE(Session->IsRunning());
        Service = std::make_unique<TFakeService>(Session->SystemBus());
        ASSERT_TRUE(Service->Start());
        TSessionProcess& manager = Session->Start("Quelmar", {}, true);
        Probe = std::make_unique<TProbeClient>(*Session, manager, "manager");
        // The busy overlay takes every click until the start-up is done.
        ASSERT_TRUE(WaitFor([&] { return Visible("fmMain") && !Visible("pnlTopHover"); }))
            << Session->ErrorLog("Quelmar").toStdString();
    }

    bool Visible(const QString& name) { return Probe->Find(name).value("visible", false); }
    bool Enabled(const QString& name) { return Probe->Find(name).value("enabled", false); }
    // The top of the widget in its window.
    int Top(const QString& name) {
        const json found = Probe->Find(name);
        return found.contains("geometry") ? found["geometry"][1].get<int>() : -1;
    }
    // Below the widget's last row in its window.
    int Bottom(const QString& name) {
        const json found = Probe->Find(name);
        return found.contains("geometry") ? found["geometry"][1].get<int>() + found["geometry"][3].get<int>()
                                          : -1;
    }
    json Modal() { return Probe->Request({{"action", "modal"}}); }
    bool ModalShows(const std::string& text) {
        const json modal = Modal();
        if (!modal.contains("texts")) return false;
        for (const json& t : modal["texts"])
            if (t.get<std::string>() == text) return true;
        return false;
    }
    std::size_t CallsOf(const QString& method) {
        std::size_t n = 0;
        for (const TFakeService::TCall& call : Service->Calls())
            n += call.Method == method;
        return n;
    }
    void OpenSettings() {
        Probe->Act("click", "btnTopSettings");
        ASSERT_TRUE(WaitFor([&] { return Visible("fSettings") && Enabled("swSound"); }));
    }

    QTemporaryDir Programs;
    std::unique_ptr<TDesktopSession> Session;
    std::unique_ptr<TFakeService> Service;
    std::unique_ptr<TProbeClient> Probe;
};

TEST_F(SettingsPageTest, SectionButtonsScrollAndLeavingForTheServerListStopsThePage) {
    ASSERT_NO_FATAL_FAILURE(OpenSettings());
    for (const char* section :
         {"btnTopSettingsKillSwitch", "btnTopSettingsAntiDNSLeak", "btnTopSettingsServer"}) {
        SCOPED_TRACE(section);
        Probe->Act("click", section);
        const QString panel = QString::fromLatin1(section) == "btnTopSettingsKillSwitch"    ? "pnlKillSw"
                              : QString::fromLatin1(section) == "btnTopSettingsAntiDNSLeak" ? "pnlAntiDNS"
                                                                                            : "pnlProtocol";
        EXPECT_TRUE(WaitFor([&] { return Top(panel) == Top("sbContent"); }))
            << Top(panel) << " " << Top("sbContent");
    }
    // The automatic IP change is not offered; its button goes to its panel's place in the order: the top of
    // the panel after it, or the page's end where that one cannot come to the top.
    ASSERT_FALSE(Visible("pnlChangeIP"));
    Probe->Act("click", "btnTopSettingsAutoIPChanger");
    const auto atPlace = [&] {
        return Top("pnlProtocol") < Top("sbContent") &&
               (Top("pnlCustomSettings") == Top("sbContent") || Bottom("lClient") == Bottom("sbContent"));
    };
    EXPECT_TRUE(WaitFor(atPlace)) << Top("pnlCustomSettings") << " " << Top("sbContent") << " "
                                  << Bottom("lClient") << " " << Bottom("sbContent");

    Probe->Act("click", "lBottomContextBtn/btnServerList");
    EXPECT_TRUE(WaitFor([&] { return !Visible("fSettings"); }));
}

TEST_F(SettingsPageTest, AProtocolChangeWhileConnectedAsksForAReconnectUntilDisconnected) {
    ASSERT_NO_FATAL_FAILURE(OpenSettings());
    ASSERT_TRUE(WaitFor([&] { return Service->PipeClients() > 0; }));
    Service->Broadcast(10, "us-east");
    ASSERT_TRUE(WaitFor([&] {
        return Probe->Request({{"action", "store"}, {"key", "ConnectionState"}})["value"] == "10";
    }));
    Probe->Act("click", "rbProtocolTCP");
    EXPECT_TRUE(WaitFor([&] { return Visible("lBottom"); }));
    Service->Broadcast(11, "");
    EXPECT_TRUE(WaitFor([&] { return !Visible("lBottom"); }));
}

TEST_F(SettingsPageTest, CheckNowKeepsTheWindowAnsweringAndAFailureCountsAsNoUpdate) {
    ASSERT_NO_FATAL_FAILURE(OpenSettings());
    Service->Hold("CheckUpdates");
    Probe->Act("click", "lblUpdatesCheck");
    ASSERT_TRUE(WaitFor([&] { return CallsOf("CheckUpdates") == 1; }));
    // The probe answers on the window's own thread.
    EXPECT_TRUE(Probe->Find("fmMain").value("ok", false));
    Service->Release("CheckUpdates");
    ASSERT_TRUE(WaitFor([&] { return ModalShows("No updates available"); })) << Modal().dump();
    Probe->Act("click", "btnOk");
    ASSERT_TRUE(WaitFor([&] { return Modal()["modal"].is_null(); }));

    Service->AbortAtNextCall("CheckUpdates");
    Probe->Act("click", "lblUpdatesCheck");
    EXPECT_TRUE(WaitFor([&] { return ModalShows("No updates available"); })) << Modal().dump();
}

} // namespace
