// nandtool: the raw MTD operations busybox lacks.
//   nandtool erase DEV BLOCK   erases one erase block (MEMERASE)
//   nandtool dump DEV          writes every page's data and then its OOB area to standard
//                              output, page after page (MEMREADOOB), so that the whole
//                              raw NAND can be carried out of the machine and put back
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int write_all(const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int dump(int fd, const struct mtd_info_user* info) {
  unsigned char* page = malloc(info->writesize);
  unsigned char* oob = malloc(info->oobsize);
  if (!page || !oob) return 1;
  for (uint32_t off = 0; off < info->size; off += info->writesize) {
    // Raw pages read back as stored, ECC errors included: this copies, it does not judge.
    if (pread(fd, page, info->writesize, off) != (ssize_t)info->writesize) {
      memset(page, 0xff, info->writesize);
    }
    struct mtd_oob_buf req = {off, info->oobsize, oob};
    if (ioctl(fd, MEMREADOOB, &req) != 0) memset(oob, 0xff, info->oobsize);
    if (write_all(page, info->writesize) || write_all(oob, info->oobsize)) {
      perror("nandtool: dump");
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: nandtool erase DEV BLOCK | nandtool dump DEV\n");
    return 2;
  }
  int fd = open(argv[2], O_RDWR);
  struct mtd_info_user info;
  if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0) {
    perror("nandtool");
    return 1;
  }
  if (strcmp(argv[1], "erase") == 0 && argc == 4) {
    struct erase_info_user e = {(uint32_t)strtoul(argv[3], NULL, 10) * info.erasesize,
                                info.erasesize};
    if (ioctl(fd, MEMERASE, &e) != 0) {
      perror("nandtool: erase");
      return 1;
    }
    return 0;
  }
  if (strcmp(argv[1], "dump") == 0) return dump(fd, &info);
  fprintf(stderr, "nandtool: unknown command %s\n", argv[1]);
  return 2;
}
