/*
 * Builds one-line text forms of file events from the inside out: the event's form embeds those of
 * its process and its operation, and these call append_quoted and the two append_optional
 * overloads for each field. It also reads the wall clock for event timestamps.
 */
#include "core/event.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time_source.h"

namespace quellmark {

namespace event {

uint64_t now_ms() { return wall_clock_ms(); }

}  // namespace event

namespace text_form {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // When c1_at finds a C1 character starting at this byte, it is escaped as one character
        // and the extra ++i skips its second byte.
        if (const auto c1 = c1_at(s, i)) {
          append_control_escape(out, *c1);
          ++i;
        } else if (c < 0x80 && is_control(c)) {
          append_control_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_optional(std::string& out, const std::optional<uint32_t>& v) {
  if (!v) {
    out += "None";
  } else {
    // For example, a ppid of 42 is written as Some(42), and an absent one as None.
    out += fmt::format("Some({})", *v);
  }
}

void append_optional(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *v);
  out += ')';
}

}  // namespace text_form

std::string to_text(const ProcessInfo& p) {
  std::string out = fmt::format("ProcessInfo {{ pid: {}, ppid: ", p.pid);
  text_form::append_optional(out, p.ppid);
  out += ", pgid: ";
  text_form::append_optional(out, p.pgid);
  out += ", exe: ";
  text_form::append_quoted(out, p.exe);
  out += ", args: ";
  text_form::append_optional(out, p.args);
  out += " }";
  return out;
}

std::string to_text(const FileOp& op) {
  switch (op.kind) {
    case FileOp::Kind::Create: return "Create";
    case FileOp::Kind::Delete: return "Delete";
    case FileOp::Kind::Modify: return "Modify";
    case FileOp::Kind::Rename: {
      std::string out = "Rename { to: ";
      text_form::append_quoted(out, op.to);
      out += " }";
      return out;
    }
  }
  // Reached only when kind holds none of the four enumerators, giving an empty string.
  return {};
}

std::string to_text(const FileEvent& e) {
  std::string out = fmt::format("FileEvent {{ ts_ms: {}, process: ", e.ts_ms);
  out += to_text(e.process);
  out += ", op: ";
  out += to_text(e.op);
  out += ", path: ";
  text_form::append_quoted(out, e.path);
  out += " }";
  return out;
}

}  // namespace quellmark
