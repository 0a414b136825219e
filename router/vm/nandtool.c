// nandtool: the raw MTD operations busybox lacks.
//   nandtool erase DEV BLOCK   erases one erase block (MEMERASE)
//   nandtool dump DEV          writes every page's data and then its OOB area to standard
//                              output, page after page (MEMREADOOB), so that the whole
//                              raw NAND can be carried out of the machine and put back
//   nandtool snap DEV FILE SLOT    the same raw layout, read with ECC off (MEMREAD raw), into
//                              image SLOT of FILE (a disk): a copy of the chip as it is now,
//                              taken while the file system is mounted (read-only access)
//   nandtool restore DEV FILE SLOT erases the whole chip and programs image SLOT of FILE back,
//                              data and OOB raw (MEMWRITE raw), skipping erased pages, so the
//                              chip holds exactly what it held when the image was taken
#include <errno.h>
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

static off_t image_size(const struct mtd_info_user* info) {
  return (off_t)(info->size / info->writesize) * (info->writesize + info->oobsize);
}

static int full_pread(int fd, unsigned char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, at);
    if (r <= 0) return -1;
    p += r, n -= (size_t)r, at += r;
  }
  return 0;
}

static int full_pwrite(int fd, const unsigned char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w <= 0) return -1;
    p += w, n -= (size_t)w, at += w;
  }
  return 0;
}

static int snap(int fd, const struct mtd_info_user* info, const char* path, long slot) {
  int out = open(path, O_WRONLY);
  size_t rec = info->writesize + info->oobsize;
  unsigned char* buf = malloc(rec);
  if (out < 0 || !buf) {
    perror("nandtool: snap");
    return 1;
  }
  off_t base = image_size(info) * slot;
  for (uint32_t off = 0; off < info->size; off += info->writesize) {
    struct mtd_read_req req;
    memset(&req, 0, sizeof req);
    req.start = off;
    req.len = info->writesize;
    req.ooblen = info->oobsize;
    req.usr_data = (uintptr_t)buf;
    req.usr_oob = (uintptr_t)(buf + info->writesize);
    req.mode = MTD_OPS_RAW;
    if (ioctl(fd, MEMREAD, &req) != 0 && errno != EUCLEAN && errno != EBADMSG) {
      perror("nandtool: snap: MEMREAD");
      return 1;
    }
    if (full_pwrite(out, buf, rec, base + (off_t)(off / info->writesize) * rec)) {
      perror("nandtool: snap: write");
      return 1;
    }
  }
  return fsync(out) == 0 && close(out) == 0 ? 0 : 1;
}

static int restore(int fd, const struct mtd_info_user* info, const char* path, long slot) {
  int in = open(path, O_RDONLY);
  size_t rec = info->writesize + info->oobsize;
  unsigned char* buf = malloc(rec);
  if (in < 0 || !buf) {
    perror("nandtool: restore");
    return 1;
  }
  for (uint32_t off = 0; off < info->size; off += info->erasesize) {
    struct erase_info_user e = {off, info->erasesize};
    if (ioctl(fd, MEMERASE, &e) != 0) {
      perror("nandtool: restore: erase");
      return 1;
    }
  }
  off_t base = image_size(info) * slot;
  for (uint32_t off = 0; off < info->size; off += info->writesize) {
    if (full_pread(in, buf, rec, base + (off_t)(off / info->writesize) * rec)) {
      perror("nandtool: restore: read");
      return 1;
    }
    // An erased page stays unprogrammed, as on the chip the image came from (programming
    // 0xff would also make the simulator keep a page in memory for it).
    size_t i = 0;
    while (i < rec && buf[i] == 0xff) i++;
    if (i == rec) continue;
    struct mtd_write_req req;
    memset(&req, 0, sizeof req);
    req.start = off;
    req.len = info->writesize;
    req.ooblen = info->oobsize;
    req.usr_data = (uintptr_t)buf;
    req.usr_oob = (uintptr_t)(buf + info->writesize);
    req.mode = MTD_OPS_RAW;
    if (ioctl(fd, MEMWRITE, &req) != 0) {
      perror("nandtool: restore: MEMWRITE");
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: nandtool erase DEV BLOCK | nandtool dump DEV | nandtool snap|restore DEV FILE SLOT\n");
    return 2;
  }
  // A copy needs only to read, which the kernel allows while a file system owns the chip.
  int fd = open(argv[2], strcmp(argv[1], "snap") == 0 ? O_RDONLY : O_RDWR);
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
  if (strcmp(argv[1], "snap") == 0 && argc == 5) return snap(fd, &info, argv[3], atol(argv[4]));
  if (strcmp(argv[1], "restore") == 0 && argc == 5) {
    return restore(fd, &info, argv[3], atol(argv[4]));
  }
  fprintf(stderr, "nandtool: unknown command %s\n", argv[1]);
  return 2;
}
