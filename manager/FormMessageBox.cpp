/*
 * Builds a modal message box of fixed size from stacked rows: a title band that starts hidden, a
 * read-only plain-text body, a check box band that starts hidden, and a band with the OK and
 * Cancel buttons. The With methods each set one part and return the box itself, so calls can be
 * chained before ShowModal runs the dialog. OK and Cancel end the dialog with mrOk or mrCancel,
 * and exec returns that code.
 */
#include "FormMessageBox.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Quelmar.FMX.Application.h"
#include "Quelmar.FMX.Controls.h"

namespace Quelmar {

namespace {

// A band of the box: a fixed height, its controls centred in a row.
QWidget* Band(QWidget* parent, const char* name, int height, QHBoxLayout*& row) {
    // The row comes back through the reference so the caller can add its controls and change its
    // margins and alignment.
    auto* band = new QWidget(parent);
    band->setObjectName(QString::fromLatin1(name));
    band->setFixedHeight(height);
    row = new QHBoxLayout(band);
    // Zero margins and spacing let the fixed height be the band's whole height.
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->setAlignment(Qt::AlignCenter);
    return band;
}

} // namespace

// Without an owner, the application's main form becomes the parent.
TMessageBox::TMessageBox(QWidget* owner) : TfmBase(owner ? owner : Application::MainForm()) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    SetSizeable(false);
    setFixedSize(430, 189);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QHBoxLayout* row = nullptr;
    lTitle = Band(this, "lTitle", 40, row);
    lblTitle = new QLabel(lTitle);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    lblTitle->setTextFormat(Qt::PlainText);
    row->setContentsMargins(20, 0, 20, 0);
    // Undoes the centring that Band set, so the title sits at the left, 20 px in from the edge.
    row->setAlignment(Qt::Alignment());
    row->addWidget(lblTitle);
    lTitle->hide();
    layout->addWidget(lTitle);

    mmoText = new QPlainTextEdit(this);
    mmoText->setObjectName(QStringLiteral("mmoText"));
    mmoText->setReadOnly(true);
    mmoText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    SetStyleLookup(mmoText, QStringLiteral("borderlessmemostyle"));
    auto* body = new QVBoxLayout();
    body->setContentsMargins(50, 20, 40, 0);
    body->addWidget(mmoText);
    // The stretch of 1 gives the body all the height the fixed bands leave.
    layout->addLayout(body, 1);

    lCheck = Band(this, "lCheck", 28, row);
    chkBox = new QCheckBox(lCheck);
    chkBox->setObjectName(QStringLiteral("chkBox"));
    chkBox->setFixedSize(301, 19);
    row->addWidget(chkBox);
    lCheck->hide();
    layout->addWidget(lCheck);

    lButtons = Band(this, "lButtons", 50, row);
    btnOk = NewButton(lButtons, "btnOk", QStringLiteral("OK"));
    btnCancel = NewButton(lButtons, "btnCancel", QStringLiteral("Cancel"));
    // Each button sits in its own cell, whose margins pad it inside the 50 px band.
    for (QPushButton* button : {btnOk, btnCancel}) {
        auto* cell = new QVBoxLayout();
        cell->setContentsMargins(5, 8, 5, 14);
        cell->addWidget(button);
        row->addLayout(cell);
    }
    btnOk->setDefault(true);
    layout->addWidget(lButtons);
    // done ends exec with this code, and ShowModal returns it.
    connect(btnOk, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
    btnOk->setFocus();
}

QString TMessageBox::Title() const {
    return lblTitle->text();
}
void TMessageBox::SetTitle(const QString& value) {
    lblTitle->setText(value);
}

void TMessageBox::SetText(const QString& value) {
    FText = value;
    // Shown as plain text: a message from the service is never read as markup.
    mmoText->setPlainText(QString(value).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

int TMessageBox::ShowModal() {
    // Focus is set again because the setters may have moved it after construction.
    btnOk->setFocus();
    return exec();
}

bool TMessageBox::Checked() const {
    return chkBox->isChecked();
}

IMessageBoxPtr TMessageBox::WithTitle(const QString& text) {
    SetTitle(text);
    // shared_from_this needs the box to be owned by a shared pointer already.
    return shared_from_this();
}

IMessageBoxPtr TMessageBox::WithText(const QString& text) {
    SetText(text);
    return shared_from_this();
}

IMessageBoxPtr TMessageBox::WithCheckBox(const QString& text, bool checked) {
    chkBox->setText(text);
    chkBox->setChecked(checked);
    // The window grows so that the 28 px band does not squeeze the body; a second call grows it
    // again.
    setFixedHeight(height() + CheckBoxGrowth);
    lCheck->show();
    return shared_from_this();
}

} // namespace Quelmar
