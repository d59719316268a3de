#include "base/privacy.h"

#include <sys/prctl.h>

#include <cerrno>

namespace base {

Status makeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return failure(Error::fromErrno("prctl PR_SET_DUMPABLE", errno));
  }
  return {};
}

}  // namespace base
