/*
 * Builds the JSON lines that mimic macOS eslogger, each appended to a caller's string that is
 * never cleared here. Every public writer calls open_line, writes its event body, then calls
 * close_line with the acting process, so the braces balance only when both halves are used. Paths
 * and names go through append_name, which checks UTF-8 once, escapes the text and, when the bytes
 * are not UTF-8, adds their exact bytes in hexadecimal beside it.
 */
#include "platform/linux/eslogger/json_lines.h"

#include <charconv>

#include "base/utf8.h"

namespace quellmark::linux_sensor {

namespace {

// A uint32_t has at most ten decimal digits, so the 16-byte buffer always fits and to_chars cannot
// run out of room here.
void append_number(std::string& out, uint32_t v) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

constexpr char kHex[] = "0123456789abcdef";

void append_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
}

// `bytes` as a JSON string, with `valid` saying whether they are UTF-8.
void append_quoted(std::string& out, std::string_view bytes, bool valid) {
  out += '"';
  if (valid) {
    append_escaped(out, bytes);
  } else {
    // Invalid input is first made UTF-8, so append_escaped never copies a stray high byte into the
    // JSON.
    append_escaped(out, utf8_lossy(bytes));
  }
  out += '"';
}

// A name as a JSON string under the key before it. One that is not UTF-8
// cannot travel as JSON text: its text form has replacement characters, and
// its exact bytes follow in hexadecimal under the key `bytes_key`, which the
// engine reads back on Linux.
void append_name(std::string& out, std::string_view bytes, std::string_view bytes_key) {
  const bool valid = is_valid_utf8(bytes);
  append_quoted(out, bytes, valid);
  if (valid) return;
  out += ",\"";
  out += bytes_key;
  out += "\":\"";
  // Each byte becomes two lowercase hex digits, high nibble first; the byte 0xff becomes "ff", so
  // the hex text is twice the byte count.
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  out += '"';
}

void append_file(std::string& out, std::string_view path, bool folder = false) {
  out += "{\"path\":";
  append_name(out, path, "path_bytes");
  // Only the file-type bits are set; the stat object carries no permissions or other fields.
  if (folder) out += ",\"stat\":{\"st_mode\":16384}";  // S_IFDIR
  out += '}';
}

void append_process_object(std::string& out, const ProcessObject& p) {
  out += "{\"audit_token\":{\"pid\":";
  append_number(out, p.pid);
  out += '}';
  // An unknown parent or group is left out, not written as 0, whereas the pid is always written.
  if (p.ppid) {
    out += ",\"ppid\":";
    append_number(out, *p.ppid);
  }
  if (p.pgid) {
    out += ",\"group_id\":";
    append_number(out, *p.pgid);
  }
  if (!p.exe.empty()) {
    out += ",\"executable\":";
    append_file(out, p.exe);
  }
  out += '}';
}

void append_new_path(std::string& out, std::string_view dir, std::string_view name) {
  out += "{\"new_path\":{\"dir\":";
  append_file(out, dir);
  out += ",\"filename\":";
  // The name's hex key is filename_bytes, apart from the path_bytes of the folder object beside
  // it.
  append_name(out, name, "filename_bytes");
  out += "}}";
}

// Every line is {"event":{"<type>":<body>},"process":<process>}; the
// callers write the body between the two halves.
void open_line(std::string& out, std::string_view type) {
  out += "{\"event\":{\"";
  out += type;
  out += "\":";
}

// The first brace closes the event object opened by open_line, and the last brace closes the whole
// line.
void close_line(std::string& out, const ProcessObject& process) {
  out += "},\"process\":";
  append_process_object(out, process);
  out += "}\n";
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) { append_quoted(out, bytes, is_valid_utf8(bytes)); }

void append_unlink(std::string& out, std::string_view path, const ProcessObject& process, bool folder) {
  open_line(out, "unlink");
  out += "{\"target\":";
  append_file(out, path, folder);
  out += '}';
  close_line(out, process);
}

void append_create(std::string& out, std::string_view dir, std::string_view name, const ProcessObject& process) {
  open_line(out, "create");
  out += "{\"destination\":";
  append_new_path(out, dir, name);
  out += '}';
  close_line(out, process);
}

void append_rename(std::string& out, std::string_view source, std::string_view dir, std::string_view name,
                   const ProcessObject& process, bool folder) {
  open_line(out, "rename");
  out += "{\"source\":";
  append_file(out, source, folder);
  out += ",\"destination\":";
  append_new_path(out, dir, name);
  out += '}';
  close_line(out, process);
}

void append_exec(std::string& out, const ProcessObject& image, const std::optional<std::string>& args,
                 const ProcessObject& process) {
  open_line(out, "exec");
  out += "{\"target\":";
  append_process_object(out, image);
  if (args) {
    out += ",\"args\":[";
    // The whole command line becomes the single element of the args array.
    append_json_string(out, *args);
    out += ']';
  }
  out += '}';
  close_line(out, process);
}

void append_fork(std::string& out, const ProcessObject& child, const ProcessObject& process) {
  open_line(out, "fork");
  out += "{\"child\":";
  append_process_object(out, child);
  out += '}';
  close_line(out, process);
}

void append_exit(std::string& out, const ProcessObject& process) {
  open_line(out, "exit");
  // An exit carries an empty body, so its only content is the process.
  out += "{}";
  close_line(out, process);
}

}  // namespace quellmark::linux_sensor
