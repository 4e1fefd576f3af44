/*
 * Turns the bot's arguments into BotOptions or a single error text. ParseOptions goes through the
 * arguments once, applies each option as it comes and gathers the other words, which ApplyOperands
 * reads at the end as command, address and port. The helpers that apply values and operands return
 * an error text, empty on success, and the first error ends the parsing. A new option with a value
 * has to be listed in ValueOptions, also in HostOptions if join may not take it, and needs its own
 * handling in ApplyValue.
 */
#include "bot/options.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "serve/command_line.h"

namespace {

constexpr std::uint16_t MaxPort = std::numeric_limits<std::uint16_t>::max();

// Options that take a value, besides --listen, --proxy-from and --metrics, which the server
// takes too.
constexpr std::string_view ValueOptions[] = {
    "--games",      "--rounds",          "--strategy", "--seed", "--max-games",
    "--max-silent", "--max-per-address", "--idle",     "--drain"};
// Options that only a host takes, besides those three.
constexpr std::string_view HostOptions[] = {"--games",           "--max-games", "--max-silent",
                                            "--max-per-address", "--idle",      "--drain"};

bool TakesValue(std::string_view name) {
  return IsNetworkOption(name) ||
         std::any_of(std::begin(ValueOptions), std::end(ValueOptions),
                     [name](std::string_view option) { return name == option; });
}

// --rounds, --strategy, --seed and the two flags are not among these, so join takes them as well.
bool IsHostOnly(std::string_view name) {
  return IsNetworkOption(name) ||
         std::any_of(std::begin(HostOptions), std::end(HostOptions),
                     [name](std::string_view option) { return name == option; });
}

// Has to name the same flags as ApplyFlag: this one only tells ReadValueOption which names are
// flags, the other sets them.
bool IsFlag(std::string_view name) { return name == "--verbose" || name == "--coach"; }

// Sets the option that takes no value named by `argument`; false when it names none.
bool ApplyFlag(BotOptions& options, std::string_view argument) {
  // The whole argument is compared, so `--verbose=1` is not taken here and goes on to
  // ReadValueOption.
  if (argument == "--verbose") {
    options.verbose = true;
  } else if (argument == "--coach") {
    options.coach = true;
  } else {
    return false;
  }
  return true;
}

struct NamedValue {
  std::string_view name;
  std::string_view value;
};

// Applies one option with its value; an error text on failure, empty on success.
std::string ApplyValue(BotOptions& options, NamedValue option) {
  const std::string_view name = option.name;
  const std::string_view value = option.value;
  const std::string quoted = "'" + std::string(value) + "'";
  if (name == "--games") {
    const auto games = ParseNumber<std::uint32_t>(value, std::numeric_limits<std::uint32_t>::max());
    if (!games) {
      return "--games takes a number of games (0: until stopped), not " + quoted;
    }
    options.games = *games;
  } else if (name == "--rounds") {
    const auto rounds =
        ParseNumber<std::uint32_t>(value, std::numeric_limits<std::uint32_t>::max());
    // 0 is refused because the game reads a round limit of 0 as none, so `--rounds 0` would play
    // on without end.
    if (!rounds || *rounds == 0) {
      return "--rounds takes a number of rounds of at least 1, not " + quoted;
    }
    options.roundLimit = *rounds;
  } else if (std::uint32_t* const limit = LimitNamed(options.limits, name)) {
    // One branch serves all the limits: LimitNamed gives the field that belongs to the name, or
    // null for a name that is no limit, which then falls to the branches below.
    const auto number =
        ParseNumber<std::uint32_t>(value, std::numeric_limits<std::uint32_t>::max());
    if (!number || *number == 0) {
      return std::string(name) + " takes a number of at least 1, not " + quoted;
    }
    *limit = *number;
  } else if (name == "--seed") {
    const auto seed = ParseNumber<std::uint64_t>(value, std::numeric_limits<std::uint64_t>::max());
    if (!seed) {
      return "--seed takes a number from 0 to 18446744073709551615, not " + quoted;
    }
    options.seed = *seed;
  } else if (value == "adaptive") {
    // The name is not tested here: --strategy is what remains after the branches above. An option
    // added without a branch of its own would have its value read as a strategy.
    options.strategy = StrategyKind::Adaptive;
  } else if (value == "random") {
    options.strategy = StrategyKind::Random;
  } else {
    return "--strategy takes adaptive or random, not " + quoted;
  }
  return {};
}

// Fills in the mode and its operands from the words that are not options.
std::string ApplyOperands(BotOptions& options, const std::vector<std::string_view>& words,
                          std::string_view hostOption) {
  if (words.empty()) {
    return "missing command: host or join";
  }
  const std::string_view command = words.front();
  // Counts the command itself: `host PORT` is 2 words, `join ADDRESS PORT` is 3, and 0 marks a
  // command that is not known.
  const std::size_t wanted = command == "host" ? 2 : (command == "join" ? 3 : 0);
  if (wanted == 0) {
    return "unknown command '" + std::string(command) + "' (host or join)";
  }
  // Has to come before words.back() is read as the port: for a lone `host` that would be the
  // command itself.
  if (words.size() < wanted) {
    return command == "host" ? "host needs a PORT" : "join needs an ADDRESS and a PORT";
  }
  if (words.size() > wanted) {
    // `wanted` is also the index of the first word too many: for `host 5000 6000` it is 2, and the
    // error names 6000.
    return "unexpected argument '" + std::string(words[wanted]) + "'";
  }
  const std::string_view portText = words.back();
  // A number such as 65536 does not fit the type and gives no value, just like a text that is no
  // number, so one message serves both.
  const auto port = ParseNumber<std::uint16_t>(portText, MaxPort);
  // A host may ask for port 0, which lets the system choose one; a client cannot connect to it.
  if (!port || (command == "join" && *port == 0)) {
    return "PORT must be a number from " + std::string(command == "host" ? "0" : "1") +
           " to 65535, not '" + std::string(portText) + "'";
  }
  options.port = *port;
  if (command == "host") {
    options.mode = BotMode::Host;
  } else {
    // Checked only now because options may stand before the command: in `--games 3 join ...`
    // nothing tells that it is a join until the words have been gathered.
    if (!hostOption.empty()) {
      return std::string(hostOption) + " is for host only: join plays one game";
    }
    options.mode = BotMode::Join;
    // Copied into a string of its own, since the words are views into the caller's arguments.
    options.address = std::string(words[1]);
  }
  return {};
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& arguments) {
  // Asked before anything else is parsed, so a mistake in another argument does not keep the help
  // or the version from being shown.
  if (const InfoRequest info = InfoAsked(arguments); info != InfoRequest::None) {
    BotOptions options;
    options.mode = info == InfoRequest::Help ? BotMode::Help : BotMode::Version;
    return {options, {}};
  }
  BotOptions options;
  std::vector<std::string_view> words;
  std::string_view hostOption;  // the first host-only option given
  bool onlyWords = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // An empty argument and a lone `-` count as words, and so does everything after `--`. Before
    // it, `-5` is refused as an unknown option. The `--` itself gets past this test and is caught
    // below.
    if (onlyWords || argument.size() < 2 || argument.substr(0, 2) != "--") {
      if (!onlyWords && argument.size() > 1 && argument.front() == '-') {
        return {std::nullopt, "unknown option '" + std::string(argument) + "'"};
      }
      words.push_back(argument);
      continue;
    }
    if (argument == "--") {
      onlyWords = true;
      continue;
    }
    if (ApplyFlag(options, argument)) {
      continue;
    }
    // The index goes along because the value may be the next argument: in `--games 3` the 3 has to
    // be consumed here, or the loop would take it for a word.
    const ValueOption option = ReadValueOption(arguments, i, {IsFlag, TakesValue});
    if (!option.error.empty()) {
      return {std::nullopt, option.error};
    }
    // Only the first one is kept, for the message: `join` with `--idle 5 --games 2` is told about
    // --idle.
    if (hostOption.empty() && IsHostOnly(option.name)) {
      hostOption = option.name;
    }
    // The network options must be sorted out first: ApplyValue has no branch for them and would
    // take their values for a strategy.
    std::string error = IsNetworkOption(option.name)
                            ? ApplyNetworkOption(options.network, option)
                            : ApplyValue(options, {option.name, option.value});
    if (!error.empty()) {
      return {std::nullopt, error};
    }
  }
  // Runs after the loop, when the words are complete and it is known whether a host-only option
  // was given.
  std::string error = ApplyOperands(options, words, hostOption);
  if (!error.empty()) {
    return {std::nullopt, error};
  }
  return {options, {}};
}

// The defaults and ranges are written out by hand in this text, so a change to an option or its
// default has to be made here as well.
std::string UsageText() {
  return "Usage: marrowvex-bot host PORT [--games N] [OPTION...]\n"
         "       marrowvex-bot join ADDRESS PORT [OPTION...]\n"
         "A computer player for marrowvex (Love, Death or Zombies over TCP, version 0.9).\n"
         "\n"
         "  host PORT        listen on PORT (0: any free port) and play every client that\n"
         "                   comes, all at once; the first line says which port is listened on\n"
         "  join ADDRESS PORT  connect to a marrowvex host and play one game\n"
         "\n"
         "  --games N        host: end after N games (default 0: until Ctrl+C)\n"
         "  --max-games M    host: refuse clients beyond M games at once (default 1000)\n"
         "  --max-per-address K  host: refuse a client's address beyond K games at once\n"
         "                   (default 20)\n"
         "  --idle SECONDS   host: say Bye! to a client that has not picked for this long\n"
         "                   (default 600)\n"
         "  --max-silent S   host: keep at most S clients that have not greeted yet\n"
         "                   (default: half the open-files limit); one address keeps a\n"
         "                   sixteenth at most, and beyond S the longest silent for a second\n"
         "                   makes room\n"
         "  --drain SECONDS  host: after a restart in place (SIGUSR2), let the old process\n"
         "                   finish its games for this long, then say Bye! to those still\n"
         "                   going (default 600)\n"
         "  --listen ADDRESS  host: listen on this IPv4 address only (default: every one)\n"
         "  --proxy-from ADDRESS[/BITS]  host: trust this load balancer (or network of\n"
         "                   them; may be given more than once): its connections must begin\n"
         "                   with a PROXY header (version 1 or 2) naming the player\n"
         "  --metrics ADDRESS:PORT  host: serve Prometheus metrics at /metrics there\n"
         "                   (default: off; keep it on 127.0.0.1 or a private address)\n"
         "  --rounds R       leave each game after R rounds\n"
         "  --strategy S     adaptive (default: learns the peer's habits) or random\n"
         "  --seed S         seed the picks, for a game that can be repeated\n"
         "  --verbose        print a line for every round as well\n"
         "  --coach          after each game, say which habit of the opponent's the bot\n"
         "                   won the most rounds from, with its figures\n"
         "  --help           show this help and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "One line per game on standard output:\n"
         "  game N: ADDRESS rounds R bot B peer P ended: REASON\n"
         "with --coach followed by one with the habit, when the game had a round:\n"
         "  game N coach: You picked Love in 48 % of the rounds (144 of 300); ...\n"
         "a line per client refused or dropped, and a last line when the host ends.\n"
         "SIGUSR2 restarts a host in place from its program file: no game ends and no\n"
         "client is refused meanwhile.\n"
         "Exit status: 0 when done or stopped, 1 when the host cannot listen or the\n"
         "game could not start, 2 on a usage error.\n";
}
