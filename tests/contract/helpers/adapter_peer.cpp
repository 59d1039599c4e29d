// The manager's client of the service in a process of its own, for tests that run it under another user.
// Asks CheckUpdates on its main thread and prints the result as "<code> <msg>", then each Error line.

#include <QCoreApplication>
#include <cstdio>

#include "LogTestSupport.h"
#include "Quelmar.COMServiceAdapter.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto log = std::make_shared<Testing::RecordingLogger>();
    auto adapter = std::make_shared<TComServiceAdapter>();
    adapter->FLog = log;
    const TIPCResult result =
        adapter->Invoke([](TQuelmarSvcProxy& svc) { return TComServiceAdapter::Result(svc.CheckUpdates()); });
    std::printf("%d %s\n", static_cast<int>(result.Code), result.Msg.toUtf8().constData());
    for (const QString& line : log->Lines(TLogLevel::Error))
        std::printf("%s\n", line.toUtf8().constData());
    return 0;
}
