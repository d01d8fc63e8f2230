#include "daemon/discovery/browse_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvane::daemon::discovery {
namespace {

BrowseEvent removed(std::string name) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::ServiceRemoved;
  e.full_name = std::move(name);
  return e;
}

TEST(BrowseQueue, BoundedOffersWaitingPushesAndADrainingClose) {
  BrowseQueue q(2);
  EXPECT_TRUE(q.offer(removed("1")));
  EXPECT_TRUE(q.push(removed("2")));
  EXPECT_FALSE(q.offer(removed("dropped")));

  // A push into the full queue waits for the reader's room.
  std::thread writer([&] { EXPECT_TRUE(q.push(removed("3"))); });
  EXPECT_EQ(q.next()->full_name, "1");
  writer.join();

  // Closed: a writer waiting for room is let go and refused, later ones too;
  // what is queued is still read, then nothing.
  std::thread refused([&] { EXPECT_FALSE(q.push(removed("5"))); });
  q.close();
  refused.join();
  EXPECT_FALSE(q.offer(removed("6")));
  for (const char* name : {"2", "3"}) EXPECT_EQ(q.next()->full_name, name);
  EXPECT_EQ(q.next(), std::nullopt);
}

TEST(BrowseQueue, AnAwaitingReaderIsWokenFromAnotherThread) {
  Runtime rt(1, 1);
  BrowseQueue q(4, rt.io().get_executor());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.push(removed("a"));
    q.close();
  });
  std::vector<std::string> seen;
  rt.block_on([](BrowseQueue& q, std::vector<std::string>& seen) -> awaitable<void> {
    while (auto e = co_await q.pop()) seen.push_back(e->full_name);
  }(q, seen));
  writer.join();
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace morvane::daemon::discovery
