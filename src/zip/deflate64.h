// Deflate64 ("enhanced deflate", zip method 9): Deflate with a 64 KiB window,
// length code 285 meaning base 3 with 16 extra bits, and distance codes 30
// and 31 (bases 32769 and 49153, 14 extra bits). No library on the target
// systems decodes it, so this is our own streaming decoder, built for speed
// the way zlib's inflate is: two-level Huffman look-up tables, a 64-bit bit
// buffer refilled a word at a time, and matches copied in 8- or 16-byte
// pieces into one flat buffer that decodes ahead of the caller.
#pragma once

#include <memory>

#include "zip/stream.h"

namespace zip::detail {

// A decoder for one entry's stream. Bytes decoded before a damaged spot are
// all delivered before the error is.
std::unique_ptr<Decoder> make_deflate64_decoder();

}  // namespace zip::detail
