// ubimkvol: makes one dynamic UBI volume of the given size on a UBI device, the one step
// busybox cannot do. Usage: ubimkvol /dev/ubi0 NAME BYTES
#include <fcntl.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4 || strlen(argv[2]) > UBI_MAX_VOLUME_NAME) {
    fprintf(stderr, "usage: ubimkvol /dev/ubiN NAME BYTES\n");
    return 2;
  }
  struct ubi_mkvol_req req;
  memset(&req, 0, sizeof req);
  req.vol_id = UBI_VOL_NUM_AUTO;
  req.alignment = 1;
  req.bytes = strtoll(argv[3], NULL, 10);
  req.vol_type = UBI_DYNAMIC_VOLUME;
  req.name_len = (short)strlen(argv[2]);
  memcpy(req.name, argv[2], req.name_len);
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || ioctl(fd, UBI_IOCMKVOL, &req) != 0) {
    perror("ubimkvol");
    return 1;
  }
  printf("ubimkvol: volume %d '%s', %lld bytes\n", req.vol_id, argv[2], (long long)req.bytes);
  close(fd);
  return 0;
}
