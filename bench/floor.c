/* The floor of the door's schedule, for bench/playback.py: the art sent to a
 * connected socket in the door's chunks (a sixtieth of a second of characters
 * at 10 bits each), one absolute sleep and one send a chunk, nothing else.
 * Usage: floor FD FILE BAUD */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor FD FILE BAUD\n");
    return 2;
  }
  int fd = atoi(argv[1]);
  long baud = atol(argv[3]);
  FILE *f = fopen(argv[2], "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0) return 1;
  long size = ftell(f);
  char *art = malloc(size > 0 ? (size_t)size : 1);
  rewind(f);
  if (art == NULL || size < 0 || fread(art, 1, (size_t)size, f) != (size_t)size) return 1;
  fclose(f);

  long cps = baud / 10 > 0 ? baud / 10 : 1;
  long chunk = cps / 60 > 0 ? cps / 60 : 1;
  long long interval = (long long)chunk * 1000000000LL / cps;
  struct timespec due;
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (long at = 0; at < size;) {
    long n = size - at < chunk ? size - at : chunk;
    for (long sent = 0; sent < n;) {
      ssize_t r = send(fd, art + at + sent, (size_t)(n - sent), MSG_NOSIGNAL);
      if (r < 0) return 1;
      sent += r;
    }
    at += n;
    if (at >= size) break;
    long long ns = due.tv_nsec + interval;
    due.tv_sec += ns / 1000000000LL;
    due.tv_nsec = ns % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) != 0) {
    }
  }
  close(fd);
  free(art);
  return 0;
}
