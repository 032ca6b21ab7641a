/*
 * Checks the parsing and verifying of minisign keys and signatures against ones the minisign
 * program makes during the test, so the two implementations are held to the same format. Each
 * fixture test gets two fresh key pairs and a small file to sign; verification is then given the
 * same bytes, altered bytes or an altered signature. The parse tests need no minisign program and
 * use fixed text.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "bridge/app_config.hpp"
#include "fakes/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "update/update_test_support.hpp"

namespace qarn::update {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::MinisignKeyPair;

struct Signed : ::testing::Test {
  testing::ScratchDir dir;
  std::optional<MinisignKeyPair> ours, theirs;
  fs::path file;
  void SetUp() override {
    ours = MinisignKeyPair::create(dir.path(), "ours");
    theirs = MinisignKeyPair::create(dir.path(), "theirs");
    // A fatal failure in SetUp keeps the test body from running, which is why the bodies
    // dereference both pairs without asking.
    ASSERT_TRUE(ours && theirs) << "minisign is needed (scripts/setup.sh --test installs it)";
    file = dir.path() / "update.tar.gz";
    // The tests repeat these bytes as a literal, newline included; change them together.
    testing::write_file(file, "the archive's bytes\n");
  }
};

TEST_F(Signed, BothFormsVerifyAndAnyChangeIsRefused) {
  auto key = parse_minisign_key(ours->public_text());
  ASSERT_TRUE(key) << key.error().text;
  // The key as the configuration carries it: Base64 of the file.
  auto key64 = parse_minisign_key(base64(ours->public_text()));
  ASSERT_TRUE(key64);
  EXPECT_EQ(key64->public_key, key->public_key);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto text = ours->sign(file, legacy);
    ASSERT_TRUE(text);
    for (const std::string& form : {*text, base64(*text)}) {
      auto sig = parse_minisign_signature(form);
      ASSERT_TRUE(sig) << sig.error().text;
      EXPECT_EQ(sig->prehashed, !legacy);
      EXPECT_TRUE(verify_minisign(*key, *sig, "the archive's bytes\n"));
    }
    // A copy of its own, because the trusted comment is altered further down.
    auto sig = *parse_minisign_signature(*text);
    auto v = verify_minisign(*key, sig, "the archive's bytes!\n");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text, "update signature does not verify: the archive is not the one that was signed");
    EXPECT_FALSE(verify_minisign(*key, sig, "the archive's bytes"));  // cut short
    // The archive's own signature still matches here. Minisign signs the trusted comment
    // separately, together with that signature, so the error must name the comment and not the
    // archive.
    sig.trusted_comment += " and more";
    EXPECT_EQ(verify_minisign(*key, sig, "the archive's bytes\n").error().text,
              "update signature does not verify: its trusted comment was changed");
  }
}

TEST_F(Signed, ASignatureByAnotherKeyIsRefusedByItsKeyId) {
  auto key = *parse_minisign_key(ours->public_text());
  auto other = *parse_minisign_key(theirs->public_text());
  auto sig = *parse_minisign_signature(*theirs->sign(file));
  auto v = verify_minisign(key, sig, "the archive's bytes\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "update signature was made by another key (key id " + key_id_text(other.key_id) + ", expected " +
                           key_id_text(key.key_id) + ")");
  // minisign names the same id in the key file's comment, without leading
  // zeros (one key in sixteen has one).
  std::string id = key_id_text(key.key_id);
  // Keys are random, so without this the search below would fail now and then: an id that starts
  // "07" appears in the file as "7" and what follows.
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_NE(ours->public_text().find("public key " + id + "\n"), std::string::npos) << ours->public_text();
  // Another key's signature with our id written over its own still fails.
  sig.key_id = key.key_id;
  // With the ids equal the early refusal no longer applies, so the signature check itself has to
  // fail.
  EXPECT_FALSE(verify_minisign(key, sig, "the archive's bytes\n"));
}

// The third text has all its lines in place, but four Base64 characters carry at most three bytes,
// far too few for a signature.
TEST(MinisignParse, MalformedInputIsRefused) {
  for (const char* bad :
       {"", "untrusted comment: x\nnot base64\n", "untrusted comment: x\nRUQ=\ntrusted comment: t\nAA==\n", "hello"}) {
    auto s = parse_minisign_signature(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().text.starts_with("update signature is malformed: ")) << s.error().text;
  }
  EXPECT_FALSE(parse_minisign_key("untrusted comment: k\nRWQ=\n"));
}

TEST(MinisignParse, TheBuiltInKeyIsAnEd25519Key) {
  // The deployment key of the configuration reads as a minisign key.
  auto key = parse_minisign_key(config::kUpdaterPubkey);
  ASSERT_TRUE(key) << key.error().text;
  // Pins which key is built in: replacing the configured key means replacing this id as well.
  EXPECT_EQ(key_id_text(key->key_id), "711DDD897F4F52A4");
}

}  // namespace
}  // namespace qarn::update
