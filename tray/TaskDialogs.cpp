/*
 * Builds and runs one task dialog at a time as Qt widgets. TMsgBox keeps every setting in FDlg:
 * Init resets it, and the fluent setters change its texts, buttons and flags. Build turns FDlg
 * into a fresh TTaskDialogWindow each time. Execute runs that window modally and writes the
 * result, the check box state and the chosen radio button back into FDlg, then deletes the window.
 * Show and Confirm add the buttons and default they need before calling Execute. Because Build
 * reads the flags, a setter that adds or removes a flag affects how the dialog looks and how it
 * can be closed.
 */
#include "TaskDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCommandLinkButton>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace Quelmar {

namespace {

// Escape and the window's close give mrCancel only when the dialog allows cancelling.
class TTaskDialogWindow : public QDialog {
public:
    // The owner is passed to QDialog. Cancellability is fixed when the window is built, so
    // changing the flags afterwards does not affect an open dialog.
    TTaskDialogWindow(QWidget* owner, bool cancellable) : QDialog(owner), FCancellable(cancellable) {}
    // When the dialog is not cancellable, nothing happens here, so the only way to close it is one
    // of its buttons.
    void reject() override {
        if (FCancellable) done(mrCancel);
    }

private:
    bool FCancellable;
};

// Object name, caption and result for each common button, so that every one of them is built by
// the same loop.
struct TCommonButton {
    TTaskDialogCommonButton Button;
    const char* Name;
    const char* Caption;
    int ModalResult;
};

// In the order the platform lays them out.
constexpr TCommonButton CommonButtonTable[] = {
    {tcbOk, "btnOK", "OK", mrOk},
    {tcbYes, "btnYes", "Yes", mrYes},
    {tcbNo, "btnNo", "No", mrNo},
    {tcbCancel, "btnCancel", "Cancel", mrCancel},
    {tcbRetry, "btnRetry", "Retry", mrRetry},
    {tcbClose, "btnClose", "Close", mrClose},
};

// Plain text format shows any markup characters literally. Mouse selection lets the user copy the
// message.
QLabel* PlainLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// No picture for 0, the information picture for the other neutral icons, the warning picture otherwise.
QLabel* IconLabel(const QString& name, TTaskDialogIcon icon, int size, QWidget* parent) {
    // A null return tells the caller to leave the icon out of its layout.
    if (icon == tdiNone) return nullptr;
    const QStyle::StandardPixmap which =
        TMsgBox::IsNeutralIcon(icon) ? QStyle::SP_MessageBoxInformation : QStyle::SP_MessageBoxWarning;
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setPixmap(parent->style()->standardIcon(which).pixmap(size, size));
    label->setAlignment(Qt::AlignTop);
    return label;
}

} // namespace

TMsgBox::TMsgBox(QWidget* mainForm) : FMainForm(mainForm) {
    Init(tdiNone, QString(), QString());
}

// Only these listed values count as neutral; every other icon value is drawn with the warning
// picture and gets the stricter defaults in Show and Confirm.
bool TMsgBox::IsNeutralIcon(TTaskDialogIcon Icon) {
    for (int neutral : {0, 3, 65533, 99, 106, 65528, 65531, 65527})
        if (Icon == neutral) return true;
    return false;
}

// Every field is reset, so nothing from an earlier dialog carries over. The flags start as just
// tfNoDefaultRadioButton, and the caption stays empty when there is no main form.
TMsgBox& TMsgBox::Init(TTaskDialogIcon AMainIcon, const QString& ATitle, const QString& AText) {
    FDlg = TTaskDialog();
    FDlg.Flags = {tfNoDefaultRadioButton};
    FDlg.DefaultButton = tcbClose;
    if (FMainForm) FDlg.Caption = FMainForm->windowTitle();
    FDlg.Title = ATitle;
    FDlg.Text = AText;
    FDlg.MainIcon = AMainIcon;
    return *this;
}

TMsgBox& TMsgBox::AddFlags(TTaskDialogFlags Flags) {
    FDlg.Flags = FDlg.Flags + Flags;
    return *this;
}

TMsgBox& TMsgBox::RemoveFlags(TTaskDialogFlags Flags) {
    FDlg.Flags = FDlg.Flags - Flags;
    return *this;
}

TMsgBox& TMsgBox::UseCommandLinks() {
    return AddFlags({tfUseCommandLinks});
}

// Clearing the flag when ExpandedByDefault is false matters because the flag may have been set
// earlier in the same chain.
TMsgBox& TMsgBox::ExpandedText(const QString& Text, bool ExpandedByDefault) {
    FDlg.ExpandedText = Text;
    return ExpandedByDefault ? AddFlags({tfExpandedByDefault}) : RemoveFlags({tfExpandedByDefault});
}

TMsgBox& TMsgBox::AddButton(int ModalResult, const QString& Caption, bool Default, bool Enabled,
                            const QString& Hint) {
    // Buttons keep the order in which they are added. ModalResult is what Execute returns when
    // this button is clicked.
    FDlg.Buttons.push_back({Caption, Hint, ModalResult, Default, Enabled});
    // A custom Cancel button makes Escape and the window's close button work as well.
    if (ModalResult == mrCancel) AddFlags({tfAllowDialogCancellation});
    return *this;
}

TMsgBox& TMsgBox::AddRadioButton(int ModalResult, const QString& Caption, bool Default, bool Enabled) {
    // Init sets tfNoDefaultRadioButton, so no radio button starts checked until one is added with
    // Default. For example, adding A and then B with Default true starts with B checked.
    if (Default) RemoveFlags({tfNoDefaultRadioButton});
    FDlg.RadioButtons.push_back({Caption, QString(), ModalResult, Default, Enabled});
    return *this;
}

TMsgBox& TMsgBox::CommonButtons(TTaskDialogCommonButtons Buttons) {
    // This replaces the set rather than adding to it. The cancellation flag can only be added
    // here, never cleared.
    FDlg.CommonButtons = Buttons;
    if (Buttons.Contains(tcbCancel)) AddFlags({tfAllowDialogCancellation});
    return *this;
}

TMsgBox& TMsgBox::CommonButtons(TTaskDialogCommonButtons Buttons, TTaskDialogCommonButton Default) {
    CommonButtons(Buttons);
    FDlg.DefaultButton = Default;
    return *this;
}

TMsgBox& TMsgBox::VerificationText(const QString& Text, bool Checked) {
    FDlg.VerificationText = Text;
    return Checked ? AddFlags({tfVerificationFlagChecked}) : RemoveFlags({tfVerificationFlagChecked});
}

TMsgBox& TMsgBox::FooterText(const QString& Text, TTaskDialogIcon Icon) {
    FDlg.FooterText = Text;
    FDlg.FooterIcon = Icon;
    return *this;
}

QDialog* TMsgBox::Build() {
    // The window has no Qt parent, so Execute has to delete it.
    auto* dlg = new TTaskDialogWindow(nullptr, FDlg.Flags.Contains(tfAllowDialogCancellation));
    dlg->setObjectName(QStringLiteral("dlgTask"));
    dlg->setWindowTitle(FDlg.Caption);
    dlg->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* outer = new QVBoxLayout(dlg);

    auto* head = new QHBoxLayout;
    if (QLabel* icon = IconLabel(QStringLiteral("imgMainIcon"), FDlg.MainIcon, 32, dlg))
        head->addWidget(icon);
    auto* texts = new QVBoxLayout;
    if (!FDlg.Title.isEmpty()) {
        QLabel* title = PlainLabel(QStringLiteral("lblMainInstruction"), FDlg.Title, dlg);
        QFont font = title->font();
        font.setBold(true);
        // The main instruction is 1.2 times the normal size: a 10-point font becomes 12 points.
        font.setPointSizeF(font.pointSizeF() * 1.2);
        title->setFont(font);
        texts->addWidget(title);
    }
    if (!FDlg.Text.isEmpty()) texts->addWidget(PlainLabel(QStringLiteral("lblContent"), FDlg.Text, dlg));
    if (!FDlg.ExpandedText.isEmpty()) {
        QLabel* expanded = PlainLabel(QStringLiteral("lblExpanded"), FDlg.ExpandedText, dlg);
        const bool open = FDlg.Flags.Contains(tfExpandedByDefault);
        const QString caption =
            FDlg.ExpandButtonCaption.isEmpty() ? QStringLiteral("Details") : FDlg.ExpandButtonCaption;
        auto* expand = new QPushButton(caption, dlg);
        expand->setObjectName(QStringLiteral("btnExpand"));
        expand->setCheckable(true);
        expand->setChecked(open);
        // Without this, the expand button could become the Enter target once it has focus, taking
        // that role from the dialog's default button.
        expand->setAutoDefault(false);
        expanded->setVisible(open);
        QObject::connect(expand, &QPushButton::toggled, expanded, &QWidget::setVisible);
        texts->addWidget(expand, 0, Qt::AlignLeft);
        texts->addWidget(expanded);
    }
    // Each radio button remembers its result in a dynamic property, which Execute reads back after
    // the dialog closes.
    for (size_t i = 0; i < FDlg.RadioButtons.size(); ++i) {
        const TTaskDialogButtonItem& item = FDlg.RadioButtons[i];
        auto* radio = new QRadioButton(item.Caption, dlg);
        radio->setObjectName(QStringLiteral("rbCustom%1").arg(i));
        radio->setEnabled(item.Enabled);
        radio->setProperty("ModalResult", item.ModalResult);
        // Without tfNoDefaultRadioButton the default one, or else the first, starts chosen.
        const bool anyDefault = std::any_of(FDlg.RadioButtons.begin(), FDlg.RadioButtons.end(),
                                            [](const TTaskDialogButtonItem& b) { return b.Default; });
        if (!FDlg.Flags.Contains(tfNoDefaultRadioButton))
            radio->setChecked(anyDefault ? item.Default : i == 0);
        texts->addWidget(radio);
    }
    head->addLayout(texts, 1);
    outer->addLayout(head);

    QPushButton* defaultButton = nullptr;
    // Either command-link flag stacks the custom buttons vertically above the bottom row.
    // Otherwise they sit in a row to the left of the common buttons.
    const bool links = FDlg.Flags.Contains(tfUseCommandLinks) || FDlg.Flags.Contains(tfUseCommandLinksNoIcon);
    auto* custom = new QVBoxLayout;
    auto* customRow = new QHBoxLayout;
    for (size_t i = 0; i < FDlg.Buttons.size(); ++i) {
        const TTaskDialogButtonItem& item = FDlg.Buttons[i];
        QPushButton* button = links ? new QCommandLinkButton(item.Caption, item.CommandLinkHint, dlg)
                                    : new QPushButton(item.Caption, dlg);
        button->setObjectName(QStringLiteral("btnCustom%1").arg(i));
        button->setEnabled(item.Enabled);
        if (!item.CommandLinkHint.isEmpty() && !links) button->setToolTip(item.CommandLinkHint);
        // If several custom buttons are marked Default, the last one wins. A custom default always
        // takes precedence over DefaultButton.
        if (item.Default) defaultButton = button;
        QObject::connect(button, &QPushButton::clicked, dlg, [dlg, r = item.ModalResult] { dlg->done(r); });
        if (links)
            custom->addWidget(button);
        else
            customRow->addWidget(button);
    }
    outer->addLayout(custom);

    auto* bottom = new QHBoxLayout;
    if (!FDlg.VerificationText.isEmpty()) {
        auto* check = new QCheckBox(FDlg.VerificationText, dlg);
        check->setObjectName(QStringLiteral("chkVerification"));
        check->setChecked(FDlg.Flags.Contains(tfVerificationFlagChecked));
        bottom->addWidget(check);
    }
    bottom->addStretch(1);
    bottom->addLayout(customRow);
    QPushButton* firstButton = nullptr;
    for (const TCommonButton& c : CommonButtonTable) {
        if (!FDlg.CommonButtons.Contains(c.Button)) continue;
        auto* button = new QPushButton(QString::fromLatin1(c.Caption), dlg);
        button->setObjectName(QString::fromLatin1(c.Name));
        QObject::connect(button, &QPushButton::clicked, dlg, [dlg, r = c.ModalResult] { dlg->done(r); });
        // DefaultButton is used only when that common button is actually shown. For example,
        // Init's tcbClose has no effect on a dialog that shows only Ok and Cancel.
        if (!defaultButton && c.Button == FDlg.DefaultButton) defaultButton = button;
        if (!firstButton) firstButton = button;
        bottom->addWidget(button);
    }
    outer->addLayout(bottom);
    // A dialog without buttons still has a way out, as the platform's has.
    if (FDlg.Buttons.empty() && FDlg.CommonButtons.IsEmpty()) {
        auto* ok = new QPushButton(QStringLiteral("OK"), dlg);
        ok->setObjectName(QStringLiteral("btnOK"));
        QObject::connect(ok, &QPushButton::clicked, dlg, [dlg] { dlg->done(mrOk); });
        bottom->addWidget(ok);
        firstButton = ok;
    }
    // With no usable default, the first common button, or the fallback OK, receives Enter and
    // focus.
    if (!defaultButton) defaultButton = firstButton;
    if (defaultButton) {
        defaultButton->setDefault(true);
        defaultButton->setFocus();
    }

    if (!FDlg.FooterText.isEmpty()) {
        auto* footer = new QHBoxLayout;
        if (QLabel* icon = IconLabel(QStringLiteral("imgFooterIcon"), FDlg.FooterIcon, 16, dlg))
            footer->addWidget(icon);
        footer->addWidget(PlainLabel(QStringLiteral("lblFooter"), FDlg.FooterText, dlg), 1);
        outer->addLayout(footer);
    }
    return dlg;
}

int TMsgBox::Execute() {
    // Without a QApplication no widgets can be made. The dialog then counts as cancelled, and that
    // result is stored.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return FDlg.ModalResult = mrCancel;
    QPointer<QDialog> dlg = Build();
    const int result = dlg->exec();
    // The QPointer becomes null if the window was destroyed while it was open, so nothing is read
    // from it in that case.
    if (!dlg) return FDlg.ModalResult = mrCancel;
    // The check box state is written back into the flags, which is where Execute(int&, bool&) and
    // a later Build find it.
    if (auto* check = dlg->findChild<QCheckBox*>(QStringLiteral("chkVerification"))) {
        if (check->isChecked())
            FDlg.Flags.Include(tfVerificationFlagChecked);
        else
            FDlg.Flags.Exclude(tfVerificationFlagChecked);
    }
    FDlg.RadioButton = mrNone;
    // All radio buttons share one parent, so at most one is checked. If none is, RadioButton stays
    // mrNone.
    for (QRadioButton* radio : dlg->findChildren<QRadioButton*>())
        if (radio->isChecked()) FDlg.RadioButton = radio->property("ModalResult").toInt();
    // Deleting the window also deletes all of its child widgets.
    delete dlg;
    return FDlg.ModalResult = result;
}

void TMsgBox::Execute(int& ModalResult, bool& VerificationFlag) {
    ModalResult = Execute();
    VerificationFlag = FDlg.Flags.Contains(tfVerificationFlagChecked);
}

void TMsgBox::Show() {
    const bool neutral = IsNeutralIcon(FDlg.MainIcon);
    // Neutral icons get OK and other icons get Close. The button is added to whatever common
    // buttons were already set, and it becomes the default.
    const TTaskDialogCommonButton button = neutral ? tcbOk : tcbClose;
    FDlg.CommonButtons.Include(button);
    FDlg.DefaultButton = button;
    AddFlags({tfAllowDialogCancellation});
    Execute();
}

void TMsgBox::Show(const QString& Text, TTaskDialogIcon Icon) {
    FDlg.Text = Text;
    FDlg.MainIcon = Icon;
    Show();
}

bool TMsgBox::Confirm() {
    FDlg.CommonButtons = FDlg.CommonButtons + TTaskDialogCommonButtons{tcbOk, tcbCancel};
    AddFlags({tfAllowDialogCancellation});
    // A warning-type dialog defaults to Cancel, so pressing Enter does not confirm it. Escape
    // returns mrCancel, which makes the result false.
    FDlg.DefaultButton = IsNeutralIcon(FDlg.MainIcon) ? tcbOk : tcbCancel;
    return Execute() == mrOk;
}

bool TMsgBox::Confirm(const QString& Text, TTaskDialogIcon Icon) {
    FDlg.Text = Text;
    FDlg.MainIcon = Icon;
    return Confirm();
}

} // namespace Quelmar
