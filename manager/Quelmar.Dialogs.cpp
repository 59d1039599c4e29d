/*
 * Registers one message box preset for each entry of NamedBoxes under its name, and hands out new
 * boxes by name through the container kept in TheContainer. RegisterDialogs must run before Get.
 */
#include "Quelmar.Dialogs.h"

#include <QPointer>
#include <QPushButton>

#include "Container.h"

namespace Quelmar {

namespace {

TContainer* TheContainer = nullptr;

struct TNamedBox {
    const char* Name;
    const char* Text;
    bool WithCancel;
};

const TNamedBox NamedBoxes[] = {
    {"dlgMessage", "", false},
    {"dlgServiceAlert", "Service Message", false},
    {"dlgServiceError", "Service Error", false},
    {"dlgNoCredentials", "Please specify valid credentials", false},
    {"dlgUpdateAvailable", "Application update available.\r\nPress OK to open download page.", true},
    {"dlgTempCustomDNS", "Service Message", false},
};

std::shared_ptr<TMessageBox> CreateBox(const TNamedBox& preset) {
    // The main form owns the box as a widget too: whichever goes first, the box is deleted once.
    auto* box = new TMessageBox();
    const QPointer<TMessageBox> alive(box);
    // The deleter goes through the QPointer, so if the widget was already destroyed elsewhere it
    // deletes null, which does nothing.
    std::shared_ptr<TMessageBox> result(box, [alive](TMessageBox*) { delete alive.data(); });
    // Named as registered, so that what shows can be told apart from outside (accessibility, tests).
    box->setObjectName(QString::fromLatin1(preset.Name));
    box->lTitle->hide();
    box->SetText(QString::fromUtf8(preset.Text));
    box->btnCancel->setVisible(preset.WithCancel);
    return result;
}

} // namespace

void TAppDialogs::RegisterDialogs(TContainer& container) {
    TheContainer = &container;
    for (const TNamedBox& preset : NamedBoxes) {
        auto registration = container.RegisterType<TMessageBox>()
                                .Implements<IMessageBox>(QString::fromLatin1(preset.Name))
                                .DelegateTo([&preset](TContainer&) { return CreateBox(preset); });
        // Only the first entry, "dlgMessage", becomes the default resolution of IMessageBox.
        if (&preset == &NamedBoxes[0]) registration.AsDefault();
    }
    container.Build();
}

IMessageBoxPtr TAppDialogs::Get(const QString& name) {
    // Get before RegisterDialogs raises instead of dereferencing null.
    if (!TheContainer) throw EContainerException(QStringLiteral("The dialogs are not registered"));
    return TheContainer->Resolve<IMessageBox>(name.isEmpty() ? QStringLiteral("dlgMessage") : name);
}

} // namespace Quelmar
