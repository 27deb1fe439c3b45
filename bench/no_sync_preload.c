/* Preloaded into the launcher by bench/side_by_side.sh to time it without waiting for the disk:
 * every call that asks the kernel to write file data or wait for it returns at once. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
int syncfs(int fd) { (void)fd; return 0; }
void sync(void) {}
int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  (void)fd; (void)offset; (void)count; (void)flags;
  return 0;
}
