// Runs a program in which every attempt to open an IPv4 TCP socket fails
// with "Too many open files", as it would in a process that has used up its
// descriptors, while everything else (loading libraries included) works.
//
//   without_tcp PROGRAM [ARGS...]
//
// The failure comes from the kernel through a seccomp filter that the
// program inherits, so the program meets it exactly where it would meet the
// real one.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

int installFilter() {
  // socket(AF_INET, SOCK_STREAM | flags, ...) → EMFILE; anything else runs.
  // The type's low bits carry the kind, the high ones flags like CLOEXEC.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{.len = static_cast<unsigned short>(std::size(program)), .filter = program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return errno;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A failed write to standard error leaves no one to tell; the exit status
  // still says what went wrong.
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: without_tcp PROGRAM [ARGS...]\n");
    return 125;
  }
  if (int err = installFilter(); err != 0) {
    (void)std::fprintf(stderr, "without_tcp: seccomp: %s\n", std::strerror(err));
    return 125;
  }
  execv(argv[1], argv + 1);
  (void)std::fprintf(stderr, "without_tcp: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
