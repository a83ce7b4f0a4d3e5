// Pure rules of the shared sign-in: the switch, the folder name, the stamp
// text, the record's rules and JSON forms, and the hand-off address helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "signin/folder.h"
#include "signin/record.h"
#include "signin/server.h"
#include "test_util.h"
#include "tovra/build_settings.h"

namespace tovra::signin {
namespace {

// A null value stands for an unset variable and leaves the sign-in on, as does an empty or blank
// one. The value has to be exactly "0" once the white space around it is gone, so "00" and "0 0"
// stay on. Trimming knows Unicode spaces: the three bytes of an em space go, but a lone 0xFF byte
// is kept and makes the value something other than "0".
TEST(SigninSwitch, OnlyATrimmedZeroTurnsItOff) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {
      {nullptr, true},       {"0", false},      {" 0\t\n", false}, {"\xE2\x80\x83" "0", false},  // em space
      {"00", true},          {"false", true},   {"", true},        {"   ", true},
      {"1", true},           {"0 0", true},     {"\xFF" "0", true},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switch_value_enabled(c.value), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

// The three settings follow each other in one process, so a value remembered from the first call
// would fail the second expectation. "no" leaves the sign-in on because the switch knows no word
// for off.
TEST(SigninSwitch, ReadsTheEnvironmentAtEveryCall) {
  testing::EnvGuard guard({"TOVRA_SHARED_SIGNIN"});
  setenv("TOVRA_SHARED_SIGNIN", " 0 ", 1);
  EXPECT_FALSE(shared_signin_enabled());
  setenv("TOVRA_SHARED_SIGNIN", "no", 1);
  EXPECT_TRUE(shared_signin_enabled());
  unsetenv("TOVRA_SHARED_SIGNIN");
  EXPECT_TRUE(shared_signin_enabled());
}

// Low 32 bits of 64-bit FNV-1a, computed the textbook way as a cross-check.
std::uint32_t fnv1a64_low(std::string_view bytes) {
  // The low half of this starting value is 84222325, which is why an empty HOME gives a leaf
  // ending in those digits: with no bytes the loop never changes it.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The bytes are read as unsigned char because a signed 0xC3 would be sign-extended and flip the
  // upper bits too. The XOR comes before the multiplication, as FNV-1a requires, and the unsigned
  // product wraps modulo 2^64 by definition.
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return static_cast<std::uint32_t>(h);
}

// An unset HOME and an empty one share a leaf. The leaves are written out as literals, so a change
// of the hash or of the name's form, which would send the program to a different folder, fails
// here.
TEST(SigninFolderName, LeafIsTheHashOfHome) {
  struct Case {
    std::optional<std::string_view> home;
    const char* leaf;
  } cases[] = {
      {std::nullopt, "tovra-signin-84222325"},
      {"", "tovra-signin-84222325"},
      {"/root", "tovra-signin-d5b83f0a"},
      {"/home/alice", "tovra-signin-13a54afa"},
      {"/home/\xC3\xA9lan", "tovra-signin-fd52cce9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_leaf(home_hash(c.home)), c.leaf);
    // The cross-check needs bytes to hash, so the unset row rests on its literal leaf alone.
    if (c.home) {
      EXPECT_EQ(home_hash(c.home), fnv1a64_low(*c.home));
    }
  }
  // Small hashes are padded with zeros to eight lowercase hex digits, so the leaf's length stays
  // the same.
  EXPECT_EQ(folder_leaf(0x0000000Au), "tovra-signin-0000000a");
}

// The rows walk down the order of choice: TOVRA_SIGNIN_DIR is taken as it stands, without a leaf;
// then XDG_RUNTIME_DIR plus the leaf; then TMPDIR plus the leaf, with /tmp in its place when it is
// unset. An empty variable counts as unset at each step. In these rows private_required is set
// just for the temporary folders.
TEST(SigninFolderName, WhereTheFolderIs) {
  testing::EnvGuard guard({"TOVRA_SIGNIN_DIR", "XDG_RUNTIME_DIR", "HOME", "TMPDIR"});
  struct Case {
    const char* own;
    const char* runtime;
    const char* home;
    const char* tmpdir;
    const char* path;
    bool private_required;
  } cases[] = {
      {"/x/own", "/run/user/7", "/root", nullptr, "/x/own", false},
      {"", "/run/user/7", "/root", nullptr, "/run/user/7/tovra-signin-d5b83f0a", false},
      {nullptr, "", nullptr, nullptr, "/tmp/tovra-signin-84222325", true},
      {nullptr, nullptr, "", "/var/tmp", "/var/tmp/tovra-signin-84222325", true},
      {nullptr, nullptr, "/home/alice", "", "/tmp/tovra-signin-13a54afa", true},
  };
  auto put = testing::EnvGuard::set;
  for (const auto& c : cases) {
    // All four variables are put for each row, since one left over from the row before could win
    // the choice.
    put("TOVRA_SIGNIN_DIR", c.own);
    put("XDG_RUNTIME_DIR", c.runtime);
    put("HOME", c.home);
    put("TMPDIR", c.tmpdir);
    const SigninFolder f = signin_dir();
    // native() compares the path's text, so a doubled slash would fail here although it names the
    // same folder.
    EXPECT_EQ(f.path.native(), c.path);
    EXPECT_EQ(f.private_required, c.private_required) << c.path;
  }
}

// White space may surround the number but not split it, and one sign may lead it. Both ends of the
// 64-bit range parse, while 9223372036854775808, one above the maximum, gives no value instead of
// wrapping or being clamped.
TEST(SigninStamp, ParsesTrimmedSignedDecimals) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"42\n", 42},
      {"+7", 7},
      {"-5", -5},
      {"  42  ", 42},
      {"\t1700000000000\r\n", 1700000000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"+-5", std::nullopt},
      {"4 2", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // Arabic-Indic digit three
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stamp(c.text), c.value) << c.text;
}

// The first argument is the current time and the second the previous stamp. The result is the time
// if that is already later, otherwise the previous stamp plus one: 1000 after 10 stays 1000, but
// 1000 after 5000 gives 5001.
TEST(SigninStamp, NextStampAlwaysGrowsAndSaturates) {
  EXPECT_EQ(next_stamp(1000, 10), 1000);
  EXPECT_EQ(next_stamp(1000, 1000), 1001);  // same millisecond
  EXPECT_EQ(next_stamp(1000, 5000), 5001);  // a stamp from the future
  EXPECT_EQ(next_stamp(0, -7), 0);
  // Adding one to INT64_MAX would overflow a signed integer, so the stamp stays there. This is the
  // one case where the result does not grow.
  EXPECT_EQ(next_stamp(5, INT64_MAX), INT64_MAX);
}

// A user id has 1 to 64 characters and a token 16 to 4096; the rows sit on both sides of these
// limits. The bad-character tokens are 15 letters plus one character, 16 in all, so their length
// cannot be the reason for the refusal.
TEST(SharedRecordRules, UserIdAndTokenAlphabets) {
  const std::string token16(16, 'a');
  struct Case {
    std::string user_id;
    std::string token;
    bool ok;
  } cases[] = {
      {"u_1-A", token16, true},
      {std::string(64, 'x'), std::string(4096, 'y'), true},
      {std::string(65, 'x'), token16, false},
      {"", token16, false},
      {"a.b", token16, false},
      {"a b", token16, false},
      {"\xC3\xA9", token16, false},
      {"u", "aA0+/=._~-" + std::string(6, 'z'), true},
      {"u", std::string(15, 'a'), false},
      {"u", std::string(4097, 'a'), false},
      {"u", std::string(15, 'a') + " ", false},
      {"u", std::string(15, 'a') + "%", false},
  };
  for (const auto& c : cases) {
    auto r = SharedRecord::create(c.user_id, c.token, 77);
    EXPECT_EQ(r.has_value(), c.ok) << c.user_id << " / " << c.token.size();
    if (r) {
      EXPECT_EQ(r->v, 1);
      EXPECT_EQ(r->updated_at, 77);
      EXPECT_TRUE(r->valid());
    }
  }
  // This helper judges characters alone, so an empty token passes it; the minimum length is
  // enforced separately by create().
  EXPECT_TRUE(refresh_token_chars_ok(""));
  EXPECT_FALSE(refresh_token_chars_ok("ab\n"));
}

TEST(SharedRecordJson, WritesCompactFieldOrder) {
  auto r = SharedRecord::create("user-1", "tok.tok_tok~tok+tok/=", 1700000000123);
  ASSERT_TRUE(r);
  // The text is compared byte for byte, so added spaces or a different field order fail even
  // though the JSON would mean the same.
  EXPECT_EQ(r->to_json(),
            R"({"v":1,"user_id":"user-1","refresh_token":"tok.tok_tok~tok+tok/=","updated_at":1700000000123})");
  auto back = parse_record(r->to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, "user-1");
  EXPECT_EQ(back->refresh_token, r->refresh_token);
  EXPECT_EQ(back->updated_at, 1700000000123);
}

// Parsing and validity are separate steps: v 2, a dot in the user id or a short token still parse
// and are turned down by valid(), while a wrong type, a missing field or v 256 does not parse at
// all. The array form takes three or four elements by position. A missing updated_at reads as 0,
// but null is refused. A repeated known key is refused, while repeats inside an unknown field's
// value are ignored.
TEST(SharedRecordJson, ReaderRules) {
  const std::string t = "abcdefghijklmnop";  // 16 bytes
  struct Case {
    std::string text;
    bool parses;
    bool valid;
    std::int64_t updated_at;
  } cases[] = {
      {R"({"v":1,"user_id":"u","refresh_token":")" + t + R"("})", true, true, 0},
      {R"({"updated_at":-3,"refresh_token":")" + t + R"(","user_id":"u","v":1,"extra":[1]})", true, true, -3},
      {R"( [1,"u",")" + t + R"(",9] )", true, true, 9},
      {R"([1,"u",")" + t + R"("])", true, true, 0},
      {R"([1,"u"])", false, false, 0},
      {R"([1,"u",")" + t + R"(",9,0])", false, false, 0},
      {R"({"v":2,"user_id":"u","refresh_token":")" + t + R"("})", true, false, 0},
      {R"({"v":1,"user_id":"u.x","refresh_token":")" + t + R"("})", true, false, 0},
      {R"({"v":1,"user_id":"u","refresh_token":"short"})", true, false, 0},
      {R"({"v":1,"user_id":"u"})", false, false, 0},
      {R"({"v":1,"user_id":"u","refresh_token":")" + t + R"("}x)", false, false, 0},
      {R"({"v":1,"user_id":"u","user_id":"w","refresh_token":")" + t + R"("})", false, false, 0},
      {R"({"v":1.0,"user_id":"u","refresh_token":")" + t + R"("})", false, false, 0},
      {R"({"v":256,"user_id":"u","refresh_token":")" + t + R"("})", false, false, 0},
      {R"({"v":-1,"user_id":"u","refresh_token":")" + t + R"("})", false, false, 0},
      {R"({"v":"1","user_id":"u","refresh_token":")" + t + R"("})", false, false, 0},
      {R"({"v":1,"user_id":7,"refresh_token":")" + t + R"("})", false, false, 0},
      {R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(","updated_at":null})", false, false, 0},
      {R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(","updated_at":9223372036854775808})", false, false, 0},
      {R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(","x":{"a":1,"a":2}})", true, true, 0},
      {"not json", false, false, 0},
      {"1", false, false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_record(c.text);
    EXPECT_EQ(r.has_value(), c.parses) << c.text;
    // Rows that do not parse carry filler in their last two columns, which are read just for a
    // parsed record.
    if (r) {
      EXPECT_EQ(r->valid(), c.valid) << c.text;
      EXPECT_EQ(r->updated_at, c.updated_at) << c.text;
    }
  }
}

TEST(SharedRecordVault, ReadWriteDeleteThroughTheVault) {
  platform::MemoryVault vault;
  const VaultIds ids = vault_ids();
  EXPECT_EQ(ids.service, settings::VAULT_SERVICE);
  EXPECT_EQ(ids.account, "shared");

  auto none = read_shared_record(vault, ids);
  // A read has three outcomes: a record, success with no record, and an error. Callers need the
  // last two kept apart, since a vault that cannot be read says nothing about whether somebody is
  // signed in.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  EXPECT_TRUE(vault_delete(vault, ids).ok());  // nothing to delete is fine

  auto r = SharedRecord::create("u", std::string(20, 'k'), 5);
  ASSERT_TRUE(vault_write(vault, ids, r->to_json()).ok());
  EXPECT_EQ(vault.label(ids), "Tovra desktop shared sign-in");
  auto back = read_shared_record(vault, ids);
  ASSERT_TRUE(back.ok() && back.value());
  EXPECT_EQ(back.value()->refresh_token, std::string(20, 'k'));

  // put() places the text directly in the vault. It parses, but its v of 2 is not valid, so the
  // read has to check valid() as well as parse.
  vault.put(ids, R"({"v":2,"user_id":"u","refresh_token":"kkkkkkkkkkkkkkkkkkkk"})");
  auto invalid = read_shared_record(vault, ids);
  ASSERT_TRUE(invalid.ok());
  EXPECT_FALSE(invalid.value()) << "an invalid record reads as none";

  vault.set_failure("service gone");
  auto failed = read_shared_record(vault, ids);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "service gone");
}

// create() allows more than the vault entry can hold: the token alone has 4096 characters against
// a limit of 1280 for the whole JSON text. A valid record can therefore still fail to be stored.
TEST(SharedRecordVault, TheLargestValidRecordDoesNotFitTheEntry) {
  platform::MemoryVault vault;
  auto r = SharedRecord::create(std::string(64, 'u'), std::string(4096, 't'), 1700000000000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(vault_write(vault, vault_ids(), r->to_json()).ok());
  EXPECT_EQ(vault.writes(), 0u) << "refused before anything is written";

  // The fixed part is 53 characters plus the digits of updated_at: exactly
  // 1280 fits, one more does not.
  const std::size_t fits = 1280 - 53 - 13 - 10;
  // With 13 digits of updated_at and 10 characters of user id, 1280 - 53 - 13 - 10 leaves a token
  // of 1204.
  auto at_limit = SharedRecord::create(std::string(10, 'u'), std::string(fits, 't'), 1700000000000);
  // If the JSON form gains or loses a character, this stops the test before the limit is checked
  // with a wrong size.
  ASSERT_EQ(at_limit->to_json().size(), 1280u);
  EXPECT_TRUE(vault_write(vault, vault_ids(), at_limit->to_json()).ok());
  auto over = SharedRecord::create(std::string(10, 'u'), std::string(fits + 1, 't'), 1700000000000);
  EXPECT_FALSE(vault_write(vault, vault_ids(), over->to_json()).ok());
}

// Each byte outside letters, digits and "-._~" becomes "%" and two uppercase hex digits, so a
// two-byte letter gives two escapes. A space becomes "%20", not "+".
TEST(HandoffAddress, PercentEncodeComponent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"/", "%2F"},
      {"+", "%2B"},
      {"\xC3\xA9", "%C3%A9"},
      {"a=b&c", "a%3Db%26c"},
      {"", ""},
      {"\x7F\x01", "%7F%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

TEST(HandoffAddress, SanitizeNext) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://panel.tovra.example/app/x?y=1#z", "/app/x?y=1#z"},
      {"panel.tovra.example", "/"},
      {"?a=1", "/?a=1"},
      {"#frag", "/#frag"},
      {"///x", "/x"},
      {"", "/"},
      {"   ", "/"},
      {"  /app/vantu?standalone=1  ", "/app/vantu?standalone=1"},
      {"https://evil.example//other.example/x", "/other.example/x"},
      {"a://b://c/d", "/c/d"},  // only the first "://" counts
      {"https://panel.tovra.example", "/"},
      {"//", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_next(c.in), c.out) << c.in;
}

TEST(HandoffAddress, SessionUrl) {
  EXPECT_EQ(session_url("https://panel.tovra.example", "tick et/+", "/app/x?y=1"),
            "https://panel.tovra.example/api/sso/session?ticket=tick%20et%2F%2B&next=%2Fapp%2Fx%3Fy%3D1");
  // The "?", "=" and "&" of the inner address must be escaped, or "&sv=" would end next and begin
  // a parameter of its own.
  EXPECT_EQ(session_url("https://p.example", "T", sanitize_next("https://p.example/app/vantu?standalone=1&sv=1.1.0.18")),
            "https://p.example/api/sso/session?ticket=T&next=%2Fapp%2Fvantu%3Fstandalone%3D1%26sv%3D1.1.0.18");
}

}  // namespace
}  // namespace tovra::signin
