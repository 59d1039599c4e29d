#include "FrameLog.h"

namespace Quelmar {

TfLog::TfLog(QWidget* parent) : TfBase(parent) {
    setObjectName(QStringLiteral("fLog"));
}

} // namespace Quelmar
