// Keeping this process's memory, which holds the access token, away from
// other processes.
#pragma once

#include "base/error.h"

namespace base {

// Makes the process non-dumpable: another process of the same user can then
// neither attach to it nor read its memory through /proc (only one with
// CAP_SYS_PTRACE, such as root, still can), its /proc entries belong to root,
// and a crash writes no core file that would hold the token. Called first
// thing at start; a program that this one starts is dumpable again.
Status makeNonDumpable();

}  // namespace base
