#pragma once
// The log page.

#include "FrameBase.h"

namespace Quelmar {

class TfLog : public TfBase {
    Q_OBJECT
public:
    explicit TfLog(QWidget* parent = nullptr);
};

} // namespace Quelmar
