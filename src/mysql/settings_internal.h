#pragma once
// Process-wide decoder settings, written at start-up and read by every connection.
#include <memory>

#include <re2/re2.h>

#include "mysql/decoder.h"

namespace ks::mysql {

const DecoderSettings& settings();

// The query-comment-pattern: off, any comment ("*"), or a pattern.
struct CommentRestriction {
    enum Mode { Off, Any, Pattern };
    Mode mode = Off;
    std::shared_ptr<RE2> pattern;
};
const CommentRestriction& commentRestriction();

}  // namespace ks::mysql
