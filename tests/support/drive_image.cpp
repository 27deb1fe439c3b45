#include "support/drive_image.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zm::test {

namespace fs = std::filesystem;

const char* DriveImage::Name(DriveKind kind) {
  switch (kind) {
    case DriveKind::ExFat: return "exFAT";
    case DriveKind::Fat32: return "FAT32";
    case DriveKind::Ntfs: return "NTFS";
  }
  return "?";
}

#ifdef _WIN32

DriveImage::DriveImage(DriveKind kind, const fs::path&, int64_t) : kind_(kind) {
  why_ = "drive images are mounted on Linux only";
}
DriveImage::~DriveImage() = default;
bool DriveImage::Run(const std::string&, std::string*) { return false; }
bool DriveImage::Mount() { return false; }
bool DriveImage::AttachLoop() { return false; }
void DriveImage::DetachLoop() {}
bool DriveImage::Remount() { return false; }
void DriveImage::Unmount() {}

#else

namespace {

std::string Quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The driver process that serves the mount at `mount`: the one whose command line holds the
// mount folder, which is this image's own. 0 when none is found.
pid_t DaemonOf(const fs::path& mount) {
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::string argument;
    bool first = true;
    bool driver = false;
    while (std::getline(in, argument, '\0')) {
      if (first) {
        const std::string program = fs::path(argument).filename().string();
        driver = program == "fusefat" || program == "ntfs-3g" || program.starts_with("mount.exfat");
        first = false;
        if (!driver) break;
      } else if (argument == mount.string()) {
        return static_cast<pid_t>(std::stol(name));
      }
    }
  }
  return 0;
}

}  // namespace

DriveImage::DriveImage(DriveKind kind, const fs::path& temp, int64_t size) : kind_(kind) {
  const fs::path folder = temp / (std::string("drive-") + Name(kind));
  fs::create_directories(folder);
  image_ = folder / "image";
  mount_ = folder / "mounted";
  log_ = folder / "log";
  fs::create_directories(mount_);
  if (::geteuid() != 0) {
    why_ = std::string("mounting an ") + Name(kind) + " image needs root";
    return;
  }
  if (!fs::exists("/dev/fuse")) {
    why_ = "no /dev/fuse on this machine";
    return;
  }
  {
    std::ofstream image(image_, std::ios::binary);
  }
  fs::resize_file(image_, static_cast<std::uintmax_t>(size));
  bool made = false;
  switch (kind) {
    case DriveKind::ExFat:
      made = Run("mkfs.exfat " + Quoted(image_)) && AttachLoop();
      break;
    case DriveKind::Fat32: made = Run("mkfs.vfat -F 32 " + Quoted(image_)); break;
    case DriveKind::Ntfs: made = Run("mkntfs -F -Q " + Quoted(image_)); break;
  }
  if (!made || !Mount()) Unmount();
}

void DriveImage::DetachLoop() {
  if (loop_.empty()) return;
  std::system(("losetup -d " + loop_ + " >/dev/null 2>&1").c_str());
  loop_.clear();
}

bool DriveImage::AttachLoop() {
  DetachLoop();
  if (!Run("losetup -f --show " + Quoted(image_), &loop_)) {
    loop_.clear();
    return false;
  }
  while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
  return true;
}

bool DriveImage::Mount() {
  const std::string image = Quoted(image_);
  const std::string mount = Quoted(mount_);
  // The kernel keeps what a FUSE driver said of a name for a second. A driver that compares
  // names without regard to case cannot tell it that "readme.txt" went away with "README.TXT",
  // so nothing is kept: the mount then answers as a drive with its own driver (or Windows) does.
  const std::string fresh = "entry_timeout=0,negative_timeout=0,attr_timeout=0";
  bool made = false;
  switch (kind_) {
    case DriveKind::ExFat: made = Run("mount.exfat-fuse -o " + fresh + " " + loop_ + " " + mount); break;
    case DriveKind::Fat32: made = Run("fusefat -o rw+," + fresh + " " + image + " " + mount); break;
    case DriveKind::Ntfs: made = Run("ntfs-3g -o " + fresh + " " + image + " " + mount); break;
  }
  if (!made) return false;
  mounted_ = true;
  struct stat top {};
  struct stat above {};
  if (::stat(mount_.c_str(), &top) != 0 || ::stat(mount_.parent_path().c_str(), &above) != 0 ||
      top.st_dev == above.st_dev) {
    why_ = std::string("the ") + Name(kind_) + " image was not mounted at " + mount_.string();
    return false;
  }
  connection_ = ::minor(top.st_dev);
  daemon_ = DaemonOf(mount_);
  return true;
}

bool DriveImage::Remount() {
  if (!mounted_) return false;
  const std::string mount = Quoted(mount_);
  // The drive is taken out of the tree at once, and the old driver's end is what is waited for:
  // on a shared machine other processes may hold any mount for a moment (a stress run opens
  // every mount to sync it), which would fail a plain unmount. A driver may still be writing the
  // image after the unmount returns, and a second driver on the same image before it has ended
  // would see a torn drive. Without the driver's process to wait for, the unmount must succeed
  // as it is.
  const int daemon = daemon_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, daemon_, 0)) : -1;
  if (!Run(std::string(daemon >= 0 ? "umount -l " : "umount ") + mount)) {
    if (daemon >= 0) ::close(daemon);
    return false;
  }
  mounted_ = false;
  // A mount namespace that another process made meanwhile holds a copy of the mount, which keeps
  // the old driver serving it after ours is gone: the driver is asked to end (it writes what it
  // holds as it does at any end). Every write reached the driver already. It is named by its
  // process handle, never by its connection's number: a driver may end at any moment after the
  // unmount, and the number it leaves is free for the next drive that any test mounts.
  pollfd still{daemon, POLLIN, 0};
  if (daemon >= 0 && ::poll(&still, 1, 0) == 0) ::syscall(SYS_pidfd_send_signal, daemon, SIGTERM, nullptr, 0);
  connection_ = 0;
  if (daemon >= 0) {
    pollfd ended{daemon, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(daemon);
  }
  daemon_ = 0;
  // The exFAT driver serves a block device, and the kernel gives a new mount of a device the
  // superblock of a mount of it that a copy still holds: the ended driver's, whose connection is
  // gone. A loop device of its own makes the new mount a new drive over the same image.
  if (kind_ == DriveKind::ExFat && !AttachLoop()) {
    Unmount();
    return false;
  }
  if (Mount()) return true;
  Unmount();
  return false;
}

DriveImage::~DriveImage() { Unmount(); }

bool DriveImage::Run(const std::string& command, std::string* output) {
  const int status = std::system((command + " >" + Quoted(log_) + " 2>&1 </dev/null").c_str());
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  if (output) *output = text.str();
  if (status == 0) return true;
  if (why_.empty()) why_ = "`" + command + "` failed: " + text.str();
  return false;
}

void DriveImage::Unmount() {
  if (mounted_ || connection_ != 0) {
    const std::string mount = Quoted(mount_);
    if (std::system(("umount " + mount + " >/dev/null 2>&1").c_str()) != 0) {
      // A driver that hangs would hang every later look at the folder: its connection is cut,
      // then the mount goes.
      const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort";
      std::system(("mountpoint -q /sys/fs/fuse/connections || mount -t fusectl none /sys/fs/fuse/connections;"
                   " echo 1 > " + abort + "; umount -l " + mount + " >/dev/null 2>&1").c_str());
    }
    mounted_ = false;
    connection_ = 0;
  }
  DetachLoop();
}

#endif

}  // namespace zm::test
