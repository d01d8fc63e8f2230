// A clock for the daemon's code whose time moves only when the test moves
// it. Timers fire in a fixed order (by deadline, then by the timer's
// creation, then by the wait's), their completions posted to the waiting
// coroutine's executor; nothing fires on its own. With the simulated
// network and a node's work on one thread, a scenario then replays exactly:
// run the io_context until nothing is ready, fire_next(), repeat.
//
// Pending waits hold no work on their executor, so io_context::poll() tells
// "everything waits for time" from "something is still running". Destroy
// the clock while the io_context still lives: the waits it drops give their
// coroutines back to that io_context.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/runtime/clock.h"

namespace morvane::testing {

class SimTime final : public daemon::Clock {
 public:
  // One firing: when (since the clock's start) and which timer (numbered in
  // order of creation).
  struct Fired {
    Duration at;
    uint64_t timer;
    bool operator==(const Fired&) const = default;
  };

  explicit SimTime(TimePoint start = TimePoint(std::chrono::hours(1)))
      : s_(std::make_shared<State>(start)) {}
  ~SimTime() override { drop_waits(); }
  SimTime(const SimTime&) = delete;
  SimTime& operator=(const SimTime&) = delete;

  TimePoint now() const override {
    std::lock_guard g(s_->m);
    return s_->now;
  }
  std::unique_ptr<daemon::Timer> timer(boost::asio::any_io_executor ex) override;

  // Moves the time to the earliest pending deadline (never back) and fires
  // every wait due then. False when nothing waits for a time (a wait until
  // TimePoint::max() ends only by a cancel).
  bool fire_next() {
    std::vector<std::function<void(boost::system::error_code)>> due;
    {
      std::lock_guard g(s_->m);
      if (s_->waits.empty()) return false;
      const TimePoint at = std::get<0>(s_->waits.begin()->first);
      if (at == TimePoint::max()) return false;
      if (at > s_->now) s_->now = at;
      while (!s_->waits.empty() && std::get<0>(s_->waits.begin()->first) <= s_->now) {
        auto node = s_->waits.extract(s_->waits.begin());
        s_->fired.push_back(Fired{s_->now - s_->start, node.mapped().timer});
        due.push_back(std::move(node.mapped().complete));
      }
    }
    for (auto& complete : due) complete({});
    return true;
  }
  // Moves the time forward by `by`, firing the waits due on the way in their
  // order (each group of one deadline at that deadline).
  void advance(Duration by) {
    const TimePoint until = now() + by;
    while (auto next = next_deadline()) {
      if (*next > until) break;
      fire_next();
    }
    std::lock_guard g(s_->m);
    if (until > s_->now) s_->now = until;
  }
  std::optional<TimePoint> next_deadline() const {
    std::lock_guard g(s_->m);
    if (s_->waits.empty() || std::get<0>(s_->waits.begin()->first) == TimePoint::max()) return std::nullopt;
    return std::get<0>(s_->waits.begin()->first);
  }
  size_t pending() const {
    std::lock_guard g(s_->m);
    return s_->waits.size();
  }
  // Every firing so far, in order.
  std::vector<Fired> fired() const {
    std::lock_guard g(s_->m);
    return s_->fired;
  }
  // Drops every pending wait without completing it (its coroutine is
  // destroyed with its io_context).
  void drop_waits() {
    std::map<Key, Wait> dropped;
    {
      std::lock_guard g(s_->m);
      dropped.swap(s_->waits);
    }
  }

 private:
  // (deadline, timer number, wait number)
  using Key = std::tuple<TimePoint, uint64_t, uint64_t>;
  struct Wait {
    uint64_t timer;
    std::function<void(boost::system::error_code)> complete;
  };
  struct State {
    explicit State(TimePoint t) : start(t), now(t) {}
    std::mutex m;
    const TimePoint start;
    TimePoint now;
    uint64_t next_timer = 0;
    uint64_t next_wait = 0;
    std::map<Key, Wait> waits;
    std::vector<Fired> fired;

    // Ends the waits matching `pick` with operation_aborted.
    template <class Pick>
    void abort(Pick pick) {
      std::vector<std::function<void(boost::system::error_code)>> ended;
      {
        std::lock_guard g(m);
        for (auto it = waits.begin(); it != waits.end();) {
          if (pick(it->first, it->second)) {
            ended.push_back(std::move(it->second.complete));
            it = waits.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& complete : ended) complete(boost::asio::error::operation_aborted);
    }
  };

  class SimTimer final : public daemon::Timer {
   public:
    SimTimer(std::shared_ptr<State> s, boost::asio::any_io_executor ex)
        : s_(std::move(s)), ex_(std::move(ex)) {
      std::lock_guard g(s_->m);
      id_ = s_->next_timer++;
      expiry_ = s_->now;
    }
    ~SimTimer() override { cancel(); }

    void expires_at(TimePoint at) override {
      cancel();
      expiry_ = at;
    }
    TimePoint expiry() const override { return expiry_; }
    boost::asio::awaitable<void> wait() override {
      auto init = [this](auto handler) { add(std::move(handler)); };
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(boost::system::error_code)>(std::move(init),
                                                                            boost::asio::use_awaitable);
    }
    void cancel() override {
      s_->abort([id = id_](const Key&, const Wait& w) { return w.timer == id; });
    }

   protected:
    TimePoint clock_now() const override {
      std::lock_guard g(s_->m);
      return s_->now;
    }

   private:
    template <class Handler>
    void add(Handler handler) {
      namespace asio = boost::asio;
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto ex = asio::get_associated_executor(handler, ex_);
      auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
      auto complete = [ex, held](boost::system::error_code ec) {
        asio::post(ex, [held, ec] {
          if (!*held) return;
          Handler h = std::move(**held);
          held->reset();
          std::move(h)(ec);
        });
      };
      uint64_t wait_id;
      {
        std::lock_guard g(s_->m);
        wait_id = s_->next_wait++;
        if (expiry_ > s_->now) {
          s_->waits.emplace(Key{expiry_, id_, wait_id}, Wait{id_, complete});
        } else {
          wait_id = UINT64_MAX;  // due already
        }
      }
      if (wait_id == UINT64_MAX) {
        complete({});
        return;
      }
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<State>(s_), wait_id](asio::cancellation_type) {
          if (auto s = weak.lock()) {
            s->abort([wait_id](const Key& k, const Wait&) { return std::get<2>(k) == wait_id; });
          }
        });
      }
    }

    std::shared_ptr<State> s_;
    boost::asio::any_io_executor ex_;
    uint64_t id_ = 0;
    TimePoint expiry_;
  };

  std::shared_ptr<State> s_;
};

inline std::unique_ptr<daemon::Timer> SimTime::timer(boost::asio::any_io_executor ex) {
  return std::make_unique<SimTimer>(s_, std::move(ex));
}

// Runs the handlers `io` has ready until none is left, then fires the next
// timer, and again, until done() holds. False when time ran out of timers
// (or `max_firings` passed) first. Deterministic only when every piece of
// the scenario runs on `io` (no other threads post to it).
template <class Done>
bool run_simulation(boost::asio::io_context& io, SimTime& time, Done done, size_t max_firings = 1000000) {
  for (size_t fired = 0;; ++fired) {
    io.restart();
    while (io.poll() > 0) io.restart();
    if (done()) return true;
    if (fired == max_firings || !time.fire_next()) return false;
  }
}

}  // namespace morvane::testing
