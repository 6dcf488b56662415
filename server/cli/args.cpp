#include "server/cli/args.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace zorvi::server {
namespace {

constexpr std::string_view kMainHelp =
    "Varnok zorvi server\n"
    "\n"
    "Usage: server <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  worker    Run the server\n"
    "  validate  Check configuration files\n"
    "  configs   Print a built-in file\n"
    "  help      Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

constexpr std::string_view kWorkerHelp =
    "Run the server\n"
    "\n"
    "Usage: server worker [OPTIONS] --config <CONFIG>\n"
    "\n"
    "Options:\n"
    "  -l, --log <LOG_LEVEL>  [default: info]\n"
    "  -a, --addr <ADDR>      [default: 0.0.0.0]\n"
    "  -p, --port <PORT>      [default: 8080]\n"
    "      --cpu\n"
    "      --config <CONFIG>\n"
    "      --silent\n"
    "  -h, --help             Print help\n";

constexpr std::string_view kValidateHelp =
    "Check configuration files\n"
    "\n"
    "Usage: server validate [CONFIGS]...\n"
    "\n"
    "Arguments:\n"
    "  [CONFIGS]...\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

constexpr std::string_view kConfigsHelp =
    "Print a built-in file\n"
    "\n"
    "Usage: server configs <WHICH>\n"
    "\n"
    "Arguments:\n"
    "  <WHICH>\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

constexpr std::string_view kMainUsage = "server <COMMAND>";
constexpr std::string_view kWorkerUsage = "server worker --config <CONFIG>";
constexpr std::string_view kValidateUsage = "server validate [CONFIGS]...";
constexpr std::string_view kConfigsUsage = "server configs <WHICH>";

ParseExit help(std::string_view text) {
  return ParseExit{0, std::string(text), {}};
}

ParseExit usage_error(std::string_view message, std::string_view usage) {
  std::string err = "error: ";
  err += message;
  err += "\n\nUsage: ";
  err += usage;
  err += "\n\nFor more information, try '--help'.\n";
  return ParseExit{2, {}, std::move(err)};
}

ParseExit unexpected_argument(std::string_view arg, std::string_view usage) {
  return usage_error("unexpected argument '" + std::string(arg) + "' found", usage);
}

bool is_help(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

// Port values: whole decimal numbers, range-checked after parsing as a wide integer.
std::optional<std::string> parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  if (text.front() == '-') {
    return std::string(text) + " is not in 0..=65535";
  }
  if (digits.size() > 5) return std::string(text) + " is not in 0..=65535";
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value > 65535) return std::string(text) + " is not in 0..=65535";
  port = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

struct WorkerOption {
  std::string_view id;
  char short_name;  // 0 when none
  std::string_view long_name;
  std::string_view value_name;  // empty for flags
};

constexpr WorkerOption kWorkerOptions[] = {
    {"log_level", 'l', "log", "LOG_LEVEL"}, {"addr", 'a', "addr", "ADDR"},
    {"port", 'p', "port", "PORT"},          {"cpu", 0, "cpu", ""},
    {"config", 0, "config", "CONFIG"},      {"silent", 0, "silent", ""},
};

std::string option_display(const WorkerOption& o) {
  std::string s = "--" + std::string(o.long_name);
  if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
  return s;
}

ParseResult parse_worker(const std::vector<std::string>& args, std::size_t i) {
  WorkerArgs worker;
  bool seen[std::size(kWorkerOptions)] = {};
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (is_help(arg)) return help(kWorkerHelp);
    const WorkerOption* option = nullptr;
    std::optional<std::string> inline_value;
    if (arg.size() > 2 && arg.starts_with("--")) {
      std::string_view name = std::string_view(arg).substr(2);
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      for (const auto& o : kWorkerOptions) {
        if (o.long_name == name) option = &o;
      }
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      for (const auto& o : kWorkerOptions) {
        if (o.short_name == arg[1]) option = &o;
      }
      if (option != nullptr && arg.size() > 2) {
        std::string_view rest = std::string_view(arg).substr(2);
        if (rest.front() == '=') rest.remove_prefix(1);
        inline_value = std::string(rest);
      }
    }
    if (option == nullptr) return unexpected_argument(arg, kWorkerUsage);
    const std::size_t index = static_cast<std::size_t>(option - kWorkerOptions);
    if (seen[index]) {
      return usage_error(
          "the argument '" + option_display(*option) + "' cannot be used multiple times",
          kWorkerUsage);
    }
    seen[index] = true;

    if (option->value_name.empty()) {
      if (inline_value) {
        return usage_error("unexpected value '" + *inline_value + "' for '--" +
                               std::string(option->long_name) + "' found; no more were expected",
                           kWorkerUsage);
      }
      (option->id == "cpu" ? worker.cpu : worker.silent) = true;
      continue;
    }

    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usage_error(
          "a value is required for '" + option_display(*option) + "' but none was supplied",
          kWorkerUsage);
    }
    if (option->id == "log_level") {
      worker.log_level = value;
    } else if (option->id == "addr") {
      worker.addr = value;
    } else if (option->id == "config") {
      worker.config = value;
    } else if (auto problem = parse_port(value, worker.port)) {
      return usage_error(
          "invalid value '" + value + "' for '" + option_display(*option) + "': " + *problem,
          kWorkerUsage);
    }
  }
  if (!seen[4]) {
    return usage_error("the following required arguments were not provided:\n  --config <CONFIG>",
                       kWorkerUsage);
  }
  return Args{std::move(worker)};
}

ParseResult parse_validate(const std::vector<std::string>& args, std::size_t i) {
  ValidateArgs validate;
  bool positional_only = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!positional_only) {
      if (is_help(arg)) return help(kValidateHelp);
      if (arg == "--") {
        positional_only = true;
        continue;
      }
      if (arg.size() > 1 && arg[0] == '-') return unexpected_argument(arg, kValidateUsage);
    }
    validate.configs.push_back(arg);
  }
  return Args{std::move(validate)};
}

ParseResult parse_configs(const std::vector<std::string>& args, std::size_t i) {
  std::optional<std::string> which;
  bool positional_only = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!positional_only) {
      if (is_help(arg)) return help(kConfigsHelp);
      if (arg == "--") {
        positional_only = true;
        continue;
      }
      if (arg.size() > 1 && arg[0] == '-') return unexpected_argument(arg, kConfigsUsage);
    }
    if (which) return unexpected_argument(arg, kConfigsUsage);
    which = arg;
  }
  if (!which) {
    return usage_error("the following required arguments were not provided:\n  <WHICH>",
                       kConfigsUsage);
  }
  return Args{ConfigsArgs{std::move(*which)}};
}

std::optional<std::string_view> subcommand_help(std::string_view name) {
  if (name == "worker") return kWorkerHelp;
  if (name == "validate") return kValidateHelp;
  if (name == "configs") return kConfigsHelp;
  if (name == "help") return kMainHelp;
  return std::nullopt;
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& args) {
  if (args.empty()) return ParseExit{2, {}, std::string(kMainHelp)};
  const std::string& first = args[0];
  if (is_help(first)) return help(kMainHelp);
  if (first == "worker") return parse_worker(args, 1);
  if (first == "validate") return parse_validate(args, 1);
  if (first == "configs") return parse_configs(args, 1);
  if (first == "help") {
    if (args.size() == 1) return help(kMainHelp);
    if (auto text = subcommand_help(args[1])) return help(*text);
    return usage_error("unrecognized subcommand '" + args[1] + "'", kMainUsage);
  }
  if (first.size() > 1 && first[0] == '-') return unexpected_argument(first, kMainUsage);
  return usage_error("unrecognized subcommand '" + first + "'", kMainUsage);
}

Args Args::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult result = parse_args(args);
  if (auto* parsed = std::get_if<Args>(&result)) return std::move(*parsed);
  const auto& exit = std::get<ParseExit>(result);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace zorvi::server
