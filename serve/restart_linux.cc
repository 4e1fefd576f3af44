/*
 * Carries out both sides of a hand-over. StartNext, in the old process, writes descriptor numbers
 * into the child's environment and keeps those descriptors open across the exec; TakeGiven, in the
 * new one, reads the numbers back, checks what each really is and removes the variables. The
 * listeners then sit in Given until the Take functions move them out, so CloseUnused, which closes
 * the rest, has to come after them. Records cross the socket pair through SendRecord and
 * ReceiveRecord, one message each, told apart by their first line.
 */
#include "serve/restart.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serve/command_line.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX names it nowhere else

namespace serving {

namespace {

constexpr std::string_view ListeningWords = "marrowvex restart 1: listening";
constexpr std::string_view ClientWord = "client";
constexpr std::string_view CountsWord = "counts";
constexpr std::string_view PredecessorWord = "predecessor";
constexpr std::string_view HandedWord = "handed";
// A record is a few hundred bytes; a client's PROXY header so far at most a few thousand.
constexpr std::size_t RecordLimit = 1 << 16;
// Of another program's words, the log shows this many.
constexpr std::size_t QuotedLimit = 40;
// systemd's convention: the sockets it gives start at descriptor 3.
constexpr int FirstSystemdDescriptor = 3;

// Dropped in two places: TakeGiven unsets them in this process, and StartNext leaves them out of
// the child's environment, where the listeners are named in ListenersVariable instead.
constexpr std::string_view SystemdVariables[] = {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"};

struct StateWord {
  State state;
  std::string_view word;
};
// The states a Client record can name. One that is not listed is written as an empty word, which
// StateNamed does not find, so ReadClientRecord refuses the whole record.
constexpr StateWord StateWords[] = {{State::Introducing, "introducing"},
                                    {State::Greeting, "greeting"},
                                    {State::AwaitingPartner, "waiting"}};

// A whole decimal number of any size the type holds.
template <typename Number>
std::optional<Number> NumberIn(std::string_view text) {
  return ParseNumber(text, std::numeric_limits<Number>::max());
}

// The words of `text` split at `separator`.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> words;
  // A separator at the very end adds no empty word, but one at the front or a doubled one does:
  // "5000 5001 " gives two words, "a,,b" gives three with an empty one between.
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    words.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return words;
}

int SocketOption(int descriptor, int level, int name) {
  // A failed call gives -1, which is none of the values the callers compare with, so a closed
  // descriptor or one that is no socket simply fails their checks.
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(descriptor, level, name, &value, &length) == 0 ? value : -1;
}

// A listening IPv4 TCP socket, and where it is bound; empty for anything else.
std::optional<Endpoint> ListenerAt(int descriptor) {
  // The number came from the environment and could name anything open here, so the kind of socket
  // is asked of the system before the descriptor is touched.
  if (SocketOption(descriptor, SOL_SOCKET, SO_ACCEPTCONN) != 1 ||
      SocketOption(descriptor, SOL_SOCKET, SO_DOMAIN) != AF_INET ||
      SocketOption(descriptor, SOL_SOCKET, SO_TYPE) != SOCK_STREAM) {
    return std::nullopt;
  }
  sockaddr_in where{};
  socklen_t length = sizeof where;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    return std::nullopt;
  }
  // Host order from here on, as the Take functions compare these with the address and port asked
  // for.
  return Endpoint{ntohl(where.sin_addr.s_addr), ntohs(where.sin_port)};
}

// The engine's loop wants every socket non-blocking, and no program it starts to inherit one
// unasked.
void MakeOurs(int descriptor) {
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

std::string Variable(std::string_view name) {
  const char* const value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// KIND:ASKED=DESCRIPTOR,...: the listeners the process before handed on.
void TakeHandedListeners(Given& given, std::string_view list) {
  for (const std::string_view entry : Split(list, ',')) {
    const std::size_t colon = entry.find(':');
    const std::size_t equals = entry.find('=');
    // With '=' before ':' the length computed below for the asked port would wrap around, so such
    // an entry is passed over; the entries after it still count.
    if (colon == std::string_view::npos || equals == std::string_view::npos || equals < colon) {
      continue;
    }
    const std::string_view kind = entry.substr(0, colon);
    // For "room:5000=7" the colon is at 4 and the equals sign at 9, so this reads the 4 characters
    // from 5 on, "5000", and the next line reads "7".
    const auto asked = NumberIn<std::uint16_t>(entry.substr(colon + 1, equals - colon - 1));
    const auto descriptor = NumberIn<int>(entry.substr(equals + 1));
    if (!asked || !descriptor || (kind != "room" && kind != "metrics")) {
      continue;
    }
    if (const std::optional<Endpoint> bound = ListenerAt(*descriptor)) {
      MakeOurs(*descriptor);
      given.listeners.push_back({*descriptor, *bound, asked, kind == "metrics"});
    }
  }
}

// sd_listen_fds' convention: LISTEN_PID names this process, LISTEN_FDS counts the sockets.
void TakeSystemdListeners(Given& given) {
  const auto pid = NumberIn<pid_t>(Variable("LISTEN_PID"));
  const auto count = NumberIn<int>(Variable("LISTEN_FDS"));
  // The variables can be inherited from a parent they were meant for; then the descriptors from 3
  // on are this process's own business and must not be adopted or closed.
  if (!pid || *pid != ::getpid() || !count) {
    return;
  }
  for (int descriptor = FirstSystemdDescriptor; descriptor < FirstSystemdDescriptor + *count;
       ++descriptor) {
    if (const std::optional<Endpoint> bound = ListenerAt(descriptor)) {
      MakeOurs(descriptor);
      // No asked port marks the socket as systemd's: the Take functions match it by its bound
      // port, and CloseUnused writes a note if nothing took it.
      given.listeners.push_back({descriptor, *bound, std::nullopt, false});
    } else {
      ::close(descriptor);
      given.notes.push_back("socket " + std::to_string(descriptor) +
                            " from systemd is no IPv4 TCP listener: closed");
    }
  }
}

bool IsHandOverChannel(int descriptor) {
  // SOCK_SEQPACKET matters as much as AF_UNIX: it keeps message boundaries, and the records carry
  // no length of their own.
  return SocketOption(descriptor, SOL_SOCKET, SO_DOMAIN) == AF_UNIX &&
         SocketOption(descriptor, SOL_SOCKET, SO_TYPE) == SOCK_SEQPACKET;
}

std::string StateText(State state) {
  for (const StateWord& word : StateWords) {
    if (word.state == state) {
      return std::string(word.word);
    }
  }
  return {};
}

std::optional<State> StateNamed(std::string_view text) {
  for (const StateWord& word : StateWords) {
    if (word.word == text) {
      return word.state;
    }
  }
  return std::nullopt;
}

std::string Line(std::string_view word) { return std::string(word) + "\n"; }

// Waits until `descriptor` is ready for `events` or `deadline` passes; false then.
bool WaitReady(int descriptor, short events, Clock::time_point deadline) {
  pollfd entry{descriptor, events, 0};
  // Rounded up, so that 0.3 ms left waits 1 ms instead of becoming 0 and counting as passed. A
  // deadline already reached gives false without polling.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 && ::poll(&entry, 1, static_cast<int>(left)) > 0;
}

// The record's kind from its first line, and its body.
void Sort(Record& record, const std::string& bytes) {
  const std::size_t end = bytes.find('\n');
  const std::string_view first = std::string_view(bytes).substr(0, end);
  const std::string_view rest =
      end == std::string::npos ? std::string_view() : std::string_view(bytes).substr(end + 1);
  const std::pair<std::string_view, RecordKind> kinds[] = {
      {ClientWord, RecordKind::Client},
      {CountsWord, RecordKind::Counts},
      {PredecessorWord, RecordKind::Predecessor},
      {HandedWord, RecordKind::Handed}};
  // The whole message is kept because ReadListening checks the first line itself. The other kinds
  // keep only what follows their first line.
  if (first == ListeningWords) {
    record.kind = RecordKind::Listening;
    record.body = bytes;
    return;
  }
  for (const auto& [word, kind] : kinds) {
    if (first == word) {
      record.kind = kind;
      record.body = std::string(rest);
      break;
    }
  }
  // Relies on the record coming in fresh, with its kind still Unknown, as ReceiveRecord hands it
  // over.
  if (record.kind == RecordKind::Unknown) {
    record.body = bytes;
  }
}

}  // namespace

Given TakeGiven() {
  Given given;
  if (const auto channel = NumberIn<int>(Variable(RestartChannelVariable))) {
    // A number that does not lead to a Unix SOCK_SEQPACKET socket leaves the channel at -1, as in
    // a process started afresh.
    if (IsHandOverChannel(*channel)) {
      MakeOurs(*channel);
      given.channel = *channel;
    }
  }
  // A copy, so it outlives the unsetenv calls below. When it names anything, systemd's variables
  // are not looked at.
  const std::string handed = Variable(ListenersVariable);
  if (!handed.empty()) {
    TakeHandedListeners(given, handed);
  } else {
    TakeSystemdListeners(given);
  }
  // Named for this process only: no program it starts may take them for its own.
  for (const std::string_view name : SystemdVariables) {
    ::unsetenv(std::string(name).c_str());
  }
  ::unsetenv(std::string(RestartChannelVariable).c_str());
  ::unsetenv(std::string(ListenersVariable).c_str());
  return given;
}

namespace {

// The first given listener that `fits`, taken out of `given`; -1 if none does.
template <typename Fits>
int TakeListener(Given& given, const Fits& fits) {
  auto& listeners = given.listeners;
  const auto found = std::find_if(listeners.begin(), listeners.end(), fits);
  if (found == listeners.end()) {
    return -1;
  }
  // Read before the erase, which invalidates `found`. From here the descriptor belongs to the
  // caller, and CloseUnused no longer sees it. As the first fit is taken, several rooms asked as 0
  // get their sockets in the order given.
  const int descriptor = found->descriptor;
  listeners.erase(found);
  return descriptor;
}

}  // namespace

int TakeRoomListener(Given& given, std::uint16_t port, std::uint32_t address) {
  return TakeListener(given, [port, address](const GivenListener& listener) {
    if (listener.metrics) {
      return false;
    }
    if (!listener.asked) {  // systemd's: its port decides, wherever it is bound
      return port != 0 && listener.bound.port == port;
    }
    // A port other than 0 is compared with the bound port, not the asked one: a listener given as
    // room:0=8 and bound to 41873 fits a request for 0 and also one for 41873.
    return listener.bound.address == address &&
           (port == 0 ? *listener.asked == 0 : listener.bound.port == port);
  });
}

int TakeMetricsListener(Given& given, const Endpoint& asked) {
  return TakeListener(given, [&asked](const GivenListener& listener) {
    // Unlike for a room, the address has to match for systemd's sockets too. These are not marked
    // as room or metrics, so one that fits both goes to whichever Take function is called first.
    if (listener.bound.address != asked.address) {
      return false;
    }
    if (!listener.asked) {
      return asked.port != 0 && listener.bound.port == asked.port;
    }
    return listener.metrics &&
           (asked.port == 0 ? *listener.asked == 0 : listener.bound.port == asked.port);
  });
}

void CloseUnused(Given& given) {
  for (const GivenListener& listener : given.listeners) {
    ::close(listener.descriptor);
    if (!listener.asked) {
      given.notes.push_back("the socket from systemd on port " +
                            std::to_string(listener.bound.port) + " serves no room: closed");
    }
  }
  // Forgotten at once, so that a second call cannot close the same numbers after the system has
  // given them to something else.
  given.listeners.clear();
}

std::string ListeningRecord(const std::vector<std::uint16_t>& rooms) {
  std::string record = Line(ListeningWords);
  // Rooms 5000 and 5001 give the line "5000 5001 "; Split ignores the last space when
  // ReadListening takes it apart.
  for (const std::uint16_t port : rooms) {
    record += std::to_string(port) + " ";
  }
  record += "\n";
  return record;
}

std::optional<std::vector<std::uint16_t>> ReadListening(std::string_view message) {
  const std::string first = Line(ListeningWords);
  if (message.substr(0, first.size()) != first || message.back() != '\n') {
    return std::nullopt;
  }
  message.remove_prefix(first.size());
  message.remove_suffix(1);
  std::vector<std::uint16_t> rooms;
  for (const std::string_view word : Split(message, ' ')) {
    const auto port = NumberIn<std::uint16_t>(word);
    if (!port) {
      return std::nullopt;
    }
    rooms.push_back(*port);
  }
  return rooms;
}

std::string ClientRecord(const HandedOver& client) {
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(client.waited);
  // A client greeting in room 5000 from the loopback address, 1.5 s waited and nothing unsent,
  // becomes "client", then "greeting 5000 2130706433 1500000 0", then its bytes as they came. A
  // negative wait is sent as 0, since the reader takes an unsigned number.
  return Line(ClientWord) + StateText(client.state) + " " + std::to_string(client.room) + " " +
         std::to_string(client.address) + " " +
         std::to_string(std::max<long long>(0, waited.count())) + " " +
         std::to_string(client.unsent) + "\n" + client.received;
}

std::optional<HandedOver> ReadClientRecord(std::string_view body) {
  // Only the first line break separates: the client's bytes after it may hold line breaks or zeros
  // and are kept unchanged.
  const std::size_t end = body.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::vector<std::string_view> words = Split(body.substr(0, end), ' ');
  constexpr std::size_t Words = 5;
  if (words.size() != Words) {
    return std::nullopt;
  }
  const std::optional<State> state = StateNamed(words[0]);
  const auto room = NumberIn<std::uint16_t>(words[1]);
  const auto address = NumberIn<std::uint32_t>(words[2]);
  const auto waited = NumberIn<std::uint64_t>(words[3]);
  const auto unsent = NumberIn<std::size_t>(words[4]);
  if (!state || !room || !address || !waited || !unsent) {
    return std::nullopt;
  }
  HandedOver client;
  client.state = *state;
  client.room = *room;
  client.address = *address;
  client.waited = std::chrono::microseconds(*waited);
  client.unsent = *unsent;
  client.received = std::string(body.substr(end + 1));
  return client;
}

std::string CountsRecord(const ServerMetrics& counts) {
  return Line(CountsWord) + CountsText(counts);
}

std::string PredecessorRecord(const ServerMetrics& last) {
  return Line(PredecessorWord) + CountsText(last);
}

std::string HandedRecord() { return Line(HandedWord); }

bool SendRecord(int channel, std::string_view record, int descriptor,
                std::optional<Clock::time_point> deadline) {
  iovec part{const_cast<char*>(record.data()), record.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Aligned because a cmsghdr is written straight into it. CMSG_SPACE counts the padding after the
  // descriptor and CMSG_LEN does not: 24 and 20 bytes on 64-bit Linux.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (descriptor >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* const header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  }
  for (;;) {
    // A message on this kind of socket goes out whole or not at all, so there is no partial send
    // to resume. MSG_NOSIGNAL turns a closed other end into an error here instead of a SIGPIPE.
    if (::sendmsg(channel, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    // Only a full socket is worth waiting for; any other error is final. After the wait the send
    // is tried again, as being ready does not promise that it succeeds.
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !deadline ||
        !WaitReady(channel, POLLOUT, *deadline)) {
      return false;
    }
  }
}

Receipt ReceiveRecord(int channel, Record& record, std::optional<Clock::time_point> deadline) {
  std::string bytes(RecordLimit, '\0');
  iovec part{bytes.data(), bytes.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = -1;
  for (;;) {
    got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got >= 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Receipt::Ended;
    }
    if (!deadline || !WaitReady(channel, POLLIN, *deadline)) {
      return Receipt::Nothing;
    }
  }
  // Zero bytes mean the other end is closed: a record is never empty, having at least its first
  // line.
  if (got == 0) {
    return Receipt::Ended;
  }
  // Clears what an earlier record left, so a reused Record does not show an old descriptor. That
  // descriptor is not closed here; it is the caller's.
  record = Record{};
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&record.descriptor, CMSG_DATA(header), sizeof record.descriptor);
    }
  }
  bytes.resize(static_cast<std::size_t>(got));
  // A message longer than RecordLimit arrives cut off, and a cut record could still parse as a
  // shorter one, so it is not sorted at all and its body stays empty.
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0) {
    Sort(record, bytes);
  }  // else Unknown: the caller closes what came with it
  return Receipt::Got;
}

Started StartNext(const std::string& file, const std::vector<std::string>& arguments,
                  const std::vector<ListenerToGive>& listeners, int channel) {
  std::vector<std::string> words = {file};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // Pointers are taken only once `words` is complete: growing the vector moves its strings, and a
  // short string's characters move with it. The same holds for `variables` and `envp` below.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  std::string given;
  for (const ListenerToGive& listener : listeners) {
    given += (given.empty() ? "" : ",") + std::string(listener.metrics ? "metrics" : "room") + ":" +
             std::to_string(listener.asked) + "=" + std::to_string(listener.descriptor);
  }
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    const std::string_view name = variable.substr(0, variable.find('='));
    // The old entries have to go, or the child could find two of the same name and read the
    // earlier one. NOTIFY_SOCKET stays, so the next process can reach systemd too.
    if (name != RestartChannelVariable && name != ListenersVariable &&
        std::find(std::begin(SystemdVariables), std::end(SystemdVariables), name) ==
            std::end(SystemdVariables)) {
      variables.emplace_back(variable);
    }
  }
  variables.push_back(std::string(RestartChannelVariable) + "=" + std::to_string(channel));
  variables.push_back(std::string(ListenersVariable) + "=" + given);
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  // Each descriptor duplicated onto itself: the system then clears its close-on-exec flag in the
  // child only.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Nothing is closed in this process: its own listeners and channel end stay open beside the
  // child's.
  for (const ListenerToGive& listener : listeners) {
    ::posix_spawn_file_actions_adddup2(&actions, listener.descriptor, listener.descriptor);
  }
  ::posix_spawn_file_actions_adddup2(&actions, channel, channel);
  // The loop takes its signals from a descriptor and keeps them blocked; the child starts with
  // none blocked and SIGPIPE as a program expects it.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &pipe);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  Started started;
  const int failure =
      ::posix_spawn(&started.pid, file.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number rather than setting errno, and leaves the pid
  // unspecified, hence the -1.
  if (failure != 0) {
    started.pid = -1;
    started.error = std::generic_category().message(failure);
    return started;
  }
  // The pid cannot have passed to another process yet, since the child is not reaped before EndOf
  // or EndNow. Neither of them closes this descriptor.
  started.exited = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
  return started;
}

std::string EndOf(const Started& started) {
  // Zeroed first: with WNOHANG, waitid also succeeds when the child still runs, and a si_pid of 0
  // tells that case apart. Once an end has been reported the child is reaped and a later call
  // gives an empty text, so the first answer must be kept.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return {};
  }
  return info.si_code == CLD_EXITED ? "ended with status " + std::to_string(info.si_status)
                                    : "was killed by signal " + std::to_string(info.si_status);
}

// Only for a child that was started and not yet reaped: with a pid of -1 the signal would go to
// every process this one may signal, and after EndOf has reported an end the number may belong to
// another. The wait is short, as SIGKILL cannot be caught.
void EndNow(const Started& started) {
  ::kill(started.pid, SIGKILL);
  ::waitpid(started.pid, nullptr, 0);
}

void TellSystemd(std::string_view state) {
  std::string path = Variable("NOTIFY_SOCKET");
  sockaddr_un address{};
  // One byte is left over in sun_path, so a path in the file system stays zero-terminated.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return;
  }
  if (path.front() == '@') {
    path.front() = '\0';  // an abstract address
  }
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    return;
  }
  // The exact length, not the size of the structure: in an abstract address every byte counts as
  // part of the name, so trailing zeros would name another socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  ::sendto(descriptor, state.data(), state.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address), length);
  ::close(descriptor);
}

std::string Quoted(std::string_view bytes) {
  std::string shown;
  for (const char byte : bytes.substr(0, QuotedLimit)) {
    // Line breaks and control bytes become dots, so foreign text cannot start a log line of its
    // own: "HTTP/1.1" with its CR and LF shows as 'HTTP/1.1..'. Bytes above 127 fail one of the
    // two comparisons whether char is signed or not.
    shown += byte >= ' ' && byte <= '~' ? byte : '.';
  }
  return "'" + shown + (bytes.size() > QuotedLimit ? "...'" : "'");
}

}  // namespace serving
