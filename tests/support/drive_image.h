// Real file systems of the drives players install on, for tests of the engine on them: an image
// in a temporary folder, made with Debian's mkfs tools and mounted through Debian's FUSE
// drivers (this kernel has no vfat or exfat module): exFAT through mount.exfat-fuse, which
// mounts only a block device (the image is attached to a loop device first), FAT32 through
// fusefat, NTFS through ntfs-3g. Linux only, as root.
//
// A test that gets an image which is not Mounted() skips with Why(). Unmounting (and detaching
// the loop device) happens in the destructor, so a failing test leaves no mount behind. One
// image per test; blocking; the mount commands run as child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zm::test {

enum class DriveKind { ExFat, Fat32, Ntfs };

class DriveImage {
 public:
  // Makes and mounts an image of `size` bytes in a folder of its own below `temp`.
  DriveImage(DriveKind kind, const std::filesystem::path& temp, int64_t size = int64_t{64} << 20);
  ~DriveImage();
  DriveImage(const DriveImage&) = delete;
  DriveImage& operator=(const DriveImage&) = delete;

  bool Mounted() const { return mounted_; }
  // Why the image could not be mounted: the command that failed and what it printed.
  const std::string& Why() const { return why_; }
  // The mounted file system's top folder.
  const std::filesystem::path& Root() const { return mount_; }

  // Unmounts the image and mounts it again, as a drive is after a power cut or a crash: the
  // driver starts with nothing it remembered of the names. False, with Why(), when either half
  // fails; the image is then no longer Mounted().
  bool Remount();

  static const char* Name(DriveKind kind);

 private:
  bool Run(const std::string& command, std::string* output = nullptr);
  bool Mount();
  // Puts the exFAT image on a loop device of its own (loop_), in place of the one it had.
  bool AttachLoop();
  // Lets go of the exFAT image's loop device, if it has one.
  void DetachLoop();
  void Unmount();

  DriveKind kind_;
  std::filesystem::path image_;
  std::filesystem::path mount_;
  std::filesystem::path log_;
  std::string loop_;  // the loop device of an exFAT image
  bool mounted_ = false;
  unsigned connection_ = 0;  // the FUSE connection, to abort a driver that no longer answers
  int daemon_ = 0;           // the driver's process, awaited after an unmount
  std::string why_;
};

}  // namespace zm::test
