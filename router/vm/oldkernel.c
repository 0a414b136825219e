// oldkernel: runs a program as if on a Linux 2.6.36 kernel. Every system call numbered from
// 370 (the first one after 2.6.36 on ARM EABI) up to the ARM-private range at 0x0f0000 fails
// with ENOSYS, as it would on such a kernel; the private calls (cacheflush, set_tls) stay,
// since old kernels have them. The filter passes to every child and survives exec, so the
// whole tree the program starts sees the old kernel.
//   oldkernel PROGRAM ARGS...   runs PROGRAM under the filter
//   oldkernel -t                checks the filter on itself: one line, status 0 when sound
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kFirstNew = 370, kArmPrivate = 0x0f0000 };

static int install_filter(void) {
  struct sock_filter code[] = {
      // Another calling convention would give the numbers other meanings: refuse to run.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kArmPrivate, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstNew, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof code / sizeof code[0], code};
  // Without it an unprivileged caller may not install a filter; it also keeps set-uid
  // programs from running with a filter they did not expect.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
}

// errno of a raw call, 0 when it succeeded.
static int call_errno(long nr, long a, long b, long c, long d) {
  errno = 0;
  return syscall(nr, a, b, c, d) < 0 ? errno : 0;
}

// The edges of the filter: the last old call, the first new ones, a late one, and a private
// call, each as an old kernel answers it.
static int self_test(void) {
  struct rlimit limit;
  char buf[4];
  static const char kCode[] = "";
  int last_old = call_errno(369, 0, RLIMIT_NOFILE, 0, (long)&limit);           // prlimit64
  int first_new = call_errno(370, -100, (long)"/", 0, 0);                       // name_to_handle_at
  int getrandom = call_errno(384, (long)buf, sizeof buf, 0, 0);                 // getrandom
  int statx = call_errno(397, -100, (long)"/", 0, 0x7ff);                       // statx
  int cacheflush = call_errno(0x0f0002, (long)kCode, (long)kCode + 1, 0, 0);  // ARM private
  int sound = last_old == 0 && first_new == ENOSYS && getrandom == ENOSYS &&
              statx == ENOSYS && cacheflush == 0;
  printf("oldkernel: prlimit64 %s, name_to_handle_at %s, getrandom %s, statx %s, cacheflush %s\n",
         strerror(last_old), strerror(first_new), strerror(getrandom), strerror(statx),
         strerror(cacheflush));
  return sound ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: oldkernel PROGRAM ARGS... | oldkernel -t\n");
    return 2;
  }
  if (install_filter() != 0) {
    perror("oldkernel: seccomp filter");
    return 1;
  }
  if (strcmp(argv[1], "-t") == 0) return self_test();
  execvp(argv[1], argv + 1);
  perror("oldkernel: exec");
  return 127;
}
