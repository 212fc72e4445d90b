// Internal to the platform package: the pidfd system calls, which name one
// process for its whole life, never a later one that takes over its number.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::internal {

// Newer kernels signal a whole process group through a pidfd; older ones
// refuse the flag with EINVAL.
inline constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;

inline int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

inline int PidfdSendSignal(int pidfd, int sig, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

}  // namespace platform::internal
