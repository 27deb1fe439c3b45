// The launcher's own files in client/.zm: never opened through a symbolic link, and every failure
// to read or keep them named with its file and what is true about it.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/common/resources.h"
#include "updates/common/threads.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/streams.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/json/format.h"
#include "updates/login/login.h"
#include "updates/platform/system_errors.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

class OwnFilesTest : public ::testing::Test {
 protected:
  OwnFilesTest() : installer_(nullptr, "linux-x64") { fs::create_directories(State()); }

  fs::path Folder() const { return temp_ / "client"; }
  fs::path State() const { return Installer::StatePath(Folder()); }

  test::TempFolder temp_;
  Installer installer_;
};

// Raises what `body` raises and gives its message; a test fails when nothing is raised.
template <typename Expected>
std::string MessageRaisedBy(const std::function<void()>& body) {
  try {
    body();
  } catch (const Expected& error) {
    return MessageOf(error);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "another kind of error: " << MessageOf(error);
    return {};
  }
  ADD_FAILURE() << "nothing was raised";
  return {};
}

TEST_F(OwnFilesTest, AStateDocumentThatDoesNotParseIsNamedAndKept) {
  struct Case {
    const char* name;
    std::function<void(Installer&, const fs::path&)> read;
  };
  const std::vector<Case> cases = {
      {"installed.json", [](Installer&, const fs::path& folder) { Installer::ReadInstalled(folder); }},
      {"journal.json", [](Installer& installer, const fs::path& folder) { installer.Recover(folder); }},
      {"skip.json", [](Installer&, const fs::path& folder) { ClientLayout::ReadSkipped(folder); }},
  };
  // What a crash of the disk's cache may leave: the file's length, every byte zero.
  const std::string zeros(512, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = temp_.Write(std::string("client/.zm/") + c.name, zeros);
    const std::string message = MessageRaisedBy<InvalidDataError>([&] { c.read(installer_, Folder()); });
    EXPECT_TRUE(message.starts_with(file.string() + ": not a valid ")) << message;
    EXPECT_EQ(ReadFileBytes(file), Bytes(zeros.begin(), zeros.end())) << "nothing changes or deletes the file";
    fs::remove(file);
  }
}

TEST_F(OwnFilesTest, ASymbolicLinkAmongTheStateFilesIsNeverFollowed) {
  const fs::path outside = temp_ / "outside";
  fs::create_directories(outside);
  const std::string installed = temp_.Write("outside/installed.json", "{\"schema\":1,\"version\":\"1.0\"}").string();

  // A link in the lock's place, dangling: its target would be made outside the folder.
  fs::create_symlink(outside / "made-by-the-lock", State() / "lock");
  std::string message = MessageRaisedBy<UpdateRefusedException>([&] { FolderLock::Take(Folder()); });
  EXPECT_EQ(message, (State() / "lock").string() +
                         " is a symbolic link; the launcher keeps its lock only as a file of its own");
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made-by-the-lock")));
  fs::remove(State() / "lock");

  // A document behind a link is not the folder's: it is not read as if it were.
  fs::create_symlink(installed, ClientLayout::InstalledPath(Folder()));
  message = MessageRaisedBy<IoError>([&] { Installer::ReadInstalled(Folder()); });
  EXPECT_TRUE(message.starts_with(ClientLayout::InstalledPath(Folder()).string() + ": a symbolic link stands there"))
      << message;

  // A stale ".new" that is a link is replaced, and its target stays as it was.
  fs::path target = ClientLayout::JournalPath(Folder());
  target += ".new";
  fs::create_symlink(outside / "written-through", target);
  JournalRunner::WriteAtomic(ClientLayout::JournalPath(Folder()), AsBytes("{}"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "written-through")));
  EXPECT_EQ(AsText(ReadFileBytes(ClientLayout::JournalPath(Folder()))), "{}");

  // login.json behind a link counts as absent, and the next write puts a file in its place.
  fs::create_symlink(installed, Login::FilePath(Folder()));
  EXPECT_FALSE(Login::Read(Folder()));
  EXPECT_EQ(AsText(ReadFileBytes(installed)), "{\"schema\":1,\"version\":\"1.0\"}");
}

TEST_F(OwnFilesTest, AStateFolderThatIsALinkIsRefusedWithALineThatSaysSo) {
  fs::remove_all(State());
  fs::create_directories(temp_ / "elsewhere");
  fs::create_directory_symlink(temp_ / "elsewhere", State());
  const std::string message = MessageRaisedBy<UpdateRefusedException>([&] { FolderLock::Take(Folder()); });
  EXPECT_EQ(message, State().string() +
                         " is a symbolic link; the launcher keeps its own files only in a real folder there");
  EXPECT_TRUE(fs::is_empty(temp_ / "elsewhere"));
}

// A drive mounted read-only, as a write-protected stick is: the lock's open fails because nothing
// may be written there, and the line says so instead of blaming another launcher.
TEST_F(OwnFilesTest, AReadOnlyDriveIsNotAnotherLauncher) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount needs root";
  const fs::path drive = temp_ / "drive";
  fs::create_directories(drive);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A mount namespace of its own: the mount ends with the child, whatever becomes of it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    if (::mount("zm-ro", drive.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(3);
    const fs::path folder = drive / "client";
    std::error_code error;
    fs::create_directories(folder / ".zm", error);
    if (error || ::mount(nullptr, drive.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(3);
    try {
      FolderLock::Take(folder);
      ::_exit(4);
    } catch (const AccessDeniedError& denied) {
      ::_exit(denied.Message() == (folder / ".zm" / "lock").string() +
                                      ": the drive is read-only (Read-only file system)"
                  ? 0
                  : 5);
    } catch (...) {
      ::_exit(6);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: taken, 5: another line, 6: another error";
}

TEST(SystemErrorLinesTest, EachNamesItsFileAndSaysWhatHappened) {
  struct Case {
    const char* intent;
    std::function<void()> raise;
    bool access_denied;  // else an I/O error, or OutOfResourcesError where `resources`
    bool resources;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a read-only drive is a matter of rights, not of another launcher",
       [] { ThrowErrno("/media/stick/client/.zm/lock", EROFS); }, true, false,
       "/media/stick/client/.zm/lock: the drive is read-only (Read-only file system)"},
      {"a file beyond the size limit", [] { ThrowErrno("/c/.zm/staging/1/files/big.pak", EFBIG); }, false, false,
       "/c/.zm/staging/1/files/big.pak: the file passes the size limit of this system or drive (File too large)"},
      {"a path beyond the length limit", [] { ThrowErrno("/c/deep", ENAMETOOLONG); }, false, false,
       "/c/deep: the path is longer than this system allows (File name too long)"},
      {"a link where none is followed", [] { ThrowErrno("/c/.zm/skip.json", ELOOP); }, false, false,
       "/c/.zm/skip.json: a symbolic link stands there, which the launcher does not follow here (Too many levels "
       "of symbolic links)"},
      {"no permission", [] { ThrowErrno("/c/a", EACCES); }, true, false, "/c/a: Permission denied"},
      {"any other failure keeps the system's text", [] { ThrowErrno("/c/a", EIO); }, false, false,
       "/c/a: Input/output error"},
      {"memory for a buffer",
       [] {
         Bytes buffer;
         Resources::Reserve(buffer, ~std::size_t{0}, "reading releases/1/linux-x64.json.zst");
       },
       false, true, "reading releases/1/linux-x64.json.zst: out of memory: 18446744073709551615 bytes asked for"},
      {"a thread",
       [] {
         Threads::NotStarted("the progress lines",
                                     std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));
       },
       false, true, "cannot start a thread for the progress lines: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    try {
      c.raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const AccessDeniedError& error) {
      EXPECT_TRUE(c.access_denied);
      EXPECT_EQ(error.Message(), c.message);
    } catch (const IoError& error) {
      EXPECT_FALSE(c.access_denied || c.resources);
      EXPECT_EQ(error.Message(), c.message);
    } catch (const OutOfResourcesError& error) {
      EXPECT_TRUE(c.resources);
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

TEST(SystemErrorLinesTest, TheLibrarysOwnTextsNeverReachALine) {
  EXPECT_EQ(MessageOf(std::bad_alloc()), "out of memory");
  EXPECT_EQ(MessageOf(std::length_error("vector::reserve")), "out of memory");
  const std::string system = MessageOf(std::system_error(std::make_error_code(std::errc::io_error)));
  EXPECT_FALSE(system.starts_with("std::")) << system;
  EXPECT_NE(system.find("Input/output error"), std::string::npos) << system;
}

}  // namespace
}  // namespace zm
