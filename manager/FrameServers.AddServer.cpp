// The server list's add button: a private server through the add-private-server dialog.

#include <QPointer>

#include "FormAddServer.h"
#include "FrameServers.h"
#include "Quelmar.FMX.Application.h"

namespace Quelmar {

void TfServers::btnAddClick() {
    const QPointer<TfServers> self(this);
    TAddServerFlow flow;
    flow.Owner = Application::MainForm();
    flow.Catalogue = FPrvServers;
    flow.StartBusy = [self]() -> IScopeExitNotifier { return self ? self->StartBusyOperation() : nullptr; };
    flow.Added = [self] {
        if (self) self->UpdateContext(TFormContext::ServersDedicated);
    };
    RunAddServerFlow(flow);
}

} // namespace Quelmar
