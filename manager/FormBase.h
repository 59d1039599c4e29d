#pragma once
// The base of every manager window: the injected services, the hook for changes of the in-memory store,
// and one busy overlay shown while any operation of the window or of its frames runs. Also the style of
// the whole program: the platform override and the style book "VPNManagerStyle".

#include <QPointer>
#include <QProxyStyle>
#include <QSequentialAnimationGroup>
#include <atomic>
#include <memory>
#include <optional>

#include "Container.h"
#include "Event.h"
#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.FMX.ConstrainedForm.h"
#include "Quelmar.IPC.Core.h"
#include "RTLHelpers.h"

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace Quelmar {

// The platform's behaviour the manager changes: a scroll thumb never too small to grab, a thin caret, and
// sub-menus that open sooner.
class TPlatformOverride : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;
    static constexpr int MinScrollThumbSize = 30;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

// Puts the platform override, the default typeface and the style book on the application.
void InstallApplicationStyle();
// The style name a control carries; the style book selects on it. A change re-polishes the control.
void SetStyleLookup(QWidget* control, const QString& styleName);

// A spinning busy sign; it turns only while enabled and visible.
class TActivityIndicator : public QWidget {
    Q_OBJECT
public:
    explicit TActivityIndicator(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int FAngle = 0;
    int FTimer = 0;
};

class TfmBase : public TConstrainedForm, public IInitializable, public IDisposable {
    Q_OBJECT
public:
    std::shared_ptr<ILogger> FLog;
    IWritableConfigurationPtr FCfg;
    IObservableDynamicConfigurationPtr FLocalCfg;
    std::shared_ptr<IVpnComService> FVPNService;

    explicit TfmBase(QWidget* parent = nullptr);
    ~TfmBase() override;

    void Initialize() override;
    void Dispose() override;

    // Holds the window busy until the last reference to the token goes, on whatever thread.
    IScopeExitNotifier StartTimeConsumingOperation();
    bool Busy() const { return *FOperationsCount > 0; }

    QWidget* pnlTopHover() const { return FTopHover; }
    TActivityIndicator* aiBusy() const { return FBusy; }
    QGraphicsOpacityEffect* TopHoverOpacity() const { return FTopHoverOpacity; }

protected:
    virtual void LocalConfigChanged(const QString& key, const Variant& value);
    void resizeEvent(QResizeEvent* event) override;

private:
    void ShowBusy();
    void HideBusy();
    void TopHoverOpacityOutFinish();

    // Shared with the tokens, so that one released after the form has gone touches nothing freed.
    std::shared_ptr<std::atomic<int>> FOperationsCount = std::make_shared<std::atomic<int>>(0);
    QWidget* FTopHover = nullptr;
    TActivityIndicator* FBusy = nullptr;
    QGraphicsOpacityEffect* FTopHoverOpacity = nullptr;
    QSequentialAnimationGroup* FTopHoverOpacityIn = nullptr;
    QPropertyAnimation* FTopHoverOpacityOut = nullptr;
    std::optional<INotifyEvent::Token> FValueHandler;
};

} // namespace Quelmar
