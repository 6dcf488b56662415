#include "audio/audio_error.h"
