#include "LabTest.h"

#include <iostream>

namespace Quelmar::Testing {

namespace {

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

} // namespace Quelmar::Testing
