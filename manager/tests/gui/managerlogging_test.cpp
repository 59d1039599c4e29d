// The manager's start-up: its log file (its name, the levels and event types the setting Debug lets
// through, the pause after configuring, a log folder that cannot be made) and the order of its
// registrations.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <typeindex>
#include <vector>

#include "Container.h"
#include "FormMain.h"
#include "FrameAddServer.h"
#include "FrameLog.h"
#include "FrameLogin.h"
#include "FrameServers.h"
#include "FrameSettings.h"
#include "ManagerProgram.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.Dialogs.h"
#include "Quelmar.ServiceLocator.h"
#include "RegistryEx.h"
#include "TestSupport.h"
#include "dmFlags.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Each test gets its own state folder and a container whose configuration is set up before any
// test resolves IConfiguration from it.
class ManagerLoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before anything logs, so the log folder from LogFolder() lies inside the temporary
        // folder.
        qputenv("XDG_STATE_HOME", QFile::encodeName(FState.path()));
        InitConfiguration(FContainer);
    }
    void TearDown() override { UnregisterServices(); }

    // The ASSERT only leaves this helper, so a caller wraps it in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well.
    void SetDebug(bool on) {
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
        reg.WriteBool("Debug", on);
    }
    QString LogFolder() const { return FState.path() + QStringLiteral("/Quelmar/Logs"); }

    ScopedRoot FRoot;
    QTemporaryDir FState;
    TContainer FContainer;
};

TEST_F(ManagerLoggingTest, DebugDecidesWhatTheFileHolds) {
    struct TCase {
        bool Debug;
        bool Detail; // Trace, Debug, Text and the method entry and exit lines
    };
    // One case per value of Debug; Detail tells whether the lower levels and the tracked scope
    // reach the file.
    for (const TCase c : {TCase{false, false}, TCase{true, true}}) {
        SCOPED_TRACE(c.Debug);
        ScopedRoot root;
        // Written before the case's new container has its configuration set up.
        ASSERT_NO_FATAL_FAILURE(SetDebug(c.Debug));
        TContainer container;
        InitConfiguration(container);
        // Emptied so the one-file check below counts only this case's file and not the one the
        // previous case left.
        QDir(LogFolder()).removeRecursively();

        QElapsedTimer elapsed;
        elapsed.start();
        ConfigureLogging(container, *container.Resolve<IConfiguration>());
        EXPECT_GE(elapsed.elapsed(), 1000);
        // The message boxes are registered by it.
        EXPECT_TRUE(container.HasService<IMessageBox>(QStringLiteral("dlgMessage")));

        const std::shared_ptr<ILogger> log = container.Resolve<ILogger>();
        {
            const TLogScope scope = log->Track(QStringLiteral("TfmMain"), QStringLiteral("Initialize"));
            log->Trace(QStringLiteral("trace line"));
            log->Debug(QStringLiteral("debug line"));
            log->Text(QStringLiteral("text line"));
            log->Info(QStringLiteral("info line"));
            log->Warn(QStringLiteral("warn line"));
            log->Error(QStringLiteral("error line"));
        }

        const QStringList files = QDir(LogFolder()).entryList(QDir::Files);
        ASSERT_EQ(files.size(), 1);
        const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        // The file name is the program's own name, escaped for the pattern, then six digits, an
        // underscore, six digits and ".log", such as "prog.123456_654321.log".
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^%1\\.\\d{6}_\\d{6}\\.log$").arg(QRegularExpression::escape(program)))
                        .match(files[0])
                        .hasMatch())
            << files[0].toStdString();
        QFile file(LogFolder() + QLatin1Char('/') + files[0]);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        for (const char* line : {"info line", "warn line", "error line"})
            EXPECT_TRUE(text.contains(QLatin1String(line))) << line;
        // These four lines appear exactly when Debug is on; "TfmMain.Initialize" is how the
        // tracked scope shows up in the file.
        for (const char* line : {"trace line", "debug line", "text line", "TfmMain.Initialize"})
            EXPECT_EQ(text.contains(QLatin1String(line)), c.Detail) << line << "\n" << text.toStdString();
        // Called inside the loop because each case's container ends with its iteration.
        UnregisterServices();
    }
}

TEST_F(ManagerLoggingTest, AFolderThatCannotBeMadeEndsTheStart) {
    // A regular file where a parent folder should be: no file mode stops root, ENOTDIR does.
    QFile blocker(FState.path() + QStringLiteral("/Quelmar"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(ConfigureLogging(FContainer, *FContainer.Resolve<IConfiguration>()), EFCreateError);
    // The throw ends configuring before the message boxes are registered.
    EXPECT_FALSE(FContainer.HasService<IMessageBox>(QStringLiteral("dlgMessage")));
}

// The order Registrations() reports is the order in which RegisterFMXComponents registered the
// types.
TEST(ManagerRegistrationsTest, TheMainWindowComesFirstThenTheFlagsAndThePages) {
    TContainer container;
    RegisterFMXComponents(container);
    std::vector<std::type_index> registered;
    for (const std::type_info* type : container.Registrations())
        registered.emplace_back(*type);
    const std::vector<std::type_index> expected = {typeid(TfmMain),    typeid(TDMFlags), typeid(TfLogin),
                                                   typeid(TfServers),  typeid(TfSettings), typeid(TfLog),
                                                   typeid(TfAddServer)};
    EXPECT_EQ(registered, expected);
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
