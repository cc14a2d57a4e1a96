#include "engine/sensor/eslogger_parse.h"

#include <cstring>
#include <memory>
#include <string>

#include <simdjson.h>

#include "platform/programs.h"

namespace quellmark::eslogger {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// simdjson reads up to SIMDJSON_PADDING bytes past the end of its input, so
// every line is copied into a padded buffer that lives as long as its thread;
// after the first few lines no call allocates.
class PaddedBuffer {
 public:
  const char* fill(std::string_view text) {
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity_) {
      capacity_ = std::max(need, capacity_ * 2);
      data_ = std::make_unique<char[]>(capacity_);
    }
    std::memcpy(data_.get(), text.data(), text.size());
    std::memset(data_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// simdjson refuses integers beyond the 64-bit range, which are valid JSON.
// Written with a fraction they parse as the non-integer numbers they are to
// this parser; a number too large even for a double stays an error.
std::string widen_big_integers(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 16);
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      const size_t start = i++;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, line.size());
      out.append(line.substr(start, i - start));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const auto digits = [&] {
        const size_t from = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        return i - from;
      };
      const size_t start = i;
      if (c == '-') ++i;
      const size_t int_digits = digits();
      bool integer = true;
      if (i < line.size() && line[i] == '.') {
        ++i;
        digits();
        integer = false;
      }
      if (i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
        ++i;
        if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
        digits();
        integer = false;
      }
      out.append(line.substr(start, i - start));
      // Every integer that can overflow 64 bits has at least 19 digits, and
      // none of those is a usable process id anyway.
      if (integer && int_digits >= 19) out += ".0";
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The last of duplicate keys wins, as in a map built from the document.
std::optional<element> field(const element& value, std::string_view key) {
  object obj;
  if (value.get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::optional<element> found;
  for (const auto& kv : obj) {
    if (kv.key == key) found = kv.value;
  }
  return found;
}

std::optional<std::string_view> string_field(const element& value, std::string_view key) {
  const auto f = field(value, key);
  std::string_view s;
  if (!f || f->get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

// Only numbers written without fraction or exponent count: 12.0 is no pid.
std::optional<uint32_t> u32_field(const element& value, std::string_view key) {
  const auto f = field(value, key);
  int64_t n = 0;
  if (!f || f->get(n) != simdjson::SUCCESS) return std::nullopt;
  if (n < 0 || n > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(n);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The exact bytes of a name that is not UTF-8, sent in hexadecimal beside its
// text by the Linux sensor, where a file name is any bytes. Elsewhere, or
// when the field is missing or malformed, none: the text stands.
std::optional<std::string> bytes_field(const element& value, std::string_view key) {
  if (!platform::names_are_bytes()) return std::nullopt;
  const auto hex = string_field(value, key);
  if (!hex || hex->empty() || hex->size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex->size() / 2);
  for (size_t i = 0; i < hex->size(); i += 2) {
    const int hi = hex_digit((*hex)[i]);
    const int lo = hex_digit((*hex)[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A file object: an object whose "path" is a string.
std::optional<std::string> file_path(const std::optional<element>& value) {
  if (!value) return std::nullopt;
  const auto path = string_field(*value, "path");
  if (!path) return std::nullopt;
  if (auto bytes = bytes_field(*value, "path_bytes")) return bytes;
  return std::string(*path);
}

// True when a file object's "stat" gives a folder's file type. eslogger
// describes every file with its stat; the Linux sensor writes one only for
// a folder, the one kind the engine needs to tell apart.
bool is_folder(const std::optional<element>& file) {
  if (!file) return false;
  const auto stat = field(*file, "stat");
  if (!stat) return false;
  constexpr uint32_t kTypeBits = 0170000;
  constexpr uint32_t kFolderType = 0040000;
  const auto mode = u32_field(*stat, "st_mode");
  return mode && (*mode & kTypeBits) == kFolderType;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::optional<std::string> joined_path(const element& holder) {
  const auto dir = file_path(field(holder, "dir"));
  const auto name = string_field(holder, "filename");
  if (!dir || !name) return std::nullopt;
  if (const auto bytes = bytes_field(holder, "filename_bytes")) return join(*dir, *bytes);
  return join(*dir, *name);
}

// The target of a rename or the new file of a create. A "new_path" that is
// present but incomplete settles the matter: the older forms are not tried.
std::optional<std::string> destination(const element& body) {
  const auto d = field(body, "destination").value_or(body);
  if (auto existing = file_path(field(d, "existing_file"))) return existing;
  if (const auto new_path = field(d, "new_path")) return joined_path(*new_path);
  if (auto joined = joined_path(d)) return joined;
  if (const auto path = string_field(d, "path")) return std::string(*path);
  return std::nullopt;
}

// The audit token's pid is the one eslogger vouches for; the plain "pid" is
// the fallback. Without either the process, and so the line, is unusable.
std::optional<ProcessInfo> process_info(const std::optional<element>& value) {
  if (!value) return std::nullopt;
  std::optional<uint32_t> pid;
  if (const auto token = field(*value, "audit_token")) pid = u32_field(*token, "pid");
  if (!pid) pid = u32_field(*value, "pid");
  if (!pid) return std::nullopt;
  ProcessInfo p;
  p.pid = *pid;
  p.ppid = u32_field(*value, "ppid");
  p.pgid = u32_field(*value, "group_id");
  if (auto exe = file_path(field(*value, "executable"))) p.exe = std::move(*exe);
  return p;
}

SpawnEvent spawn_of(ProcessInfo p) {
  return SpawnEvent{.pid = p.pid, .ppid = p.ppid, .pgid = p.pgid, .exe = std::move(p.exe), .args = std::nullopt};
}

std::optional<std::string> command_line(const element& body) {
  const auto args = field(body, "args");
  simdjson::dom::array items;
  if (!args || args->get(items) != simdjson::SUCCESS) return std::nullopt;
  std::string out;
  bool first = true;
  for (const element item : items) {
    std::string_view word;
    if (item.get(word) != simdjson::SUCCESS) continue;
    if (!first) out += ' ';
    out += word;
    first = false;
  }
  return out;
}

std::optional<SensorEvent> file_event(const element& root, uint64_t ts_ms, FileOp op, std::optional<std::string> path,
                                      bool folder = false) {
  if (!path) return std::nullopt;
  auto process = process_info(field(root, "process"));
  if (!process) return std::nullopt;
  return SensorEvent{FileEvent{
      .ts_ms = ts_ms, .process = std::move(*process), .op = std::move(op), .path = std::move(*path), .folder = folder}};
}

std::optional<SensorEvent> event_of(const element& root, uint64_t ts_ms) {
  const auto events = field(root, "event");
  object event_obj;
  if (!events || events->get(event_obj) != simdjson::SUCCESS) return std::nullopt;

  // The type is the key that sorts first, not the first one written.
  std::optional<std::string_view> type;
  element body;
  for (const auto& kv : event_obj) {
    if (!type || kv.key <= *type) {
      type = kv.key;
      body = kv.value;
    }
  }
  if (!type) return std::nullopt;

  if (*type == "exec") {
    auto target = process_info(field(body, "target"));
    if (!target) return std::nullopt;
    SpawnEvent spawn = spawn_of(std::move(*target));
    spawn.args = command_line(body);
    return SensorEvent{ProcEvent{std::move(spawn)}};
  }
  if (*type == "fork") {
    auto child = process_info(field(body, "child"));
    if (!child) return std::nullopt;
    SpawnEvent spawn = spawn_of(std::move(*child));
    spawn.fork = true;
    return SensorEvent{ProcEvent{std::move(spawn)}};
  }
  if (*type == "exit") {
    const auto process = process_info(field(root, "process"));
    if (!process) return std::nullopt;
    return SensorEvent{ProcEvent{ExitEvent{.pid = process->pid}}};
  }
  if (*type == "close") {
    const auto modified = field(body, "modified");
    bool is_modified = false;
    if (!modified || modified->get(is_modified) != simdjson::SUCCESS || !is_modified) return std::nullopt;
    return file_event(root, ts_ms, FileOp::modify(), file_path(field(body, "target")));
  }
  if (*type == "unlink") {
    const auto target = field(body, "target");
    return file_event(root, ts_ms, FileOp::remove(), file_path(target), is_folder(target));
  }
  if (*type == "truncate") return file_event(root, ts_ms, FileOp::modify(), file_path(field(body, "target")));
  if (*type == "rename") {
    auto to = destination(body);
    if (!to) return std::nullopt;
    const auto source = field(body, "source");
    return file_event(root, ts_ms, FileOp::rename(std::move(*to)), file_path(source), is_folder(source));
  }
  if (*type == "create") return file_event(root, ts_ms, FileOp::create(), destination(body));
  return std::nullopt;
}

}  // namespace

std::optional<SensorEvent> parse_line(std::string_view line, uint64_t ts_ms) {
  thread_local simdjson::dom::parser parser;
  thread_local PaddedBuffer buffer;

  element root;
  auto error = parser.parse(buffer.fill(line), line.size(), false).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    const std::string widened = widen_big_integers(line);
    error = parser.parse(buffer.fill(widened), widened.size(), false).get(root);
  }
  if (error != simdjson::SUCCESS) return std::nullopt;
  return event_of(root, ts_ms);
}

}  // namespace quellmark::eslogger
