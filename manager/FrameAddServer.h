#pragma once
// The add-private-server fields as a content frame. No navigation context shows it; its buttons do nothing.

#include "FormAddServer.h"
#include "FrameBase.h"

namespace Quelmar {

class TfAddServer : public TfBase, public TAddServerControls {
    Q_OBJECT
public:
    explicit TfAddServer(QWidget* owner = nullptr);

    void Start() override;
};

} // namespace Quelmar
