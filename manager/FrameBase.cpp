/*
 * Gives a content frame its two subscriptions and its owner form. Initialize resolves the owner as
 * a base form and hooks the store's value changes and the application's service messages, each at
 * most once. Dispose, which the destructor also runs, unhooks them. Both hooks pass events on to
 * the virtual handlers only while the application runs. StartBusyOperation can find the owner form
 * only after Initialize.
 */
#include "FrameBase.h"

#include "Quelmar.FMX.Application.h"

namespace Quelmar {

TfBase::TfBase(QWidget* owner) : FOwner(owner) {
    resize(320, 240);
}

TfBase::~TfBase() {
    Dispose();
}

void TfBase::Initialize() {
    FOwnerForm = qobject_cast<TfmBase*>(FOwner.data());
    if (FLocalCfg && !FValueHandler)
        FValueHandler =
            FLocalCfg->GetOnValueChanged().Add([this](IDynamicConfiguration*, const QString& key) {
                if (Application::IsRunning()) LocalConfigChanged(key, FLocalCfg->GetValue(key));
            });
    if (FAppEvents && !FMessageHandler)
        FMessageHandler =
            FAppEvents->OnServiceMessage().Add([this](QObject*, const TServiceMessage& message) {
                // The handler gets its own copy of the message rather than the caller's reference.
                const TServiceMessage copy = message;
                if (Application::IsRunning()) ServiceMessageReceived(copy);
            });
}

void TfBase::Dispose() {
    if (FLocalCfg && FValueHandler) FLocalCfg->GetOnValueChanged().Remove(*FValueHandler);
    FValueHandler.reset();
    if (FAppEvents && FMessageHandler) FAppEvents->OnServiceMessage().Remove(*FMessageHandler);
    FMessageHandler.reset();
}

IScopeExitNotifier TfBase::StartBusyOperation() {
    if (parentWidget() && FOwnerForm) return FOwnerForm->StartTimeConsumingOperation();
    return nullptr;
}

void TfBase::ServiceMessageReceived(const TServiceMessage&) {}
void TfBase::LocalConfigChanged(const QString&, const Variant&) {}

} // namespace Quelmar
