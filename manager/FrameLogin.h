#pragma once
// The sign-in page.

#include "FrameBase.h"

namespace Quelmar {

class TfLogin : public TfBase {
    Q_OBJECT
public:
    explicit TfLogin(QWidget* parent = nullptr);
};

} // namespace Quelmar
