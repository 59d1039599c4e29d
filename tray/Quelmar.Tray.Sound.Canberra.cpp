#include "Quelmar.Tray.Sound.Canberra.h"

#include <canberra.h>

namespace Quelmar {

TSoundPlayer::~TSoundPlayer() {
    if (FContext) ca_context_destroy(FContext);
}

void TSoundPlayer::Play(const QString& eventId) {
    if (eventId.isEmpty()) return;
    // Made at the first sound: a program that never plays one never opens the sound device.
    if (!FContext && ca_context_create(&FContext) != CA_SUCCESS) {
        FContext = nullptr;
        return;
    }
    ca_context_play(FContext, 0, CA_PROP_EVENT_ID, eventId.toUtf8().constData(), nullptr);
}

} // namespace Quelmar
