#include "apply/key_fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ssh_keygen.h"
#include "support/temp_dir.h"

namespace ulvane::apply {
namespace {

using testing::MakeSshKey;
using testing::SshKeygenFingerprint;
using testing::TempDir;
using testing::WriteFile;

// The three kinds of blob ends base64 has: Ed25519 blobs need no padding, ECDSA P-256 ones one
// "=", P-384 ones two.
const std::vector<std::vector<std::string>> kKeyTypes = {
    {"ed25519"}, {"ecdsa", "-b", "256"}, {"ecdsa", "-b", "384"}};

TEST(KeyFingerprintTest, MatchesSshKeygen) {
  TempDir dir;
  for (size_t i = 0; i < kKeyTypes.size(); ++i) {
    const auto key = MakeSshKey(dir.path(), "key" + std::to_string(i), kKeyTypes[i]);
    SCOPED_TRACE(key.public_key);
    ASSERT_TRUE(key.fingerprint.starts_with("SHA256:")) << key.fingerprint;
    EXPECT_EQ(KeyFingerprint(key.public_key), key.fingerprint);

    // The blob alone decides: the comment, its absence, or tabs between the fields change nothing.
    const std::string type = key.public_key.substr(0, key.public_key.find(' '));
    const std::string blob(KeyBlob(key.public_key));
    for (const std::string& text :
         {type + " " + blob, type + "\t" + blob + "\tx", " " + type + "  " + blob}) {
      EXPECT_EQ(KeyFingerprint(text), key.fingerprint) << text;
    }
  }
}

// A blob that is not strict base64 gets "SHA256:?" instead of a fingerprint of whatever bytes a
// lenient decoder would make of it; ssh-keygen refuses each of these as a key too.
TEST(KeyFingerprintTest, UndecodableBlob) {
  TempDir dir;
  const auto ed25519 = MakeSshKey(dir.path(), "ed25519", kKeyTypes[0]);
  const auto p384 = MakeSshKey(dir.path(), "p384", kKeyTypes[2]);
  const std::string ed_blob(KeyBlob(ed25519.public_key));
  const std::string p384_blob(KeyBlob(p384.public_key));
  ASSERT_TRUE(p384_blob.ends_with("==")) << p384_blob;
  // Before two "=", a character carries 2 bits of the last byte and 4 unused ones.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char last = p384_blob[p384_blob.size() - 3];
  const char unused_bit_set = alphabet[alphabet.find(last) | 1];
  const auto replaced = [](std::string text, size_t at, char c) {
    text[at] = c;
    return text;
  };
  struct Case {
    std::string name;
    std::string key;
  } cases[] = {
      {"no blob", "ssh-ed25519"},
      {"no blob after the type and spaces", "ssh-ed25519   "},
      {"last character cut off", "ssh-ed25519 " + ed_blob.substr(0, ed_blob.size() - 1)},
      {"padding left off", "ecdsa-sha2-nistp384 " + p384_blob.substr(0, p384_blob.size() - 2)},
      {"url-safe alphabet", "ssh-ed25519 " + replaced(ed_blob, 20, '-')},
      {"character outside the alphabet", "ssh-ed25519 " + replaced(ed_blob, 20, '!')},
      {"padding inside", "ssh-ed25519 " + replaced(ed_blob, 20, '=')},
      {"three padding characters",
       "ecdsa-sha2-nistp384 " + replaced(p384_blob, p384_blob.size() - 3, '=')},
      {"bits set past the last byte",
       "ecdsa-sha2-nistp384 " + replaced(p384_blob, p384_blob.size() - 3, unused_bit_set)},
      {"the old fixture's short blob", "ssh-ed25519 AAAAdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyFingerprint(c.key), "SHA256:?") << c.key;
    const std::string path = dir / "case.pub";
    WriteFile(path, c.key + " comment\n");
    EXPECT_EQ(SshKeygenFingerprint(path), std::nullopt) << c.key;
  }
}

}  // namespace
}  // namespace ulvane::apply
