/*
 * Runs numbered test cases, each in a forked child, with as many at once as this process may use
 * cores, and gathers one status byte per child through a pipe. The parent keeps the running
 * children and the free slots. It starts new cases until a last case is known, polls the pipes,
 * reaps each child that finished and records its value. The lowest case number that reported last,
 * or that ended abnormally, bounds the result, which holds the values in case order up to that
 * bound.
 */
#include "support/forked_cases.h"

#ifndef _WIN32  // fork: the crash matrices run on Linux only

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>

namespace zm::test {

namespace {

// The byte a child sends back: its value, whether it was the last case, whether it failed.
constexpr unsigned char kLastBit = 64;
// The low six bits carry the value, so 64 and 128 fit beside it in one byte: value 5 from a failed
// last case arrives as 5 | 64 | 128 = 197.
constexpr unsigned char kFailedBit = 128;

// The child compares this count before and after its case to tell whether the case added a
// failure.
int FailedParts() {
  const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    if (result->GetTestPartResult(i).failed()) ++failed;
  return failed;
}

int CoresToUse() {
  cpu_set_t cores;
  // Falls back to 2 when the affinity cannot be read.
  return sched_getaffinity(0, sizeof cores, &cores) == 0 ? std::max(1, CPU_COUNT(&cores)) : 2;
}

struct Running {
  int64_t number;
  int slot;
  pid_t pid;
  int pipe;  // the read end: the child's byte, then the end of the file when it is gone
};

}  // namespace

std::vector<int> RunForkedCases(const std::function<void(int64_t number, int slot, ForkedCase& result)>& run_case,
                                int64_t most_cases) {
  const int at_once = CoresToUse();
  std::vector<int> free_slots;
  // Slots are pushed in descending order so that back() hands out slot 0 first.
  for (int slot = at_once - 1; slot >= 0; --slot) free_slots.push_back(slot);
  std::vector<Running> running;
  std::map<int64_t, int> values;
  std::optional<int64_t> last;
  int64_t next = 1;

  for (;;) {
    while (!last && next <= most_cases && !free_slots.empty()) {
      const int slot = free_slots.back();
      free_slots.pop_back();
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for case " << next;
        // No further case starts; cases already running are still reaped, and the result stops at
        // the cases started.
        last = next - 1;
        break;
      }
      // Flushing before fork keeps buffered output from being written twice, once by the parent
      // and once by the child.
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ends[0]);
        const int failed_before = FailedParts();
        ForkedCase result;
        try {
          run_case(next, slot, result);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "case " << next << " raised: " << error.what();
        } catch (...) {
          ADD_FAILURE() << "case " << next << " raised something other than an exception";
        }
        // Values above 63 are cut to their low six bits.
        unsigned char byte = static_cast<unsigned char>(result.value & 63);
        if (result.last) byte |= kLastBit;
        if (FailedParts() > failed_before) byte |= kFailedBit;
        std::fflush(stdout);
        std::fflush(stderr);
        // The child then leaves through _exit, which skips the exit handlers and the test
        // framework's teardown it copied from the parent; a byte that could not be sent gives
        // status 1.
        const bool sent = ::write(ends[1], &byte, 1) == 1;
        ::_exit(sent ? 0 : 1);
      }
      ::close(ends[1]);
      if (pid < 0) {
        ::close(ends[0]);
        ADD_FAILURE() << "cannot fork for case " << next;
        last = next - 1;
        break;
      }
      running.push_back({next, slot, pid, ends[0]});
      ++next;
    }
    if (running.empty()) break;

    std::vector<pollfd> fds;
    for (const Running& run : running) fds.push_back({run.pipe, POLLIN, 0});
    // A poll error is taken as an interrupted wait and the loop polls again.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
    // Walks backwards so that erasing entry i leaves the indexes still to be visited valid.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      Running run = running[i];
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      unsigned char byte = 0;
      // A readable pipe holds either the byte or the end of file of a child that died before
      // writing; in the second case got is false.
      const bool got = ::read(run.pipe, &byte, 1) == 1;
      ::close(run.pipe);
      int status = 0;
      ::waitpid(run.pid, &status, 0);
      free_slots.push_back(run.slot);
      if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "case " << run.number << " did not end normally; status " << status;
        // An abnormal end bounds the matrix like a last case; min keeps the lowest such number
        // when several arrive out of order.
        last = std::min(last.value_or(run.number), run.number);
        continue;
      }
      if (byte & kFailedBit) ADD_FAILURE() << "case " << run.number << " failed (its messages are above)";
      values[run.number] = byte & 63;
      if (byte & kLastBit) last = std::min(last.value_or(run.number), run.number);
    }
  }

  if (!last) {
    ADD_FAILURE() << "no case of " << most_cases << " was the last one";
    return {};
  }
  std::vector<int> in_order;
  for (int64_t number = 1; number <= *last; ++number) {
    auto found = values.find(number);
    // If case 3 crashed, last is 3 but no value was recorded for it, so the loop returns the
    // values of cases 1 and 2.
    if (found == values.end()) return in_order;  // ended early; the failure is reported
    in_order.push_back(found->second);
  }
  return in_order;
}

}  // namespace zm::test

#endif
