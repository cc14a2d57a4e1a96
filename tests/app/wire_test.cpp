/*
 * Checks how the service's JSON status is decoded. The full status in kStatus is decoded once and
 * every member is checked. A parameterised suite then edits one member of that same status through
 * a JSON pointer, either setting or removing it, and serialises it again. Each such edit must
 * either decode and pass its own check, or fail with an error that names the member and is not a
 * Failure. Further tests cover replies that are not a single status object, member-wise equality,
 * the snake_case to camelCase key conversion, and decodeReply, which takes its keys exactly as
 * written.
 */
#include "app/core/wire.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quellmark::app {
namespace {

using Json = nlohmann::ordered_json;

// A status as the service writes it: members in its order, nulls written out.
const char* const kStatus =
    R"({"ok":true,"version":"0.2.1","state":"watching","error":null,"user":"ann","uid":1000,)"
    R"("mode":"protect","protected":["/home/ann/Code","/home/ann/src"],"sensor":"eslogger",)"
    R"("since_ms":1700000000000,"events":1234,"recorded":56,)"
    R"("thresholds":{"window_secs":10,"max_deletes":200,"max_renames":300},)"
    R"("pending":[{"id":7,"ts_ms":1700000100000,"actor_label":"claude","actor_pid":4242,"command":"rm",)"
    R"("reason":"mass_delete","count":200,"window_secs":10,"samples":["/home/ann/Code/b","/home/ann/Code/a"],)"
    R"("paused":[4242,4243]}],)"
    R"("recent":[{"id":7,"ts_ms":1700000100000,"actor_label":"claude","command":"rm","reason":"mass_delete",)"
    R"("count":200,"status":"undone","restored":3,"not_restored":0}],)"
    R"("backups":[{"root":"/home/ann/Code","ts_ms":1700000000500,"complete":true},)"
    R"({"root":"/home/ann/src","ts_ms":null,"complete":false}]})"
    "\n";

TEST(WireTest, DecodesEveryMemberOfAStatus) {
  // decodeStatus returns an expected-like value: on failure, error().text() carries the reason,
  // and the assertion prints it.
  const auto s = decodeStatus(kStatus);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->ok);
  EXPECT_EQ(s->version, "0.2.1");
  EXPECT_EQ(s->state, "watching");
  EXPECT_EQ(s->error, std::nullopt);
  EXPECT_EQ(s->user, "ann");
  EXPECT_EQ(s->uid, 1000);
  EXPECT_EQ(s->mode, "protect");
  EXPECT_EQ(s->protectedRoots, (std::vector<std::string>{"/home/ann/Code", "/home/ann/src"}));
  EXPECT_EQ(s->sensor, "eslogger");
  EXPECT_EQ(s->sinceMs, 1700000000000);
  EXPECT_EQ(s->events, 1234);
  EXPECT_EQ(s->recorded, 56);
  // Thresholds compare as an aggregate, in wire order: window_secs, then max_deletes, then
  // max_renames.
  EXPECT_EQ(s->thresholds, (Thresholds{10, 200, 300}));

  ASSERT_EQ(s->pending.size(), 1u);
  const PendingTrip& p = s->pending[0];
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.tsMs, 1700000100000);
  EXPECT_EQ(p.actorLabel, "claude");
  EXPECT_EQ(p.actorPid, 4242);
  EXPECT_EQ(p.command, "rm");
  EXPECT_EQ(p.reason, "mass_delete");
  EXPECT_EQ(p.count, 200);
  EXPECT_EQ(p.windowSecs, 10);
  // Samples keep the order they have on the wire (b before a); the decoder does not sort them.
  EXPECT_EQ(p.samples, (std::vector<std::string>{"/home/ann/Code/b", "/home/ann/Code/a"}));
  EXPECT_EQ(p.paused, (std::vector<std::int32_t>{4242, 4243}));

  ASSERT_EQ(s->recent.size(), 1u);
  const RecentTrip& r = s->recent[0];
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.tsMs, 1700000100000);
  EXPECT_EQ(r.actorLabel, "claude");
  EXPECT_EQ(r.command, "rm");
  EXPECT_EQ(r.reason, "mass_delete");
  EXPECT_EQ(r.count, 200);
  EXPECT_EQ(r.status, "undone");
  EXPECT_EQ(r.restored, 3);
  EXPECT_EQ(r.notRestored, 0);

  // backups is an optional list, and it is present here; the variations below show that a missing
  // or null list leaves it empty.
  ASSERT_TRUE(s->backups);
  ASSERT_EQ(s->backups->size(), 2u);
  EXPECT_EQ((*s->backups)[0], (Backup{"/home/ann/Code", 1700000000500, true}));
  // A null ts_ms becomes nullopt for that one backup, while its root and complete flag still
  // decode.
  EXPECT_EQ((*s->backups)[1], (Backup{"/home/ann/src", std::nullopt, false}));
}

// One change to the status above and what it must lead to.
struct Variation {
  // Used as the test's name by both PrintTo and the name generator, so it must stay a valid gtest
  // name.
  const char* name;
  // A JSON pointer into the parsed kStatus, such as "/pending/0/actor_pid".
  const char* pointer;
  // kNull writes an explicit null; nullopt removes the member, which is a different case.
  std::optional<Json> value;  // nothing: the member is removed
  // Empty: the status decodes (and `check` holds); otherwise a part of the error.
  const char* error;
  // Called only when error is empty; the failing variations leave it nullptr.
  std::function<bool(const DaemonStatus&)> check;
};

// Lets gtest print a parameter as its name rather than as raw bytes.
void PrintTo(const Variation& v, std::ostream* os) { *os << v.name; }

class WireVariationTest : public ::testing::TestWithParam<Variation> {};

TEST_P(WireVariationTest, DecodesOrFailsAsAWhole) {
  const Variation& v = GetParam();
  Json j = Json::parse(kStatus);
  const Json::json_pointer ptr(v.pointer);
  if (v.value) {
    // Assigning through a pointer also creates a member that is not there yet, as "/extra" does.
    j[ptr] = *v.value;
  } else {
    // Erasing by the last token as a key only works for a member of an object, so each removal
    // points at an object member, never at an array element.
    j[ptr.parent_pointer()].erase(ptr.back());
  }
  // ordered_json keeps kStatus's member order, with a replaced value left in its place and a new
  // member added at the end, so only the one edit differs from the original.
  const auto s = decodeStatus(j.dump());
  // An empty error fragment means the edited status must decode.
  if (v.error[0] == '\0') {
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(v.check(*s));
  } else {
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().isFailure()) << "a reply that does not decode is no Failure";
    // The message only has to contain the fragment, so it can say more around the member's path.
    EXPECT_NE(s.error().text().find(v.error), std::string::npos) << s.error().text();
  }
}

// A JSON null, to be written as a value; this differs from removing the member.
const Json kNull = Json(nullptr);

// Optional members (backups, user, error, uid, thresholds, restored, not_restored, ts_ms) accept
// being missing or null, while required ones report "is missing" even when null. Errors name the
// nested position with indexes, as "pending[0].paused[1]" does. 2147483648 is one past the largest
// 32-bit signed value, and 3.0 is refused as a fraction. With both actor_pid and an appended
// actorPid present, the decoded pid is 77.
INSTANTIATE_TEST_SUITE_P(
    Members, WireVariationTest,
    ::testing::Values(
        Variation{"BackupsMissing", "/backups", std::nullopt, "", [](auto& s) { return !s.backups; }},
        Variation{"BackupsNull", "/backups", kNull, "", [](auto& s) { return !s.backups; }},
        Variation{"ErrorAndUserNull", "/user", kNull, "", [](auto& s) { return !s.user && !s.error; }},
        // An older service sends neither the uid nor the limits.
        Variation{"UidMissing", "/uid", std::nullopt, "", [](auto& s) { return !s.uid && s.user == "ann"; }},
        Variation{"ThresholdsMissing", "/thresholds", std::nullopt, "", [](auto& s) { return !s.thresholds; }},
        Variation{"ThresholdsNull", "/thresholds", kNull, "", [](auto& s) { return !s.thresholds; }},
        Variation{"UidAsText", "/uid", Json("1000"), "\"uid\" holds a string", nullptr},
        Variation{"ThresholdWithoutDeletes", "/thresholds/max_deletes", std::nullopt,
                  "\"thresholds.maxDeletes\" is missing", nullptr},
        Variation{"ErrorPresent", "/error", Json("no folders"), "", [](auto& s) { return s.error == "no folders"; }},
        Variation{"RestoredNull", "/recent/0/restored", kNull, "",
                  [](auto& s) { return !s.recent[0].restored && s.recent[0].notRestored == 0; }},
        Variation{"NotRestoredMissing", "/recent/0/not_restored", std::nullopt, "",
                  [](auto& s) { return s.recent[0].restored == 3 && !s.recent[0].notRestored; }},
        Variation{"BackupTimeNull", "/backups/0/ts_ms", kNull, "", [](auto& s) { return !(*s.backups)[0].tsMs; }},
        Variation{"UnknownKeysIgnored", "/extra", Json({{"nested", 1}}), "", [](auto&) { return true; }},
        Variation{"NegativeSignedValue", "/since_ms", Json(-5), "", [](auto& s) { return s.sinceMs == -5; }},
        Variation{"CamelKeyStaysAsItIs", "/pending/0/actorPid", Json(77), "",
                  [](auto& s) { return s.pending[0].actorPid == 77; }},
        Variation{"SensorMissing", "/sensor", std::nullopt, "\"sensor\" is missing", nullptr},
        Variation{"SensorNull", "/sensor", kNull, "\"sensor\" is missing", nullptr},
        Variation{"VersionNumber", "/version", Json(2), "\"version\" holds a number", nullptr},
        Variation{"OkAsText", "/ok", Json("true"), "\"ok\" holds a string", nullptr},
        Variation{"ProtectedHoldsNumber", "/protected/1", Json(3), "\"protected[1]\"", nullptr},
        Variation{"PendingMissing", "/pending", std::nullopt, "\"pending\" is missing", nullptr},
        Variation{"PendingItemNotObject", "/pending/0", Json(7), "\"pending[0]\" holds a number", nullptr},
        Variation{"ActorPidAboveInt32", "/pending/0/actor_pid", Json(2147483648u), "does not fit a 32-bit", nullptr},
        Variation{"PausedPidAboveInt32", "/pending/0/paused/1", Json(4294967295u), "\"pending[0].paused[1]\"", nullptr},
        Variation{"CountAsFraction", "/pending/0/count", Json(3.0), "holds a fraction", nullptr},
        Variation{"SinceAboveInt64", "/since_ms", Json(18446744073709551615u), "does not fit a 64-bit", nullptr},
        Variation{"SamplesMissing", "/pending/0/samples", std::nullopt, "\"pending[0].samples\" is missing", nullptr},
        Variation{"RecentStatusMissing", "/recent/0/status", std::nullopt, "\"recent[0].status\" is missing", nullptr},
        Variation{"RestoredAsText", "/recent/0/restored", Json("3"), "\"recent[0].restored\" holds a string", nullptr},
        Variation{"BackupCompleteMissing", "/backups/1/complete", std::nullopt, "\"backups[1].complete\" is missing",
                  nullptr},
        Variation{"BackupsNotList", "/backups", Json("none"), "\"backups\" holds a string", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The inputs are empty, cut short, an array, two objects one after another, and not JSON at all;
// each one fails with the same readable prefix and is not a Failure.
TEST(WireTest, RepliesThatAreNotAStatusObject) {
  for (const char* bytes : {"", "{\"ok\":true", "[1,2]", "{\"ok\":true}\n{}", "nonsense"}) {
    const auto s = decodeStatus(bytes);
    ASSERT_FALSE(s) << bytes;
    EXPECT_FALSE(s.error().isFailure());
    EXPECT_TRUE(s.error().text().starts_with("The background service's reply could not be read: ")) << s.error().text();
  }
}

// Equality reaches into nested vectors and optionals: one changed sample, or an absent list
// against a present one, makes the statuses differ.
TEST(WireTest, StatusEqualityIsMemberWise) {
  const DaemonStatus a = *decodeStatus(kStatus);
  DaemonStatus b = a;
  EXPECT_EQ(a, b);
  b.pending[0].samples[1] = "/home/ann/Code/z";
  EXPECT_NE(a, b) << "one sample path differs";
  b = a;
  b.backups.reset();
  EXPECT_NE(a, b) << "an absent and a present list";
  b = a;
  b.recent[0].notRestored.reset();
  EXPECT_NE(a, b);
}

TEST(WireTest, SnakeCaseKeysBecomeCamelCase) {
  // Each underscore is dropped and the letter after it is upper-cased, with the rest lower-cased;
  // for example "SINCE_MS" becomes "sinceMs" and "window__secs" becomes "windowSecs". Leading and
  // trailing underscores stay, and keys with no inner underscore ("sinceMs", "Mode", "___") come
  // back as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"since_ms", "sinceMs"},
      {"not_restored", "notRestored"},
      {"ok", "ok"},
      {"sinceMs", "sinceMs"},
      {"SINCE_MS", "sinceMs"},
      {"window__secs", "windowSecs"},
      {"_actor_pid_", "_actorPid_"},
      {"___", "___"},
      {"", ""},
      {"Mode", "Mode"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(convertFromSnakeCase(key), expected) << key;
}

// "ok" must be spelled exactly and hold a bool, so "OK" and 1 are both refused. A missing error
// and a null error both decode to nullopt.
TEST(WireTest, ReplyKeysAreNotConverted) {
  EXPECT_EQ(decodeReply(R"({"ok":false,"error":"x"})"), (Reply{false, "x"}));
  EXPECT_EQ(decodeReply(R"({"ok":true,"error":null})"), (Reply{true, std::nullopt}));
  EXPECT_EQ(decodeReply(R"({"ok":true})"), (Reply{true, std::nullopt}));
  EXPECT_FALSE(decodeReply(R"({"OK":true})"));
  EXPECT_FALSE(decodeReply(R"({"ok":1})"));
}

}  // namespace
}  // namespace quellmark::app
