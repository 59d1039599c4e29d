#pragma once
// Sounds by their event id in the desktop's sound theme (libcanberra), played without waiting.

#include <QString>

struct ca_context;

namespace Quelmar {

class TSoundPlayer {
public:
    TSoundPlayer() = default;
    ~TSoundPlayer();
    TSoundPlayer(const TSoundPlayer&) = delete;
    TSoundPlayer& operator=(const TSoundPlayer&) = delete;

    // Starts the sound and returns; an id the theme has no sound for plays nothing. Failures are ignored.
    void Play(const QString& eventId);

private:
    ca_context* FContext = nullptr;
};

} // namespace Quelmar
