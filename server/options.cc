/*
 * Turns the command line into checked options, or into one error text. ParseServerOptions first
 * settles requests for help or the version, then walks the arguments once, storing each option's
 * value as it is met and collecting the remaining words. Only after that walk does ApplyPorts turn
 * the words into rooms, so options may stand before, between or after the ports, and a faulty
 * option is reported ahead of a faulty port. The helpers signal success with an empty error text,
 * and the first fault ends the parse without options.
 */
#include "server/options.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "serve/command_line.h"

namespace {

// Bounds the ports that can be given and also sizes the table of ports already taken in
// ApplyPorts.
constexpr std::uint16_t MaxPort = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint32_t MaxCount = std::numeric_limits<std::uint32_t>::max();

// Besides the limits, the options that take a number of at least 1.
constexpr std::string_view PartnerWait = "--partner-wait";
constexpr std::string_view BotAfter = "--bot-after";

constexpr std::string_view Verbose = "--verbose";

bool IsFlag(std::string_view name) { return name == Verbose; }

// ApplyValue relies on this set: a name that is neither a wait nor a network option must be in
// LimitOptions, because the pointer LimitNamed returns is dereferenced unchecked. A new numeric
// option therefore needs a LimitOptions entry or a branch of its own in ApplyValue.
bool TakesValue(std::string_view name) {
  return name == PartnerWait || name == BotAfter || IsNetworkOption(name) ||
         std::any_of(std::begin(LimitOptions), std::end(LimitOptions),
                     [name](const LimitOption& option) { return name == option.name; });
}

struct NamedValue {
  std::string_view name;
  std::string_view value;
};

// Applies one option with its value; an error text on failure, empty on success.
std::string ApplyValue(ServerOptions& options, NamedValue option) {
  // Zero is refused for every option handled here, so `--max-silent 0` is an error, and the 0 that
  // stands for half the open-files limit can only come from the default.
  const auto number = ParseNumber<std::uint32_t>(option.value, MaxCount);
  if (!number || *number == 0) {
    return std::string(option.name) + " takes a number of at least 1, not '" +
           std::string(option.value) + "'";
  }
  if (option.name == BotAfter) {
    options.botAfterSeconds = *number;
  } else if (option.name == PartnerWait) {
    options.partnerWaitSeconds = *number;
  } else {
    *LimitNamed(options.limits, option.name) = *number;
  }
  return {};
}

// Both ends belong to the range. ParsePorts returns it only with 1 <= first <= last, which the
// count and the loop in ApplyPorts depend on.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

// A room's port, or a range FIRST-LAST of them; an error text in `error` when it is neither.
std::optional<PortRange> ParsePorts(std::string_view word, std::string& error) {
  // Without a dash the whole word serves as both ends: "5000" gives 5000 to 5000, while
  // "5000-5099" is cut into 5000 and 5099.
  const std::size_t dash = word.find('-');
  const std::string_view firstText = word.substr(0, dash);
  const std::string_view lastText =
      dash == std::string_view::npos ? firstText : word.substr(dash + 1);
  const auto first = ParseNumber<std::uint16_t>(firstText, MaxPort);
  const auto last = ParseNumber<std::uint16_t>(lastText, MaxPort);
  // Port 0 would have the system choose a port, which no player could be told in advance.
  if (!first || !last || *first == 0 || *last == 0) {
    error = "PORT must be a number from 1 to 65535 or a range FIRST-LAST, not '" +
            std::string(word) + "'";
    return std::nullopt;
  }
  if (*first > *last) {
    error = "the range '" + std::string(word) + "' ends below where it starts";
    return std::nullopt;
  }
  return PortRange{*first, *last};
}

// Every room of the words that are not options, in the order given.
std::string ApplyPorts(ServerOptions& options, const std::vector<std::string_view>& words) {
  if (words.empty()) {
    return "missing PORT: give at least one room";
  }
  // Indexed by the port itself, hence one entry more than MaxPort. It spans all the words, so
  // "5000-5002 5001" is caught as giving 5001 twice.
  std::vector<bool> taken(std::size_t{MaxPort} + 1, false);
  for (const std::string_view word : words) {
    std::string error;
    const std::optional<PortRange> range = ParsePorts(word, error);
    if (!range) {
      return error;
    }
    // Counted before the ports are listed, so that 1-65535 costs no more than a check.
    if (options.ports.size() + std::size_t{range->last} - range->first + 1 > MaxRooms) {
      // With no rooms yet, 1-1024 counts 1024 and passes, while 1-1025 is refused. The limit holds
      // for all words together: after 1000 rooms, 5000-5099 would make 1100.
      return "at most " + std::to_string(MaxRooms) + " rooms (ports) at once";
    }
    // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0, and a range
    // ending at 65535 would never finish.
    for (std::uint32_t port = range->first; port <= range->last; ++port) {
      if (taken[port]) {
        // Ports listed before the fault stay in `options`; that does no harm, as the caller then
        // returns no options at all.
        return "port " + std::to_string(port) + " is given twice";
      }
      taken[port] = true;
      options.ports.push_back(static_cast<std::uint16_t>(port));
    }
  }
  return {};
}

}  // namespace

ParsedServerOptions ParseServerOptions(const std::vector<std::string>& arguments) {
  ServerOptions options;
  // Settled before any other check, so a request for help is answered even beside a faulty option
  // or without a port.
  if (const InfoRequest info = InfoAsked(arguments); info != InfoRequest::None) {
    options.mode = info == InfoRequest::Help ? ServerMode::Help : ServerMode::Version;
    return {options, {}};
  }
  std::vector<std::string_view> words;
  bool onlyWords = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // The size test comes first, so front() is never called on an empty argument. An empty
    // argument or a lone "-" counts as a word and is left for ParsePorts to judge, as is
    // everything after "--", even with a leading dash.
    if (onlyWords || argument.size() < 2 || argument.front() != '-') {
      words.push_back(argument);
      continue;
    }
    if (argument == "--") {
      onlyWords = true;
      continue;
    }
    if (argument == Verbose) {
      options.verbose = true;
      continue;
    }
    const ValueOption option = ReadValueOption(arguments, i, {IsFlag, TakesValue});
    if (!option.error.empty()) {
      return {std::nullopt, option.error};
    }
    // Network options have to be split off first, since ApplyValue accepts nothing but numbers of
    // at least 1 and would reject an address. When a numeric option is repeated, the later value
    // replaces the earlier one.
    std::string error = IsNetworkOption(option.name)
                            ? ApplyNetworkOption(options.network, option)
                            : ApplyValue(options, {option.name, option.value});
    if (!error.empty()) {
      return {std::nullopt, error};
    }
  }
  std::string error = ApplyPorts(options, words);
  if (!error.empty()) {
    return {std::nullopt, error};
  }
  // The mode starts as Help and becomes Serve only here, once every option and port has passed.
  options.mode = ServerMode::Serve;
  return {options, {}};
}

// The numbers in this text are typed in, not taken from the constants: 1024 repeats MaxRooms, and
// 300, 1000, 20 and 600 repeat the defaults in options.h and DefaultDrainSeconds. Change them
// together.
std::string ServerUsageText() {
  return "Usage: marrowvex-server [OPTION...] PORT...\n"
         "Pairs marrowvex players (Love, Death or Zombies over TCP, version 0.9) who cannot\n"
         "reach each other: both join this server as clients, and it relays their rounds.\n"
         "\n"
         "  PORT             a room: a number from 1 to 65535, or a range FIRST-LAST such as\n"
         "                   5000-5099 (at most 1024 rooms). Clients that greet on the same\n"
         "                   port are paired in the order they greet.\n"
         "\n"
         "  --partner-wait SECONDS  refuse a client left alone for this long (default 300)\n"
         "  --bot-after SECONDS  let the computer play a client left alone for this long\n"
         "                   (default: never); the shorter of the two waits wins\n"
         "  --max-games M    games at once, counting pairs, games against the computer and\n"
         "                   players waiting for a partner; refuse beyond (default 1000)\n"
         "  --max-per-address K  players from one address at once; refuse beyond\n"
         "                   (default 20)\n"
         "  --idle SECONDS   end a game whose player has not picked for this long\n"
         "                   (default 600)\n"
         "  --max-silent S   keep at most S clients that have not greeted yet (default:\n"
         "                   half the open-files limit); one address keeps a sixteenth at\n"
         "                   most, and beyond S the longest silent for a second makes room\n"
         "  --drain SECONDS  after a restart in place (SIGUSR2), let the old process finish\n"
         "                   its games for this long, then say Bye! to those still going\n"
         "                   (default 600)\n"
         "  --listen ADDRESS  listen on this IPv4 address only (default: every one)\n"
         "  --proxy-from ADDRESS[/BITS]  trust this load balancer (or network of them; may\n"
         "                   be given more than once): its connections must begin with a\n"
         "                   PROXY header (version 1 or 2) naming the player\n"
         "  --metrics ADDRESS:PORT  serve Prometheus metrics at /metrics there (default:\n"
         "                   off; keep it on 127.0.0.1 or a private address)\n"
         "  --verbose        print a line for every relayed round as well\n"
         "  --help           show this help and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "First a line per room, \"listening on port P\"; then one line per game on\n"
         "standard output when it ends:\n"
         "  game N room P: ADDRESS vs ADDRESS rounds R score X:Y ended: REASON\n"
         "a line per client refused or dropped, and a last line when the server ends.\n"
         "SIGUSR2 restarts the server in place from its program file: the waiting players\n"
         "move to the new process, no game ends and no client is refused meanwhile.\n"
         "Exit status: 0 when stopped (Ctrl+C, SIGTERM, SIGHUP), 1 when it cannot listen\n"
         "on every port, 2 on a usage error.\n";
}
