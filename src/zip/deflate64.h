// Deflate64 ("enhanced deflate", zip method 9): Deflate with a 64 KiB window,
// length code 285 meaning base 3 with 16 extra bits, and distance codes 30
// and 31 (bases 32769 and 49153, 14 extra bits). No library on the target
// systems decodes it, so this is our own streaming decoder.
#pragma once

#include <memory>

#include "zip/stream.h"

namespace zip::detail {

std::unique_ptr<Decoder> make_deflate64_decoder();

}  // namespace zip::detail
