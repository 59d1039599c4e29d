#include "FrameSettings.h"

namespace Quelmar {

TfSettings::TfSettings(QWidget* parent) : TfBase(parent) {
    setObjectName(QStringLiteral("fSettings"));
}

} // namespace Quelmar
