// SPDX-License-Identifier: Apache-2.0
#pragma once
// What `orvane serve` owes the service manager that runs it: word that it is ready (only
// once its socket accepts connections) and that it is stopping, and log lines journald
// keeps with their priority. Outside a service manager every call here is harmless: no
// notice is sent, and lines keep the plain "orvane serve: ..." form.

#include <string>
#include <string_view>

namespace orvane::server {

// The sd-daemon priorities the server's lines carry.
enum class LogPriority { error = 3, warning = 4, info = 6, debug = 7 };

// True when `fd` is the stream journald handed this process: $JOURNAL_STREAM names its
// device and inode ("DEV:INODE").
bool isJournalStream(int fd);

// One message as one line: for journald, "<N>" and the message (journald stamps the time);
// otherwise the message alone. Line breaks and other control bytes inside the message (an
// exception's text, a request path a client chose) become spaces, so a message can neither
// split into lines nor carry terminal escapes.
std::string formatLogLine(LogPriority priority, std::string_view message, bool journal);

// Writes lines to a file descriptor, standard error unless told otherwise, each with one
// write() so that lines from the server's threads never interleave.
class ServiceLog {
 public:
  explicit ServiceLog(int fd = 2);
  void write(LogPriority priority, std::string_view message) const;
  bool journal() const { return journal_; }

 private:
  int fd_;
  bool journal_;
};

// Tell the service manager ($NOTIFY_SOCKET) that the server is ready, with a status line,
// and that it is stopping. Each returns whether a notice was sent: false when no manager
// asked for one.
bool notifyReady(const std::string& status);
bool notifyStopping();

}  // namespace orvane::server
