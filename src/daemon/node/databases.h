// The manifest and the quota databases, each on its own serial executor.
//
// SQLite work blocks, and each connection serves one statement at a time. So
// every job for a database queues on that database's own thread: a burst of
// uploads waiting for the manifest never holds the shared blocking pool or the
// quota database up. Jobs run in the order they were queued.
#pragma once

#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/node/services.h"
#include "daemon/runtime/runtime.h"
#include "daemon/runtime/serial_executor.h"

namespace morvane::core {
class Manifest;
class QuotaDb;
namespace sqlite {
class Connection;
}
}  // namespace morvane::core

namespace morvane::daemon {

// Folds the database's write-ahead log into its file and closes the
// connection, so the file alone holds every record; a failure is logged.
void fold_log_and_close(const char* name, core::sqlite::Connection& connection);

class Databases {
 public:
  // `work`: when set, both databases' jobs run there (each on a strand of
  // its own) instead of on a thread each.
  explicit Databases(asio::any_io_executor work = {});
  ~Databases();
  Databases(const Databases&) = delete;
  Databases& operator=(const Databases&) = delete;

  // Hands the opened databases over (start-up, and a restore of the manifest).
  void install_manifest(std::shared_ptr<core::Manifest> manifest);
  void install_quota(std::shared_ptr<core::QuotaDb> quota);

  // Runs f(Manifest&) on the manifest's executor. Throws ServiceError when the
  // manifest is not open. Pass a named function object when it captures
  // anything (see run_on).
  template <class F>
  auto with_manifest(F&& f) -> awaitable<std::invoke_result_t<std::decay_t<F>&, core::Manifest&>> {
    return manifest_.run(std::forward<F>(f));
  }
  // Runs f(QuotaDb&) on the quota database's executor.
  template <class F>
  auto with_quota(F&& f) -> awaitable<std::invoke_result_t<std::decay_t<F>&, core::QuotaDb&>> {
    return quota_.run(std::forward<F>(f));
  }

  // Closes both databases once nothing on the node's runtime runs any more:
  // a last job on each folds the database's log into its file and closes it
  // (the jobs queued before it run first; one queued after it finds the
  // database closed), and each database's thread ends after it. Waits at most
  // `bound`; false when a job still held a database then. For the databases'
  // own threads only: where their jobs run on a given executor (a
  // simulation), dropping the node closes them.
  bool close(std::chrono::milliseconds bound);

  // Records in the quota database that `fragment_id` is hosted here for
  // `owner`. Records that arrive while one is being written are written
  // together, in one transaction, by the next job: a burst of stored shards
  // costs a few log syncs instead of one each. Returns once the record is
  // written; throws when it could not be.
  awaitable<void> record_hosted_shard(std::string fragment_id, std::string owner);

 private:
  template <class Db>
  class Lane {
   public:
    Lane(const char* name, const char* thread_name, asio::any_io_executor work) : name_(name) {
      if (work) {
        strand_ = asio::make_strand(std::move(work));
      } else {
        executor_.emplace(thread_name);
        strand_ = executor_->get_executor();
      }
    }
    void install(std::shared_ptr<Db> db) {
      db_->with([&](std::shared_ptr<Db>& slot) { slot = std::move(db); });
    }
    // Queues the job that takes the database out and closes it, `then` run
    // after it; the lane's own thread ends once its queue is empty.
    void close_last(std::function<void()> then) {
      auto job = [slot = db_, name = name_, then = std::move(then)] {
        auto db = slot->with([](std::shared_ptr<Db>& d) { return std::exchange(d, nullptr); });
        if (db) fold_log_and_close(name, db->connection());
        then();
      };
      asio::post(strand_, std::move(job));
      if (executor_) executor_->finish();
    }
    // The database stays alive for the job even when replaced meanwhile, and
    // a job still queued when the lane goes (dropped by one of its own jobs)
    // finds its database without the lane.
    template <class F>
    auto run(F&& f) -> awaitable<std::invoke_result_t<std::decay_t<F>&, Db&>> {
      auto job = [slot = db_, name = name_, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
        auto db = slot->with([](const std::shared_ptr<Db>& d) { return d; });
        if (!db) throw ServiceError::database_not_open(name);
        return f(*db);
      };
      co_return co_await run_on(strand_, std::move(job));
    }

   private:
    const char* name_;
    std::shared_ptr<Guarded<std::shared_ptr<Db>>> db_ = std::make_shared<Guarded<std::shared_ptr<Db>>>();
    std::optional<SerialExecutor> executor_;
    // Where the jobs run, one at a time: the serial executor's thread, or a
    // strand of the given executor.
    asio::any_io_executor strand_;
  };

  Lane<core::Manifest> manifest_;
  Lane<core::QuotaDb> quota_;

  // Set by the quota job that wrote (or failed to write) a record; read by
  // the record's own caller once its own job has run.
  struct RecordOutcome {
    bool done = false;
    std::exception_ptr error;
  };
  struct HostedRecord {
    std::string fragment_id;
    std::string owner;
    std::shared_ptr<RecordOutcome> outcome;
  };
  std::mutex hosted_m_;
  std::vector<HostedRecord> hosted_pending_;
};

// Which of `fragment_ids` belong to this node's own data: the manifest keeps
// the id locally, or records a shard of its chunk. No peer may store, delete
// or prune those here, whatever hosted-shard row names it as their owner.
// When the manifest cannot be read, every id counts as own.
awaitable<std::vector<bool>> own_shards(Databases& databases, std::vector<std::string> fragment_ids);

}  // namespace morvane::daemon
