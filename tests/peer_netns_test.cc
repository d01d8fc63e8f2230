// Two daemons, each in its own network namespace, exchange a shard and a
// manifest snapshot over real TCP. The requests come from a small peer
// client on daemon A's side of the link (its address, its peer id), so the
// serving daemon judges them exactly as it would judge A's own. Needs root
// and `ip netns`; skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/protocol/codec.h"
#include "testing/daemon_process.h"
#include "testing/netns.h"
#include "testing/peer_client.h"
#include "testing/random_data.h"

namespace {

using morvane::core::Bytes;
using morvane::core::P2pMessage;
using morvane::testing::DaemonProcess;
using morvane::testing::PeerClient;
using morvane::testing::TwoNamespaces;
namespace msg = morvane::core::p2p;

struct Daemon : DaemonProcess {
  Daemon(const std::string& ns, const std::string& ip) : DaemonProcess(MORVANE_DAEMON_PATH) {
    netns = ns;
    listen_host = ip;
  }
};

Bytes random_bytes(size_t n) { return morvane::testing::random_bytes(n, 42); }

TEST(PeerNetns, ADaemonStoresAShardAndASnapshotOnAnotherAndFetchesBoth) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TwoNamespaces net("mvpeer");
  if (!net.ok) GTEST_SKIP() << "ip netns with veth links is not available here";
  Daemon a(net.a, TwoNamespaces::kIpA), b(net.b, TwoNamespaces::kIpB);
  a.start();
  b.start();
  const std::string id_a = a.peer_id();
  ASSERT_EQ(id_a.size(), 64u);

  const std::string fragment = std::string(64, 'e') + "_3";
  const Bytes shard = random_bytes(300 * 1024);
  const Bytes snapshot = random_bytes(4096);
  const auto began = std::chrono::steady_clock::now();
  std::vector<P2pMessage> replies;
  std::string failure;
  ASSERT_TRUE(morvane::testing::run_in_netns(net.a, [&] {
    try {
      // A's address, its peer port and its id: B lists A, as after A's own AddPeer.
      for (const P2pMessage& m : std::vector<P2pMessage>{
               msg::AddPeer{a.p2p_port(), id_a, 30}, msg::StoreShard{fragment, id_a, shard},
               msg::GetShard{fragment}, msg::StoreManifest{id_a, snapshot}, msg::FetchManifest{id_a}}) {
        // One connection per request, as the daemons send them.
        PeerClient to_b(TwoNamespaces::kIpB, b.p2p_port());
        replies.push_back(to_b.ask(m));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }));
  ASSERT_EQ(failure, "");
  ASSERT_EQ(replies.size(), 5u);
  const std::string addr_a = std::string(TwoNamespaces::kIpA) + ":" + std::to_string(a.p2p_port());
  EXPECT_EQ(replies[0], P2pMessage(msg::Ack{addr_a}));
  EXPECT_EQ(replies[1], P2pMessage(msg::Ack{fragment}));
  EXPECT_EQ(replies[2], P2pMessage(msg::ShardData{fragment, shard}));
  EXPECT_EQ(replies[3], P2pMessage(msg::Ack{id_a}));
  EXPECT_EQ(replies[4], P2pMessage(msg::ManifestSnapshot{id_a, snapshot}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));

  // The shard sits in B's own store.
  const auto stored = b.call("GET", "/shards/" + fragment);
  EXPECT_EQ(stored.status, 200);
  EXPECT_TRUE(stored.body == std::string(shard.begin(), shard.end()));
}

}  // namespace
