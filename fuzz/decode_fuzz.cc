// Feeds arbitrary bytes to the decoders of the server's answers: the sync response and the error
// body. Besides not crashing (at any depth), every decoded string must be valid UTF-8, decoding
// must be deterministic, every decoded string must survive the encoder and come back unchanged,
// ParseError must keep its fallback rule, and no decoded state can make the applier act on a
// path other than the one its text names ("\u0000" decodes to a NUL byte).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/decode.h"
#include "api/encode.h"
#include "apply_invariants.h"
#include "base/quote.h"
#include "fuzz_check.h"
#include "sys/sha256.h"

namespace {

using namespace ulvane;

bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const base::Utf8Char ch = base::DecodeUtf8(text);
    if (ch.code_point < 0) return false;
    text.remove_prefix(ch.length);
  }
  return true;
}

// The string is valid UTF-8 and comes back unchanged through the encoder and the decoder.
void CheckString(const std::string& s) {
  Check(ValidUtf8(s), "decoded string is valid UTF-8");
  std::string body = R"({"desired":{"repo_root":)";
  api::AppendJsonString(body, s);
  body += "}}";
  auto again = api::DecodeSyncResponse(body);
  Check(again.has_value(), "encoded string decodes");
  Check(again->desired.has_value() && again->desired->repo_root() == s, "string round trip");
}

void CheckResponse(const api::SyncResponse& r) {
  if (!r.desired) return;
  const api::DesiredState d = r.desired->Unpack();
  Check(api::PackedState(d) == *r.desired, "the packed state unpacks to itself");
  CheckString(d.repo_root);
  CheckString(d.authorized_keys_path);
  for (const auto& repo : d.repositories) {
    CheckString(repo.directory);
    CheckString(repo.kind);
    CheckString(repo.state);
    for (const auto& key : repo.keys) {
      CheckString(key.name);
      CheckString(key.access_mode);
      CheckString(key.public_key);
    }
  }
  for (const auto& name : d.destroy) CheckString(name);
  fuzz::CheckAppliedPaths(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto first = api::DecodeSyncResponse(body);
  const auto second = api::DecodeSyncResponse(body);
  Check(first.has_value() == second.has_value(), "decoding is deterministic");
  if (first) {
    Check(first->desired_version == second->desired_version &&
              first->want_report == second->want_report && first->desired == second->desired,
          "decoded responses are equal");
    CheckResponse(*first);
    Check(first->desired_digest.has_value() == first->desired.has_value(),
          "a desired state comes with its digest");
    if (first->desired_digest) {
      // Given its own digest back, the same answer leaves the state undecoded and says so.
      const auto held = api::DecodeSyncResponse(body, &*first->desired_digest);
      Check(held.has_value() && held->desired_is_held && !held->desired.has_value() &&
                held->desired_digest == first->desired_digest &&
                held->desired_version == first->desired_version &&
                held->want_report == first->want_report,
            "the held state is recognised");
    }
  } else {
    Check(!first.error().message().empty(), "error has a message");
    Check(first.error().message() == second.error().message(), "errors are equal");
  }
  // A digest that matches nothing changes nothing.
  static const sys::Sha256Digest kOther = sys::Sha256("no answer spells this").value();
  const auto other = api::DecodeSyncResponse(body, &kOther);
  Check(other.has_value() == first.has_value(), "an unmatched digest decodes alike");
  if (first) {
    Check(!other->desired_is_held && other->desired == first->desired &&
              other->desired_digest == first->desired_digest,
          "an unmatched digest gives the same state");
  } else {
    Check(other.error().message() == first.error().message(), "an unmatched digest fails alike");
  }

  api::ApiError decoded;
  if (api::DecodeApiError(body, decoded)) {
    CheckString(decoded.code);
    CheckString(decoded.message);
    for (const auto& [key, value] : decoded.context) {
      CheckString(key);
      CheckString(value);
    }
  }

  const base::Error err = api::ParseError(503, body);
  const api::ApiError* api = err.As<api::ApiError>();
  Check(api != nullptr && api->status == 503, "ParseError carries the ApiError");
  Check(err.message() == api->Error(), "ParseError message is ApiError::Error()");
  if (api->code.empty()) {
    Check(api->message == base::TrimUnicodeSpace(body), "fallback message is the trimmed body");
    Check(err.message() == "http 503", "fallback text");
  }
  return 0;
}
