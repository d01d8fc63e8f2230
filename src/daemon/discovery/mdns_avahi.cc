// The daemon's multicast-DNS stack on avahi's embeddable core: an
// AvahiServer on a threaded poll (its own thread), no avahi daemon and no
// D-Bus. Every call into avahi from outside its thread holds the poll lock;
// avahi's callbacks run on its thread with the lock held.
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <spdlog/spdlog.h>

#include <map>
#include <string>

#include "daemon/discovery/browse_queue.h"
#include "daemon/discovery/local_discovery.h"
#include "daemon/logging/logging.h"

namespace morvane::daemon::discovery {

namespace {

// Longest avahi message kept in the log.
constexpr size_t kMaxAvahiLogBytes = 1024;

// avahi's own messages go to the responder's log target (off by default).
// They may quote names off the network: control characters are replaced.
void avahi_log_to_target(AvahiLogLevel level, const char* raw) {
  auto log = logger(kTargetMdnsResponder);
  const std::string text = printable(raw ? raw : "", kMaxAvahiLogBytes);
  switch (level) {
    case AVAHI_LOG_ERROR:
      log->error("{}", text);
      break;
    case AVAHI_LOG_WARN:
      log->warn("{}", text);
      break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO:
      log->info("{}", text);
      break;
    default:
      log->debug("{}", text);
  }
}

// "_morvane._tcp.local." as avahi takes it: the type and the domain apart.
struct TypeAndDomain {
  std::string type, domain;
};
TypeAndDomain split_type(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  const std::string suffix = ".local";
  if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return {text.substr(0, text.size() - suffix.size()), "local"};
  }
  return {text, "local"};
}

// "{label}.local." as a bare host label.
std::string host_label(std::string name) {
  for (const char* suffix : {".local.", ".local"}) {
    const std::string s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      return name.substr(0, name.size() - s.size());
    }
  }
  return name;
}

// Browse events waiting for the browse loop at most; avahi's thread drops
// what comes beyond.
constexpr size_t kPendingEvents = 1024;

// Resolver attempts for one sighting of an instance.
constexpr int kResolveAttempts = 5;

class AvahiMdns : public MdnsService {
 public:
  AvahiMdns() {
    avahi_set_log_function(&avahi_log_to_target);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) throw MdnsError(MdnsError::Kind::Start, "cannot create the poll thread");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_addresses = 1;
    int error = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, &AvahiMdns::on_server, this, &error);
    avahi_server_config_free(&config);
    if (!server_) {
      avahi_threaded_poll_free(poll_);
      throw MdnsError(MdnsError::Kind::Start, avahi_strerror(error));
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_server_free(server_);
      avahi_threaded_poll_free(poll_);
      throw MdnsError(MdnsError::Kind::Start, "cannot start the poll thread");
    }
  }

  ~AvahiMdns() override {
    avahi_threaded_poll_stop(poll_);
    if (browser_) avahi_s_service_browser_free(browser_);
    if (group_) avahi_s_entry_group_free(group_);
    avahi_server_free(server_);
    avahi_threaded_poll_free(poll_);
    if (events_) events_->close();
  }

  void register_service(const ServiceRegistration& reg) override {
    const auto td = split_type(reg.type);
    const std::string label = host_label(reg.host_name);
    if (!avahi_is_valid_service_name(reg.instance_name.c_str())) {
      throw MdnsError(MdnsError::Kind::InvalidRecord, "invalid instance name " + reg.instance_name);
    }
    if (!avahi_is_valid_service_type_strict(td.type.c_str())) {
      throw MdnsError(MdnsError::Kind::InvalidRecord, "invalid service type " + reg.type);
    }
    if (!avahi_is_valid_host_name(label.c_str())) {
      throw MdnsError(MdnsError::Kind::InvalidRecord, "invalid host name " + reg.host_name);
    }
    Lock lock(poll_);
    name_ = reg.instance_name;
    type_ = td.type;
    domain_ = td.domain;
    port_ = reg.port;
    txt_.clear();
    for (const auto& [k, v] : reg.txt) txt_.push_back(k + "=" + v);
    conflict_label_ = reg.host_label_on_conflict;
    if (!conflict_label_.empty() && !avahi_is_valid_host_name(conflict_label_.c_str())) conflict_label_.clear();
    registered_ = true;
    if (label != avahi_server_get_host_name(server_)) {
      // Re-announces the host; the service follows once the server runs.
      const int r = avahi_server_set_host_name(server_, label.c_str());
      if (r < 0 && r != AVAHI_ERR_NO_CHANGE) {
        throw MdnsError(MdnsError::Kind::Register, avahi_strerror(r));
      }
    }
    if (avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING) {
      if (const int r = publish(); r < 0) throw MdnsError(MdnsError::Kind::Register, avahi_strerror(r));
    }
  }

  std::shared_ptr<BrowseReceiver> browse(const std::string& type) override {
    const auto td = split_type(type);
    Lock lock(poll_);
    if (browser_) throw MdnsError(MdnsError::Kind::Browse, "already browsing");
    events_ = std::make_shared<BrowseQueue>(kPendingEvents);
    browser_ = avahi_s_service_browser_prepare(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, td.type.c_str(),
                                               td.domain.c_str(), AvahiLookupFlags(0), &AvahiMdns::on_browse,
                                               this);
    if (!browser_) throw MdnsError(MdnsError::Kind::Browse, avahi_strerror(avahi_server_errno(server_)));
    avahi_s_service_browser_start(browser_);
    return events_;
  }

 private:
  struct Lock {
    explicit Lock(AvahiThreadedPoll* p) : p(p) { avahi_threaded_poll_lock(p); }
    ~Lock() { avahi_threaded_poll_unlock(p); }
    AvahiThreadedPoll* p;
  };

  // (Re)publishes the service; avahi's thread or the lock holder only.
  int publish() {
    if (!group_) {
      group_ = avahi_s_entry_group_new(server_, &AvahiMdns::on_group, this);
      if (!group_) return avahi_server_errno(server_);
    }
    avahi_s_entry_group_reset(group_);
    AvahiStringList* txt = nullptr;
    for (const auto& item : txt_) txt = avahi_string_list_add(txt, item.c_str());
    int r = avahi_server_add_service_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AvahiPublishFlags(0), name_.c_str(), type_.c_str(),
                                            domain_.c_str(), nullptr, port_, txt);
    avahi_string_list_free(txt);
    if (r >= 0) r = avahi_s_entry_group_commit(group_);
    return r;
  }

  // Another node took our host name, or claimed it at the same moment: the
  // first time, take this node's own label ("host-1a2b3c4d"); two nodes
  // started together with one host name each lose the tie on one of their
  // records, and moving both to the same next name ("host-2", "host-3", ...)
  // repeats the tie for ever. After that, the next name ("host-1a2b3c4d-2").
  static void on_server(AvahiServer* s, AvahiServerState state, void* self_ptr) {
    auto* self = static_cast<AvahiMdns*>(self_ptr);
    if (state == AVAHI_SERVER_COLLISION) {
      const std::string current = avahi_server_get_host_name(s);
      if (!self->conflict_label_.empty() && current.rfind(self->conflict_label_, 0) != 0) {
        avahi_server_set_host_name(s, self->conflict_label_.c_str());
        return;
      }
      char* alt = avahi_alternative_host_name(current.c_str());
      avahi_server_set_host_name(s, alt);
      avahi_free(alt);
    } else if (state == AVAHI_SERVER_REGISTERING) {
      if (self->group_) avahi_s_entry_group_reset(self->group_);
    } else if (state == AVAHI_SERVER_RUNNING && self->registered_) {
      self->server_ = s;  // the callback may come before avahi_server_new returned
      if (const int r = self->publish(); r < 0) {
        logger(kTargetDiscovery)->warn("mDNS: register failed: {}", avahi_strerror(r));
      }
    }
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self_ptr) {
    auto* self = static_cast<AvahiMdns*>(self_ptr);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      char* alt = avahi_alternative_service_name(self->name_.c_str());
      self->name_ = alt;
      avahi_free(alt);
      self->publish();
    }
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                        void* self_ptr) {
    auto* self = static_cast<AvahiMdns*>(self_ptr);
    BrowseEvent e;
    switch (event) {
      case AVAHI_BROWSER_NEW:
        e.kind = BrowseEvent::Kind::ServiceFound;
        e.full_name = full_name(name, type, domain);
        self->events_->offer(e);
        // Tracked for retries up to a bound: a network announcing ever new
        // names gets one attempt for each beyond it.
        if (self->resolving_.size() < kPendingEvents) self->resolving_[sighting(iface, proto, name, type, domain)] = 0;
        self->resolve(iface, proto, name, type, domain);
        return;
      case AVAHI_BROWSER_REMOVE:
        e.kind = BrowseEvent::Kind::ServiceRemoved;
        e.full_name = full_name(name, type, domain);
        self->resolving_.erase(sighting(iface, proto, name, type, domain));
        break;
      case AVAHI_BROWSER_FAILURE:
        e.kind = BrowseEvent::Kind::SearchStopped;
        break;
      default:
        return;  // "all for now", "cache exhausted": nothing to act on
    }
    self->events_->offer(std::move(e));
  }

  // One sighting of an instance: the interface and protocol it was seen on
  // and its names.
  static std::string sighting(AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type,
                              const char* domain) {
    return std::to_string(iface) + "/" + std::to_string(proto) + "/" + (name ? name : "") + "/" +
           (type ? type : "") + "/" + (domain ? domain : "");
  }

  // Resolves a sighting: the address of the protocol the instance was seen
  // on, so an IPv4 sighting resolves to an IPv4 address rather than to
  // whichever (often link-local IPv6) address answers first. Freed in its
  // callback; avahi frees what is left with the server.
  void resolve(AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type, const char* domain) {
    avahi_s_service_resolver_new(server_, iface, proto, name, type, domain, proto, AvahiLookupFlags(0),
                                 &AvahiMdns::on_resolve, this);
  }

  static void on_resolve(AvahiSServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* host_name, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* self_ptr) {
    auto* self = static_cast<AvahiMdns*>(self_ptr);
    const auto seen = self->resolving_.find(sighting(iface, proto, name, type, domain));
    if (event != AVAHI_RESOLVER_FOUND) {
      // The instance was announced, but its records did not all come in
      // time (the resolver's own bound is short; a loaded peer answers
      // late): asked again while it is still announced, a few times, or it
      // would stay unlisted until it announces itself anew.
      // The names belong to the resolver: copied before it is freed.
      const std::string again[3] = {name ? name : "", type ? type : "", domain ? domain : ""};
      avahi_s_service_resolver_free(r);
      if (seen == self->resolving_.end()) return;
      if (++seen->second >= kResolveAttempts) {
        logger(kTargetDiscovery)->debug("mDNS: cannot resolve {}: {}", printable(again[0]),
                                        avahi_strerror(avahi_server_errno(self->server_)));
        self->resolving_.erase(seen);
        return;
      }
      self->resolve(iface, proto, again[0].c_str(), again[1].c_str(), again[2].c_str());
      return;
    }
    if (seen != self->resolving_.end()) self->resolving_.erase(seen);
    if (a) {
      BrowseEvent e;
      e.kind = BrowseEvent::Kind::ServiceResolved;
      e.service.full_name = full_name(name, type, domain);
      e.service.host_name = host_name ? host_name : "";
      e.service.port = port;
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(text, sizeof text, a);
      e.service.addresses.emplace_back(text);
      for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
        e.service.txt.emplace(key, value ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
      }
      self->events_->offer(std::move(e));
    }
    avahi_s_service_resolver_free(r);
  }

  static std::string full_name(const char* name, const char* type, const char* domain) {
    char joined[AVAHI_DOMAIN_NAME_MAX] = {};
    if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0) return name ? name : "";
    return joined;
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::shared_ptr<BrowseQueue> events_;
  bool registered_ = false;
  std::string name_, type_, domain_;
  std::string conflict_label_;  // this node's own host label after a conflict
  uint16_t port_ = 0;
  std::vector<std::string> txt_;
  // Sightings announced and not yet resolved: the failed attempts of each.
  std::map<std::string, int> resolving_;
};

}  // namespace

std::shared_ptr<MdnsService> start_avahi_mdns() { return std::make_shared<AvahiMdns>(); }

}  // namespace morvane::daemon::discovery
