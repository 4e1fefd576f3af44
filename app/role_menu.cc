/*
 * Asks on the output stream which side to play, reads one number and hands both streams to the
 * host or the client.
 */
#include "app/role_menu.h"

#include <cstdint>
#include <optional>

#include "connect/client.h"
#include "connect/host.h"
#include "console/dialogue.h"

namespace {

constexpr std::int32_t HostRole = 1;
constexpr std::int32_t ClientRole = 2;

}  // namespace

void RunRoleMenu(std::istream& in, std::ostream& out) {
  // No discard here: an entry typed before the menu appeared answers it.
  Prompt(out,
         "Welcome to Marrowvex 0.9!\nDo you want to be client or server?\n1 Server\n2 Client\n"
         "Choice: ");
  const std::optional<std::int32_t> role = ReadInteger(in);
  if (role == HostRole) {
    RunHost(in, out);
  } else if (role == ClientRole) {
    RunClient(in, out);
  } else {
    // An empty `role` compares unequal to both constants, so a read that gives no number ends here
    // too.
    MessageLine(out, "U mad bro? Invalid choice!");
  }
}
