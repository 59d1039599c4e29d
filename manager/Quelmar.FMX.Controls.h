#pragma once
// Controls made the way the manager's windows and pages make them: named, and showing text only as plain
// text.

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace Quelmar {

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text);
QLineEdit* NewEdit(QWidget* parent, const char* name);
// A push button of the dialogs' size, 160 × 36.
QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption);

} // namespace Quelmar
