/*
 * Replays a captured eslogger text file through the event parser and reports what it made of it.
 * run_debug_parse reads the whole file, refuses invalid UTF-8 and passes the text to
 * debug_parse_report. The report splits the text into lines, skips blank ones, parses the rest,
 * and prints only the first kMaxPrinted events while counting all of them.
 */
#include "engine/commands/debug_parse.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/sensor/eslogger_parse.h"

namespace quellmark {

namespace {

constexpr size_t kMaxPrinted = 15;

Result<std::string> read_file(const std::string& path) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return fail(Error::last_os());
  std::string out;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) out.append(chunk, n);
  // fread returns 0 both at end of file and on error, so ferror tells the two apart.
  if (std::ferror(file.get())) return fail(Error::last_os());
  return out;
}

// Unicode White_Space, so that a line of no-break spaces counts as blank too.
// `s` is valid UTF-8.
bool is_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != ' ' && (b < '\t' || b > '\r')) return false;
      ++i;
      continue;
    }
    // The lead byte alone sets the length, and the mask 0x7f >> len keeps its payload bits: five
    // of them for a two-byte sequence.
    const size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    char32_t cp = b & (0x7f >> len);
    // The bound on i + k stops a sequence cut short at the end of `s` from being read past that
    // end.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string debug_parse_report(std::string_view text, Lang lang) {
  std::string out;
  size_t recognised = 0, skipped = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      // A final line with no newline keeps its carriage return, which is_blank still treats as
      // blank when it stands alone.
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (is_blank(line)) continue;
    const auto event = eslogger::parse_line(line, 0);
    if (!event) {
      ++skipped;
      continue;
    }
    if (recognised++ < kMaxPrinted) {
      out += to_text(*event);
      out += '\n';
    }
  }
  out += '\n';
  out += lang == Lang::It ? fmt::format("Righe riconosciute: {}, ignorate: {}\n", recognised, skipped)
                          : fmt::format("Lines recognised: {}, skipped: {}\n", recognised, skipped);
  return out;
}

Result<void> run_debug_parse(const std::string& file) {
  auto text = read_file(file);
  if (!text) return fail(std::move(text.error()));
  // Checked first because is_blank decodes the text on the assumption that it is valid UTF-8.
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  const std::string report = debug_parse_report(*text, current_lang());
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
    return fail(Error::last_os());
  }
  return {};
}

}  // namespace quellmark
