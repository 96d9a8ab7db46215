// Builds without Qt Multimedia have no real audio output.
#include "platform/audio/Audio.h"

namespace platform {

std::shared_ptr<AudioEngine> makeQtAudioEngine() { return nullptr; }

}  // namespace platform
