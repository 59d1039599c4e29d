#pragma once
// Base of lab test suites. SetUpTestSuite builds one lab for the suite and moves the test process into its
// client namespace before the suite's tests start any thread; TearDownTestSuite takes it down again.
// Each test then starts with every server running and the default credentials.
//
//   class OpenVPNLabTest : public Quelmar::Testing::TLabTest {};
//   TEST_F(OpenVPNLabTest, Connects) { ... Lab().Profile(TLabPath::Udp) ... }

#include <gtest/gtest.h>
#include <memory>
#include <ostream>

#include "Lab.h"

namespace Quelmar::Testing {

// Readable names in the test names of parameterised lab tests.
inline void PrintTo(TLabPath path, std::ostream* os) {
    *os << (path == TLabPath::Udp ? "Udp" : path == TLabPath::Tcp ? "Tcp" : "Stunnel");
}

inline void PrintTo(TLabProtocol protocol, std::ostream* os) {
    *os << (protocol == TLabProtocol::Tcp ? "Tcp" : protocol == TLabProtocol::Udp ? "Udp" : "Icmp");
}

inline void PrintTo(const TWireCount& count, std::ostream* os) {
    *os << "{ToServer " << count.ToServer << ", ToOther " << count.ToOther << '}';
}

class TLabTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    // Skips when the machine cannot run the lab and fails when it could not be built; otherwise restarts
    // the servers an earlier test killed and restores the default credentials.
    void SetUp() override;
    // After a failure, prints the tail of every server's log.
    void TearDown() override;

    static TLab& Lab();

    // A plain OpenVPN client on Path with these credentials, its profile, credentials and log in Folder
    // under Name. This process is in the client namespace, so the client is too.
    static std::unique_ptr<TLabProcess> StartPlainClient(const QString& Folder, const QString& Name,
                                                         TLabPath Path, const QString& User,
                                                         const QString& Password);
    // A stunnel client with the lab's configuration, certificate and CA in Folder, listening once this
    // returns.
    static std::unique_ptr<TLabProcess> StartStunnelClient(const QString& Folder);
};

} // namespace Quelmar::Testing
