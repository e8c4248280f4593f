// Compressed bodies for tests of a client's decoding: made at test time, streamed from a repeated
// piece so that a body decoding to hundreds of MiB never sits whole in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvane::testing {

enum class Coding { kGzip, kDeflate, kBrotli, kZstd };

// `prefix`, then `filler` repeated until `size` bytes, then `suffix`, compressed with `coding`
// ("deflate" is the zlib format, as HTTP means it). zstd runs the zstd program. Fails the current
// test and returns "" on error.
std::string Compress(Coding coding, std::string_view prefix, char filler, size_t size,
                     std::string_view suffix);

// `data` compressed whole with `coding`.
std::string Compress(Coding coding, std::string_view data);

}  // namespace ulvane::testing
