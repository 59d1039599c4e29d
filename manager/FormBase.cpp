/*
 * Supplies the manager windows' shared look and the base form's busy overlay.
 * InstallApplicationStyle sets a Fusion-based proxy style, the default font and the bundled sheet;
 * SetStyleLookup re-polishes a control when its selector changes. TfmBase keeps a hidden overlay
 * holding a spinning TActivityIndicator. StartTimeConsumingOperation counts overlapping operations
 * so that the first shows the overlay and the last hides it, both through Queue and guarded by a
 * QPointer. The overlay fades in after a one-second pause and fades out over 100 ms.
 */
#include "FormBase.h"

#include <QApplication>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QStyleFactory>
#include <QTimerEvent>

#include "Quelmar.FMX.Application.h"
#include "ThreadingEx.h"

namespace Quelmar {

// ---- Style
// -------------------------------------------------------------------------------------------------

int TPlatformOverride::pixelMetric(PixelMetric metric, const QStyleOption* option,
                                   const QWidget* widget) const {
    switch (metric) {
    case PM_ScrollBarSliderMin:
        // The thumb never gets shorter than MinScrollThumbSize, but a larger base size is kept.
        return std::max(MinScrollThumbSize, QProxyStyle::pixelMetric(metric, option, widget));
    case PM_TextCursorWidth:
        return 1;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int TPlatformOverride::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* returnData) const {
    const int base = QProxyStyle::styleHint(hint, option, widget, returnData);
    return hint == SH_Menu_SubMenuPopupDelay ? base / 2 : base;
}

void InstallApplicationStyle() {
    // QApplication takes ownership of the style; the proxy wraps Fusion so that only the
    // overridden metrics and hints differ.
    QApplication::setStyle(new TPlatformOverride(QStyleFactory::create(QStringLiteral("Fusion"))));
    // The default typeface, here rather than in the sheet: a sheet font would replace the fonts that
    // controls are given in code.
    QApplication::setFont(QFont(QStringLiteral("Source Sans Pro"), 10));
    QFile book(QStringLiteral(":/styles/VPNManagerStyle.qss"));
    // When the resource cannot be opened, the program runs with no style sheet.
    if (book.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(book.readAll()));
}

void SetStyleLookup(QWidget* control, const QString& styleName) {
    if (control->property("StyleLookup").toString() == styleName) return;
    control->setProperty("StyleLookup", styleName);
    // The sheet's property selectors are matched only when a control is polished.
    control->style()->unpolish(control);
    control->style()->polish(control);
    control->update();
}

// ---- Activity indicator
// ------------------------------------------------------------------------------------

TActivityIndicator::TActivityIndicator(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(64, 64);
}

void TActivityIndicator::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::EnabledChange) return;
    // The timer runs only while the indicator is enabled; the guards keep a repeated change from
    // starting a second timer.
    if (isEnabled() && FTimer == 0)
        FTimer = startTimer(50);
    else if (!isEnabled() && FTimer != 0) {
        killTimer(FTimer);
        FTimer = 0;
    }
}

void TActivityIndicator::timerEvent(QTimerEvent* event) {
    if (event->timerId() != FTimer) return QWidget::timerEvent(event);
    // Each 50 ms tick turns the spokes by 30 degrees, a full turn every 600 ms; while hidden, the
    // angle advances without repaints.
    FAngle = (FAngle + 30) % 360;
    if (isVisible()) update();
}

void TActivityIndicator::paintEvent(QPaintEvent*) {
    if (!isEnabled()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(FAngle);
    for (int i = 0; i < 12; ++i) {
        QColor c = palette().color(QPalette::WindowText);
        // Alpha rises from 0.15 on the first spoke to 1.0 on the twelfth, which gives the trailing
        // tail.
        c.setAlphaF(0.15f + 0.85f * static_cast<float>(i) / 11);
        painter.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(0, 16, 0, 26);
        painter.rotate(30);
    }
}

// ---- Base form
// ---------------------------------------------------------------------------------------------

TfmBase::TfmBase(QWidget* parent) : TConstrainedForm(parent) {
    // The border icons: the system menu, minimize and close; never maximize.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Quelmar"));
    resize(320, 180);

    FTopHover = new QWidget(this);
    FTopHover->setObjectName(QStringLiteral("pnlTopHover"));
    FTopHover->setAttribute(Qt::WA_StyledBackground);
    FTopHoverOpacity = new QGraphicsOpacityEffect(FTopHover);
    FTopHoverOpacity->setOpacity(0);
    FTopHover->setGraphicsEffect(FTopHoverOpacity);
    FTopHover->hide();
    FBusy = new TActivityIndicator(FTopHover);
    FBusy->setObjectName(QStringLiteral("aiBusy"));
    FBusy->setEnabled(false);

    // The overlay's opacity animates from 0 to 0.5, and FTopHoverOpacityIn puts a 1000 ms pause in
    // front, so a shorter operation never dims the form.
    auto* fadeIn = new QPropertyAnimation(FTopHoverOpacity, "opacity", this);
    fadeIn->setStartValue(0.0);
    fadeIn->setEndValue(0.5);
    fadeIn->setDuration(1000);
    connect(fadeIn, &QPropertyAnimation::valueChanged, this, [this](const QVariant& value) {
        if (value.toDouble() > 0) FTopHover->setCursor(Qt::WaitCursor);
    });
    FTopHoverOpacityIn = new QSequentialAnimationGroup(this);
    FTopHoverOpacityIn->setObjectName(QStringLiteral("faTopHoverOpacityIn"));
    FTopHoverOpacityIn->addPause(1000);
    FTopHoverOpacityIn->addAnimation(fadeIn);

    FTopHoverOpacityOut = new QPropertyAnimation(FTopHoverOpacity, "opacity", this);
    FTopHoverOpacityOut->setObjectName(QStringLiteral("faTopHoverOpacityOut"));
    FTopHoverOpacityOut->setEndValue(0.0);
    FTopHoverOpacityOut->setDuration(100);
    FTopHoverOpacityOut->setEasingCurve(QEasingCurve::OutCubic);
    connect(FTopHoverOpacityOut, &QPropertyAnimation::finished, this, [this] { TopHoverOpacityOutFinish(); });

    FTopHover->raise();
}

TfmBase::~TfmBase() {
    // Unsubscribing here keeps the handler, which captures this, from running on a destroyed form.
    Dispose();
}

void TfmBase::Initialize() {
    // Subscribes at most once, and only when a local configuration is set; changes arriving after
    // the application stops running are ignored.
    if (!FLocalCfg || FValueHandler) return;
    FValueHandler = FLocalCfg->GetOnValueChanged().Add([this](IDynamicConfiguration*, const QString& key) {
        if (Application::IsRunning()) LocalConfigChanged(key, FLocalCfg->GetValue(key));
    });
}

void TfmBase::Dispose() {
    if (FLocalCfg && FValueHandler) FLocalCfg->GetOnValueChanged().Remove(*FValueHandler);
    FValueHandler.reset();
}

void TfmBase::LocalConfigChanged(const QString&, const Variant&) {}

void TfmBase::resizeEvent(QResizeEvent* event) {
    TConstrainedForm::resizeEvent(event);
    FTopHover->setGeometry(rect());
    // Keeps the overlay covering the form and the indicator centred: at 320x180 the indicator sits
    // at (128, 58).
    FBusy->move((width() - FBusy->width()) / 2, (height() - FBusy->height()) / 2);
}

IScopeExitNotifier TfmBase::StartTimeConsumingOperation() {
    const QPointer<TfmBase> form(this);
    // Only the step from 0 to 1 shows the overlay. With two overlapping operations the count goes
    // 0, 1, 2 and back to 1, 0, and only the final release hides it.
    if (FOperationsCount->fetch_add(1) + 1 == 1)
        Queue([form] {
            if (form) form->ShowBusy();
        });
    // The notifier holds the counter by its shared pointer, so releasing it after the form is gone
    // still works; the QPointer then skips the hide.
    return MakeScopeExitNotifier([form, count = FOperationsCount] {
        if (count->fetch_sub(1) - 1 > 0) return;
        try {
            Queue([form] {
                if (form) form->HideBusy();
            });
        } catch (const std::exception&) {
            // The application has gone: no window is left to update.
        }
    });
}

void TfmBase::ShowBusy() {
    if (FTopHover->isHidden()) {
        FTopHoverOpacity->setOpacity(0);
        FTopHover->setGeometry(rect());
        FTopHover->raise();
        FTopHover->show();
    }
    FBusy->setEnabled(true);
    FTopHoverOpacityOut->stop();
    FTopHoverOpacityIn->start();
}

void TfmBase::HideBusy() {
    FTopHoverOpacityIn->stop();
    FTopHoverOpacityOut->setStartValue(FTopHoverOpacity->opacity());
    FTopHoverOpacityOut->start();
    FTopHover->hide();
}

void TfmBase::TopHoverOpacityOutFinish() {
    // Disabling the indicator also kills its timer through changeEvent.
    FBusy->setEnabled(false);
    FTopHover->hide();
    FTopHoverOpacity->setOpacity(0);
    FTopHover->unsetCursor();
}

} // namespace Quelmar
