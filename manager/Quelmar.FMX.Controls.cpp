/*
 * Factory helpers that create a label, a line edit or a push button as a child of the given
 * parent, name it from a Latin-1 C string, and give it the manager's look: labels show plain text
 * and buttons have a fixed 160 × 36 size.
 */
#include "Quelmar.FMX.Controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace Quelmar {

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Plain text keeps a caption with angle brackets from being rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLineEdit* NewEdit(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(160, 36);
    return button;
}

} // namespace Quelmar
