/*
 * Runs the stunnel process manager and its owning manager against real files. Tests write a
 * server's configuration and certificate under the test stack's temporary folder. They then run a
 * preparation or a start, and read back the rewritten file, the recording logger's lines and
 * whether the accept port takes connections. Preparation tests build a separate process manager
 * per case through CreateInstance. Lifecycle tests use the stack's shared manager, in the order
 * LoadConfiguration, StartProcess, then StopProcess or Cleanup. Several tests start a real stunnel
 * and pump the Qt event loop until its messages or its end arrive.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStringEncoder>
#include <sys/stat.h>

#include "LogSafeText.h"
#include "OpenVPNTestSupport.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// A client service of stunnel listening on the port.
QByteArray ClientConfig(int port, const QByteArray& certLine = "cert = stunnel.pem") {
    return "; test server\n[vpn]\nclient = yes\naccept = 127.0.0.1:" + QByteArray::number(port) +
           "\nconnect = 127.0.0.1:9\n" + certLine + "\n";
}

// The service's container with a recording logger and a fake controller, under a private root.
class StunnelTest : public ::testing::Test {
protected:
    // Each server's folder sits directly under the stack's temporary path. The server name is
    // joined as given, so the odd names of later tests lead wherever filePath takes them.
    QString Folder(const QString& server) const { return QDir(TempPath).filePath(server); }
    QString ConfigPath(const QString& server) const {
        return QDir(Folder(server)).filePath(QStringLiteral("stunnel.conf"));
    }
    // With withCert false, no certificate is made with openssl and the caller places its own file.
    // The ASSERT inside returns only from this helper, so the calling test goes on after a
    // failure.
    void WriteServer(const QString& server, const QByteArray& config, bool withCert = true) {
        WriteFile(ConfigPath(server), config);
        if (withCert) {
            ASSERT_TRUE(MakeCertificate(QDir(Folder(server)).filePath(QStringLiteral("stunnel.pem"))))
                << "openssl could not make a certificate";
        }
    }

    // Prepares the server's configuration of this text beside a certificate file; the refusal raised, empty
    // when it was taken. A refused file stays as it was and the process manager holds no lines.
    QString Refusal(const QString& server, const QByteArray& text) {
        const QString config = ConfigPath(server);
        WriteFile(config, text);
        // Written fresh on each call, so a cert line naming stunnel.pem points at a regular file
        // in the folder and no refusal comes from a missing certificate.
        WriteFile(QDir(Folder(server)).filePath(QStringLiteral("stunnel.pem")), "PEM");
        auto m = TStunnelProcessManager::CreateInstance(server, config);
        // Returning an empty QString means the text was accepted. The case tables use that same
        // empty value as their expected refusal.
        try {
            m->PrepareConfig();
            return {};
        } catch (const Exception& e) {
            EXPECT_EQ(ReadFile(config), text);
            EXPECT_TRUE(m->Config()->Lines().isEmpty());
            return e.Message();
        }
    }

    // Declared first, so it is constructed before the stack and destroyed after it.
    ScopedRoot Root;
    TOpenVPNStack Stack;
    // These members read the stack's members in their initializers. That is defined only because
    // Stack is declared above them and so is initialized first.
    const QString TempPath = Stack.TempPath;
    const std::shared_ptr<TRecordingLogger> Log = Stack.Log;
    const std::shared_ptr<TFakeQuelmarService> Svc = Stack.Svc;
    const IConfigurationPtr Cfg = Stack.Cfg;
    const std::shared_ptr<TStunnelManager> Manager = Stack.Stunnel;
};

TEST_F(StunnelTest, PreparationMakesTheCertificateAbsoluteAndKeepsOnlyTheAllowedOptions) {
    WriteServer(QStringLiteral("srv"), "; provider's configuration\n"
                                       "debug = 7\n"
                                       "output = /var/log/stunnel.log\n"
                                       "pid = /run/stunnel.pid\n"
                                       "foreground = no\n"
                                       "\n"
                                       "[vpn]\n"
                                       "client = yes\n"
                                       "accept = 127.0.0.1:1194\n"
                                       "connect = 198.18.0.1:443\n"
                                       "cert = stunnel.pem\n"
                                       "compression = deflate\n"
                                       "exec = /bin/sh\n"
                                       "TIMEOUTclose = 0\n"
                                       "  verifyChain = yes\n"
                                       "include /etc/stunnel\n");
    // The expected file uses CR LF endings throughout and puts foreground = yes first. The value
    // after cert = becomes the absolute certificate path, with no blank between. Kept lines keep
    // their own spacing and letter case, like the indented verifyChain.
    const QString config = ConfigPath(QStringLiteral("srv"));
    const QByteArray expected =
        "foreground = yes\r\n"
        "; provider's configuration\r\n"
        "\r\n"
        "[vpn]\r\n"
        "client = yes\r\n"
        "accept = 127.0.0.1:1194\r\n"
        "connect = 198.18.0.1:443\r\n"
        "cert =" +
        QFile::encodeName(QDir(Folder(QStringLiteral("srv"))).filePath("stunnel.pem")) +
        "\r\n"
        "TIMEOUTclose = 0\r\n"
        "  verifyChain = yes\r\n";
    // Two rounds show that preparation is idempotent: the second round reads the already rewritten
    // file and must write it back unchanged.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A fresh process manager is made each round, so only the file on disk carries over. The
        // logger is not cleared, so the Warn list holding six lines proves the second round added
        // none.
        auto m = TStunnelProcessManager::CreateInstance(QStringLiteral("srv"), config);
        m->PrepareConfig();
        EXPECT_EQ(ReadFile(config), expected);
        // The second round finds the file in its final form and removes nothing more.
        EXPECT_EQ(Log->Lines(TLogLevel::Warn),
                  QStringList({"Stunnel configuration: removed option 'debug'",
                               "Stunnel configuration: removed option 'output'",
                               "Stunnel configuration: removed option 'pid'",
                               "Stunnel configuration: removed option 'foreground'",
                               "Stunnel configuration: removed option 'exec'",
                               "Stunnel configuration: removed line 'include /etc/stunnel'"}));
    }
}

TEST_F(StunnelTest, TheCertificateIsTheNamedFileInTheConfigurationsOwnFolder) {
    // Each case places a certificate file in the server's folder and expects the cert parameter to
    // be that file's absolute path. Only the last component of the written value counts. An empty
    // value or a bare folder falls back to the configuration's base name with .pem, so other.cfg
    // gives other.pem.
    struct Case {
        const char* name;
        QByteArray certLine;
        QString configPath; // relative paths start in Temp
        QString certFile;
    } cases[] = {
        {"bare file name", "cert = my.pem", "srv/stunnel.conf", "my.pem"},
        {"empty value", "cert =", "srv/stunnel.conf", "stunnel.pem"},
        {"Windows path", "cert = ..\\certs\\my.pem", "srv/stunnel.conf", "my.pem"},
        {"path elsewhere", "cert = /etc/ssl/private/my.pem", "srv/stunnel.conf", "my.pem"},
        {"blanks and letter case in the name", "  CERT   =  my.pem  ", "srv/stunnel.conf", "my.pem"},
        {"other configuration name", "cert =", "srv/other.cfg", "other.pem"},
        {"folder without a file name", "cert = certs/", "srv/stunnel.conf", "stunnel.pem"},
    };
    const QString previous = QDir::currentPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(QDir(TempPath).filePath(c.configPath), "[vpn]\n" + c.certLine + "\n");
        WriteFile(QDir(Folder(QStringLiteral("srv"))).filePath(c.certFile), "certificate");
        // Each case runs with an absolute and then a relative configuration path. The working
        // directory is set to Temp so the relative one resolves, and both must give the same
        // absolute certificate path.
        for (const bool relative : {false, true}) {
            SCOPED_TRACE(relative ? "relative configuration path" : "absolute configuration path");
            ASSERT_TRUE(QDir::setCurrent(TempPath));
            const QString path = relative ? c.configPath : QDir(TempPath).filePath(c.configPath);
            auto m = TStunnelProcessManager::CreateInstance(QStringLiteral("srv"), path);
            m->PrepareConfig();
            const QString expected = QDir(Folder(QStringLiteral("srv"))).filePath(c.certFile);
            EXPECT_EQ(m->Config()->GetParam(QStringLiteral("cert")), expected);
            // The working directory is restored before the file check, so later tests do not run
            // from Temp.
            ASSERT_TRUE(QDir::setCurrent(previous));
            // The rewritten file carries that same absolute path, encoded the way Qt encodes file
            // names.
            EXPECT_TRUE(
                ReadFile(QDir(TempPath).filePath(c.configPath)).contains(QFile::encodeName(expected)));
        }
    }
}

// The folder holds regular files, a link to each of two of them, a FIFO, a file in a subfolder and
// an empty subfolder. Each case then adds one option line that names a file.
TEST_F(StunnelTest, FilesThatStunnelOpensAsRootMustBeRegularFilesOfTheConfigurationsFolder) {
    const QString folder = Folder(QStringLiteral("srv"));
    const auto in = [&](const char* name) { return QDir(folder).filePath(QString::fromLatin1(name)); };
    for (const char* file : {"stunnel.pem", "client.key", "ca.crt", "sub/client.key"})
        WriteFile(in(file), "PEM");
    ASSERT_TRUE(QFile::link(in("client.key"), in("link.key")));
    ASSERT_TRUE(QFile::link(in("stunnel.pem"), in("link.pem")));
    // A FIFO has a plain name in the right folder, so only a check of the file's type can turn it
    // away.
    ASSERT_EQ(::mkfifo(QFile::encodeName(in("fifo.key")).constData(), 0600), 0);
    // certs really exists, yet a CApath line naming it is still removed, as is one naming a system
    // folder.
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("certs")));
    const QString removedFile =
        QStringLiteral("Stunnel configuration: removed option '%1': no regular file of that name in the "
                       "configuration's folder");
    // Option names match regardless of letter case and blanks, as KEY=client.key shows. A kept
    // line is written back exactly as given, trailing blanks included.
    struct Case {
        QByteArray line;
        QByteArray kept; // the line after preparation; empty when it goes
        QString removed; // the Warn line; empty when nothing goes
    } cases[] = {
        {"key = client.key", "key = client.key", {}},
        {"KEY=client.key  ", "KEY=client.key  ", {}},
        {"CAfile = ca.crt", "CAfile = ca.crt", {}},
        {"key = /etc/shadow", {}, removedFile.arg("key")},
        {"key = sub/client.key", {}, removedFile.arg("key")},
        {"key = ../srv/client.key", {}, removedFile.arg("key")},
        {"key = link.key", {}, removedFile.arg("key")},
        {"key = fifo.key", {}, removedFile.arg("key")},
        {"key = missing.key", {}, removedFile.arg("key")},
        {"key = ..", {}, removedFile.arg("key")},
        {"key =", {}, removedFile.arg("key")},
        {"CAfile = /etc/ssl/certs/ca-certificates.crt", {}, removedFile.arg("CAfile")},
        {"CApath = certs", {}, QStringLiteral("Stunnel configuration: removed option 'CApath'")},
        {"CApath = /etc/ssl/certs", {}, QStringLiteral("Stunnel configuration: removed option 'CApath'")},
        // Every certificate line is held to the rule, not only the first.
        {"cert = link.pem", {}, removedFile.arg("cert")},
        {"cert = /etc/shadow", {}, removedFile.arg("cert")},
        {"cert = certs/", "cert =" + QFile::encodeName(in("stunnel.pem")), {}},
    };
    // Each case starts from a file whose first cert line is valid. The output therefore always
    // begins with that absolute certificate line, and only the case line's fate varies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const QString config = in("stunnel.conf");
        WriteFile(config, "[vpn]\ncert = stunnel.pem\n" + c.line + "\n");
        // Cleared per case, so the Warn check sees only this case's lines.
        Log->Clear();
        auto m = TStunnelProcessManager::CreateInstance(QStringLiteral("srv"), config);
        m->PrepareConfig();
        // A removed line leaves no trace, not even a blank line. A kept one ends in CR LF like the
        // rest.
        EXPECT_EQ(ReadFile(config),
                  "foreground = yes\r\n[vpn]\r\ncert =" + QFile::encodeName(in("stunnel.pem")) + "\r\n" +
                      (c.kept.isEmpty() ? QByteArray() : c.kept + "\r\n"));
        EXPECT_EQ(Log->Lines(TLogLevel::Warn), c.removed.isEmpty() ? QStringList() : QStringList{c.removed});
    }
}

// Lengths are counted in bytes without the line ending. "; " plus 1022 bytes is exactly 1024 and
// passes with LF or CR LF. One more byte is refused, even on an option that preparation would drop
// anyway.
TEST_F(StunnelTest, AConfigurationStunnelWouldNotReadAsWrittenIsRefusedWhole) {
    const QString lineTooLong =
        QStringLiteral("The stunnel configuration is refused: it holds a line over 1024 bytes");
    const QString nul = QStringLiteral("The stunnel configuration is refused: it holds a NUL byte");
    // Over 1 KiB once the certificate's name is joined to its folder.
    const QString deepServer =
        QStringLiteral("%1/%2/%3/%4")
            .arg(QString(250, u'a'), QString(250, u'b'), QString(250, u'c'), QString(250, u'd'));
    const QByteArray head = "[vpn]\ncert = stunnel.pem\n";
    // Bytes, not characters, are counted: 400 euro signs are 1,200 bytes in UTF-8, so the line is
    // refused although it holds only 402 characters. UTF-16 text is refused for NUL bytes, since
    // each ASCII character in it is followed by a zero byte.
    struct Case {
        const char* name;
        QString server;
        QByteArray text;
        QString refusal; // empty: accepted
    } cases[] = {
        {"a comment of 1,024 bytes", "srv", head + "; " + QByteArray(1022, 'A') + "\n", {}},
        {"a comment of 1,024 bytes before CR LF", "srv", head + "; " + QByteArray(1022, 'A') + "\r\n", {}},
        {"a comment of 1,025 bytes", "srv", head + "; " + QByteArray(1023, 'A') + "\n", lineTooLong},
        {"a dropped option of 1,025 bytes", "srv", head + "exec = /bin/" + QByteArray(1013, 'x') + "\n",
         lineTooLong},
        // stunnel reads the tail after 16 KiB as a line of its own.
        {"an option hidden behind a long comment", "srv",
         head + "; " + QByteArray(16381, 'A') + "exec = /bin/sh\n", lineTooLong},
        // Split at a lone CR here, but one line of 1,100 bytes for stunnel.
        {"long line made of short ones joined by CR", "srv",
         head + "; " + QByteArray(600, 'A') + "\r; " + QByteArray(500, 'A') + "\n", lineTooLong},
        {"UTF-8 text of 1,200 bytes in 400 characters", "srv",
         "\xEF\xBB\xBF" + head + "; " + QString(400, QChar(0x20AC)).toUtf8() + "\n", lineTooLong},
        {"NUL in a comment", "srv", head + "; a" + QByteArray(1, '\0') + "exec = /bin/sh\n", nul},
        {"UTF-16 text", "srv",
         QByteArray("\xFF\xFE") +
             QByteArray(QStringEncoder(QStringConverter::Utf16LE).encode(QString::fromLatin1(head))),
         nul},
        {"a certificate path over 1 KiB", deepServer, head, lineTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Refusal(c.server, c.text), c.refusal);
    }
}

// An accept value is accepted only in the form 127.a.b.c:port or lower-case localhost:port. The
// octets must be dotted decimals without leading zeros, and the port a plain decimal from 1 to
// 65535. A file with no accept line passes. One bad accept in any service refuses the whole file.
TEST_F(StunnelTest, StunnelAcceptsOnlyOnALoopbackAddressAndPortWrittenPlainly) {
    const QString refused =
        QStringLiteral("The stunnel configuration is refused: accept is not a loopback address and port");
    struct Case {
        QByteArray accept; // the lines after the certificate's
        bool kept;
    } cases[] = {
        {"accept = 127.0.0.1:1443", true},
        {"accept = 127.0.0.2:1443", true},
        {"accept = localhost:1443", true},
        {"accept = 127.255.255.254:65535", true},
        {"accept = 127.0.0.1:1", true},
        {"ACCEPT=127.0.0.1:1443  ", true},
        {"", true}, // the OpenVPN manager finds no endpoint
        // stunnel would listen beyond this machine.
        {"accept = 0.0.0.0:1443", false},
        {"accept = 198.18.0.2:1443", false},
        {"accept = 1443", false},
        {"accept = :1443", false},
        {"accept = 128.0.0.1:1443", false},
        // OpenVPN would read "remote [ 1]  1443".
        {"accept = [::1]:1443", false},
        {"accept = ::1:1443", false},
        {"accept = 127.0.0.1:0", false},
        {"accept = 127.0.0.1:70000", false},
        {"accept = 127.0.0.1", false},
        {"accept = localhost", false},
        {"accept =", false},
        {"accept = 127.0.0.1:1443:1", false},
        // Written otherwise than plainly: each reader may take it otherwise.
        {"accept = 127.1:1443", false},
        {"accept = 127.0.0.01:1443", false},
        {"accept = \"127.0.0.1\":1443", false},
        {"accept = 127.0.0.1 :1443", false},
        {"accept = 127 0 0 1:1443", false},
        {"accept = 127.0.0.1:+1443", false},
        {"accept = 127.0.0.1:01443", false},
        {"accept = 127.0.0.1:0x5A3", false},
        {"accept = LOCALHOST:1443", false},
        {"accept = localhost.:1443", false},
        // Every service is held to it, not only the first.
        {"accept = 127.0.0.1:1443\n[second]\naccept = 0.0.0.0:1444", false},
        {"accept = 0.0.0.0:1444\n[vpn]\naccept = 127.0.0.1:1443", false},
    };
    // This goes through Refusal, so a refused accept also proves the file was left as written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept.toStdString());
        EXPECT_EQ(Refusal(QStringLiteral("srv"), "[vpn]\ncert = stunnel.pem\n" + c.accept + "\n"),
                  c.kept ? QString() : refused);
    }
}

TEST_F(StunnelTest, RealStunnelListensOnItsAcceptAddressAndStopsOnRequestOnce) {
    const int port = FreePort();
    WriteServer(QStringLiteral("srv"), ClientConfig(port));
    // The file is already in the server's folder, so loading sends no request to the controller.
    Manager->LoadConfiguration(QStringLiteral("srv"));
    EXPECT_TRUE(Svc->StunnelConfigRequests().isEmpty());
    Manager->StartProcess();
    // This is checked before WaitReady, so it shows that a process is held, not that stunnel is
    // ready.
    EXPECT_TRUE(Manager->ProcessRunning());
    ASSERT_NE(Manager->Config(), nullptr);
    // The accept line is kept as written, including the blank after the equals sign, so the value
    // is trimmed before comparing.
    EXPECT_EQ(Manager->Config()->GetParam(QStringLiteral("accept")).trimmed(),
              "127.0.0.1:" + QString::number(port));
    // Once stunnel says its configuration is in place, its endpoint accepts: OpenVPN can connect at once.
    ASSERT_TRUE(Manager->WaitReady(Guard));
    EXPECT_TRUE(Accepts(port));
    EXPECT_TRUE(Log->Contains(QStringLiteral("Starting Stunnel...")));
    EXPECT_TRUE(Log->Contains(QStringLiteral("stunnel4 started")));
    EXPECT_TRUE(Log->Contains(QStringLiteral("Stunnel started")));
    // stunnel's own messages reach the log.
    EXPECT_TRUE(ProcessEventsUntil([&] {
        return Log->Lines()
            .filter(QStringLiteral("> "))
            .join('\n')
            .contains(QStringLiteral("Configuration successful"));
    }));

    // Right after StopProcess returns, nothing runs and the port refuses connections.
    Manager->StopProcess();
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_FALSE(Accepts(port));
    // Events run a while after the stop. A late end notification would then show up as a second
    // count of a stop message, and each must appear exactly once.
    ProcessEventsFor(300);
    EXPECT_EQ(Log->Count(QStringLiteral("Stopping Stunnel...")), 1);
    EXPECT_EQ(Log->Count(QStringLiteral("Stunnel stopped")), 1);
    EXPECT_EQ(Log->Count(QStringLiteral("stunnel4 process terminated")), 1);
}

TEST_F(StunnelTest, ASecondLoadReplacesTheFirstProcessAndTheLateEndOfTheFirstKeepsTheSecond) {
    const int first = FreePort();
    WriteServer(QStringLiteral("one"), ClientConfig(first));
    Manager->LoadConfiguration(QStringLiteral("one"));
    Manager->StartProcess();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Accepts(first); }));

    const int second = FreePort();
    WriteServer(QStringLiteral("two"), ClientConfig(second));
    // Loading a second server while the first runs kills the first process at once. It is no
    // longer running and its port refuses before the second starts.
    Manager->LoadConfiguration(QStringLiteral("two"));
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_FALSE(Accepts(first));
    EXPECT_TRUE(Log->Contains(QStringLiteral("stunnel4 process killed")));
    Manager->StartProcess();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Accepts(second); }));

    // The first manager's end notification comes now, after the second one is held.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Log->Contains(QStringLiteral("Stunnel stopped")); }));
    // More events run after the first process's end is reported. The second process must still be
    // held and accepting, so the late end of the first did not release it.
    ProcessEventsFor(200);
    EXPECT_TRUE(Manager->ProcessRunning());
    EXPECT_TRUE(Accepts(second));

    // Cleanup ends the held process too, and its port stops accepting.
    Manager->Cleanup();
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_FALSE(Accepts(second));
}

TEST_F(StunnelTest, AFailedStartIsOnlyLoggedAndTheProcessManagerStaysHeldUntilCleanup) {
    const QByteArray head = "[vpn]\nclient = yes\naccept = 127.0.0.1:1194\nconnect = 127.0.0.1:9\n";
    // In every case preparation leaves no cert line, so StartProcess logs one Error and never
    // launches stunnel. In "cert==" the value is "=", a file that is not in the folder.
    struct Case {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"no certificate line", head},
        // Left without a certificate line once the missing file's goes: stunnel would run without one.
        {"a certificate that is not there", head + "cert = missing.pem\n"},
        {"the shortest such file", "cert=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteServer(QStringLiteral("srv"), c.text); // stunnel.pem is there
        Log->Clear();
        Manager->LoadConfiguration(QStringLiteral("srv"));
        Manager->StartProcess();
        EXPECT_EQ(Log->Lines(TLogLevel::Error),
                  QStringList{"Error starting Stunnel: Parameter 'cert' not found"});
        EXPECT_FALSE(Log->Contains(QStringLiteral("stunnel4 started")));
        // A failed start leaves the file on disk exactly as written; only a successful preparation
        // rewrites it.
        EXPECT_EQ(ReadFile(ConfigPath(QStringLiteral("srv"))), c.text);
        // ProcessRunning stays true after the failure, even after events run. Nothing releases the
        // process manager until Cleanup.
        EXPECT_TRUE(Manager->ProcessRunning());
        ProcessEventsFor(200);
        EXPECT_TRUE(Manager->ProcessRunning());
        Manager->Cleanup();
        EXPECT_FALSE(Manager->ProcessRunning());
        // Cleanup also drops the configuration, so Config() is null again.
        EXPECT_EQ(Manager->Config(), nullptr);
    }
}

TEST_F(StunnelTest, StunnelRefusingItsConfigurationEndsTheAttemptThroughItsEndNotification) {
    WriteServer(QStringLiteral("srv"), "[vpn]\nclient = yes\naccept = 127.0.0.1:1194\nconnect = "
                                       "127.0.0.1:9\nsslVersion = nonsense\ncert = stunnel.pem\n");
    Manager->LoadConfiguration(QStringLiteral("srv"));
    Manager->StartProcess();
    // The launch itself succeeds; the refusal comes from stunnel, which then exits.
    EXPECT_TRUE(Log->Contains(QStringLiteral("stunnel4 started")));
    // The exit reaches the manager only through the event loop. The process is then released, the
    // stop is logged exactly once, and stunnel's own complaint appears with the "> " marker.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Manager->ProcessRunning(); }));
    EXPECT_EQ(Log->Count(QStringLiteral("Stunnel stopped")), 1);
    EXPECT_FALSE(Log->Lines().filter(QStringLiteral("> ")).isEmpty());
}

TEST_F(StunnelTest, AMissingConfigurationIsAskedFromTheController) {
    // The controller cannot get it: the start fails for want of a certificate line.
    Manager->LoadConfiguration(QStringLiteral("srv"));
    // The server's folder has no configuration, so LoadConfiguration asks the fake controller
    // once, naming the server.
    EXPECT_EQ(Svc->StunnelConfigRequests(), QStringList{"srv"});
    Manager->StartProcess();
    EXPECT_EQ(Log->Lines(TLogLevel::Error),
              QStringList{"Error starting Stunnel: Parameter 'cert' not found"});

    // The controller places it.
    const int port = FreePort();
    // From now on the hook writes the server's files when a request arrives. The next load records
    // a second request, and the start that follows finds the files.
    Svc->OnGetStunnelConfig = [&](const QString& server) { WriteServer(server, ClientConfig(port)); };
    Manager->LoadConfiguration(QStringLiteral("srv"));
    EXPECT_EQ(Svc->StunnelConfigRequests(), QStringList({"srv", "srv"}));
    Manager->StartProcess();
    EXPECT_TRUE(ProcessEventsUntil([&] { return Accepts(port); }));
}

// Each name is refused at load, before the controller is asked, although a configuration and a
// certificate sit wherever the name leads.
TEST_F(StunnelTest, ServerNamesThatAreNotPlainFileNamesGetNoConfiguration) {
    const QStringList names{QStringLiteral("../srv"), QStringLiteral("a/b"), QStringLiteral("a\\b"),
                            QStringLiteral(".."), QStringLiteral("."), QStringLiteral("srv\n"),
                            QStringLiteral("srv\u0085"), QString(),
                            // Split at the quotes, stunnel's argument would be three.
                            QStringLiteral(R"(srv" -d "7)")};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        // Where the name leads, a configuration stunnel would be started with.
        WriteServer(name, ClientConfig(FreePort()), false);
        WriteFile(QDir(Folder(name)).filePath(QStringLiteral("stunnel.pem")), "PEM");
        Log->Clear();
        Manager->LoadConfiguration(name);
        Manager->StartProcess();
        // Two Errors are logged per name: the name refusal at load, then the failed start, since
        // nothing was loaded.
        EXPECT_EQ(Log->Lines(TLogLevel::Error),
                  QStringList({"Stunnel: the server name is not a plain file name",
                               "Error starting Stunnel: Parameter 'cert' not found"}));
        EXPECT_FALSE(Log->Contains(QStringLiteral("stunnel4 started")));
    }
    EXPECT_TRUE(Svc->StunnelConfigRequests().isEmpty());
}

TEST_F(StunnelTest, AConfigurationPathWithADoubleQuoteOrALineBreakNeverReachesStunnel) {
    // The folder comes from a setting; split at the quotes, stunnel's argument would be three.
    for (const QString& folder : {QStringLiteral(R"(Temp" -d "7)"), QStringLiteral("Temp\nx")}) {
        SCOPED_TRACE(folder.toStdString());
        // The temporary folder is changed through the configuration item, and the manager derives
        // the configuration path from it.
        const QString temp = Paths::SystemPath(QStringLiteral("/var/lib/Quelmar/") + folder + u'/');
        Cfg->SetValue(TConfigItemID::AppTempPath, Variant(temp));
        const QString config = QDir(temp).filePath(QStringLiteral("srv/stunnel.conf"));
        WriteFile(config, ClientConfig(FreePort(), "cert = stunnel.pem"));
        WriteFile(QDir(temp).filePath(QStringLiteral("srv/stunnel.pem")), "PEM");
        Log->Clear();
        Manager->LoadConfiguration(QStringLiteral("srv"));
        Manager->StartProcess();
        // The path appears in the error as LogSafeText renders it, not as raw text. No stunnel is
        // started for it.
        EXPECT_EQ(
            Log->Lines(TLogLevel::Error),
            QStringList{QStringLiteral("Error starting Stunnel: The path %1 cannot be handed to stunnel")
                            .arg(LogSafeText(config))});
        EXPECT_FALSE(Log->Contains(QStringLiteral("stunnel4 started")));
    }
}

// Stop and Cleanup before any load change nothing and write no log line at all.
TEST_F(StunnelTest, WithNothingHeldStopAndCleanupDoNothing) {
    Manager->StopProcess();
    Manager->Cleanup();
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_EQ(Manager->Config(), nullptr);
    EXPECT_TRUE(Log->Lines().isEmpty());
}

} // namespace

int main(int argc, char** argv) {
    // The application object lives for the whole run, so every test can pump its event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
