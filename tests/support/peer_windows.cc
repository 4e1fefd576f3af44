/*
 * Does the socket work through Winsock, converting between RawPeer's int and a SOCKET around the
 * calls. Results are brought to the shared convention: -1 for no socket, and ReadSome's codes for
 * reads. Waiting for a listener looks in the system's TCP table through IsListening, so it makes
 * no connection of its own. Winsock is started by a global's initialiser, so the functions here do
 * not start it themselves.
 */
#include "tests/support/peer.h"

#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <iphlpapi.h>

#include "tests/support/peer_system.h"

// RawPeer keeps the SOCKET in an int: Windows' kernel handles keep to 32 bits even in 64-bit
// programs, so the value survives the round trip.

namespace {

// SFML starts Winsock for its own sockets; a peer made before any of those needs it too.
const bool WinsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

// Going through unsigned avoids sign extension. In a 64-bit program -1 becomes 0xFFFFFFFF, not
// INVALID_SOCKET, so test the int for emptiness, not this result.
SOCKET Handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

int NewSocket() {
  const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // INVALID_SOCKET is mapped to -1 because RawPeer's owners test for a negative fd.
  return handle == INVALID_SOCKET ? -1 : static_cast<int>(handle);
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

long ReadSome(int fd, std::string& into, Clock::time_point deadline, bool* reset) {
  WSAPOLLFD entry{Handle(fd), POLLRDNORM, 0};
  if (::WSAPoll(&entry, 1, MillisLeft(deadline)) <= 0) {
    return ReadTimedOut;
  }
  char buffer[4096];
  const int got = ::recv(Handle(fd), buffer, sizeof buffer, 0);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got < 0 && reset != nullptr) {
    *reset = ::WSAGetLastError() == WSAECONNRESET;
  }
  // SOCKET_ERROR is -1, so a failed recv already has the value ReadSome promises and stays
  // distinct from ReadTimedOut.
  return got;
}

void CloseSocket(int fd) { ::closesocket(Handle(fd)); }

RawPeer ListenLoopback(std::uint16_t& port, int backlog) {
  RawPeer listener(NewSocket());
  // Port 0 asks the system for a free port, which getsockname reads back once bind has set it.
  sockaddr_in address = LoopbackAddress(0);
  int size = sizeof address;
  if (::bind(Handle(listener.fd), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Handle(listener.fd), backlog) != 0 ||
      ::getsockname(Handle(listener.fd), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return RawPeer();
  }
  port = ntohs(address.sin_port);
  return listener;
}

RawPeer AcceptWithin(const RawPeer& listener, Millis wait) {
  WSAPOLLFD entry{Handle(listener.fd), POLLRDNORM, 0};
  if (::WSAPoll(&entry, 1, static_cast<int>(wait.count())) != 1) {
    return RawPeer();
  }
  const SOCKET accepted = ::accept(Handle(listener.fd), nullptr, nullptr);
  return RawPeer(accepted == INVALID_SOCKET ? -1 : static_cast<int>(accepted));
}

bool IsListening(std::uint16_t port) {
  ULONG size = 0;
  std::vector<char> table;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  while (result == ERROR_INSUFFICIENT_BUFFER) {
    // The first pass offers room for one row, 24 bytes. If that is too small, GetTcpTable writes
    // the size it needs: 50 rows take at least 4 + 50 * 20 = 1004. It loops because the table can
    // grow between two calls.
    table.resize(size == 0 ? sizeof(MIB_TCPTABLE) : size);
    size = static_cast<ULONG>(table.size());
    result = ::GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(table.data()), &size, FALSE);
  }
  // A table that cannot be read gives the same answer as no listener.
  if (result != NO_ERROR) {
    return false;
  }
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW& row = rows->table[i];
    // The port sits in the low 16 bits in network byte order, so the cast drops the upper half
    // before ntohs: 0x901F becomes 0x1F90, port 8080.
    if (row.dwState == MIB_TCP_STATE_LISTEN &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
      return true;
    }
  }
  return false;
}

RawPeer ConnectWhenListening(std::uint16_t port, Millis wait) {
  RawPeer peer;
  if (!WaitForListening(port, true, wait)) {
    return peer;
  }
  peer.fd = NewSocket();
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(Handle(peer.fd), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    // Move assignment closes the unconnected socket, if one was made, and leaves the peer empty.
    peer = RawPeer();
  }
  return peer;
}

void SendRaw(const RawPeer& peer, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(Handle(peer.fd), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) {
      return;
    }
    // Drops what was accepted, so a partial send continues at the next byte.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void HalfClose(const RawPeer& peer) { ::shutdown(Handle(peer.fd), SD_SEND); }

void ResetClose(RawPeer& peer) {
  // With linger on and a time of zero, closesocket discards unsent data and resets the connection.
  const linger abortive{1, 0};
  ::setsockopt(Handle(peer.fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
  ::closesocket(Handle(peer.fd));
  // The handle is already closed, so the destructor must find the peer empty.
  peer.fd = -1;
}
