// SPDX-License-Identifier: Apache-2.0
#include "platform/account_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "platform/log.h"
#include "platform/sqlite_file.h"

namespace orvane {

struct AccountLock::State {
  std::filesystem::path file;
  std::mutex mutex;
  bool held = false;
  std::deque<std::function<void()>> waiters;
  int fd = -1;
  bool reported = false;  // a lock file that cannot be opened is reported once
};

struct AccountLock::Hold {
  explicit Hold(std::shared_ptr<AccountLock> lock) : lock_(std::move(lock)) {}
  ~Hold() { lock_->release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::shared_ptr<AccountLock> lock_;
};

std::shared_ptr<AccountLock> AccountLock::forDirectory(const std::filesystem::path& directory) {
  // Never destroyed: an operation still running while the process exits may look its lock
  // up after static objects were destroyed.
  static std::mutex& mutex = *new std::mutex;
  static auto& locks = *new std::map<std::filesystem::path, std::weak_ptr<AccountLock>>;
  const std::filesystem::path file = directory / "account.lock";
  const std::lock_guard guard(mutex);
  if (auto existing = locks[file].lock()) return existing;
  auto made = std::make_shared<AccountLock>(file);
  locks[file] = made;
  return made;
}

AccountLock::AccountLock(std::filesystem::path lockFile) : state_(std::make_unique<State>()) {
  state_->file = std::move(lockFile);
}

AccountLock::~AccountLock() {
  if (state_->fd >= 0) ::close(state_->fd);
}

void AccountLock::enqueue(std::function<void()> grant) {
  std::unique_lock guard(state_->mutex);
  if (state_->held) {
    state_->waiters.push_back(std::move(grant));
    return;
  }
  state_->held = true;
  guard.unlock();
  grant();
}

void AccountLock::acquire(DispatchQueue& queue, std::function<void(HoldRef)> then) {
  auto self = shared_from_this();
  enqueue([self, &queue, then = std::move(then)]() mutable {
    queue.async([self, then = std::move(then)] {
      self->lockFile();
      then(std::make_shared<const Hold>(self));
    });
  });
}

AccountLock::HoldRef AccountLock::acquireNow() {
  std::promise<void> turn;
  std::future<void> ready = turn.get_future();
  enqueue([&turn] { turn.set_value(); });
  ready.wait();
  lockFile();
  return std::make_shared<const Hold>(shared_from_this());
}

AccountLock::HoldRef AccountLock::tryAcquire() {
  {
    const std::lock_guard guard(state_->mutex);
    // Nobody waits while nobody holds: a release hands the turn straight to the next waiter.
    if (state_->held) return nullptr;
    state_->held = true;
  }
  lockFile();
  return std::make_shared<const Hold>(shared_from_this());
}

// Only the holder of the in-process turn gets here, so one descriptor serves every holder.
void AccountLock::lockFile() {
  State& s = *state_;
  if (s.fd < 0) {
    (void)sqlite::makePrivateFolder(s.file.parent_path());
    s.fd = ::open(s.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s.fd < 0) {
      // The ceremony still runs, in order within this process; it fails on its own if the
      // state folder cannot be used at all.
      if (!s.reported) {
        platformLog("the account lock file cannot be opened (" + std::string(std::strerror(errno)) +
                    "); ceremonies are ordered within this process only");
      }
      s.reported = true;
      return;
    }
  }
  while (::flock(s.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void AccountLock::release() {
  State& s = *state_;
  if (s.fd >= 0) ::flock(s.fd, LOCK_UN);
  std::unique_lock guard(s.mutex);
  if (s.waiters.empty()) {
    s.held = false;
    return;
  }
  std::function<void()> next = std::move(s.waiters.front());
  s.waiters.pop_front();
  guard.unlock();
  next();
}

}  // namespace orvane
