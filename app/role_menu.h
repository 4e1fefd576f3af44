#pragma once

#include <istream>
#include <ostream>

// Shows the banner and role menu, reads the role and runs it to its end. An entry other than 1 or
// 2 is reported once; the menu is not shown again.
void RunRoleMenu(std::istream& in, std::ostream& out);
