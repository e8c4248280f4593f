/*
 * Decides whether a descriptor is the journal stream by parsing JOURNAL_STREAM as two decimal
 * numbers and comparing them with the fstat device and inode of the descriptor; LogWriter makes
 * that decision once, at construction, and keeps it.
 */
#include "sys/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "sys/files.h"

namespace ulvane::sys {
namespace {

// A decimal number with nothing else around it: no sign, no space.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // A value past the range of uint64_t sets an error, and trailing text such as "12x" leaves ptr
  // short of end; both give nothing.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

base::Result<bool> IsJournalStream(int fd, std::string_view journal_stream) {
  const size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = ParseNumber(journal_stream.substr(0, colon));
  const auto inode = ParseNumber(journal_stream.substr(colon + 1));
  if (!device || !inode) return false;
  auto st = StatOpen(fd);
  if (!st) return base::Fail(st.error().Wrap("fstat"));
  return static_cast<uint64_t>(st->st_dev) == *device &&
         static_cast<uint64_t>(st->st_ino) == *inode;
}

LogWriter::LogWriter(int fd, std::string_view journal_stream)
    : fd_(fd), journal_(IsJournalStream(fd, journal_stream).value_or(false)) {}

}  // namespace ulvane::sys
