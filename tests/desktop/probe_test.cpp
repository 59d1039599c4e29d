/*
 * Tests the probe built into probe_demo. Each ProbeTest starts the program in its own
 * TDesktopSession, checks its first output line, connects a TProbeClient and waits until fmDemo is
 * visible. The tests then act on widgets by name and read the JSON replies. They check that bad
 * requests fail without side effects, that a password's text never appears in a reply, that
 * another user is refused, and that the failure hook stores pictures and the widget tree. The last
 * test hands the program socket paths that lead out of the runtime folder and expects it to run on
 * without a probe.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <sys/stat.h>

#include "DesktopSession.h"
#include "ProbeClient.h"

using namespace Quelmar::Testing;
using json = TProbeClient::json;

namespace {

// Command prefix that runs a client as user and group 65534 with supplementary groups cleared, so
// the probe sees a peer other than its owner.
const QStringList AsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FSession.IsRunning());
        FProgram = &FSession.Start(TestBinFolder() + "/probe_demo", {}, true);
        // The program's first line says whether the probe started; on a mismatch the program's
        // error log is printed with the failure.
        ASSERT_EQ(FProgram->ReadLine(), "ready probe=1") << FSession.ErrorLog("probe_demo").toStdString();
        FProbe = std::make_unique<TProbeClient>(FSession, *FProgram, "probe_demo");
        ASSERT_TRUE(FProbe->IsConnected());
        // No test acts before the main window is visible, so early requests cannot miss widgets
        // that are not yet shown.
        ASSERT_TRUE(WaitFor([&] { return Find("fmDemo").value("visible", false); }));
    }

    json Find(const QString& name) { return FProbe->Find(name); }
    // An empty string stands for a widget or text that the reply lacks, so callers can compare it
    // without checking for presence.
    std::string Text(const QString& name) { return Find(name).value("text", ""); }
    bool WaitText(const QString& name, const std::string& text) {
        return WaitFor([&] { return Text(name) == text; });
    }
    // The reply names the open modal dialog under "modal", or holds null when none is open, and
    // lists the dialog's texts.
    json Modal() { return FProbe->Request({{"action", "modal"}}); }

    TDesktopSession FSession;
    TSessionProcess* FProgram = nullptr;
    std::unique_ptr<TProbeClient> FProbe;
};

TEST_F(ProbeTest, DrivesWidgetsAsAUserWould) {
    EXPECT_EQ(Find("edtName").value("StyleLookup", ""), "editstyle");
    // The watch sees the text only once the click has made it.
    FProbe->Act("watch", "lblCount", {{"text", "1"}});
    // A "seen" of -1 means the watched text has not appeared, because nothing has clicked btnCount
    // yet.
    EXPECT_EQ(FProbe->Request({{"action", "watched"}}).value("seen", std::int64_t(0)), -1);
    EXPECT_TRUE(FProbe->Act("click", "btnCount").value("ok", false));
    EXPECT_TRUE(WaitText("lblCount", "1"));
    const json watched = FProbe->Request({{"action", "watched"}});
    const std::int64_t acted = watched.value("acted", std::int64_t(-1));
    EXPECT_GT(acted, 0) << watched.dump();
    // "seen" at or after "acted" shows the watch matched only once the click had changed the
    // label.
    EXPECT_GE(watched.value("seen", std::int64_t(-1)), acted) << watched.dump();

    FProbe->Act("click", "edtName");
    FProbe->Act("type", "edtName", {{"text", "Alice"}});
    EXPECT_TRUE(WaitText("edtName", "Alice"));
    // Ctrl+A selects all, so "Bob" replaces "Alice" rather than being appended; the wait for
    // exactly "Bob" checks this.
    FProbe->Act("key", "edtName", {{"key", "Ctrl+A"}});
    FProbe->Act("type", "edtName", {{"text", "Bob"}});
    EXPECT_TRUE(WaitText("edtName", "Bob"));
    EXPECT_EQ(FProbe->Act("focus", "fmDemo").value("focus", ""), "edtName");

    FProbe->Act("doubleClick", "tvItems", {{"row", 1}, {"column", 0}});
    EXPECT_TRUE(WaitText("lblPicked", "1,0"));
    EXPECT_EQ(FProbe->Act("cells", "tvItems")["rows"],
              json::parse(R"([["cell 0.0","cell 0.1"],["cell 1.0","cell 1.1"]])"));

    // A modal dialog takes the clicks meant for the window below it.
    FProbe->Act("click", "btnDialog");
    EXPECT_TRUE(WaitFor([&] { return Modal().value("modal", json()) == "dlgQuestion"; }));
    EXPECT_EQ(Modal()["texts"], json::parse(R"(["Proceed?","Close"])"));
    // This click lands under the open dialog, so it must not count; the check after the dialog
    // closes expects the label to still read "1".
    FProbe->Act("click", "btnCount");
    FProbe->Act("click", "btnClose");
    EXPECT_TRUE(WaitFor([&] { return Modal()["modal"].is_null(); }));
    EXPECT_EQ(Text("lblCount"), "1");
    // The program's store under "count" follows the label.
    EXPECT_EQ(FProbe->Request({{"action", "store"}, {"key", "count"}}).value("value", ""), "1");

    const QImage window = QImage::fromData(FProbe->Png("fmDemo"), "PNG");
    EXPECT_FALSE(window.isNull());
    const QImage screen = QImage::fromData(FProbe->Png(), "PNG");
    // 1280 by 800 is the size the whole-screen picture is expected to have in this session.
    EXPECT_EQ(screen.size(), QSize(1280, 800));

    FProbe->Request({{"action", "raise"}});
    // The raised exception is reported on the program's output, and the program keeps serving,
    // since the close request after it still works.
    EXPECT_EQ(FProgram->ReadLine(), "exception: EProbeTestException: Probe test exception");
    FProbe->Act("close", "fmDemo");
    EXPECT_EQ(FProgram->ReadLine(), "closed");
    EXPECT_TRUE(WaitFor([&] { return !Find("fmDemo").value("visible", true); }));
}

TEST_F(ProbeTest, BadRequestsGetAnErrorAndTheNextOneWorks) {
    const struct Case {
        const char* name;
        QByteArray line;
    } cases[] = {
        {"not JSON", "click btnCount"},
        {"not an object", "[1,2]"},
        {"unknown action", R"({"action":"fly","name":"btnCount"})"},
        {"unknown name", R"({"action":"click","name":"btnNowhere"})"},
        {"a line of 1 MiB", QByteArray(1024 * 1024, 'x')},
        {"a key that does not exist", R"({"action":"key","name":"edtName","key":"Ctrl+Nowhere"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each bad line must get an error reply, and the next request (reading lblCount) must
        // still be answered with the count untouched at "0".
        const json reply = FProbe->RawRequest(c.line);
        EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
        EXPECT_FALSE(reply.value("error", "").empty()) << reply.dump();
        EXPECT_EQ(Text("lblCount"), "0");
    }
}

TEST_F(ProbeTest, APasswordFieldShowsOnlyWhetherItIsEmpty) {
    EXPECT_TRUE(Find("edtPassword").value("empty", false));
    FProbe->Act("type", "edtPassword", {{"text", "s3cr3t-pass"}});
    ASSERT_TRUE(WaitFor([&] { return !Find("edtPassword").value("empty", true); }));
    const json replies[] = {
        Find("edtPassword"),
        FProbe->Act("find", "edtPassword", {{"properties", {"text"}}}),
        FProbe->Act("find", "edtPassword", {{"properties", {"displayText", "objectName"}}}),
        FProbe->Request({{"action", "tree"}}),
        // A watch would tell a right guess from a wrong one.
        FProbe->Act("watch", "edtPassword", {{"text", "s3cr3t-pass"}}),
    };
    // No reply may carry any part of the password, whether asked for directly, through the tree or
    // by a watch.
    for (const json& reply : replies)
        EXPECT_EQ(reply.dump().find("s3cr3t"), std::string::npos) << reply.dump();
    // Asking for the text or display text of the password field, or watching it, is refused
    // outright.
    EXPECT_FALSE(replies[1].value("ok", true));
    EXPECT_FALSE(replies[2].value("ok", true));
    EXPECT_FALSE(replies[4].value("ok", true));
}

TEST_F(ProbeTest, AnotherUsersRequestIsRefused) {
    // Running the client as another user needs root, so without it the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the client runs as another user";
    // Open the way to the socket, so that only the probe's own check stands between.
    ::chmod(QFile::encodeName(FSession.RuntimeFolder()).constData(), 0755);
    ::chmod(QFile::encodeName(FProgram->ProbeSocket()).constData(), 0777);
    TProbeClient stranger(FProgram->ProbeSocket(), AsNobody, "stranger");
    const json reply = stranger.Request({{"action", "store"}, {"key", "count"}});
    EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
    // The refused reply must not leak the stored value.
    EXPECT_FALSE(reply.contains("value"));
    // After refusing the stranger, the probe still serves its owner.
    EXPECT_TRUE(FProbe->Act("click", "btnCount").value("ok", false));
    EXPECT_TRUE(WaitText("lblCount", "1"));
}

TEST_F(ProbeTest, TheFailureHookStoresPicturesAndTheTree) {
    // The hook is called directly; it writes the screen, the window picture and the tree into a
    // folder, which is removed afterwards.
    const QString folder = StoreArtifacts("ProbeTest.FailureHookCalledOnPurpose");
    const QDir dir(folder);
    EXPECT_TRUE(dir.exists("probe_demo-screen.png"));
    EXPECT_FALSE(QImage(dir.filePath("probe_demo-fmDemo.png")).isNull());
    EXPECT_NE(ReadFile(dir.filePath("probe_demo-tree.json")).indexOf("btnCount"), -1);
    QDir(folder).removeRecursively();
}

TEST(ProbeSocketTest, OnlyASocketInsideTheRuntimeFolderStartsTheProbe) {
    TDesktopSession session;
    ASSERT_TRUE(session.IsRunning());
    const QString outside = session.Folder() + "/outside";
    QDir().mkpath(outside);
    // Links from inside the runtime folder that point outside it, for the cases below.
    QFile::link(outside, session.RuntimeFolder() + "/linked-folder");
    QFile::link(outside + "/target", session.RuntimeFolder() + "/linked-socket");
    const struct Case {
        const char* name;
        QString socket;
    } cases[] = {
        {"outside the runtime folder", outside + "/probe"},
        {"a link", session.RuntimeFolder() + "/linked-socket"},
        {"through a linked folder", session.RuntimeFolder() + "/linked-folder/probe"},
        {"climbing out", session.RuntimeFolder() + "/../outside/probe"},
        {"relative", "probe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSessionProcess& program =
            session.Start(TestBinFolder() + "/probe_demo", {}, false, {"QUELMAR_PROBE_SOCKET=" + c.socket});
        // "probe=0" means the probe refused the socket path and did not start.
        EXPECT_EQ(program.ReadLine(), "ready probe=0");
        // Nothing may be created outside, whether through a link or by climbing out with "..".
        EXPECT_TRUE(QDir(outside).isEmpty());
        EXPECT_FALSE(program.Wait(0).has_value()); // runs on
        program.Terminate();
    }
}

} // namespace
