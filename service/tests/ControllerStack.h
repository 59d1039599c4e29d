#pragma once
// The service controller as the service program assembles it, for the life-cycle tests: the real OpenVPN
// manager, catalogue, profile refresh, server metrics and ledger, recording fakes of the firewall and the
// network control, and a logger whose lines at Info and above also go into the fakes' list of calls, so a
// test sees log lines and calls in one order. Used on the main thread of a QCoreApplication, under a
// private QUELMAR_ROOT that the caller sets first. ComServiceCreate is left to the test (or its host).

#include <QDir>
#include <QString>
#include <memory>

#include "ControllerFakes.h"
#include "EventLogTestSupport.h"
#include "OpenVPNTestSupport.h"
#include "PipeClient.h"
#include "Quelmar.Configuration.h"
#include "QuelmarNTService.h"

namespace Quelmar::Testing {

class TTrailLogger : public TRecordingLogger {
public:
    explicit TTrailLogger(TCalls& calls) : FCalls(calls) {}
    // A line that contains this text raises EFakeFailure once it is recorded.
    QString FailOn;
    void Log(TLogEvent event) override {
        const bool fail = !FailOn.isEmpty() && event.Message.contains(FailOn);
        if (event.EventType == TLogEventType::Text && event.Level >= TLogLevel::Info)
            FCalls.Append(QStringLiteral("log: ") + event.Message);
        TRecordingLogger::Log(std::move(event));
        if (fail) throw EFakeFailure(QStringLiteral("log refused"));
    }

private:
    TCalls& FCalls;
};

class TControllerStack {
public:
    TControllerStack() {
        TContainer& c = Stack.Container();
        Cfg = c.Resolve<IWritableConfiguration>();
        Local = c.Resolve<IObservableDynamicConfiguration>();
        const auto servers = c.Resolve<TOpenVPNServersProvider>();
        const auto fetcher = std::make_shared<THttpFetcher>(Log);
        auto writer = std::make_shared<TRegistryConfigWriter>();
        writer->FLog = Log;
        writer->Initialize();

        Metrics->FLog = Log;
        Metrics->FCfg = Cfg;
        Metrics->FLocalCfg = Local;
        Metrics->FPrvServers = servers;
        Metrics->FSvc = Svc;
        Metrics->FFetcher = fetcher;
        Downloads->FLog = Log;
        Downloads->FCfg = Cfg;
        Downloads->FLocalCfg = Local;
        Downloads->FPrvServers = servers;
        Downloads->FSvc = Svc;
        Downloads->FMetrics = Metrics;
        Stack.Svc->OnGetStunnelConfig = [d = Downloads](const QString& name) { d->GetStunnelConfig(name); };
        Ledger->FLog = Log;
        Network->Cfg = Cfg;
        Network->LocalCfg = Local;

        Svc->FLog = Log;
        Svc->FCfg = Cfg;
        Svc->FLocalCfg = Local;
        Svc->FCfgWriter = writer;
        Svc->FPrvServers = servers;
        Svc->FOpenVPN = Stack.Manager;
        Svc->FWinFirewall = Firewall;
        Svc->FNetConnCtrl = Network;
        Svc->FServerMetrics = Metrics;
        Svc->FNetState = Ledger;
        Svc->FHttpFetcher = fetcher;
        Svc->FProviderDownloads = Downloads;
        Svc->SetEventLogWriter(EventLog);
        Svc->Initialize();

        // No address lookups unless a test serves them.
        Cfg->SetValue(TConfigItemID::PublicIPProviders, Variant(QString()));
        QDir().mkpath(Stack.TempPath);
    }
    ~TControllerStack() {
        Stack.Manager->Disconnect(true);
        ProcessEventsFor(100);
        // The controller is the metrics' and the refresh's service: the cycle is broken here.
        Metrics->FSvc.reset();
        Downloads->FSvc.reset();
        Svc->ComServiceDestroy();
        Svc.reset();
    }
    TControllerStack(const TControllerStack&) = delete;
    TControllerStack& operator=(const TControllerStack&) = delete;

    TCalls Calls;
    std::shared_ptr<TTrailLogger> Log = std::make_shared<TTrailLogger>(Calls);
    TOpenVPNStack Stack;
    IWritableConfigurationPtr Cfg;
    IObservableDynamicConfigurationPtr Local;
    std::shared_ptr<TFakeFirewall> Firewall = std::make_shared<TFakeFirewall>(Calls);
    std::shared_ptr<TFakeNetworkControl> Network = std::make_shared<TFakeNetworkControl>(Calls);
    std::shared_ptr<TServerMetrics> Metrics = std::make_shared<TServerMetrics>();
    std::shared_ptr<TProviderDownloads> Downloads = std::make_shared<TProviderDownloads>();
    std::shared_ptr<TNetworkStateLedger> Ledger = std::make_shared<TNetworkStateLedger>();
    std::shared_ptr<TRecordingEventLog> EventLog = std::make_shared<TRecordingEventLog>();
    std::shared_ptr<TQuelmarWinSvc> Svc = std::make_shared<TQuelmarWinSvc>();
};

// A client on the service's pipe that records every record as "code 'text'", logs and public-address
// changes left out.
class TPipeRecorder {
public:
    // Connects and waits until the server has taken it in (its "Client connected" line).
    TPipeRecorder() {
        QObject::connect(&FClient, &TPipeClient::MessageReceived, [this](const TServiceMessage& m) {
            if (m.Code == kEndCode && m.Value == kEnd)
                FEnded = true;
            else if (m.Code != rcEventLogConsole && m.Code != rcEventPublicIPChanged)
                FMessages << Msg(m.Code, m.Value);
        });
    }
    bool Connect(TRecordingLogger& serverLog) {
        const qsizetype before = serverLog.Count(QStringLiteral("Client connected"));
        FMessages.clear();
        if (!FClient.Connect()) return false;
        return WaitUntil([&] { return serverLog.Count(QStringLiteral("Client connected")) > before; });
    }
    static QString Msg(std::int32_t code, const QString& text = {}) {
        return QStringLiteral("%1 '%2'").arg(code).arg(text);
    }
    // The records sent so far through the server: a last record of the test's own marks their end.
    QStringList Messages(TPipeServer& server) {
        FEnded = false;
        server.NotifyClient(kEndCode, kEnd);
        EXPECT_TRUE(ProcessEventsUntil([this] { return FEnded; })) << "the pipe client read nothing";
        return std::exchange(FMessages, {});
    }
    // Serves the main thread until the record has come; it stays for Messages.
    bool WaitFor(const QString& message, int guardMs) {
        return ProcessEventsUntil([&] { return FMessages.contains(message); }, guardMs);
    }
    void Disconnect() { FClient.Disconnect(); }

private:
    static constexpr std::int32_t kEndCode = 99;
    static inline const QString kEnd = QStringLiteral("end of the test's records");
    TPipeClient FClient;
    QStringList FMessages;
    bool FEnded = false;
};

} // namespace Quelmar::Testing
