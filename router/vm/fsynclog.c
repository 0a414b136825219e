// fsynclog: the plainest durable log, as a yardstick for the store's flash writes. Appends
// each line of standard input to FILE and fsyncs after every line, so every line is on flash
// before the next is read. Usage: fsynclog FILE < lines
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fsynclog FILE < lines\n");
    return 2;
  }
  int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) {
    perror("fsynclog: open");
    return 1;
  }
  char line[4096];
  long lines = 0;
  while (fgets(line, sizeof line, stdin)) {
    size_t n = strlen(line);
    if (write(fd, line, n) != (ssize_t)n || fsync(fd) != 0) {
      perror("fsynclog: write");
      return 1;
    }
    lines++;
  }
  close(fd);
  printf("fsynclog: %ld lines\n", lines);
  return 0;
}
