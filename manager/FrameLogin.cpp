#include "FrameLogin.h"

namespace Quelmar {

TfLogin::TfLogin(QWidget* parent) : TfBase(parent) {
    setObjectName(QStringLiteral("fLogin"));
}

} // namespace Quelmar
