// The manager program.

#include <QApplication>

#include "FormBase.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.FMX.FontInstaller.h"
#ifdef QUELMAR_TEST_PROBE
#include "QuelmarProbe.h"
#endif

using namespace Quelmar;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Before the first window, so that every window finds the typefaces.
    FontInstaller::InstallFonts();
    InstallApplicationStyle();
#ifdef QUELMAR_TEST_PROBE
    TQuelmarProbe::StartFromEnvironment();
#endif
    TfmBase fmMain;
    fmMain.setObjectName(QStringLiteral("fmMain"));
    Application::SetMainForm(&fmMain);
    fmMain.show();
    return Application::Run(app);
}
