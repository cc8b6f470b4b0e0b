// Anchor translation unit of ks_core; the channel and error types are header-only.
#include "core/channel.h"
#include "core/error.h"
