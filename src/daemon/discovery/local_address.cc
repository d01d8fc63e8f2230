/*
 * Asks the kernel which source address it would use, through a UDP socket that is bound, connected
 * and then read back.
 */
#include "daemon/discovery/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvane::daemon::discovery {

std::string probe_local_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string ip;
  // Zero address and port leave the choice of both to the system.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in public_addr{};
  public_addr.sin_family = AF_INET;
  public_addr.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &public_addr.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The order matters: the wildcard bind names no address, and only connect() fixes the one
  // getsockname() then reports.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&public_addr), sizeof public_addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) ip = text;
  }
  ::close(fd);
  return ip;
}

}  // namespace morvane::daemon::discovery
