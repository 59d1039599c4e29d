#pragma once
// The base of every content page: the injected services, the hooks for store changes and service
// messages (both only while the application runs) and, for the owner's busy overlay, the busy token.

#include <QFrame>
#include <QPointer>
#include <memory>
#include <optional>

#include "Container.h"
#include "FormBase.h"
#include "Quelmar.ApplicationEvents.h"

namespace Quelmar {

class TfBase : public QFrame, public IInitializable, public IDisposable {
    Q_OBJECT
public:
    std::shared_ptr<ILogger> FLog;
    IWritableConfigurationPtr FCfg;
    std::shared_ptr<IApplicationEvents> FAppEvents;
    IObservableDynamicConfigurationPtr FLocalCfg;
    std::shared_ptr<IVpnComService> FVPNService;
    // Whether the frame shows the server catalogue: the main window loads it on the pool before such a frame.
    static constexpr bool UsesCatalogue = false;

    // The owner is the form the frame works for; the frame has no parent until a window places it.
    explicit TfBase(QWidget* owner = nullptr);
    ~TfBase() override;

    void Initialize() override;
    void Dispose() override;
    virtual void Start() { FStarted = true; }
    virtual void Stop() { FStarted = false; }
    // Fits the content to the frame's present size (the window was resized or the frame became current).
    virtual void RecalcSize() {}
    bool Started() const { return FStarted; }

    // The owner window's busy token; none while the frame has no parent or its owner is no base form.
    IScopeExitNotifier StartBusyOperation();
    TfmBase* OwnerForm() const { return FOwnerForm; }

protected:
    virtual void ServiceMessageReceived(const TServiceMessage& message);
    virtual void LocalConfigChanged(const QString& key, const Variant& value);

    bool FStarted = false;

private:
    QPointer<QWidget> FOwner;
    QPointer<TfmBase> FOwnerForm;
    std::optional<INotifyEvent::Token> FValueHandler;
    std::optional<IApplicationEvents::TServiceMessageEvent::Token> FMessageHandler;
};

} // namespace Quelmar
