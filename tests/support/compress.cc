/*
 * Builds compressed test bodies without holding the decoded body in memory. ForEachPiece feeds the
 * prefix, the filler in blocks of up to 1 MiB, and the suffix to a callback. The zlib and brotli
 * encoders consume those pieces and append their output to one string as it comes. zstd instead
 * pipes a shell-generated stream through the zstd program. Compress picks the encoder, and every
 * path fails the current test and returns "" when something goes wrong.
 */
#include "support/compress.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <fmt/format.h>

namespace ulvane::testing {
namespace {

// Calls `piece` with the input in order, each piece at most 1 MiB.
void ForEachPiece(std::string_view prefix, char filler, size_t size, std::string_view suffix,
                  const std::function<void(std::string_view, bool last)>& piece) {
  // The block is allocated once and reused, so a filler of several hundred MiB costs only this 1
  // MiB of memory.
  const std::string block(size_t{1} << 20, filler);
  piece(prefix, false);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, block.size());
    piece(std::string_view(block).substr(0, n), false);
    left -= n;
  }
  // Only the suffix is flagged last, even when it is empty, so the encoders always get one final
  // call that finishes the stream.
  piece(suffix, true);
}

std::string Zlib(int window_bits, std::string_view prefix, char filler, size_t size,
                 std::string_view suffix) {
  z_stream z{};
  // Level 9 and memLevel 9; window_bits selects the wrapper, as Compress passes 15 for the zlib
  // format and 16 + 15 for gzip.
  if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return "";
  }
  std::string out;
  bool ok = true;
  ForEachPiece(prefix, filler, size, suffix, [&](std::string_view in, bool last) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    do {
      char buffer[65536];
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      // Z_FINISH is only passed on the last piece; before that, Z_NO_FLUSH lets deflate keep data
      // buffered between pieces.
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) ok = false;
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (ok && (z.avail_out == 0 || (last && rc != Z_STREAM_END)));
  });
  deflateEnd(&z);
  if (!ok) ADD_FAILURE() << "deflate failed";
  return ok ? out : "";
}

std::string Brotli(std::string_view prefix, char filler, size_t size, std::string_view suffix) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) {
    ADD_FAILURE() << "BrotliEncoderCreateInstance failed";
    return "";
  }
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
  std::string out;
  bool ok = true;
  ForEachPiece(prefix, filler, size, suffix, [&](std::string_view in, bool last) {
    size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    while (ok) {
      uint8_t buffer[65536];
      size_t avail_out = sizeof buffer;
      uint8_t* next_out = buffer;
      ok = BrotliEncoderCompressStream(state, op, &avail_in, &next_in, &avail_out, &next_out,
                                       nullptr) == BROTLI_TRUE;
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
      // For ordinary pieces the step ends once all input is consumed; for the last piece it ends
      // when the encoder reports the stream finished. In both cases, output still pending keeps
      // the loop going.
      const bool finished = last ? BrotliEncoderIsFinished(state) == BROTLI_TRUE : avail_in == 0;
      if (finished && BrotliEncoderHasMoreOutput(state) == BROTLI_FALSE) break;
    }
  });
  BrotliEncoderDestroyInstance(state);
  if (!ok) ADD_FAILURE() << "brotli compression failed";
  return ok ? out : "";
}

// The zstd program reads the input from a pipe that a shell fills; the prefix and suffix travel
// in environment variables so that no quoting is needed.
std::string Zstd(std::string_view prefix, char filler, size_t size, std::string_view suffix) {
  setenv("ULVANE_TEST_PREFIX", std::string(prefix).c_str(), 1);
  setenv("ULVANE_TEST_SUFFIX", std::string(suffix).c_str(), 1);
  // head -c writes `size` zero bytes and tr turns each into the filler, given as a three-digit
  // octal escape; for example, 'a' (97) becomes \141. printf '%s' writes the prefix and suffix
  // without reading them as a format.
  const std::string command = fmt::format(
      "{{ printf '%s' \"$ULVANE_TEST_PREFIX\"; head -c {} /dev/zero | tr '\\0' '\\{:03o}'; "
      "printf '%s' \"$ULVANE_TEST_SUFFIX\"; }} | zstd -q -c -3",
      size, static_cast<unsigned char>(filler));
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe != nullptr) {
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  unsetenv("ULVANE_TEST_PREFIX");
  unsetenv("ULVANE_TEST_SUFFIX");
  // Empty output counts as failure too, which catches a missing zstd program even when the shell's
  // status says otherwise.
  if (status != 0 || out.empty()) {
    ADD_FAILURE() << "zstd failed (status " << status << "): is the zstd program installed?";
    return "";
  }
  return out;
}

}  // namespace

std::string Compress(Coding coding, std::string_view prefix, char filler, size_t size,
                     std::string_view suffix) {
  switch (coding) {
    case Coding::kGzip:
      return Zlib(16 + 15, prefix, filler, size, suffix);
    case Coding::kDeflate:
      return Zlib(15, prefix, filler, size, suffix);
    case Coding::kBrotli:
      return Brotli(prefix, filler, size, suffix);
    case Coding::kZstd:
      return Zstd(prefix, filler, size, suffix);
  }
  return "";
}

std::string Compress(Coding coding, std::string_view data) {
  // The whole input goes in as the prefix with zero filler bytes and an empty suffix.
  return Compress(coding, data, ' ', 0, "");
}

}  // namespace ulvane::testing
