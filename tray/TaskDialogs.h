#pragma once
// TMsgBox: a fluent builder over one task dialog. A caller resets it with Init, chains the setters it needs
// and ends with Execute, Show or Confirm. The same object is reused, so every use begins with Init.
//
// The dialog is built as a QDialog "dlgTask" each time it is shown: the main instruction, the content, the
// expanded text behind its button, radio buttons, custom buttons (command links when asked), the check box,
// the common buttons and the footer. Every text is shown as plain text.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "RTLHelpers.h"

class QDialog;

namespace Quelmar {

QUELMAR_ENUM(TTaskDialogFlag, std::uint8_t, tfEnableHyperlinks, tfUseHiconMain, tfUseHiconFooter,
             tfAllowDialogCancellation, tfUseCommandLinks, tfUseCommandLinksNoIcon, tfExpandFooterArea,
             tfExpandedByDefault, tfVerificationFlagChecked, tfShowProgressBar, tfShowMarqueeProgressBar,
             tfCallbackTimer, tfPositionRelativeToWindow, tfRtlLayout, tfNoDefaultRadioButton,
             tfCanBeMinimized)
QUELMAR_SET(TTaskDialogFlags, TTaskDialogFlag)

QUELMAR_ENUM(TTaskDialogCommonButton, std::uint8_t, tcbOk, tcbYes, tcbNo, tcbCancel, tcbRetry, tcbClose)
QUELMAR_SET(TTaskDialogCommonButtons, TTaskDialogCommonButton)

QUELMAR_ENUM(TTaskDialogProgressState, std::uint8_t, psNormal, psError, psPaused)

// Modal results, as the dialog returns them.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrRetry = 4;
constexpr int mrYes = 6;
constexpr int mrNo = 7;
constexpr int mrClose = 8;

// Main icons: 1 is the warning picture, 3 the information picture; 0 draws none.
using TTaskDialogIcon = int;
constexpr TTaskDialogIcon tdiNone = 0;
constexpr TTaskDialogIcon tdiWarning = 1;
constexpr TTaskDialogIcon tdiInformation = 3;

struct TTaskDialogButtonItem {
    QString Caption;
    QString CommandLinkHint;
    int ModalResult = mrNone;
    bool Default = false;
    bool Enabled = true;
};

struct TTaskDialogProgressBar {
    int MarqueeSpeed = 0;
    int Min = 0;
    int Max = 0;
    int Position = 0;
    TTaskDialogProgressState State = psNormal;
};

// What the dialog will show; Execute reads it and writes back the result and the check box.
struct TTaskDialog {
    QString Caption;
    QString Title;
    QString Text;
    TTaskDialogIcon MainIcon = tdiNone;
    TTaskDialogFlags Flags;
    TTaskDialogCommonButtons CommonButtons;
    TTaskDialogCommonButton DefaultButton = tcbClose;
    std::vector<TTaskDialogButtonItem> Buttons;
    std::vector<TTaskDialogButtonItem> RadioButtons;
    QString ExpandButtonCaption;
    QString ExpandedText;
    QString VerificationText;
    QString FooterText;
    TTaskDialogIcon FooterIcon = tdiNone;
    TTaskDialogProgressBar ProgressBar;
    int ModalResult = mrNone;
    // The radio button chosen in the last Execute: its modal result, or mrNone.
    int RadioButton = mrNone;
};

class TMsgBox {
public:
    // The window caption of every dialog is the main form's caption, read at each Init.
    explicit TMsgBox(QWidget* mainForm = nullptr);

    const TTaskDialog& Dialog() const { return FDlg; }

    TMsgBox& Init(TTaskDialogIcon AMainIcon, const QString& ATitle, const QString& AText);
    TMsgBox& AddFlags(TTaskDialogFlags Flags);
    TMsgBox& RemoveFlags(TTaskDialogFlags Flags);
    TMsgBox& UseCommandLinks();
    TMsgBox& ExpandedText(const QString& Text, bool ExpandedByDefault);
    TMsgBox& AddButton(int ModalResult, const QString& Caption, bool Default = false, bool Enabled = true,
                       const QString& Hint = QString());
    TMsgBox& AddRadioButton(int ModalResult, const QString& Caption, bool Default = false,
                            bool Enabled = true);
    TMsgBox& CommonButtons(TTaskDialogCommonButtons Buttons);
    TMsgBox& CommonButtons(TTaskDialogCommonButtons Buttons, TTaskDialogCommonButton Default);
    TMsgBox& VerificationText(const QString& Text, bool Checked);
    TMsgBox& FooterText(const QString& Text, TTaskDialogIcon Icon);

    // Shows the dialog modally; its modal result, or mrCancel when it cannot be shown.
    int Execute();
    void Execute(int& ModalResult, bool& VerificationFlag);
    void Show();
    void Show(const QString& Text, TTaskDialogIcon Icon);
    bool Confirm();
    bool Confirm(const QString& Text, TTaskDialogIcon Icon);

    static bool IsNeutralIcon(TTaskDialogIcon Icon);

private:
    QDialog* Build();

    QWidget* FMainForm;
    TTaskDialog FDlg;
};

} // namespace Quelmar
