// The records in which one file operation, and the process that performed it,
// travel from the sensor to the process tree, the trip engine and the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellmark {

struct ProcessInfo {
  uint32_t pid = 0;
  std::optional<uint32_t> ppid;
  std::optional<uint32_t> pgid;
  std::string exe;  // empty when unknown
  std::optional<std::string> args;

  bool operator==(const ProcessInfo&) const = default;
};

struct FileOp {
  enum class Kind { Create, Delete, Rename, Modify };

  Kind kind = Kind::Create;
  std::string to;  // the target of a Rename; empty for the other kinds

  static FileOp create() { return {Kind::Create, {}}; }
  static FileOp remove() { return {Kind::Delete, {}}; }
  static FileOp rename(std::string target) { return {Kind::Rename, std::move(target)}; }
  static FileOp modify() { return {Kind::Modify, {}}; }

  bool is_rename() const { return kind == Kind::Rename; }
  bool operator==(const FileOp&) const = default;
};

struct FileEvent {
  uint64_t ts_ms = 0;  // when the sensor received it; 0 when replayed
  ProcessInfo process;
  FileOp op;
  std::string path;  // raw bytes as the sensor gave them; the source of a Rename
  // The sensor said that the entry deleted or moved is a folder. False when
  // it is not, and when the sensor did not say (a captured file may not):
  // the rules that spare a folder then count it as a file, the safe side.
  // Left out of the text form, which is that of the stored record.
  bool folder = false;

  bool operator==(const FileEvent&) const = default;
};

namespace event {

// The current Unix time in milliseconds; 0 when the clock reads before 1970.
uint64_t now_ms();

}  // namespace event

// One-line text forms, shared by every record `debug-parse` prints.
namespace text_form {

// Appends `s` between double quotes, escaping quotes, backslashes and control
// characters: \t \r \n \" \\ and \u{xx} for the other C0 characters, DEL
// and the C1 characters U+0080 to U+009F.
void append_quoted(std::string& out, std::string_view s);
void append_optional(std::string& out, const std::optional<uint32_t>& v);
void append_optional(std::string& out, const std::optional<std::string>& v);

}  // namespace text_form

std::string to_text(const ProcessInfo& p);
std::string to_text(const FileOp& op);
std::string to_text(const FileEvent& e);

}  // namespace quellmark
