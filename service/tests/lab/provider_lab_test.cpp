// The fake provider in the lab's server namespace, reached from the client namespace as the service reaches
// the provider.

#include <memory>

#include "FakeProvider.h"
#include "LabTest.h"
#include "Quelmar.HttpFetcher.h"
#include "ServiceTestSupport.h"
#include "ThreadingEx.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

class ProviderLabTest : public TLabTest {};

TEST_F(ProviderLabTest, AnswersTheCallersAddressOverVerifiedHttps) {
    const ScopedRoot root;
    TFakeProvider provider(QString(TLab::ServerAddress), Lab().ServerNamespace());
    const auto log = std::make_shared<TRecordingLogger>();
    THttpFetcher fetcher(log);
    QString response;
    const TDeadlockGuard guard("HttpGetText");
    const bool ok =
        TTaskEx<bool>::RunEx([&] {
            return fetcher.HttpGetText({provider.Url(TProviderPort::Https, "ipdist/ipshow.php")}, response);
        })->GetValue();
    EXPECT_TRUE(ok) << log->Lines().join(u'\n').toStdString() << provider.Log().toStdString();
    EXPECT_EQ(response, QString(TLab::ClientAddress));
}

} // namespace
