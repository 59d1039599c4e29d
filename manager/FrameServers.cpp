#include "FrameServers.h"

namespace Quelmar {

TfServers::TfServers(QWidget* parent) : TfBase(parent) {
    setObjectName(QStringLiteral("fServers"));
}

} // namespace Quelmar
