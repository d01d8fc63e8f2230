// What local discovery asks of a multicast-DNS stack: publish one service
// instance and browse one service type. The daemon's stack runs on avahi's
// embeddable core (mdns_avahi.cc); unit tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace morvane::daemon::discovery {

class MdnsError : public core::Error {
 public:
  enum class Kind { Start, InvalidRecord, Register, Browse };
  MdnsError(Kind kind, std::string text) : core::Error(std::move(text)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ServiceRegistration {
  std::string type;           // "_morvane._tcp.local."
  std::string instance_name;  // "morvane-" and the start of the peer id
  std::string host_name;      // "{hostname}.local."
  // The host label taken when another node holds host_name: one of this
  // node's own, so that two nodes claiming one name at the same moment (both
  // of which may lose the tie) do not move on to the same next name, and the
  // next, for ever. Empty: the stack's own next name.
  std::string host_label_on_conflict;
  std::string address;        // the local IP, "" when unknown
  uint16_t port = 0;
  std::map<std::string, std::string> txt;
};

// A resolved service instance as the network announced it: nothing in it is
// checked yet.
struct ResolvedService {
  std::string full_name;
  std::string host_name;
  uint16_t port = 0;
  std::vector<std::string> addresses;  // standard text forms, in no set order
  std::map<std::string, std::string> txt;  // value bytes as received
};

struct BrowseEvent {
  enum class Kind { SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped };
  Kind kind = Kind::SearchStarted;
  ResolvedService service;  // ServiceResolved
  std::string full_name;    // ServiceFound, ServiceRemoved
};

// Browse events as the stack delivers them.
class BrowseReceiver {
 public:
  virtual ~BrowseReceiver() = default;
  // Blocks for the next event; nothing once the stack stopped delivering.
  virtual std::optional<BrowseEvent> next() = 0;
  // No more events: next() gives what is left, then nothing.
  virtual void close() = 0;
};

class MdnsService {
 public:
  virtual ~MdnsService() = default;
  // Publishes one instance. Throws MdnsError (InvalidRecord for a record the
  // stack cannot publish, Register when publishing fails).
  virtual void register_service(const ServiceRegistration& registration) = 0;
  // Starts browsing `type`. Throws MdnsError (Browse).
  virtual std::shared_ptr<BrowseReceiver> browse(const std::string& type) = 0;
};

// Creates and starts a stack (its own thread). Throws MdnsError (Start).
using MdnsFactory = std::function<std::shared_ptr<MdnsService>()>;

// The daemon's stack: avahi's embeddable core, no daemon, no D-Bus.
std::shared_ptr<MdnsService> start_avahi_mdns();

}  // namespace morvane::daemon::discovery
