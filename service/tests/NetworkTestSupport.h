#pragma once
// The network control as the service holds it, for tests and their helper programs: the configuration
// chain, a recording logger and the ledger under the private QUELMAR_ROOT the caller set first. Nothing is
// initialized until Initialize, so a test can prepare the ledger or the links before.

#include <QStringList>
#include <memory>

#include "Container.h"
#include "FakeQuelmarService.h"
#include "LogTestSupport.h"
#include "Quelmar.NetworkConnectionControl.h"
#include "Quelmar.NetworkState.h"
#include "Quelmar.ServiceLocator.h"

namespace Quelmar::Testing {

class TNetworkStack {
public:
    // ignored: the lines of KillSwitchIgnoredConnectionIDs.
    explicit TNetworkStack(const QStringList& ignored = {}) {
        InitConfiguration(FContainer);
        Cfg = FContainer.Resolve<IConfiguration>();
        LocalCfg = FContainer.Resolve<IDynamicConfiguration>();
        SetIgnored(ignored);
        Ledger->FLog = Log;
        Control->FLog = Log;
        Control->FCfg = Cfg;
        Control->FLocalCfg = LocalCfg;
        Control->FLedger = Ledger;
        Control->FSvc = Svc;
    }
    ~TNetworkStack() {
        Control->Dispose();
        UnregisterServices();
    }
    TNetworkStack(const TNetworkStack&) = delete;
    TNetworkStack& operator=(const TNetworkStack&) = delete;

    void SetIgnored(const QStringList& ignored) {
        Cfg->SetValue(TConfigItemID::KillSwitchIgnoredConnectionIDs,
                      Variant(ignored.join(QStringLiteral("\r\n"))));
    }

    std::shared_ptr<RecordingLogger> Log = std::make_shared<RecordingLogger>();
    std::shared_ptr<TNetworkStateLedger> Ledger = std::make_shared<TNetworkStateLedger>();
    std::shared_ptr<TFakeQuelmarService> Svc = std::make_shared<TFakeQuelmarService>();
    std::shared_ptr<TNetworkConnectionControl> Control = std::make_shared<TNetworkConnectionControl>();
    IConfigurationPtr Cfg;
    IDynamicConfigurationPtr LocalCfg;

private:
    TContainer FContainer;
};

} // namespace Quelmar::Testing
