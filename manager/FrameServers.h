#pragma once
// The server list page.

#include "FrameBase.h"

namespace Quelmar {

class TfServers : public TfBase {
    Q_OBJECT
public:
    explicit TfServers(QWidget* parent = nullptr);
};

} // namespace Quelmar
