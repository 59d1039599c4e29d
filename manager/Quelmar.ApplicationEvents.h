#pragma once
// What the main window tells the frames: each decoded service message, after its own handling.

#include <QObject>

#include "Event.h"
#include "Quelmar.IPC.Messages.h"

namespace Quelmar {

class IApplicationEvents {
public:
    using TServiceMessageEvent = TEvent<QObject*, const TServiceMessage&>;
    virtual ~IApplicationEvents() = default;
    // The same event object on every call; handlers get (sender, message).
    virtual TServiceMessageEvent& OnServiceMessage() = 0;
};

} // namespace Quelmar
