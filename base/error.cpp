/*
 * Renders an Error's chain of messages, kept innermost first, in three forms: the system's
 * description with its number, the one-line alternate form joined with ": ", and the multi-line
 * full form with a "Caused by:" list. causes() feeds full(), which lays out each cause through
 * append_indented.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quellmark {

Error Error::os(int errnum) {
  // strerror_r's GNU form may return a static string instead of filling buf.
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, errnum));
  e.os_code_ = errnum;
  return e;
}

Error Error::last_os() { return os(errno); }

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  // The constructor always pushes one message, so rbegin() + 1 is valid; it skips the outermost
  // entry, which message() returns.
  for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it) out.push_back(*it);
  return out;
}

std::string Error::alternate() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

namespace {

// Continuation lines of a cause are indented like its first line.
void append_indented(std::string& out, const std::string& text, size_t indent) {
  const std::string pad(indent, ' ');
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (start != 0) out += pad;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

std::string Error::full() const {
  std::string out = message();
  const auto list = causes();
  if (list.empty()) return out;
  out += "\n\nCaused by:";
  for (size_t i = 0; i < list.size(); ++i) {
    out += '\n';
    // A single cause gets a plain four-space indent. Several causes are numbered from 0, with the
    // index right-aligned in five columns, so "    0: " is seven wide and continuation lines get
    // seven spaces.
    if (list.size() == 1) {
      out += "    ";
      append_indented(out, list[i], 4);
    } else {
      out += fmt::format("{:>5}: ", i);
      append_indented(out, list[i], 7);
    }
  }
  return out;
}

}  // namespace quellmark
