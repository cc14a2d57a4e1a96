#include "engine/commands/cli.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/text.h"
#include "base/words.h"

namespace quellmark {

struct CliDefinition::Subcommand {
  CLI::App* app = nullptr;
  std::optional<std::string> lang;
  std::function<CliCommand()> take;
};

namespace {

constexpr const char* kAbout = "Ferma chi distrugge i tuoi file e annulla ciò che ha fatto";
constexpr const char* kLangHelp = "Lingua dei messaggi: it oppure en (predefinita: quella del sistema)";

// Numbers are read here rather than by the parser's own conversion, which
// accepts hexadecimal, binary and octal prefixes, blanks and digit separators
// that no caller of the engine writes on purpose.

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unsigned 64-bit: digits with an optional leading "+", no other sign.
std::expected<uint64_t, std::string> read_u64(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::unexpected(fmt::format("'{}' is not a decimal number", text));
  auto value = words::number<uint64_t>(digits);
  if (!value) {
    return std::unexpected(fmt::format("{} is not in 0..={}", text, std::numeric_limits<uint64_t>::max()));
  }
  return *value;
}

// Signed 64-bit: digits with an optional leading "+" or "-".
std::expected<int64_t, std::string> read_i64(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return std::unexpected(fmt::format("'{}' is not a decimal number", text));
  // from_chars reads the sign itself, so hand it the "-" but never a "+".
  auto value = words::number<int64_t>(negative ? text : digits);
  if (!value) {
    return std::unexpected(fmt::format("{} is not in {}..={}", text, std::numeric_limits<int64_t>::min(),
                                       std::numeric_limits<int64_t>::max()));
  }
  return *value;
}

// Unsigned 32-bit: any signed decimal number from 0 to 4294967295, so "-0"
// is 0 while "-1" is out of range.
std::expected<uint32_t, std::string> read_u32(std::string_view text) {
  auto wide = read_i64(text);
  if (!wide) return std::unexpected(wide.error());
  if (*wide < 0 || *wide > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return std::unexpected(fmt::format("{} is not in 0..={}", text, std::numeric_limits<uint32_t>::max()));
  }
  return static_cast<uint32_t>(*wide);
}

template <typename T>
std::expected<T, std::string> read_number(std::string_view text) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return read_u64(text);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return read_u32(text);
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    return read_i64(text);
  }
}

template <typename T>
CLI::Validator number_check() {
  return CLI::Validator(
      [](std::string& text) {
        auto value = read_number<T>(text);
        return value ? std::string() : value.error();
      },
      "");
}

CLI::Validator utf8_check() {
  return CLI::Validator(
      [](std::string& text) { return is_valid_utf8(text) ? std::string() : std::string("invalid UTF-8 was detected"); },
      "");
}

template <typename Target>
struct NumberOf {
  using type = Target;
};
template <typename T>
struct NumberOf<std::optional<T>> {
  using type = T;
};

// A number option or positional, for a plain or an optional field. The value
// has passed number_check before the callback runs, so the conversion there
// cannot fail.
template <typename Target>
CLI::Option* add_number(CLI::App* app, const std::string& name, Target& target) {
  using T = typename NumberOf<Target>::type;
  return app
      ->add_option_function<std::string>(name, [&target](const std::string& text) { target = *read_number<T>(text); })
      ->check(number_check<T>());
}

// A number option with a default: the record already holds the default, and
// the help shows the same value.
template <typename T>
CLI::Option* add_number_with_default(CLI::App* app, const std::string& name, T& target, const char* value_name) {
  const std::string shown = fmt::format("{}", target);
  return add_number(app, name, target)->type_name(value_name)->default_str(shown);
}

CLI::Option* add_path(CLI::App* app, const std::string& name, std::optional<std::string>& target) {
  return app->add_option_function<std::string>(name, [&target](const std::string& text) { target = text; });
}

CLI::Option* add_text(CLI::App* app, const std::string& name, std::string& target) {
  return app->add_option(name, target)->check(utf8_check());
}

CLI::Option* add_lang(CLI::App* app, std::optional<std::string>& target) {
  return app
      ->add_option_function<std::string>(
          "--lang", [&target](const std::string& text) { target = text; }, kLangHelp)
      ->type_name("it|en")
      ->check(utf8_check());
}

}  // namespace

// The subcommand `name` with the record type T. Returns the parser node and the
// record its options write into; both live as long as the definition.
template <typename T>
static std::pair<CLI::App*, T*> add_subcommand(std::vector<std::unique_ptr<CliDefinition::Subcommand>>& list,
                                               CLI::App& top, const char* name, const char* about) {
  auto record = std::make_shared<T>();
  auto entry = std::make_unique<CliDefinition::Subcommand>();
  entry->app = top.add_subcommand(name, about);
  entry->take = [record] { return CliCommand{*record}; };
  CLI::App* app = entry->app;
  list.push_back(std::move(entry));
  return {app, record.get()};
}

void define_subcommands(CliDefinition& def) {
  CLI::App& top = *def.app_;
  auto& list = def.subcommands_;

  {
    auto [app, r] = add_subcommand<Watch>(list, top, "watch", "Sorveglia le cartelle protette (serve sudo)");
    add_path(app, "--config", r->config)
        ->type_name("CONFIG")
        ->description("File di configurazione (predefinito: ~/.quellmark/config.toml)");
    app->add_flag("--observe", r->observe, "Registra e avvisa, ma non mette in pausa nessuno");
    app->add_flag("--no-snapshots", r->no_snapshots, "Non fare istantanee");
    app->add_flag("-v,--verbose", r->verbose);
  }
  {
    auto [app, r] =
        add_subcommand<Bench>(list, top, "bench", "Misura quanti file passano prima del blocco (serve sudo)");
    add_number_with_default(app, "--files", r->files, "FILES");
    add_number_with_default(app, "--threshold", r->threshold, "THRESHOLD");
    add_text(app, "--method", r->method)
        ->type_name("METHOD")
        ->default_str(r->method)
        ->description("rm (un solo processo), find (un rm per file), loop (cancellazione interna)");
    app->add_flag("--keep", r->keep, "Conserva la cartella del test");
    app->add_flag("-v,--verbose", r->verbose);
  }
  {
    auto [app, r] = add_subcommand<Trips>(list, top, "trips", "Elenca gli interventi dell'interruttore");
    add_number_with_default(app, "--limit", r->limit, "LIMIT");
  }
  {
    auto [app, r] = add_subcommand<Timeline>(list, top, "timeline", "Mostra la timeline (tutta o di un intervento)");
    add_number_with_default(app, "--limit", r->limit, "LIMIT");
    add_number(app, "--trip", r->trip)->type_name("TRIP");
  }
  {
    auto [app, r] = add_subcommand<Undo>(list, top, "undo", "Annulla ciò che ha fatto l'autore di un intervento");
    add_number(app, "TRIP", r->trip)->required()->type_name("");
    app->add_flag("--dry-run", r->dry_run);
  }
  {
    auto [app, r] = add_subcommand<Resume>(list, top, "resume", "Riprende un processo messo in pausa");
    add_number(app, "PID", r->pid)->required()->type_name("");
  }
  {
    auto [app, r] = add_subcommand<Kill>(list, top, "kill", "Termina un processo messo in pausa");
    add_number(app, "PID", r->pid)->required()->type_name("");
  }
  {
    auto [app, r] = add_subcommand<Snapshot>(list, top, "snapshot", "Fa subito un'istantanea delle cartelle protette");
    add_path(app, "--config", r->config)->type_name("CONFIG");
  }
  {
    auto [app, r] =
        add_subcommand<Init>(list, top, "init", "Scrive la configurazione predefinita in ~/.quellmark/config.toml");
    app->add_flag("--force", r->force);
  }
  {
    auto [app, r] =
        add_subcommand<DebugParse>(list, top, "debug-parse", "Prova il parser su un file catturato con eslogger");
    app->add_option("FILE", r->file)->required()->type_name("");
  }
  {
    auto [app, r] = add_subcommand<Daemon>(
        list, top, "daemon", "Servizio in background per l'app nella barra dei menu (lo avvia launchd come root)");
    add_path(app, "--socket", r->socket)
        ->type_name("SOCKET")
        ->description("Socket di controllo (predefinito: /var/run/quellmark.sock)");
  }
  {
    auto [app, r] = add_subcommand<FakeAgent>(list, top, "__fake-agent", "");
    app->group("");  // hidden from the listing, parsed like the others
    app->add_option("--dir", r->dir)->required()->type_name("DIR");
    add_text(app, "--method", r->method)->required()->type_name("METHOD");
  }

  // --lang is global: accepted after the subcommand name as well as before
  // it, and listed after the subcommand's own arguments.
  for (auto& sub : list) add_lang(sub->app, sub->lang);

  // `help` alone or followed by a subcommand name, as the other subcommands'
  // -h and --help do; it is not a command of the engine, so it has no record.
  def.help_command_ = top.add_subcommand("help", "Print this message or the help of the given subcommand");
  def.help_command_->add_option("COMMAND", def.help_topic_)->type_name("");
}

CliDefinition::CliDefinition()
    : app_(std::make_unique<CLI::App>(kAbout, kProgramName)), formatter_(std::make_shared<CLI::Formatter>()) {
  app_->formatter(formatter_);
  app_->set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  app_->require_subcommand(1);
  add_lang(app_.get(), top_lang_);
  define_subcommands(*this);
}

CliDefinition::~CliDefinition() = default;

ExitRequest CliDefinition::error_request(const std::string& message) const {
  // The usage line of the subcommand the error belongs to, when one was named.
  const CLI::App* where = app_.get();
  std::string name = kProgramName;
  if (auto chosen = app_->get_subcommands(); !chosen.empty()) {
    where = chosen.front();
    name += " " + where->get_name();
  }
  ExitRequest req;
  req.status = 2;
  req.err = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", utf8_lossy(message),
                        formatter_->make_usage(where, name));
  return req;
}

ExitRequest CliDefinition::help_request() const {
  ExitRequest req;
  if (help_topic_.empty()) {
    req.out = formatter_->make_help(app_.get(), kProgramName, CLI::AppFormatMode::Normal);
    return req;
  }
  // Hidden subcommands have help of their own too.
  for (const auto& sub : subcommands_) {
    if (sub->app->get_name() == help_topic_) {
      req.out =
          formatter_->make_help(sub->app, fmt::format("{} {}", kProgramName, help_topic_), CLI::AppFormatMode::Normal);
      return req;
    }
  }
  return error_request(fmt::format("unrecognized subcommand '{}'", help_topic_));
}

std::variant<Cli, ExitRequest> CliDefinition::parse(const std::vector<std::string>& args) {
  if (args.empty()) {
    ExitRequest req;
    req.status = 2;
    req.err = formatter_->make_help(app_.get(), kProgramName, CLI::AppFormatMode::Normal);
    return req;
  }
  // "--name=" gives the option the empty value. The parser would instead take
  // the next word as the value ("--lang= trips" would lose its subcommand),
  // so it gets the empty value as a word of its own. After "--" every word is
  // a positional and stays as it is.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  bool positionals_only = false;
  for (const auto& arg : args) {
    positionals_only = positionals_only || arg == "--";
    if (!positionals_only && arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
      words.push_back(arg.substr(0, arg.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(arg);
    }
  }
  try {
    // The parser takes its arguments last first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ExitRequest{0, app_->help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ExitRequest{0, app_->help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& e) {
    return ExitRequest{0, fmt::format("{}\n", e.what()), ""};
  } catch (const CLI::ParseError& e) {
    // The parser complains that a subcommand is missing before it mentions
    // the word it did not know; the word is what the user needs to see.
    const auto left = app_->remaining();
    if (app_->get_subcommands().empty() && !left.empty()) {
      const std::string& word = left.front();
      return error_request(word.starts_with('-') ? fmt::format("unexpected argument '{}'", word)
                                                 : fmt::format("unrecognized subcommand '{}'", word));
    }
    return error_request(e.what());
  }

  if (help_command_->parsed()) return help_request();
  for (const auto& sub : subcommands_) {
    if (!sub->app->parsed()) continue;
    // The value given after the subcommand name is the later one and wins.
    return Cli{sub->lang ? sub->lang : top_lang_, sub->take()};
  }
  // require_subcommand(1) makes this unreachable; treat it as an argument error.
  return error_request("a subcommand is required");
}

std::variant<Cli, ExitRequest> parse_cli(const std::vector<std::string>& args) {
  CliDefinition def;
  return def.parse(args);
}

}  // namespace quellmark
