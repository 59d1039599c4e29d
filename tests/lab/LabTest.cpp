/*
 * Keeps one lab per test suite in file-level state and wraps each test around it. SetUpTestSuite
 * leaves exactly one of three outcomes: a skip reason, a build error, or a built lab whose process
 * already sits in the client namespace. SetUp turns the first two into a skip or a failure, and
 * TearDown prints server log tails after a failure. The two client starters write their files into
 * a folder and run the child with that folder as its working directory.
 */
#include "LabTest.h"

#include <QDir>
#include <QFile>
#include <chrono>
#include <iostream>

#include "FileHelpers.h"

namespace Quelmar::Testing {

namespace {

// Null whenever the suite is skipped or the lab could not be built; Lab() dereferences it, so it
// is only valid once SetUp's assertion has passed.
std::unique_ptr<TLab> GLab;
QString GSkipReason;
QString GError;

} // namespace

void TLabTest::SetUpTestSuite() {
    GLab.reset();
    GError.clear();
    GSkipReason = TLab::Unavailable();
    if (!GSkipReason.isEmpty()) return;
    try {
        GLab = std::make_unique<TLab>();
        GLab->EnterClientNamespace();
    } catch (const ELabUnavailable& e) {
        GSkipReason = e.Message();
        GLab.reset();
    } catch (const std::exception& e) {
        GError = QString::fromLocal8Bit(e.what());
        GLab.reset();
    }
}

void TLabTest::TearDownTestSuite() {
    GLab.reset();
}

void TLabTest::SetUp() {
    if (!GSkipReason.isEmpty()) GTEST_SKIP() << GSkipReason.toStdString();
    ASSERT_TRUE(GLab) << "the network lab could not be built: " << GError.toStdString();
    ASSERT_TRUE(GLab->InClientNamespace()) << "the test left the lab's client namespace";
    for (TLabPath path : {TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel})
        GLab->StartServer(path);
    GLab->SetCredentials(TLab::DefaultUser, TLab::DefaultPassword);
}

void TLabTest::TearDown() {
    if (!HasFailure() || !GLab) return;
    const std::pair<TLabPath, const char*> servers[] = {
        {TLabPath::Udp, "OpenVPN UDP"}, {TLabPath::Tcp, "OpenVPN TCP"}, {TLabPath::Stunnel, "stunnel"}};
    for (const auto& [path, name] : servers)
        std::cerr << "---- end of the lab's " << name << " server log:\n"
                  << GLab->ServerLog(path).right(3000).toStdString() << '\n';
}

TLab& TLabTest::Lab() {
    return *GLab;
}

std::unique_ptr<TLabProcess> TLabTest::StartPlainClient(const QString& Folder, const QString& Name,
                                                        TLabPath Path, const QString& User,
                                                        const QString& Password) {
    const QDir folder(Folder);
    const QString profile = folder.filePath(Name + QStringLiteral(".ovpn"));
    const QString auth = folder.filePath(Name + QStringLiteral(".auth"));
    FileHelpers::ReplaceFile(profile, Lab().Profile(Path).toUtf8());
    FileHelpers::ReplaceFile(auth, (User + u'\n' + Password + u'\n').toUtf8());
    // The credentials file holds the password in clear, so only the owner may read it.
    QFile::setPermissions(auth, QFile::ReadOwner | QFile::WriteOwner);
    return std::make_unique<TLabProcess>(
        QStringList{"openvpn", "--config", profile, "--auth-user-pass", auth, "--auth-retry", "none"},
        folder.filePath(Name + QStringLiteral(".log")), Folder);
}

std::unique_ptr<TLabProcess> TLabTest::StartStunnelClient(const QString& Folder) {
    const QDir folder(Folder);
    FileHelpers::ReplaceFile(folder.filePath("stunnel.conf"),
                             ("foreground = yes\n" + Lab().StunnelClientConfig()).toUtf8());
    // QFile::copy refuses to overwrite an existing file, so a folder reused for a second stunnel
    // client keeps the first copies.
    QFile::copy(Lab().StunnelClientCertFile(), folder.filePath("stunnel.pem"));
    QFile::copy(Lab().CaFile(), folder.filePath("ca.crt"));
    auto stunnel = std::make_unique<TLabProcess>(QStringList{"stunnel4", "stunnel.conf"},
                                                 folder.filePath("stunnel-client.log"), Folder);
    // A non-fatal check: the process is returned even when it never listens, and its output goes
    // into the failure message.
    EXPECT_TRUE(stunnel->WaitForListening(TLab::StunnelLocalPort, std::chrono::seconds(10)))
        << stunnel->Output().toStdString();
    return stunnel;
}

} // namespace Quelmar::Testing
