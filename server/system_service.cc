// SPDX-License-Identifier: Apache-2.0
#include "system_service.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvane::server {

// Returns false when the variable is unset or empty, does not hold two numbers, or fstat fails.
bool isJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // The trailing %c makes any text after the inode a third match, so "8:1234" is accepted (2) and
  // "8:1234x" is rejected (3).
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string formatLogLine(LogPriority priority, std::string_view message, bool journal) {
  std::string line;
  line.reserve(message.size() + 4);
  if (journal) {
    line += '<';
    // Every priority is a single digit from 3 to 7, so adding it to '0' gives one character; e.g.
    // warning gives "<4>".
    line += static_cast<char>('0' + static_cast<int>(priority));
    line += '>';
  }
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // Only bytes below 0x20 and DEL are replaced; bytes from 0x80 up pass through unchanged, so
    // UTF-8 text keeps its characters.
    line += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  line += '\n';
  return line;
}

// Whether to add journald prefixes is decided once, when the log is made, from the descriptor it
// is given.
ServiceLog::ServiceLog(int fd) : fd_(fd), journal_(isJournalStream(fd)) {}

void ServiceLog::write(LogPriority priority, std::string_view message) const {
  const std::string line = formatLogLine(priority, message, journal_);
  size_t done = 0;
  while (done < line.size()) {
    // Loops over partial writes; an EINTR is retried, and any other error or a zero-byte write
    // drops the rest of the line.
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it
    done += static_cast<size_t>(n);
  }
}

// sd_notify returns a positive value only when a notice was sent, 0 when $NOTIFY_SOCKET is unset
// and a negative value on error; both of the last two map to false.
bool notifyReady(const std::string& status) { return sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()) > 0; }

bool notifyStopping() { return sd_notify(0, "STOPPING=1\nSTATUS=stopping") > 0; }

}  // namespace orvane::server
