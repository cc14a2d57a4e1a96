/*
 * Turns the background service's JSON replies into the app's records, strictly. decode parses the
 * bytes and hands the document to a reader. It turns a Fault thrown anywhere beneath that reader,
 * or a JSON library exception, into a codec ClientError, so the first bad member fails the whole
 * reply. Members indexes one object's keys, converted from snake case or taken as they stand, and
 * each reader asks it for members by their camel-case names. read_list and the read_ helpers check
 * each value's JSON type and range, and paths grow as readers descend so that a message names the
 * member, such as pending[1].tsMs.
 */
#include "app/core/wire.h"

#include <limits>
#include <map>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quellmark::app {

namespace {

using Json = nlohmann::ordered_json;

// Thrown inside this file only; the decode functions turn it into a result.
struct Fault {
  // The message decode puts into the codec error, followed by a period; it already carries the
  // member's path.
  std::string what;
};

// The root object has the empty path, so "ok" stays "ok", while "pending[0]" and "tsMs" give
// "pending[0].tsMs".
std::string member_path(const std::string& parent, std::string_view member) {
  return parent.empty() ? std::string(member) : fmt::format("{}.{}", parent, member);
}

// Signed and unsigned integers both fall to the default and read as "a number".
std::string kind_of(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a fraction";
    default: return "a number";
  }
}

// For example, a string under uid gives: "uid" holds a string where a 64-bit integer was expected.
[[noreturn]] void mismatch(const Json& j, const std::string& path, std::string_view expected) {
  throw Fault{fmt::format("\"{}\" holds {} where {} was expected", path, kind_of(j), expected)};
}

std::string read_string(const Json& j, const std::string& path) {
  if (!j.is_string()) mismatch(j, path, "a string");
  return j.get<std::string>();
}

bool read_bool(const Json& j, const std::string& path) {
  if (!j.is_boolean()) mismatch(j, path, "a boolean");
  return j.get<bool>();
}

// Only JSON integers count: a fraction, even 3.0, is another type.
template <typename Int>
Int read_int(const Json& j, const std::string& path) {
  static_assert(std::is_signed_v<Int>);
  // Any size other than 4 bytes is named as a 64-bit integer in messages.
  constexpr std::string_view expected = sizeof(Int) == 4 ? "a 32-bit integer" : "a 64-bit integer";
  // The library stores a non-negative JSON integer as unsigned, so that case is checked first
  // against the top of the range: 3000000000 read as a 32-bit integer exceeds 2147483647 and
  // fails.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      throw Fault{fmt::format("\"{}\" holds {}, which does not fit {}", path, v, expected)};
    }
    return static_cast<Int>(v);
  }
  // Negative integers land here, and both ends of the range are checked, so -5 fits a 32-bit
  // integer.
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      throw Fault{fmt::format("\"{}\" holds {}, which does not fit {}", path, v, expected)};
    }
    return static_cast<Int>(v);
  }
  // Fractions, strings, booleans, arrays and objects reach this point.
  mismatch(j, path, expected);
}

// Each element is read with its index appended to the path, so a bad third sample reports
// "samples[2]"; an empty array gives an empty vector.
template <typename T, typename Read>
std::vector<T> read_list(const Json& j, const std::string& path, Read read) {
  if (!j.is_array()) mismatch(j, path, "an array");
  std::vector<T> out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) out.push_back(read(j[i], fmt::format("{}[{}]", path, i)));
  return out;
}

// An object's members by the name the decoder matches them under.
class Members {
 public:
  // The empty path marks the reply's root, which gets its own wording in the message.
  Members(const Json& j, std::string path, bool convert_keys) : path_(std::move(path)) {
    if (!j.is_object()) {
      throw Fault{path_.empty() ? fmt::format("the reply holds {} where an object was expected", kind_of(j))
                                : fmt::format("\"{}\" holds {} where an object was expected", path_, kind_of(j))};
    }
    // Later keys win, as a later duplicate key wins in the parsed object.
    for (const auto& [key, value] : j.items()) {
      // Two different wire keys that convert to the same name, such as "since_ms" and "sinceMs",
      // also collide here, and the later one is kept.
      by_name_[convert_keys ? convertFromSnakeCase(key) : key] = &value;
    }
  }

  // Null counts as missing.
  const Json* optional(std::string_view name) const {
    // The transparent comparator lets the lookup take a string_view without building a
    // std::string.
    const auto it = by_name_.find(name);
    if (it == by_name_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }

  // A member that is absent or null fails the reply with "<path> is missing".
  const Json& required(std::string_view name) const {
    const Json* j = optional(name);
    if (!j) throw Fault{fmt::format("\"{}\" is missing", path(name))};
    return *j;
  }

  std::string path(std::string_view name) const { return member_path(path_, name); }

  std::string string(std::string_view name) const { return read_string(required(name), path(name)); }
  bool boolean(std::string_view name) const { return read_bool(required(name), path(name)); }
  template <typename Int>
  Int integer(std::string_view name) const {
    return read_int<Int>(required(name), path(name));
  }
  // An absent or null member gives nullopt, but a present member of another type still fails the
  // whole reply.
  std::optional<std::string> optional_string(std::string_view name) const {
    const Json* j = optional(name);
    if (!j) return std::nullopt;
    return read_string(*j, path(name));
  }
  std::optional<std::int64_t> optional_int(std::string_view name) const {
    const Json* j = optional(name);
    if (!j) return std::nullopt;
    return read_int<std::int64_t>(*j, path(name));
  }
  std::vector<std::string> strings(std::string_view name) const {
    return read_list<std::string>(required(name), path(name), read_string);
  }

 private:
  std::string path_;
  // Pointers into the parsed document: a Members object must not outlive the Json it was built
  // from.
  std::map<std::string, const Json*, std::less<>> by_name_;
};

PendingTrip read_pending(const Json& j, const std::string& path) {
  const Members m(j, path, true);
  PendingTrip t;
  t.id = m.integer<std::int64_t>("id");
  t.tsMs = m.integer<std::int64_t>("tsMs");
  t.actorLabel = m.string("actorLabel");
  t.actorPid = m.integer<std::int32_t>("actorPid");
  t.command = m.string("command");
  t.reason = m.string("reason");
  t.count = m.integer<std::int64_t>("count");
  t.windowSecs = m.integer<std::int64_t>("windowSecs");
  t.samples = m.strings("samples");
  // read_int<std::int32_t> already takes (value, path), so it serves as the element reader as it
  // stands.
  t.paused = read_list<std::int32_t>(m.required("paused"), m.path("paused"), read_int<std::int32_t>);
  // An absent or null "running" leaves the vector empty, which is also how a service that does not
  // send it looks.
  if (const Json* running = m.optional("running")) {
    t.running = read_list<std::int32_t>(*running, m.path("running"), read_int<std::int32_t>);
  }
  return t;
}

RecentTrip read_recent(const Json& j, const std::string& path) {
  const Members m(j, path, true);
  RecentTrip t;
  t.id = m.integer<std::int64_t>("id");
  t.tsMs = m.integer<std::int64_t>("tsMs");
  t.actorLabel = m.string("actorLabel");
  t.command = m.string("command");
  t.reason = m.string("reason");
  t.count = m.integer<std::int64_t>("count");
  t.status = m.string("status");
  // Absent or null gives nullopt; only a present value must be an integer.
  t.restored = m.optional_int("restored");
  t.notRestored = m.optional_int("notRestored");
  return t;
}

Backup read_backup(const Json& j, const std::string& path) {
  const Members m(j, path, true);
  Backup b;
  b.root = m.string("root");
  b.tsMs = m.optional_int("tsMs");
  b.complete = m.boolean("complete");
  return b;
}

Thresholds read_thresholds(const Json& j, const std::string& path) {
  const Members m(j, path, true);
  Thresholds t;
  t.windowSecs = m.integer<std::int64_t>("windowSecs");
  t.maxDeletes = m.integer<std::int64_t>("maxDeletes");
  t.maxRenames = m.integer<std::int64_t>("maxRenames");
  return t;
}

template <typename T, typename Decode>
ClientResult<T> decode(std::string_view bytes, Decode decode_members) {
  try {
    // Malformed text, trailing content or empty input makes parse throw a library exception, which
    // the second handler catches.
    const Json j = Json::parse(bytes.begin(), bytes.end());
    return decode_members(j);
  } catch (const Fault& f) {
    return std::unexpected(
        ClientError::codec(fmt::format("The background service's reply could not be read: {}.", f.what)));
  } catch (const nlohmann::json::exception& e) {
    // The library's message goes through jsonErrorText and gets no added period.
    return std::unexpected(ClientError::codec(
        fmt::format("The background service's reply could not be read: {}", jsonErrorText(e.what()))));
  }
}

}  // namespace

std::string_view jsonErrorText(std::string_view what) {
  // The library prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

// Only the body between the outer underscores is split. Empty pieces from doubled underscores are
// dropped, and words after the first get an upper-case initial while all other letters are
// lowered. "__since_ms_" has first 2 and last 9, giving body "since_ms", the words "since" and
// "ms", and then "__sinceMs_". "a__b" gives "aB", and "Not_RESTORED" gives "notRestored". A key
// made only of underscores, or an empty key, is returned as it is.
std::string convertFromSnakeCase(std::string_view key) {
  const auto first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  const auto last = key.find_last_not_of('_');
  const std::string_view body = key.substr(first, last - first + 1);

  std::vector<std::string_view> words;
  // The loop runs through pos == body.size() so that the last word, which has no underscore after
  // it, is still taken. Past that, pos becomes size + 1 and the loop ends.
  for (std::size_t pos = 0; pos <= body.size();) {
    const auto next = std::min(body.find('_', pos), body.size());
    if (next > pos) words.push_back(body.substr(pos, next - pos));
    pos = next + 1;
  }

  std::string out(key.substr(0, first));
  if (words.size() == 1) {
    out += body;  // no inner underscore: maybe camel case already
  } else {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::size_t i = 0; i < words[w].size(); ++i) {
        out += (w > 0 && i == 0) ? upper(words[w][i]) : lower(words[w][i]);
      }
    }
  }
  out += key.substr(last + 1);
  return out;
}

ClientResult<DaemonStatus> decodeStatus(std::string_view bytes) {
  return decode<DaemonStatus>(bytes, [](const Json& j) {
    // The wire key "protected" has no inner underscore, so it is matched as it stands.
    const Members m(j, "", true);
    DaemonStatus s;
    s.ok = m.boolean("ok");
    s.version = m.string("version");
    s.state = m.string("state");
    s.error = m.optional_string("error");
    s.user = m.optional_string("user");
    s.uid = m.optional_int("uid");
    s.mode = m.string("mode");
    s.protectedRoots = m.strings("protected");
    s.sensor = m.string("sensor");
    s.sinceMs = m.integer<std::int64_t>("sinceMs");
    s.events = m.integer<std::int64_t>("events");
    s.recorded = m.integer<std::int64_t>("recorded");
    if (const Json* t = m.optional("thresholds")) s.thresholds = read_thresholds(*t, m.path("thresholds"));
    s.timeline = m.optional_string("timeline");
    s.configError = m.optional_string("configError");
    s.dataFolderError = m.optional_string("dataFolderError");
    // pending and recent must be present, even if empty, while thresholds and backups may be
    // absent or null.
    s.pending = read_list<PendingTrip>(m.required("pending"), m.path("pending"), read_pending);
    s.recent = read_list<RecentTrip>(m.required("recent"), m.path("recent"), read_recent);
    if (const Json* b = m.optional("backups")) s.backups = read_list<Backup>(*b, m.path("backups"), read_backup);
    return s;
  });
}

ClientResult<Reply> decodeReply(std::string_view bytes) {
  return decode<Reply>(bytes, [](const Json& j) {
    // Keys are not converted here, so only the exact keys "ok" and "error" match.
    const Members m(j, "", false);
    return Reply{m.boolean("ok"), m.optional_string("error")};
  });
}

}  // namespace quellmark::app
