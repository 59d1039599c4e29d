// The service's logging set-up in process: the log file of the start and the pipe appender, which finds
// the service module late and never feeds its own troubles back to the pipe.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "Paths.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.ServiceLocator.Service.h"
#include "Quelmar.ServiceLocator.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// The module as the pipe appender sees it. Sending fails the way a broken pipe does: an Error line logged on
// the sending thread.
class TFailingPipeService : public IQuelmarService {
public:
    // Set by RegisterModule to the container's logger, so the send error goes through the same
    // logging that feeds the pipe.
    std::shared_ptr<ILogger> Log;
    QStringList Sent;

    // Sent would also hold any pipe error fed back through the pipe; the test expects it never
    // does.
    void NotifyClient(std::int32_t code, const QString& msg) override {
        Sent << QStringLiteral("%1 %2").arg(code).arg(msg);
        Log->Error(QStringLiteral("Pipe error: 32"));
    }
    bool HttpGetText(const QStringList&, QString&) override { return false; }
    void GetStunnelConfig(const QString&) override {}
};

class ServiceLoggingTest : public ::testing::Test {
protected:
    // Configuration first, then the services, then logging; the logger is resolved last.
    void SetUp() override {
        InitConfiguration(Container);
        RegisterServices(Container);
        ConfigureLogging(Container, *Container.Resolve<IConfiguration>());
        Log = Container.Resolve<ILogger>();
    }
    void TearDown() override { UnregisterServices(); }

    // Empty unless the Logs folder holds exactly one file.
    QString LogText() const {
        const QDir folder(Paths::DataFolder() + QStringLiteral("/Logs"));
        const QStringList files = folder.entryList(QDir::Files);
        if (files.size() != 1) return QString();
        QFile f(folder.filePath(files[0]));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    std::shared_ptr<TFailingPipeService> RegisterModule() {
        auto module = std::make_shared<TFailingPipeService>();
        module->Log = Log;
        // Build runs after the registration so that later resolutions, the pipe appender's
        // included, find the module.
        Container.RegisterType<TFailingPipeService>().Implements<IQuelmarService>().AsSingleton().DelegateTo(
            [module](TContainer&) { return module; });
        Container.Build();
        return module;
    }

    ScopedRoot Root;
    TContainer Container;
    std::shared_ptr<ILogger> Log;
};

TEST_F(ServiceLoggingTest, PipeAppenderFindsTheModuleWhenItIsRegistered) {
    // Logged before the module exists: it reaches the file but not the pipe.
    Log->Info(QStringLiteral("before the module"));
    const auto module = RegisterModule();
    Log->Info(QStringLiteral("after the module"));
    Log->Error(QStringLiteral("Cannot connect"), EOSError(QStringLiteral("No route to host")));
    Log->Debug(QStringLiteral("not for the pipe"));
    Container.Resolve<ILogger>(QStringLiteral("loggerRemote"))->Text(QStringLiteral("remote text"));

    // Only Info, Error and remote Text lines go out, each with code 23; an error's exception is
    // appended as ": [Class] text".
    EXPECT_EQ(module->Sent, QStringList({QStringLiteral("23 after the module"),
                                         QStringLiteral("23 Cannot connect: [EOSError] No route to host"),
                                         QStringLiteral("23 remote text")}));
    // The file has what the default logger wrote, the pipe's errors included.
    const QString file = LogText();
    EXPECT_TRUE(file.contains(QStringLiteral("before the module")));
    // One pipe error in the file for each send, none of them in Sent.
    EXPECT_EQ(file.count(QStringLiteral("Pipe error: 32")), module->Sent.size());
    EXPECT_FALSE(file.contains(QStringLiteral("not for the pipe")));
    // The remote logger's text goes to the pipe only.
    EXPECT_FALSE(file.contains(QStringLiteral("remote text")));
}

// A log folder already there is made the service's alone; a link in its place is refused.
TEST(ServiceLogFolder, ExistingFolderIsRestrictedAndLinkRefused) {
    ScopedRoot root;
    const QString logs = Paths::DataFolder() + QStringLiteral("/Logs");
    const QString elsewhere = root.Path() + QStringLiteral("/elsewhere");
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool configured;
    } cases[] = {
        {"open folder",
         [&] {
             // A folder open to everyone must end up at mode 0700.
             QDir().mkpath(logs);
             ::chmod(QFile::encodeName(logs).constData(), 0777);
         },
         true},
        {"link to a folder",
         [&] {
             QDir().mkpath(elsewhere);
             QDir().mkpath(Paths::DataFolder());
             ::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(logs).constData());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a data folder.
        QDir(Paths::DataFolder()).removeRecursively();
        c.arrange();
        TContainer container;
        InitConfiguration(container);
        bool configured = true;
        try {
            ConfigureLogging(container, *container.Resolve<IConfiguration>());
        } catch (const EOSError&) {
            // Logging refuses a link in place of the log folder by throwing EOSError.
            configured = false;
        }
        // Unregistered before the checks, so a failed assertion leaves no services behind.
        UnregisterServices();
        EXPECT_EQ(configured, c.configured);
        struct stat st {};
        if (c.configured) {
            // lstat reports the path itself, not the target of a link.
            ASSERT_EQ(::lstat(QFile::encodeName(logs).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            // Nothing was written through the link.
            EXPECT_TRUE(QDir(elsewhere).isEmpty());
        }
    }
}

// The file name is the folder, the program, the start time as yyMMdd_HHmmss and ".log"; 9 November
// 2022 18:10:30 becomes 221109_181030, and a trailing slash is not doubled.
TEST(ServiceLogFileName, FolderProgramAndStartTime) {
    const QDateTime started(QDate(2022, 11, 9), QTime(18, 10, 30));
    EXPECT_EQ(
        ServiceLogFileName(QStringLiteral("/var/lib/Quelmar/Logs/"), QStringLiteral("QuelmarSvc"), started),
        QStringLiteral("/var/lib/Quelmar/Logs/QuelmarSvc.221109_181030.log"));
    EXPECT_EQ(ServiceLogFileName(QStringLiteral("/logs"), QStringLiteral("QuelmarSvc"), started),
              QStringLiteral("/logs/QuelmarSvc.221109_181030.log"));
}

} // namespace

int main(int argc, char** argv) {
    // The logging set-up runs with an application object in place.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
