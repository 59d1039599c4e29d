// A manager form for the X11 tests, driven on the window channel of its class ("FMTfmFormWindow"): it
// starts hidden with its native window made, prints "ready <window id>", and answers
//   1001 ShowOnTaskbar(wParam), 1002 RestoreForm(wParam), 1003 hide,
//   WM_COPYDATA the form's RectStr := the text.
// Each request is answered 1 at once and carried out afterwards. Minimum size 301 × 201.

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "FormBase.h"
#include "Quelmar.FMX.Application.h"
#include "QuelmarProbe.h"
#include "WindowChannel.h"

using namespace Quelmar;

namespace Quelmar {
class TfmFormWindow : public TfmBase {
    Q_OBJECT
public:
    using TfmBase::TfmBase;
};
} // namespace Quelmar

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TQuelmarProbe::StartFromEnvironment();
    TfmFormWindow form;
    form.setObjectName(QStringLiteral("fmFormWindow"));
    auto* button = new QPushButton(QStringLiteral("Go"), &form);
    button->setObjectName(QStringLiteral("btnGo"));
    button->setFocus();
    form.SizeConstraints().SetMinWidth(301);
    form.SizeConstraints().SetMinHeight(201);
    form.resize(400, 300);
    const auto window = form.winId();

    TWindowChannelServer channel(TConstrainedForm::GetWindowClassName<TfmFormWindow>(),
                                 [&](const TWindowRequest& request) {
                                     const bool flag = request.WParam != 0;
                                     QTimer::singleShot(0, &form, [&form, request, flag] {
                                         if (request.Message == 1001) form.SetShowOnTaskbar(flag);
                                         if (request.Message == 1002) form.RestoreForm(flag);
                                         if (request.Message == 1003) form.hide();
                                         if (request.Message == WM_COPYDATA) form.SetRectStr(request.Text());
                                     });
                                     return 1;
                                 });
    if (!channel.Listen()) {
        std::fprintf(stderr, "form_window: %s\n", channel.ErrorString().toUtf8().constData());
        return 1;
    }
    std::printf("ready %llu\n", static_cast<unsigned long long>(window));
    std::fflush(stdout);
    return Application::Run(app);
}

#include "form_window.moc"
