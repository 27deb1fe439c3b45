/*
 * Tests FolderLock, which gives one holder at a time a lock on a client folder, both within the
 * process and across processes. Take creates .zm/lock, and any second Take while the lock is held
 * throws UpdateRefusedException with the refusal text. Dispose, destruction, a move and the
 * holder's death each affect or end the hold in the way the tests below check. Child processes are
 * forked through InChild, and their exit codes report what they saw. Failures other than a held
 * lock surface as IoError or AccessDeniedError.
 */
#include "updates/installer/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "updates/common/errors.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

class FolderLockTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return temp_ / "client"; }
  std::string Refusal() const { return Folder().string() + ": another launcher is updating this folder"; }

  // Runs `body` in a forked child and returns its exit code.
  static int InChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    // The child leaves through _exit with the body's result, so it skips atexit handlers and stdio
    // flushing, and its copy of the test framework never reports or tears down.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, as shells do. SIGKILL (9)
    // gives 137, which can never be mistaken for the 0, 1 or 2 that TakeInChild returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // 0 when the child took the lock, 1 when it was refused with the right message, 2 otherwise.
  int TakeInChild() const {
    // Both values are copied into the lambda, so the child needs nothing from the fixture.
    fs::path folder = Folder();
    std::string refusal = Refusal();
    return InChild([folder, refusal] {
      try {
        FolderLock lock = FolderLock::Take(folder);
        return 0;
      } catch (const UpdateRefusedException& refused) {
        // The whole message must match, not just the exception type.
        return refusal == refused.what() ? 1 : 2;
      } catch (...) {
        return 2;
      }
    });
  }

  test::TempFolder temp_;
};

TEST_F(FolderLockTest, TakeCreatesTheStateFolderAndAnEmptyLockFile) {
  FolderLock lock = FolderLock::Take(Folder());
  EXPECT_TRUE(lock.Held());
  EXPECT_TRUE(fs::is_regular_file(Folder() / ".zm" / "lock"));
  EXPECT_EQ(fs::file_size(Folder() / ".zm" / "lock"), 0u);
  lock.Dispose();
  EXPECT_TRUE(fs::exists(Folder() / ".zm" / "lock")) << "the lock file is never deleted";
}

TEST_F(FolderLockTest, SecondTakeInTheSameProcessIsRefusedUntilDisposed) {
  FolderLock first = FolderLock::Take(Folder());
  try {
    FolderLock second = FolderLock::Take(Folder());
    FAIL() << "a second lock was granted";
  } catch (const UpdateRefusedException& refused) {
    EXPECT_EQ(refused.what(), Refusal());
  }
  first.Dispose();
  first.Dispose();  // a second Dispose does nothing
  EXPECT_NO_THROW(FolderLock::Take(Folder()));
}

TEST_F(FolderLockTest, MovingKeepsTheLockAndDestructionReleasesIt) {
  {
    FolderLock first = FolderLock::Take(Folder());
    FolderLock moved = std::move(first);
    EXPECT_FALSE(first.Held());
    first.Dispose();  // the moved-from object must not release the lock
    EXPECT_THROW(FolderLock::Take(Folder()), UpdateRefusedException);
  }
  EXPECT_NO_THROW(FolderLock::Take(Folder()));
}

TEST_F(FolderLockTest, AnotherProcessIsRefusedWhileTheLockIsHeld) {
  FolderLock lock = FolderLock::Take(Folder());
  // While the lock is held, the child is refused (1). After Dispose it takes the lock (0), so the
  // lock is visible to other processes and is more than an in-process flag.
  EXPECT_EQ(TakeInChild(), 1);
  lock.Dispose();
  EXPECT_EQ(TakeInChild(), 0);
}

TEST_F(FolderLockTest, TheLockEndsWithTheProcessThatHeldIt) {
  int ready[2];
  // The child writes one byte only after it holds the lock, so the parent's Take below always
  // races against a lock that is already held.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  fs::path folder = Folder();
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      FolderLock lock = FolderLock::Take(folder);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      // The child only waits here, so the lock can end only through SIGKILL and never through
      // FolderLock's destructor.
      for (;;) ::pause();
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child fails, it exits without writing. Its write end then closes, read returns 0, and
  // the assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_THROW(FolderLock::Take(Folder()), UpdateRefusedException);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // After the kill and the reap, the dead holder no longer blocks the folder.
  EXPECT_NO_THROW(FolderLock::Take(Folder()));
}

TEST_F(FolderLockTest, TheLockFileIsNotInheritedByStartedPrograms) {
  FolderLock lock = FolderLock::Take(Folder());
  const fs::path lock_file = fs::canonical(Folder() / ".zm" / "lock");
  int found = 0;
  // /proc/self/fd holds one link per open descriptor. Exactly one must point at the lock file, and
  // it must carry FD_CLOEXEC so that exec'd programs never keep the lock alive.
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    // Entries whose link cannot be read are skipped, as are those pointing elsewhere, such as the
    // iterator's own descriptor.
    if (error || target != lock_file) continue;
    ++found;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(FolderLockTest, FailuresThatAreNotAHeldLockPassUnchanged) {
  // A client folder that is a file: creating .zm fails with the file system's error.
  temp_.Write("client", "not a folder");
  EXPECT_THROW(FolderLock::Take(Folder()), IoError);

  // Root ignores permission bits, so the access-denied case cannot be produced there.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  fs::remove(Folder());
  fs::create_directories(Folder() / ".zm");
  temp_.Write("client/.zm/lock", "");
  // With no permissions the open fails, and this must surface as AccessDeniedError, not as a
  // refusal for a held lock.
  fs::permissions(Folder() / ".zm" / "lock", fs::perms::none);
  EXPECT_THROW(FolderLock::Take(Folder()), AccessDeniedError);
}

}  // namespace
}  // namespace zm
