// Runs a command and prints "wall_s cpu_s maxrss_kib" for it: wall time
// from fork to exit, user + system CPU time and peak resident size from
// the child's rusage, at microsecond resolution (the time command's
// hundredths hide the differences between runs of a tenth of a second).
//
//   time_run OUTPUT_FILE COMMAND [ARG...]
//
// The command's own output is discarded; its exit status is ignored.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: time_run OUTPUT_FILE COMMAND [ARG...]\n");
    return 2;
  }
  double start = Now();
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 1;
  double wall = Now() - start;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%.6f %.6f %ld\n", wall,
               Seconds(usage.ru_utime) + Seconds(usage.ru_stime),
               usage.ru_maxrss);
  std::fclose(out);
  return 0;
}
