/*
 * Size limits, placement and taskbar handling for the manager's windows. Each accepted change to
 * TSizeConstraints runs OnChange, which the form binds to ApplySizeLimits, and the Scaled getters
 * multiply by the ratio that showEvent stores. Placement works on TRectPx frames in device pixels:
 * Bounds and SetBounds convert from and to Qt's logical coordinates. SetRectStr and DoShow pass
 * every rectangle through FitToWorkArea before applying it.
 */
#include "Quelmar.FMX.ConstrainedForm.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScopeGuard>
#include <QScreen>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>

#include "Quelmar.FMX.Taskbar.X11.h"
#include "WindowChannel.h"

namespace Quelmar {

float TCustomConstraints::Scale() {
    // The fallback is stored, so Scale reads 1 from then on until SetScale writes another value.
    if (FScale == 0) FScale = 1;
    return FScale;
}

void TSizeConstraints::SetMaxHeight(int value) {
    // Negative values are refused, and 0 always passes and clears the limit. Example: with
    // MinHeight 200, SetMaxHeight(100) is ignored and OnChange does not run, while
    // SetMaxHeight(300) passes.
    if (value < 0 || (value != 0 && value < FMinHeight && FMinHeight != 0)) return;
    FMaxHeight = value;
    Changed();
}

void TSizeConstraints::SetMaxWidth(int value) {
    if (value < 0 || (value != 0 && value < FMinWidth && FMinWidth != 0)) return;
    FMaxWidth = value;
    Changed();
}

void TSizeConstraints::SetMinHeight(int value) {
    if (value < 0 || (value != 0 && value > FMaxHeight && FMaxHeight != 0)) return;
    FMinHeight = value;
    Changed();
}

void TSizeConstraints::SetMinWidth(int value) {
    if (value < 0 || (value != 0 && value > FMaxWidth && FMaxWidth != 0)) return;
    FMinWidth = value;
    Changed();
}

void TSizeConstraints::Changed() {
    if (OnChange) OnChange();
}

int TSizeConstraints::MaxHeightScaled() {
    // Maximums round down and minimums round up, so the scaled range stays inside the exact one.
    // Example at scale 1.5: a maximum of 301 gives 451, a minimum of 101 gives 152.
    return static_cast<int>(std::floor(FMaxHeight * Scale()));
}
int TSizeConstraints::MaxWidthScaled() {
    return static_cast<int>(std::floor(FMaxWidth * Scale()));
}
int TSizeConstraints::MinHeightScaled() {
    return static_cast<int>(std::ceil(FMinHeight * Scale()));
}
int TSizeConstraints::MinWidthScaled() {
    return static_cast<int>(std::ceil(FMinWidth * Scale()));
}

int TSizeConstraints::ApplyLimit(int& value, int min, int max) const {
    // No limit at all, or a minimum above the maximum, counts as inside and leaves the value
    // alone.
    if ((min == 0 && max == 0) || (min != 0 && max != 0 && min > max)) return 0;
    // In 64 bits: the distance between two far-apart ints does not fit an int.
    if (min != 0 && value < min) {
        // Within the margin the value is kept but still reported as out of range. Example with
        // margin 15 and minimum 100: 90 stays 90 and returns -1, while 80 becomes 100.
        if (std::llabs(static_cast<long long>(value) - min) > FMargin) value = min;
        return -1;
    }
    if (max != 0 && value > max) {
        if (std::llabs(static_cast<long long>(value) - max) > FMargin) value = max;
        return 1;
    }
    return 0;
}

int TSizeConstraints::FixWidth(int& value) {
    return ApplyLimit(value, MinWidthScaled(), MaxWidthScaled());
}
int TSizeConstraints::FixHeight(int& value) {
    return ApplyLimit(value, MinHeightScaled(), MaxHeightScaled());
}

// ---- Form ------------------------------------------------------------------------------------------------

TConstrainedForm::TConstrainedForm(QWidget* parent) : QDialog(parent, Qt::Window) {
    FSizeConstraints.OnChange = [this] { ApplySizeLimits(); };
}

TConstrainedForm::~TConstrainedForm() = default;

void TConstrainedForm::ApplySizeLimits() {
    // Qt hands these to the window manager as size hints, in device pixels.
    setMinimumSize(FSizeConstraints.MinWidth(), FSizeConstraints.MinHeight());
    // A maximum of 0 means no limit, so Qt gets its own largest size instead.
    setMaximumSize(FSizeConstraints.MaxWidth() > 0 ? FSizeConstraints.MaxWidth() : QWIDGETSIZE_MAX,
                   FSizeConstraints.MaxHeight() > 0 ? FSizeConstraints.MaxHeight() : QWIDGETSIZE_MAX);
}

void TConstrainedForm::showEvent(QShowEvent* event) {
    // Held for the whole handler by the guard, so SetSkipTaskbar treats the window as unmapped
    // although isVisible is already true.
    FInShowEvent = true;
    auto done = qScopeGuard([this] { FInShowEvent = false; });
    QDialog::showEvent(event);
    // Taken on every show, so the scaled limits follow the screen the window is on now.
    FSizeConstraints.SetScale(static_cast<float>(devicePixelRatioF()));
    // The window is not mapped yet: the state property is still ours to write.
    if (!FShowOnTaskbar) SetSkipTaskbar(true);
    DoShow();
}

void TConstrainedForm::DoShow() {
    TRectPx r = Bounds();
    if (!FitToWorkArea(r)) SetBounds(r);
}

void TConstrainedForm::keyPressEvent(QKeyEvent* event) {
    // Escape and Enter close a modal box, never a window of the manager.
    if (isModal())
        QDialog::keyPressEvent(event);
    else
        QWidget::keyPressEvent(event);
}

TRectPx TConstrainedForm::Bounds() const {
    const qreal dpr = devicePixelRatioF();
    const QRect frame = frameGeometry();
    const int left = qRound(frame.x() * dpr);
    const int top = qRound(frame.y() * dpr);
    // Right and Bottom lie one past the last pixel, so Width() and Height() give back the scaled
    // size.
    return {left, top, left + qRound(frame.width() * dpr), top + qRound(frame.height() * dpr)};
}

void TConstrainedForm::SetBounds(const TRectPx& r) {
    const qreal dpr = devicePixelRatioF();
    // resize takes the client size while the rectangle is the frame, so the decoration is taken
    // off; move places the frame itself.
    const QSize decoration = frameGeometry().size() - size();
    move(qRound(r.Left / dpr), qRound(r.Top / dpr));
    resize(qRound(r.Width() / dpr) - decoration.width(), qRound(r.Height() / dpr) - decoration.height());
}

QString TConstrainedForm::RectStr() const {
    const TRectPx r = Bounds();
    // Example: "10,20,810,620" for a sizeable form at 10,20 of 800 by 600, else "10,20".
    if (FSizeable) return QStringLiteral("%1,%2,%3,%4").arg(r.Left).arg(r.Top).arg(r.Right).arg(r.Bottom);
    return QStringLiteral("%1,%2").arg(r.Left).arg(r.Top);
}

QList<int> TConstrainedForm::ParseRectStr(const QString& text) {
    QList<int> numbers;
    for (const QString& item : text.split(QLatin1Char(','))) {
        bool ok = false;
        const int n = item.trimmed().toInt(&ok);
        // Skipped items do not keep their place: "10,x,20" gives [10, 20], which is then read as
        // the position.
        if (ok) numbers.append(n);
    }
    return numbers;
}

void TConstrainedForm::SetRectStr(const QString& text) {
    TRectPx r = Bounds();
    if (!text.isEmpty()) {
        const QList<int> n = ParseRectStr(text);
        // Fewer than two numbers leave the window where it is, without fitting.
        if (n.size() < 2) return;
        setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
        // Clamped so that a position near the end of the int range cannot overflow with the width.
        const auto clamp = [](long long v) {
            return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min() / 2,
                                                          std::numeric_limits<int>::max() / 2));
        };
        // Two or three numbers keep the current size at the new position; only four set the whole
        // rectangle. Example: "100,50" on an 800 by 600 window gives 100,50,900,650.
        const int width = r.Width();
        const int height = r.Height();
        r.Left = clamp(n[0]);
        r.Top = clamp(n[1]);
        r.Right = r.Left + width;
        r.Bottom = r.Top + height;
        if (n.size() == 4) {
            r.Right = clamp(n[2]);
            r.Bottom = clamp(n[3]);
        }
    }
    // With empty text the current rectangle is still fitted and applied again.
    FitToWorkArea(r);
    SetBounds(r);
}

bool TConstrainedForm::FitToWorkAreas(TRectPx& r, const QList<QRect>& workAreas) {
    if (workAreas.isEmpty()) return true;
    // The nearest area: the one sharing most of the rectangle, else the one closest to it.
    // In 64 bits: a saved rectangle may lie near the ends of the int range.
    using Int64 = long long;
    const auto distance = [&](const QRect& a) {
        const Int64 dx =
            std::max<Int64>({0, a.left() - Int64(r.Right), r.Left - (Int64(a.left()) + a.width())});
        const Int64 dy =
            std::max<Int64>({0, a.top() - Int64(r.Bottom), r.Top - (Int64(a.top()) + a.height())});
        return dx * dx + dy * dy;
    };
    const auto overlap = [&](const QRect& a) {
        const Int64 w = std::min<Int64>(r.Right, Int64(a.left()) + a.width()) - std::max(r.Left, a.left());
        const Int64 h = std::min<Int64>(r.Bottom, Int64(a.top()) + a.height()) - std::max(r.Top, a.top());
        return w > 0 && h > 0 ? w * h : 0;
    };
    // The comparisons are strict, so on a tie the earlier area stays chosen; distance decides only
    // when neither area overlaps.
    QRect area = workAreas.first();
    for (const QRect& a : workAreas)
        if (overlap(a) > overlap(area) ||
            (overlap(area) == 0 && overlap(a) == 0 && distance(a) < distance(area)))
            area = a;

    const TRectPx before = r;
    const int areaRight = area.left() + area.width();
    const int areaBottom = area.top() + area.height();
    // The rectangle is shrunk to at most the area's size, pushed left and up if it passes the
    // right or bottom edge, then right and down if it starts before the left or top. Example: area
    // 0,0 of 1920 by 1080 and 1800,100,2200,400 moves by -280 to 1520,100,1920,400 and returns
    // false.
    r.Right = r.Left + std::min(r.Width(), area.width());
    r.Bottom = r.Top + std::min(r.Height(), area.height());
    const auto offset = [&](int dx, int dy) {
        r.Left += dx;
        r.Right += dx;
        r.Top += dy;
        r.Bottom += dy;
    };
    offset(std::min(0, areaRight - r.Right), std::min(0, areaBottom - r.Bottom));
    offset(std::max(0, area.left() - r.Left), std::max(0, area.top() - r.Top));
    return r == before;
}

bool TConstrainedForm::FitToWorkArea(TRectPx& r) const {
    QList<QRect> areas;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect a = screen->availableGeometry();
        const qreal dpr = screen->devicePixelRatio();
        // Each screen's area is scaled by its own ratio, matching the device pixels that Bounds
        // gives.
        areas.append(QRect(qRound(a.x() * dpr), qRound(a.y() * dpr), qRound(a.width() * dpr),
                           qRound(a.height() * dpr)));
    }
    return FitToWorkAreas(r, areas);
}

void TConstrainedForm::RestoreForm(bool activate) {
    // A call made while another is still running returns at once.
    if (FIsShowing) return;
    FIsShowing = true;
    auto done = qScopeGuard([this] { FIsShowing = false; });
    setWindowState(windowState() & ~Qt::WindowMinimized);
    // Set on every call, so a restore without activation does not take focus and a later one with
    // activation clears the attribute again.
    setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    // A restored window always gets a taskbar button, even one that was hidden from the taskbar.
    if (!FShowOnTaskbar) SetShowOnTaskbar(true);
    show();
    raise();
    if (activate) activateWindow();
}

void TConstrainedForm::SetShowOnTaskbar(bool value) {
    FShowOnTaskbar = value;
    SetSkipTaskbar(!value);
}

void TConstrainedForm::SetSkipTaskbar(bool skip) {
    // Without X11 support only the stored switch changes; the window is left as it is.
    if (!TaskbarX11::Available()) return;
    // A mapped window's state belongs to the window manager: it is asked; an unmapped one is written.
    const bool mapped = isVisible() && !FInShowEvent;
    // winId creates the native window when there is none yet, so the id exists before the first
    // show.
    TaskbarX11::SetSkipTaskbar(static_cast<std::uint32_t>(winId()), skip, mapped);
}

QString TConstrainedForm::GetWindowClassName(const QMetaObject& formClass) {
    QString name = QString::fromLatin1(formClass.className());
    // Drops any namespace: "Quelmar::TfmMain" gives "FMTfmMain", and a name without a colon is
    // kept whole because lastIndexOf gives -1.
    name = name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
    return QStringLiteral("FM") + name;
}

bool TConstrainedForm::WindowExists(const QString& className) {
    return WindowChannel::WindowExists(className);
}

std::int32_t TConstrainedForm::SendMessageToWindowClass(const QString& className, std::uint32_t message,
                                                        std::uint32_t wParam, std::uint32_t lParam) {
    return WindowChannel::SendMessage(className, message, wParam, lParam);
}

} // namespace Quelmar
