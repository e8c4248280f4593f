#include "apply/authorized_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"

namespace ulvane::apply {
namespace {

// The marker lines as an operator sees them in the file, em dash included.
const std::string kBegin = "# BEGIN ulvane-backup-agent — managed block, do not edit\n";
const std::string kEnd = "# END ulvane-backup-agent\n";

const std::string kKeyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyA";
const std::string kKeyB = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyB";

api::DesiredKey Key(std::string name, std::string public_key, std::string access = "normal") {
  return {.name = std::move(name),
          .access_mode = std::move(access),
          .public_key = std::move(public_key)};
}

api::DesiredRepository Repo(std::string directory, std::vector<api::DesiredKey> keys,
                            std::optional<int64_t> quota = std::nullopt,
                            std::string state = "active") {
  return {.directory = std::move(directory),
          .kind = "borg",
          .state = std::move(state),
          .quota_bytes = quota,
          .keys = std::move(keys)};
}

api::DesiredState State(std::string root, std::vector<api::DesiredRepository> repositories) {
  api::DesiredState desired;
  desired.repo_root = std::move(root);
  desired.repositories = std::move(repositories);
  return desired;
}

// A key line as it must appear, LF included; `extra` carries the words after the path.
std::string Line(const std::string& path, const std::string& key, const std::string& comment,
                 const std::string& extra = "") {
  return "command=\"borg serve --restrict-to-repository " + path + extra + "\",restrict " + key +
         " ulvane-backup:" + comment + "\n";
}

TEST(MarkersTest, ExactBytes) {
  EXPECT_EQ(kBeginMarker.size(), 58u);
  EXPECT_EQ(kEndMarker.size(), 25u);
  EXPECT_EQ(std::string(kBeginMarker) + "\n", kBegin);
  EXPECT_EQ(std::string(kEndMarker) + "\n", kEnd);
  EXPECT_NE(kBeginMarker.find("\xE2\x80\x94"), std::string_view::npos);
  const std::string empty = RenderBlock({});
  EXPECT_EQ(empty, kBegin + kEnd);
  EXPECT_EQ(empty.size(), 85u);
}

TEST(RenderBlockTest, FullLineSpelledOut) {
  const api::DesiredState desired = State(
      "/srv/borg",
      {Repo("web-01", {Key("laptop", "ssh-ed25519 AAAAC3Nz k@h", "append_only")}, 800000000)});
  EXPECT_EQ(RenderBlock(desired),
            kBegin +
                "command=\"borg serve --restrict-to-repository /srv/borg/web-01 --append-only "
                "--storage-quota 800000000\",restrict ssh-ed25519 AAAAC3Nz k@h "
                "ulvane-backup:web-01/laptop\n" +
                kEnd);
}

TEST(RenderBlockTest, Table) {
  struct Case {
    std::string name;
    api::DesiredState desired;
    std::string want_lines;  // between the marker lines
  } cases[] = {
      {"repositories in byte order, upper case first",
       State("/srv/borg", {Repo("b", {Key("k", kKeyA)}), Repo("B", {Key("k", kKeyA)}),
                           Repo("a", {Key("k", kKeyA)})}),
       Line("/srv/borg/B", kKeyA, "B/k") + Line("/srv/borg/a", kKeyA, "a/k") +
           Line("/srv/borg/b", kKeyA, "b/k")},
      {"a prefix sorts first; bytes compare unsigned",
       State("/r", {Repo("\xc3\xa9", {Key("k", kKeyA)}), Repo("ab", {Key("k", kKeyA)}),
                    Repo("a", {Key("k", kKeyA)})}),
       // é is outside the path set, so it renders nothing, but must not reorder the others.
       Line("/r/a", kKeyA, "a/k") + Line("/r/ab", kKeyA, "ab/k")},
      {"keys by name in byte order",
       State("/r", {Repo("x", {Key("b", kKeyB), Key("a", kKeyA), Key("B", kKeyB)})}),
       Line("/r/x", kKeyB, "x/B") + Line("/r/x", kKeyA, "x/a") + Line("/r/x", kKeyB, "x/b")},
      {"only the state \"active\" renders",
       State("/r",
             {Repo("x", {Key("k", kKeyA)}, {}, "Active"),
              Repo("y", {Key("k", kKeyA)}, {}, "disabled"), Repo("z", {Key("k", kKeyA)}, {}, "")}),
       ""},
      {"key text trimmed by Unicode white space, inner blanks kept",
       State("/r", {Repo("x", {Key("a", "  \t" + kKeyA + " me@host\n"),
                               Key("b", "\xe2\x80\x83\v\f" + kKeyB + "\xc2\x85\r\n")})}),
       Line("/r/x", kKeyA + " me@host", "x/a") + Line("/r/x", kKeyB, "x/b")},
      {"a key with LF, CR or a quote inside, or blank, yields no line; the next still does",
       State("/r", {Repo("x", {Key("a", "ssh-ed25519 AAAA\nssh-rsa BBBB"),
                               Key("b", "ssh-ed25519 AA\rAA"), Key("c", "ssh-ed25519 \"AA"),
                               Key("d", ""), Key("e", " \t\n\xe3\x80\x80"), Key("f", kKeyA)})}),
       Line("/r/x", kKeyA, "x/f")},
      {"append-only only for the exact word",
       State("/r", {Repo("x", {Key("a", kKeyA, "append_only"), Key("b", kKeyA, "append-only"),
                               Key("c", kKeyA, "APPEND_ONLY"), Key("d", kKeyA, "")})}),
       Line("/r/x", kKeyA, "x/a", " --append-only") + Line("/r/x", kKeyA, "x/b") +
           Line("/r/x", kKeyA, "x/c") + Line("/r/x", kKeyA, "x/d")},
      {"quota words only for a positive quota, after --append-only",
       State("/r", {Repo("absent", {Key("k", kKeyA)}), Repo("neg", {Key("k", kKeyA)}, -5),
                    Repo("q", {Key("k", kKeyA, "append_only"), Key("l", kKeyA)}, 800),
                    Repo("zero", {Key("k", kKeyA)}, 0), Repo("zz", {Key("k", kKeyA)}, INT64_MAX)}),
       Line("/r/absent", kKeyA, "absent/k") + Line("/r/neg", kKeyA, "neg/k") +
           Line("/r/q", kKeyA, "q/k", " --append-only --storage-quota 800") +
           Line("/r/q", kKeyA, "q/l", " --storage-quota 800") + Line("/r/zero", kKeyA, "zero/k") +
           Line("/r/zz", kKeyA, "zz/k", " --storage-quota 9223372036854775807")},
      {"comment characters replaced one for one per code point",
       State("/r", {Repo("client1", {Key("B\xc3\xbcro laptop", kKeyA),
                                     Key("emoji\xf0\x9f\x94\x91;$(x)", kKeyB),
                                     Key("bad\xff\xfe.ok_-", kKeyA)})}),
       Line("/r/client1", kKeyA, "client1/B-ro-laptop") +
           Line("/r/client1", kKeyA, "client1/bad--.ok_-") +
           Line("/r/client1", kKeyB, "client1/emoji----x-")},
      {"a path with a character outside the set renders no key at all",
       State("/r", {Repo("sp ace", {Key("k", kKeyA)}), Repo("quo\"te", {Key("k", kKeyA)}),
                    Repo("dol$lar", {Key("k", kKeyA)}), Repo("semi;colon", {Key("k", kKeyA)}),
                    Repo("ok", {Key("k", kKeyA), Key("l", kKeyB)})}),
       Line("/r/ok", kKeyA, "ok/k") + Line("/r/ok", kKeyB, "ok/l")},
      {"a root outside the path set blocks every line",
       State("/srv/my borg", {Repo("x", {Key("k", kKeyA)})}), ""},
      {"root and directory joined and cleaned; the comment keeps the directory as received",
       State("/srv//borg/", {Repo("a/b", {Key("k", kKeyA)}), Repo("c/../d", {Key("k", kKeyA)}),
                             Repo("./e/", {Key("k", kKeyA)})}),
       Line("/srv/borg/e", kKeyA, "./e//k") + Line("/srv/borg/a/b", kKeyA, "a/b/k") +
           Line("/srv/borg/d", kKeyA, "c/../d/k")},
      {"the root itself and anything outside it get no lines",
       State("/srv/borg", {Repo("", {Key("k", kKeyA)}), Repo(".", {Key("k", kKeyA)}),
                           Repo("../x", {Key("k", kKeyA)}), Repo("a/../../x", {Key("k", kKeyA)}),
                           Repo("a/..", {Key("k", kKeyA)}), Repo("..", {Key("k", kKeyA)}),
                           Repo("ok", {Key("k", kKeyA)})}),
       Line("/srv/borg/ok", kKeyA, "ok/k")},
      {"the root \"/\": everything below it but not itself",
       State("/", {Repo("srv", {Key("k", kKeyA)}), Repo("", {Key("k", kKeyA)}),
                   Repo("..", {Key("k", kKeyA)})}),
       Line("/srv", kKeyA, "srv/k")},
      {"an empty root gives relative paths that must stay below the working directory",
       State("", {Repo("web-01", {Key("k", kKeyA)}), Repo("/etc", {Key("k", kKeyA)}),
                  Repo("../x", {Key("k", kKeyA)}), Repo(".", {Key("k", kKeyA)}),
                  Repo("", {Key("k", kKeyA)}), Repo("a/./b/", {Key("k", kKeyA)})}),
       Line("a/b", kKeyA, "a/./b//k") + Line("web-01", kKeyA, "web-01/k")},
      {"a relative root keeps its own leading \"..\"",
       State("../borg", {Repo("x", {Key("k", kKeyA)}), Repo("../../y", {Key("k", kKeyA)})}),
       Line("../borg/x", kKeyA, "x/k")},
      {"a repository without keys renders nothing and does not disturb the rest",
       State("/r", {Repo("a", {}), Repo("b", {Key("k", kKeyA)})}), Line("/r/b", kKeyA, "b/k")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderBlock(c.desired), kBegin + c.want_lines + kEnd) << c.name;
  }
}

// A key carrying the end marker's text would end the block inside its own line at the next
// reading: the rest of the block would then be kept as outside text and pile up on every
// rewrite, with the keys in it beyond revocation. Such a key yields no line.
TEST(RenderBlockTest, KeyWithTheEndMarkerInsideIsLeftOut) {
  const api::DesiredState desired =
      State("/r", {Repo("x", {Key("a", kKeyA + " # END ulvane-backup-agent"), Key("b", kKeyB)})});
  const std::string block = RenderBlock(desired);
  EXPECT_EQ(block, kBegin + Line("/r/x", kKeyB, "x/b") + kEnd);
  const std::string merged = Merge("ssh-rsa AAAA admin\n", block);
  EXPECT_EQ(ExtractBlock(merged).block, block);
  EXPECT_EQ(Merge(merged, block), merged);
  // The begin marker's text does no harm inside a line: the block's own comes first.
  const api::DesiredState begin_inside =
      State("/r", {Repo("x", {Key("a", kKeyA + " " + std::string(kBeginMarker))})});
  const std::string with_begin = RenderBlock(begin_inside);
  EXPECT_EQ(with_begin,
            kBegin + Line("/r/x", kKeyA + " " + std::string(kBeginMarker), "x/a") + kEnd);
  const std::string file = "text\n" + with_begin;
  EXPECT_EQ(ExtractBlock(file).block, with_begin);
}

// Lines are sorted by directory, then key name; what compares equal keeps the order received,
// so that the same answer always gives the same bytes (and no rewrite). Enough equal names that
// a sort without the tie-break mixes them up (a short range would come out in order by chance).
TEST(RenderBlockTest, EqualNamesKeepTheOrderReceived) {
  constexpr int kEqual = 40;
  std::vector<api::DesiredKey> keys;
  std::string want_lines;
  for (int i = 0; i < kEqual; ++i) {
    const std::string key = kKeyA + std::to_string(i);
    keys.push_back(Key("same", key));
    want_lines += Line("/r/x", key, "x/same");
  }
  EXPECT_EQ(RenderBlock(State("/r", {Repo("x", keys)})), kBegin + want_lines + kEnd);

  // The same for repositories: several entries naming one directory, each with its own key,
  // among others that sort before them.
  std::vector<api::DesiredRepository> repositories;
  std::string want_repository_lines;
  for (int i = 0; i < kEqual; ++i) {
    const std::string key = kKeyB + std::to_string(i);
    repositories.push_back(Repo("x", {Key("k", key)}));
    repositories.push_back(Repo("w", {}));
    want_repository_lines += Line("/r/x", key, "x/k");
  }
  EXPECT_EQ(RenderBlock(State("/r", repositories)), kBegin + want_repository_lines + kEnd);
}

// A block taken for a match is never rewritten: a revoked key would keep its line. Only the exact
// rendering matches, whatever part of it differs.
TEST(BlockMatchesTest, OnlyTheExactRenderingMatches) {
  const api::DesiredState desired =
      State("/srv/borg", {Repo("web", {Key("laptop", kKeyA), Key("phone", kKeyB, "append_only")}),
                          Repo("db", {Key("laptop", kKeyA)}, 1000)});
  const std::string block = RenderBlock(desired);
  const std::string first_line = block.substr(0, block.find('\n') + 1);
  const std::string key_lines =
      block.substr(first_line.size(), block.size() - first_line.size() - kEnd.size());
  struct Case {
    std::string label;
    std::string block;
    bool matches;
  };
  std::string one_byte_changed = block;
  one_byte_changed[block.find("phone") + 2] = 'O';
  const std::vector<Case> cases = {
      {"the rendering", block, true},
      {"one byte changed in a line", one_byte_changed, false},
      {"a line left out", first_line + key_lines.substr(key_lines.find('\n') + 1) + kEnd, false},
      {"no key lines", kBegin + kEnd, false},
      {"cut before the end marker", block.substr(0, block.size() - kEnd.size()), false},
      {"cut before the last LF", block.substr(0, block.size() - 1), false},
      {"a byte more", block + "\n", false},
      {"an extra line", first_line + Line("/srv/borg/x", kKeyA, "x/y") + key_lines + kEnd, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockMatches(desired, c.block), c.matches) << c.label;
  }
  EXPECT_TRUE(BlockMatches({}, kBegin + kEnd));
  EXPECT_FALSE(BlockMatches({}, block));
}

// Read piece by piece, a text holds the block exactly when the whole text's block matches, for
// every cut of the pieces (a marker or a line split between two of them included), and no piece
// past the block's end is asked for.
TEST(TextHoldsBlockTest, AgreesWithTheWholeTextForEveryPieceSize) {
  const api::DesiredState desired =
      State("/srv/borg", {Repo("web", {Key("laptop", kKeyA), Key("phone", kKeyB, "append_only")}),
                          Repo("db", {Key("laptop", kKeyA)}, 1000)});
  const std::string block = RenderBlock(desired);
  std::string changed = block;
  changed[block.find("phone") + 2] = 'O';
  const std::string outside = "ssh-rsa AAAAB3other admin@host\n# a comment\n";
  const std::string lone_begin = kBegin + "ssh-rsa AAAAB3hand made\n";
  struct Case {
    std::string label;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the block alone", block},
      {"between outside lines", outside + block + outside},
      {"the marker mid-line", "no newline before it " + block},
      {"a stale block first", outside + changed + block},
      {"a lone begin marker first", lone_begin + block},
      {"a changed block", outside + changed + outside},
      {"cut inside the block", outside + block.substr(0, block.size() / 2)},
      {"cut before the last LF", block.substr(0, block.size() - 1)},
      {"CR LF after the end marker", block.substr(0, block.size() - 1) + "\r\n"},
      {"no end marker", outside + block.substr(0, block.size() - kEnd.size())},
      {"no block", outside},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    const ExtractedBlock found = ExtractBlock(c.text);
    const bool want = found.found && BlockMatches(desired, found.block);
    // A block that matches ends where the rendering does.
    const size_t block_end = want ? c.text.find(kBegin) + block.size() : c.text.size();
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{57}, size_t{58}, size_t{59},
                               size_t{100}, c.text.size() + 1}) {
      size_t at = 0;
      const bool got = TextHoldsBlock(desired, [&] {
        EXPECT_LT(at, block_end + piece) << c.label << ", asked for a piece past the block";
        const std::string_view next =
            std::string_view(c.text).substr(std::min(at, c.text.size()), piece);
        at += piece;
        return next;
      });
      EXPECT_EQ(got, want) << c.label << ", pieces of " << piece;
    }
  }
}

TEST(KeyLineTest, NoLfAndEmptyWhenNothingToWrite) {
  const auto repository = Repo("x", {});
  EXPECT_EQ(KeyLine("/r", repository, Key("k", kKeyA)),
            "command=\"borg serve --restrict-to-repository /r/x\",restrict " + kKeyA +
                " ulvane-backup:x/k");
  EXPECT_EQ(KeyLine("/r", repository, Key("k", " ")), "");
  EXPECT_EQ(KeyLine("/r", Repo("x y", {}), Key("k", kKeyA)), "");
  EXPECT_EQ(KeyLine("/r", Repo("..", {}), Key("k", kKeyA)), "");
  // The state is RenderBlock's business, not KeyLine's.
  EXPECT_NE(KeyLine("/r", Repo("x", {}, {}, "disabled"), Key("k", kKeyA)), "");
}

// Every line KeyLine writes reads back as what it was written from; the comment keeps the
// directory as received, sanitised, which may differ from the path's.
TEST(ParseKeyLineTest, ReadsBackWhatKeyLineWrites) {
  struct Case {
    std::string name;
    std::string root;
    api::DesiredRepository repository;
    api::DesiredKey key;
    std::string path;
    bool append_only;
    std::optional<int64_t> quota;
    std::string public_key, comment;
  } cases[] = {
      {"no options", "/r", Repo("x", {}), Key("k", kKeyA), "/r/x", false, std::nullopt, kKeyA,
       "x/k"},
      {"append-only", "/r", Repo("x", {}), Key("k", kKeyA, "append_only"), "/r/x", true,
       std::nullopt, kKeyA, "x/k"},
      {"quota alone", "/r", Repo("x", {}, 800), Key("k", kKeyA), "/r/x", false, 800, kKeyA, "x/k"},
      {"both, the largest quota", "/r", Repo("x", {}, INT64_MAX), Key("k", kKeyA, "append_only"),
       "/r/x", true, INT64_MAX, kKeyA, "x/k"},
      {"key text with spaces and its own comment", "/r", Repo("x", {}),
       Key("k", kKeyA + " me@host  two words"), "/r/x", false, std::nullopt,
       kKeyA + " me@host  two words", "x/k"},
      {"key text naming ulvane-backup: itself", "/r", Repo("x", {}),
       Key("k", kKeyA + " ulvane-backup:y/z"), "/r/x", false, std::nullopt,
       kKeyA + " ulvane-backup:y/z", "x/k"},
      {"nested directory, name with a slash and other characters", "/srv/borg",
       Repo("team/web-01", {}), Key("Büro/laptop", kKeyB), "/srv/borg/team/web-01", false,
       std::nullopt, kKeyB, "team/web-01/B-ro/laptop"},
      {"unclean directory: cleaned in the path, as received in the comment", "/srv//borg/",
       Repo("./e/", {}), Key("k", kKeyA), "/srv/borg/e", false, std::nullopt, kKeyA, "./e//k"},
      {"relative path under an empty root", "", Repo("web-01", {}), Key("k", kKeyA), "web-01",
       false, std::nullopt, kKeyA, "web-01/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = KeyLine(c.root, c.repository, c.key);
    ASSERT_NE(line, "");
    const auto parsed = ParseKeyLine(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->append_only, c.append_only);
    EXPECT_EQ(parsed->quota_bytes, c.quota);
    EXPECT_EQ(parsed->public_key, c.public_key);
    EXPECT_EQ(parsed->comment, c.comment);
  }
}

// Anything else in a block (a hand-written key, a marker, a line KeyLine would never write) is
// not a managed key line, rather than a misread one.
TEST(ParseKeyLineTest, OtherLinesAreNotKeyLines) {
  const std::string good = Line("/r/x", kKeyA, "x/k", " --append-only --storage-quota 800");
  const std::string good_line = good.substr(0, good.size() - 1);
  ASSERT_TRUE(ParseKeyLine(good_line).has_value());
  const std::string lines[] = {
      "",
      std::string(kBeginMarker),
      std::string(kEndMarker),
      kKeyA + " intruder@host",
      "# " + Line("/r/x", kKeyA, "x/k"),
      " " + Line("/r/x", kKeyA, "x/k"),
      Line("", kKeyA, "x/k"),
      Line("/r/x y", kKeyA, "x/k"),
      Line("/r/x", kKeyA, "x/k", " --storage-quota 800 --append-only"),
      Line("/r/x", kKeyA, "x/k", " --storage-quota -5"),
      Line("/r/x", kKeyA, "x/k", " --storage-quota +5"),
      Line("/r/x", kKeyA, "x/k", " --storage-quota "),
      Line("/r/x", kKeyA, "x/k", " --storage-quota 99999999999999999999"),
      Line("/r/x", kKeyA, "x/k", " --storage-quota 5x"),
      Line("/r/x", kKeyA, "x/k", " --other"),
      Line("/r/x", "", "x/k"),
      Line("/r/x", "ssh-ed25519 \"AAAA", "x/k"),
      Line("/r/x", kKeyA, "x/k y"),
      "command=\"borg serve --restrict-to-repository /r/x\",restrict " + kKeyA + " other:x/k\n",
      "command=\"borg serve --restrict-to-repository /r/x\",restrict " + kKeyA + "\n",
      "command=\"borg serve --restrict-to-repository /r/x\",restrict ulvane-backup:x/k\n",
      "command=\"borg serve --restrict-to-repository /r/x\" " + kKeyA + " ulvane-backup:x/k\n",
      "command=\"borg serve --restrict-to-repository /r/x\",restrict " + kKeyA +
          " ulvane-backup:x/\xc3\xbc\n",
  };
  for (const auto& text : lines) {
    const std::string line = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
    EXPECT_FALSE(ParseKeyLine(line).has_value()) << base::Quote(line);
  }
}

TEST(SanitiseCommentTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._/", "AZaz09-._/"},
      {"client1/B\xc3\xbcro laptop", "client1/B-ro-laptop"},
      {"\xe2\x82\xac", "-"},      // three bytes, one character
      {"\xf0\x9f\x94\x91", "-"},  // four bytes
      {"\xff\xfe", "--"},         // invalid bytes, one each
      {"\xe2\x82", "--"},         // truncated sequence: each byte
      {"\xed\xa0\x80", "---"},    // encoded surrogate is not a character
      {"a\tb\nc\"d'e`f$g", "a-b-c-d-e-f-g"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitiseComment(c.in), c.want) << base::Quote(c.in);
}

const std::string kBlock = kBegin + Line("/r/x", kKeyA, "x/k") + kEnd;

TEST(BlockTextTest, FindAndMerge) {
  struct Case {
    std::string name;
    std::string text;
    bool found;
    std::string before, block, after;  // the split, when found
    std::string merged;                // Merge(text, kBlock)
  } cases[] = {
      {"empty text", "", false, "", "", "", kBlock},
      {"no block, ends with LF", "ssh-rsa AAAA me\n", false, "", "", "",
       "ssh-rsa AAAA me\n" + kBlock},
      {"no block, no final LF", "ssh-rsa AAAA me", false, "", "", "", "ssh-rsa AAAA me\n" + kBlock},
      {"well-formed block between other lines", "one\n" + kBegin + "old\n" + kEnd + "two\n", true,
       "one\n", kBegin + "old\n" + kEnd, "two\n", "one\n" + kBlock + "two\n"},
      {"lone begin marker: no block, appended after it", "a\n" + kBegin + "b\n", false, "", "", "",
       "a\n" + kBegin + "b\n" + kBlock},
      {"end marker before the begin marker is ignored", kEnd + "x\n" + kBegin + kEnd + "y\n", true,
       kEnd + "x\n", kBegin + kEnd, "y\n", kEnd + "x\n" + kBlock + "y\n"},
      {"lone end marker only", "a\n" + kEnd, false, "", "", "", "a\n" + kEnd + kBlock},
      {"two blocks: only the first", kBegin + "1\n" + kEnd + kBegin + "2\n" + kEnd, true, "",
       kBegin + "1\n" + kEnd, kBegin + "2\n" + kEnd, kBlock + kBegin + "2\n" + kEnd},
      {"block ending the text without LF", "x\n" + kBegin + std::string(kEndMarker), true, "x\n",
       kBegin + std::string(kEndMarker), "", "x\n" + kBlock},
      {"CR LF after the end marker", kBegin + std::string(kEndMarker) + "\r\nz\n", true, "",
       kBegin + std::string(kEndMarker), "\r\nz\n", kBlock + "\r\nz\n"},
      {"text on the marker lines",
       "pre " + std::string(kBeginMarker) + " tail\nk\n" + std::string(kEndMarker) +
           " post\nnext\n",
       true, "pre ", std::string(kBeginMarker) + " tail\nk\n" + std::string(kEndMarker),
       " post\nnext\n", "pre " + kBlock + " post\nnext\n"},
      {"markers inside a line with no LF between",
       "a" + std::string(kBeginMarker) + std::string(kEndMarker) + "b", true, "a",
       std::string(kBeginMarker) + std::string(kEndMarker), "b", "a" + kBlock + "b"},
      {"truncated begin marker is no marker", std::string(kBeginMarker.substr(0, 57)) + "\n" + kEnd,
       false, "", "", "", std::string(kBeginMarker.substr(0, 57)) + "\n" + kEnd + kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtractedBlock extracted = ExtractBlock(c.text);
    const SplitText parts = Split(c.text);
    EXPECT_EQ(extracted.found, c.found);
    EXPECT_EQ(parts.found, c.found);
    EXPECT_EQ(extracted.block, c.block);
    EXPECT_EQ(parts.before, c.before);
    EXPECT_EQ(parts.after, c.after);
    if (c.found) {
      EXPECT_EQ(std::string(parts.before) + std::string(extracted.block) + std::string(parts.after),
                c.text);
      // The views point into the text itself.
      EXPECT_EQ(parts.before.data(), c.text.data());
      EXPECT_EQ(extracted.block.data(), c.text.data() + parts.before.size());
    }
    EXPECT_EQ(Merge(c.text, kBlock), c.merged);
  }
}

TEST(BlockTextTest, RoundTrips) {
  const std::string other = kBegin + Line("/r/y", kKeyB, "y/k") + kEnd;
  const std::string texts[] = {
      "",
      "ssh-rsa AAAA me\n",
      "no final lf",
      "one\n" + other + "two\n",
      kEnd + "x\n",
      "before " + std::string(kBeginMarker) + "\nold\n" + std::string(kEndMarker) + "\r\nafter",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(base::Quote(text));
    // After a merge the block is found and equal to the rendering...
    const std::string merged = Merge(text, kBlock);
    const ExtractedBlock extracted = ExtractBlock(merged);
    EXPECT_TRUE(extracted.found);
    EXPECT_EQ(extracted.block, kBlock);
    // ...and merging the same block again changes nothing.
    EXPECT_EQ(Merge(merged, kBlock), merged);
    // Replacing it with another block and back restores the same text.
    EXPECT_EQ(Merge(Merge(merged, other), kBlock), merged);
  }
}

TEST(BlockTextTest, LoneBeginMarkerHealsOnTheNextMerge) {
  const std::string text = "a\n" + kBegin + "kept for now\n";
  const std::string first = Merge(text, kBlock);
  // The next extraction runs from the lone marker to the appended block's end marker...
  const ExtractedBlock extracted = ExtractBlock(first);
  ASSERT_TRUE(extracted.found);
  EXPECT_EQ(extracted.block, kBegin + "kept for now\n" + kBlock);
  EXPECT_NE(extracted.block, kBlock);
  // ...so the next merge replaces that whole span, the lines between included.
  const std::string second = Merge(first, kBlock);
  EXPECT_EQ(second, "a\n" + kBlock);
  EXPECT_EQ(ExtractBlock(second).block, kBlock);
}

TEST(BlockTextTest, CrLfAfterEndMarkerSettlesAfterOneMerge) {
  const std::string merged = Merge(kBegin + "old\n" + std::string(kEndMarker) + "\r\n", kBlock);
  EXPECT_EQ(merged, kBlock + "\r\n");
  EXPECT_EQ(ExtractBlock(merged).block, kBlock);
}

}  // namespace
}  // namespace ulvane::apply
