#pragma once
// The form every manager window derives from: size limits in device-independent units that follow the
// screen's scale, a window rectangle kept inside the work area and kept as text in the settings, the
// taskbar-button switch, restore-and-raise, and the lookups of a window class on the window channel.

#include <QDialog>
#include <QList>
#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>

namespace Quelmar {

// A window rectangle in device pixels; Right and Bottom lie just outside, as the settings text keeps them.
struct TRectPx {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool operator==(const TRectPx&) const = default;
};

class TCustomConstraints {
public:
    // The screen's scale factor; 0 until first set, and read as 1.
    float Scale();
    void SetScale(float value) { FScale = value; }
    float Margin() const { return FMargin; }
    void SetMargin(float value) { FMargin = value; }

protected:
    float FScale = 0;
    float FMargin = 0;
};

// Limits in device-independent units; 0 is no limit.
class TSizeConstraints : public TCustomConstraints {
public:
    int MaxHeight() const { return FMaxHeight; }
    int MaxWidth() const { return FMaxWidth; }
    int MinHeight() const { return FMinHeight; }
    int MinWidth() const { return FMinWidth; }
    // A value that would contradict the other limit of the pair is refused; the old one stays.
    void SetMaxHeight(int value);
    void SetMaxWidth(int value);
    void SetMinHeight(int value);
    void SetMinWidth(int value);

    int MaxHeightScaled();
    int MaxWidthScaled();
    int MinHeightScaled();
    int MinWidthScaled();

    // -1 below the minimum, 1 above the maximum, else 0; beyond the margin the value is moved to the limit.
    int ApplyLimit(int& value, int min, int max) const;
    int FixWidth(int& value);
    int FixHeight(int& value);

    // Runs after every accepted change.
    std::function<void()> OnChange;

private:
    void Changed();

    int FMaxHeight = 0;
    int FMaxWidth = 0;
    int FMinHeight = 0;
    int FMinWidth = 0;
};

class TConstrainedForm : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QString RectStr READ RectStr WRITE SetRectStr)
    Q_PROPERTY(bool ShowOnTaskbar READ ShowOnTaskbar WRITE SetShowOnTaskbar)
public:
    explicit TConstrainedForm(QWidget* parent = nullptr);
    ~TConstrainedForm() override;

    TSizeConstraints& SizeConstraints() { return FSizeConstraints; }

    // A sizeable form keeps its size in RectStr; another keeps only its position.
    bool Sizeable() const { return FSizeable; }
    void SetSizeable(bool value) { FSizeable = value; }

    bool ShowOnTaskbar() const { return FShowOnTaskbar; }
    void SetShowOnTaskbar(bool value);

    // "Left,Top,Right,Bottom" of the frame in device pixels, or "Left,Top" for a form that is not sizeable.
    QString RectStr() const;
    void SetRectStr(const QString& text);

    // The frame in device pixels, and moving it there.
    TRectPx Bounds() const;
    void SetBounds(const TRectPx& r);

    void RestoreForm(bool activate);
    // True when the rectangle already lay inside the work area of its nearest screen; else moves it inside.
    bool FitToWorkArea(TRectPx& r) const;
    // The same against given work areas; none leaves the rectangle alone.
    static bool FitToWorkAreas(TRectPx& r, const QList<QRect>& workAreas);
    // The numbers of a RectStr text in order; items that are not 32-bit integers are skipped.
    static QList<int> ParseRectStr(const QString& text);

    // "FM" + the class name, the window class of the form on the window channel.
    static QString GetWindowClassName(const QMetaObject& formClass);
    template <class T> static QString GetWindowClassName() { return GetWindowClassName(T::staticMetaObject); }
    // Whether a window of this form class is up, in this or another process of the user.
    template <class T> static bool FindPreviousInstanceWindow() {
        return WindowExists(GetWindowClassName<T>());
    }
    // The reply of the window of that class, 0 when there is none.
    static std::int32_t SendMessageToWindowClass(const QString& className, std::uint32_t message,
                                                 std::uint32_t wParam = 0, std::uint32_t lParam = 0);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    static bool WindowExists(const QString& className);
    void ApplySizeLimits();
    void DoShow();
    void SetSkipTaskbar(bool skip);

    TSizeConstraints FSizeConstraints;
    bool FSizeable = true;
    bool FShowOnTaskbar = true;
    bool FIsShowing = false;
    bool FInShowEvent = false;
};

} // namespace Quelmar
