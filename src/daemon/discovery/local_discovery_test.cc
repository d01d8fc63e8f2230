/*
 * Checks how mDNS browse events become entries in the discovered list, storage peers or nothing,
 * and how start-up publishes the node and begins browsing. Discovering hands events straight to
 * handle_discovery_event and blocks until each is handled, so a test can read the list on its next
 * line. StartingDiscovery goes through start_local_discovery with FakeMdns, whose queue carries
 * events to the browse loop; handling is asynchronous there, so a test waits for a log line before
 * it looks at the list. Both fixtures use one runtime, AppState and quota database per test, and
 * many results are checked through captured log text.
 */
#include "daemon/discovery/local_discovery.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>


#include "core/db/quota_db.h"
#include "daemon/discovery/browse_queue.h"
#include "daemon/logging/log_capture.h"
#include "daemon/node/app_state.h"
#include "daemon/node/test_node.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/routes/discovery_routes.h"
#include "testing/temp_root.h"
#include "testing/node_runtime.h"

namespace morvane::daemon::discovery {
namespace {

using Kind = BrowseEvent::Kind;

const std::string kOwnId(64, 'a');
const std::string kOtherId(64, 'b');

// The defaults make a record that passes the checks, so a test changes just the part it is about.
// A peer_id of nullopt leaves the TXT key out, while an empty string sends the key with an empty
// value: two separate cases for the handler.
BrowseEvent resolved(std::vector<std::string> addresses, std::optional<std::string> peer_id = kOtherId,
                     std::string host = "nas.local.", uint16_t port = 7474) {
  BrowseEvent e;
  e.kind = Kind::ServiceResolved;
  e.service.full_name = "morvane-bbbbbbbb._morvane._tcp.local";
  e.service.host_name = std::move(host);
  e.service.port = port;
  e.service.addresses = std::move(addresses);
  if (peer_id) e.service.txt["peer_id"] = *peer_id;
  return e;
}

// A test node with a live peer list and room for three discovered nodes.
class Discovering : public ::testing::Test {
 protected:
  // rt_ must be declared before sim_: members are initialized in declaration order, and sim_ takes
  // its executor from rt_.
  Discovering() : rt_(2, 2), sim_(rt_.io().get_executor(), real_clock()) {
    daemon::testing::TestNodeOptions o;
    o.peer_id = kOwnId;
    o.live_peers = {"192.0.2.9:7474"};
    o.services.max_discovered = 3;
    node_ = std::make_unique<daemon::testing::TestNode>(rt_.io().get_executor(), morvane::testing::real_env(),
                                                        sim_.host("192.0.2.1"),
                                                        morvane::testing::test_node_runtime(), std::move(o));
    state_ = node_->state();
    quota_ = node_->quota();
  }

  // Returns after the handler's coroutine has finished, so listed() and the log already show the
  // outcome.
  void handle(BrowseEvent e, bool auto_add = false) {
    rt_.block_on(handle_discovery_event(std::move(e), discovery_deps(state_), kOwnId, auto_add));
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& p : state_->discovery.get().discovered()) out.push_back(p.addr);
    return out;
  }

  const std::filesystem::path& dir() const { return node_->dir(); }

  // Destruction runs in reverse: the shared handles go first, then the node, then the network, and
  // the runtime whose executor they were given goes last.
  Runtime rt_;
  p2p::SimNetwork sim_;
  std::unique_ptr<daemon::testing::TestNode> node_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<core::QuotaDb> quota_;
};

TEST(DiscoveryNames, InstanceAndHostNames) {
  EXPECT_EQ(instance_name_for(kOwnId), "morvane-aaaaaaaa");
  // An id shorter than eight bytes is used whole.
  EXPECT_EQ(instance_name_for("ab12c"), "morvane-ab12c");
  EXPECT_EQ(instance_name_for("abcdefg\xC3\xA9xyz"), "morvane-abcdefg");  // é would straddle byte 8
  EXPECT_EQ(host_name_for("nas\n"), "nas.local.");
  EXPECT_EQ(host_name_for("  nas  \r\n"), "nas.local.");
  EXPECT_EQ(host_name_for(""), "morvane-node.local.");
  // Trimming comes before the empty check, so a file holding just whitespace gets the same
  // fallback name as an empty or absent one.
  EXPECT_EQ(host_name_for(" \n"), "morvane-node.local.");
  EXPECT_EQ(host_name_for(std::nullopt), "morvane-node.local.");
}

// Two nodes with one host name that claim it at the same moment may both lose
// the tie: each must move to a name of its own, never to the same next one.
TEST(DiscoveryNames, AHostNameInConflictGivesWayToOneOfTheNodesOwn) {
  // The capital B shows that the id is lower-cased for the label: "B1cccccc" becomes "b1cccccc".
  const std::string id_a(64, 'a'), id_b = "B1" + std::string(62, 'c');
  EXPECT_EQ(host_label_on_conflict("nas.local.", id_a), "nas-aaaaaaaa");
  EXPECT_EQ(host_label_on_conflict("nas.local.", id_b), "nas-b1cccccc");
  EXPECT_NE(host_label_on_conflict("nas.local.", id_a), host_label_on_conflict("nas.local.", id_b));
  // Characters that are not letters or digits are dropped from the id, here the hyphen, and what
  // remains may be shorter than eight.
  EXPECT_EQ(host_label_on_conflict("morvane-node.local.", "ab-12"), "morvane-node-ab12");
  EXPECT_EQ(host_label_on_conflict("nas.local.", "--"), "");  // the stack's own next name
  // A long label is cut so the whole stays one label of at most 63 bytes,
  // never inside a character.
  const std::string longest = host_label_on_conflict(std::string(60, 'h') + ".local.", id_a);
  // 60 bytes plus a hyphen and eight id characters would be 69. The label is cut to 54, as 54 + 1
  // + 8 = 63.
  EXPECT_EQ(longest, std::string(54, 'h') + "-aaaaaaaa");
  const std::string wide = host_label_on_conflict(std::string(53, 'h') + "\xC3\xA9" + ".local.", id_a);
  // The label has 55 bytes and 54 would fit, but byte 54 is the first half of a two-byte
  // character. The cut moves back to 53, giving 62 bytes in all.
  EXPECT_EQ(wide, std::string(53, 'h') + "-aaaaaaaa");
}

TEST(DiscoveryAddresses, OnlyAddressesAnotherNodeCanDial) {
  for (const char* ip : {"192.168.1.20", "10.0.0.5", "198.51.100.7", "2001:db8::7", "::ffff:192.168.1.20"}) {
    EXPECT_TRUE(usable_discovered_ip(ip)) << ip;
  }
  for (const char* ip : {"0.0.0.0", "0.1.2.3", "127.0.0.1", "127.9.9.9", "169.254.169.254", "169.254.1.1",
                         "224.0.0.251", "239.255.255.250", "::", "::1", "::ffff:127.0.0.1", "::ffff:169.254.169.254",
                         "fe80::1", "febf::1", "ff02::fb", "fd00:ec2::254", "", "nas.local", "192.168.1.20:7474"}) {
    EXPECT_FALSE(usable_discovered_ip(ip)) << ip;
  }
}

TEST(DiscoveryAddresses, PrintableHostNames) {
  EXPECT_EQ(printable("nas.local."), "nas.local.");
  EXPECT_EQ(printable("evil\x1b[2J\r\n.local."), "evil?[2J??.local.");
  // U+009B is a control character of two bytes and becomes a single question mark. The literal is
  // split because the hex escape would otherwise take in the digits 31 that follow.
  EXPECT_EQ(printable("c1\xC2\x9B" "31m\x7F"), "c1?31m?");
  EXPECT_EQ(printable("h\xC3\xA9te"), "h\xC3\xA9te");
  EXPECT_EQ(printable(std::string(300, 'x')).size(), kMaxHostNameBytes);
}

TEST_F(Discovering, ResolvedRecordsAreCheckedBeforeTheyAreListed) {
  LogCapture logs(debug_log_filter());
  // One unusable address does not spoil the record: loopback is skipped and the other address is
  // listed.
  handle(resolved({"127.0.0.1", "192.168.1.20"}));
  EXPECT_EQ(listed(), std::vector<std::string>{"192.168.1.20:7474"});
  EXPECT_EQ(logs.count("mDNS: discovered 192.168.1.20:7474 (peer_id bbbbbbbbbbbbbbbb…)"), 1u);
  // Resolved again: still one entry, one log line.
  handle(resolved({"192.168.1.20"}));
  EXPECT_EQ(logs.count("mDNS: discovered"), 1u);

  // Records that change nothing.
  for (auto e : {resolved({"192.168.1.30"}, kOwnId), resolved({"192.168.1.30"}, std::nullopt),
                 resolved({"192.168.1.30"}, ""), resolved({"192.168.1.30"}, "not hex at all, 64 chars......"),
                 resolved({"192.168.1.30"}, std::string(15, 'c')), resolved({"192.168.1.30"}, "\xff\xfe"),
                 resolved({"::1", "fe80::1", "169.254.169.254", "::ffff:127.0.0.1", "224.0.0.251", "0.0.0.0"})}) {
    handle(e);
  }
  BrowseEvent removed;
  removed.kind = Kind::ServiceRemoved;
  // A removal carries its name in the event's own full_name, not in service. The escape byte must
  // reach the log as a question mark.
  removed.full_name = "morvane-bbbbbbbb\x1b[31m._morvane._tcp.local";
  handle(removed);
  for (Kind k : {Kind::SearchStarted, Kind::ServiceFound, Kind::SearchStopped}) {
    BrowseEvent e;
    e.kind = k;
    handle(e);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{"192.168.1.20:7474"});
  EXPECT_TRUE(logs.has("mDNS: removed morvane-bbbbbbbb?[31m._morvane._tcp.local")) << logs.text();

  // A node already in the live list is not listed again.
  handle(resolved({"192.0.2.9"}));
  EXPECT_TRUE(logs.has("mDNS: 192.0.2.9:7474 already in peer list"));
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(Discovering, TheListIsCappedAndHostNamesArePrintable) {
  handle(resolved({"192.168.1.1", "192.168.1.2"}, kOtherId, "evil\x1b]0;pwned\x07.local."));
  handle(resolved({"2001:db8::3", "192.168.1.4", "192.168.1.5"}));
  // The cap counts addresses across events, even for one peer id: two from the first record, then
  // one of three from the second. The order of arrival is kept.
  EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.1.1:7474", "192.168.1.2:7474", "2001:db8::3:7474"}));
  EXPECT_EQ(state_->discovery.get().discovered()[0].hostname, "evil?]0;pwned?.local.");
}

TEST_F(Discovering, AutoAddMakesAStoragePeerAndListsNothing) {
  LogCapture logs;
  // An older row for the same peer id, with another address and values unlike the defaults, so the
  // checks below can tell what is kept from what is overwritten.
  quota_->upsert_peer(core::PeerRecord{kOtherId, "192.168.1.99:7474", 42.0, 1, 5, 5, 30});
  handle(resolved({"192.168.1.20"}), /*auto_add=*/true);
  // By now the address is in the live peer list, so the repeat must not log a second addition.
  handle(resolved({"192.168.1.20"}), /*auto_add=*/true);
  EXPECT_EQ(state_->peers().list(), (std::vector<std::string>{"192.0.2.9:7474", "192.168.1.20:7474"}));
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(logs.count("mDNS: auto-added 192.168.1.20:7474 (peer_id bbbbbbbbbbbbbbbb…)"), 1u);
  const auto rows = quota_->list_peers();
  // Still one row: the peer id is the key, so the new address replaces the old one. Must be an
  // ASSERT, as rows[0] is read next.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].addr, "192.168.1.20:7474");
  EXPECT_EQ(rows[0].reliability_score, 42.0);  // kept
  // The stored 30 gives way to 180, and the contributed bytes go from 5 back to 0; the score alone
  // carries over among the values checked here.
  EXPECT_EQ(rows[0].threshold_days, 180u);
  EXPECT_EQ(rows[0].contributed_bytes, 0u);
}

// A known peer answering on another address (its machine's other
// interface) is no new find: not listed, and a find that has become a peer
// since is no longer shown.
TEST_F(Discovering, AKnownPeerUnderAnotherAddressIsNotANewFind) {
  const std::string carol(64, 'c');
  quota_->upsert_peer(core::PeerRecord{kOtherId, "198.51.100.2:7474", 100.0, 1, 0, 0, 180});
  handle(resolved({"192.168.1.20"}));
  handle(resolved({"192.168.1.30"}, carol));
  EXPECT_EQ(listed(), std::vector<std::string>{"192.168.1.30:7474"});
  quota_->upsert_peer(core::PeerRecord{carol, "198.51.100.3:7474", 100.0, 1, 0, 0, 180});
  // No event came after carol was stored, so the route itself must compare the list with the
  // database on each request.
  EXPECT_EQ(rt_.block_on(handle_discovered_peers(state_->discovery, state_->databases())).body, "[]");
}

TEST_F(Discovering, RouteListsTheDiscoveredPeersInOrder) {
  EXPECT_EQ(rt_.block_on(handle_discovered_peers(state_->discovery, state_->databases())).body, "[]");
  handle(resolved({"192.168.1.20"}, kOtherId, "nas\"1.local."));
  auto r = rt_.block_on(handle_discovered_peers(state_->discovery, state_->databases()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // Compared as exact text, which also fixes the order of the keys and the escaping of the quote
  // in the host name.
  EXPECT_EQ(r.body, "[{\"addr\":\"192.168.1.20:7474\",\"peer_id\":\"" + kOtherId +
                        "\",\"hostname\":\"nas\\\"1.local.\"}]");
}

// ---- start-up against a fake stack ----

class FakeMdns : public MdnsService {
 public:
  std::optional<MdnsError> register_error, browse_error;
  std::vector<ServiceRegistration> registered;
  std::vector<std::string> browsed;

  void register_service(const ServiceRegistration& r) override {
    // Throws before recording, so registered holds successful calls only; browse() does the same.
    if (register_error) throw *register_error;
    registered.push_back(r);
  }
  std::shared_ptr<BrowseReceiver> browse(const std::string& type) override {
    if (browse_error) throw *browse_error;
    browsed.push_back(type);
    return events;
  }
  void deliver(BrowseEvent e) { ASSERT_TRUE(events->offer(std::move(e))); }
  void stop() { events->close(); }

  // Made with the fake rather than in browse(), so the test and the browse loop hold the same
  // queue.
  std::shared_ptr<BrowseQueue> events = std::make_shared<BrowseQueue>(1024);
};

class StartingDiscovery : public Discovering {
 protected:
  StartingDiscovery() {
    morvane::testing::write_text(dir() / "hostname", "nas\n");
    setup_.peer_id = kOwnId;
    setup_.p2p_port = 7474;
    setup_.scan_mode = "auto";
    setup_.local_ip = [] { return std::string("192.0.2.1"); };
    setup_.hostname_file = dir() / "hostname";
    setup_.start_mdns = [this] { return mdns_; };
  }
  // Runs before the members and the base's runtime are destroyed. Closing the queue lets a reader
  // waiting in next() come to an end.
  ~StartingDiscovery() override { mdns_->stop(); }

  void start() { start_local_discovery(rt_.io().get_executor(), setup_, discovery_deps(state_)); }
  // Runs the runtime until `done` holds (or 5 s pass).
  void run_until(std::function<bool()> done) { rt_.block_on(poll_until(std::move(done))); }
  // Takes done by value, so the coroutine owns it across its suspensions. 500 waits of 10 ms make
  // the 5 s; running out of time is not reported here, so the caller's next check has to catch it.
  static awaitable<void> poll_until(std::function<bool()> done) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !done(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  std::shared_ptr<FakeMdns> mdns_ = std::make_shared<FakeMdns>();
  DiscoverySetup setup_;
};

TEST_F(StartingDiscovery, DisabledStartsNothing) {
  LogCapture logs;
  bool started = false;
  setup_.scan_mode = "disabled";
  setup_.start_mdns = [&started]() -> std::shared_ptr<MdnsService> {
    started = true;
    return nullptr;
  };
  start();
  EXPECT_FALSE(started);
  EXPECT_TRUE(logs.has("mDNS: discovery disabled by config"));
}

TEST_F(StartingDiscovery, PublishesTheNodeAndListsWhatTheBrowserFinds) {
  LogCapture logs(debug_log_filter());
  setup_.scan_mode = "manual";
  start();
  // Registration is done before start() returns, so no polling is needed here.
  ASSERT_EQ(mdns_->registered.size(), 1u);
  const auto& r = mdns_->registered[0];
  EXPECT_EQ(r.type, "_morvane._tcp.local.");
  EXPECT_EQ(r.instance_name, "morvane-aaaaaaaa");
  EXPECT_EQ(r.host_name, "nas.local.");
  EXPECT_EQ(r.host_label_on_conflict, "nas-aaaaaaaa");
  EXPECT_EQ(r.address, "192.0.2.1");
  EXPECT_EQ(r.port, 7474);
  EXPECT_EQ(r.txt, (std::map<std::string, std::string>{{"peer_id", kOwnId}}));
  EXPECT_EQ(mdns_->browsed, std::vector<std::string>{"_morvane._tcp.local."});
  EXPECT_TRUE(logs.has("mDNS: registered morvane-aaaaaaaa at 192.0.2.1:7474 (nas.local.)"));
  // Manual mode turns auto_add off, which is why the finds below end up in the list and not among
  // the peers.
  EXPECT_TRUE(logs.has("mDNS: discovery active (mode=manual, auto_add=false)"));

  // More events than the handler's queue holds; the last one, a known peer,
  // shows when all were handled.
  for (int i = 1; i <= 80; ++i) mdns_->deliver(resolved({"192.168.2." + std::to_string(i)}));
  mdns_->deliver(resolved({"192.0.2.9"}));
  run_until([&logs] { return logs.has("mDNS: 192.0.2.9:7474 already in peer list"); });
  // Of the 80 addresses the first three fill the list, and the rest are handled without being
  // listed.
  EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.2.1:7474", "192.168.2.2:7474", "192.168.2.3:7474"}));
}

TEST_F(StartingDiscovery, FailuresOfTheStackAreLoggedAndNeverThrown) {
  struct Case {
    std::function<void(FakeMdns&)> arrange;
    bool factory_fails;
    std::string warning;
    // A failed registration still leaves browsing on, so the node can find others; without a stack
    // or a browser, discovery is not active.
    bool active;
  };
  const Case cases[] = {
      {[](FakeMdns&) {}, true, "mDNS: cannot start daemon: no sockets", false},
      {[](FakeMdns& m) { m.register_error = MdnsError(MdnsError::Kind::InvalidRecord, "bad name"); }, false,
       "mDNS: ServiceInfo error: bad name", true},
      {[](FakeMdns& m) { m.register_error = MdnsError(MdnsError::Kind::Register, "collision"); }, false,
       "mDNS: register failed: collision", true},
      {[](FakeMdns& m) { m.browse_error = MdnsError(MdnsError::Kind::Browse, "no browser"); }, false,
       "mDNS: browse failed: no browser", false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a warning from an earlier one cannot satisfy this one.
    LogCapture logs;
    // A new fake too, since stop() closes its queue for good.
    auto mdns = std::make_shared<FakeMdns>();
    c.arrange(*mdns);
    setup_.start_mdns = [&]() -> std::shared_ptr<MdnsService> {
      if (c.factory_fails) throw MdnsError(MdnsError::Kind::Start, "no sockets");
      return mdns;
    };
    EXPECT_NO_THROW(start());
    EXPECT_TRUE(logs.has(c.warning)) << logs.text();
    EXPECT_EQ(logs.has("mDNS: discovery active"), c.active) << c.warning;
    // The fixture's destructor stops mdns_ only, so this case's own queue has to be closed here.
    mdns->stop();
  }
}

}  // namespace
}  // namespace morvane::daemon::discovery
