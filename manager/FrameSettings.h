#pragma once
// The settings page.

#include "FrameBase.h"

namespace Quelmar {

class TfSettings : public TfBase {
    Q_OBJECT
public:
    explicit TfSettings(QWidget* parent = nullptr);
};

} // namespace Quelmar
