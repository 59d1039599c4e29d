/*
 * Sets up the add-server frame's controls at a fixed size, and focuses edtIP on start.
 */
#include "FrameAddServer.h"

#include <QLineEdit>

namespace Quelmar {

TfAddServer::TfAddServer(QWidget* owner) : TfBase(owner) {
    setObjectName(QStringLiteral("fAddServer"));
    resize(564, 649);
    Create(this);
}

void TfAddServer::Start() {
    edtIP->setFocus();
    TfBase::Start();
}

} // namespace Quelmar
