/* Times one process for the benchmark runner, from a process small enough not to distort its peak
 * memory (a child's ru_maxrss starts from its parent's resident size at exec time when the parent is
 * large, so a Python runner cannot measure it directly).
 *
 *   launch STDIN FEED -- PROGRAM ARG...
 *
 * STDIN: a file for the program's standard input, or "-" for /dev/null. FEED: a file that `cat` writes
 * into a pipe on the program's standard input, or "-". Standard output goes to /dev/null, or into a pipe
 * that this process drains when PROGRAM is "cat".
 * Prints: wall seconds, peak RSS in bytes, exit status. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 5 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: launch STDIN FEED -- PROGRAM ARG...\n");
        return 64;
    }
    const char* in = argv[1];
    const char* feed = argv[2];
    char** prog = argv + 4;
    int drain = strcmp(prog[0], "cat") == 0;
    static char buf[1 << 20];

    double t0 = now();
    int feed_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    pid_t feeder = -1;
    if (strcmp(feed, "-") != 0) {
        if (pipe(feed_pipe) != 0) return 70;
        feeder = fork();
        if (feeder == 0) {
            dup2(feed_pipe[1], 1);
            close(feed_pipe[0]);
            close(feed_pipe[1]);
            execlp("cat", "cat", feed, (char*)NULL);
            _exit(127);
        }
        close(feed_pipe[1]);
    }
    if (drain && pipe(out_pipe) != 0) return 70;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = feeder >= 0 ? feed_pipe[0] : open(strcmp(in, "-") == 0 ? "/dev/null" : in, O_RDONLY);
        dup2(fd, 0);
        if (drain) {
            dup2(out_pipe[1], 1);
            close(out_pipe[0]);
        } else {
            int out = open("/dev/null", O_WRONLY);
            dup2(out, 1);
        }
        int err = open("/dev/null", O_WRONLY);
        dup2(err, 2);
        execvp(prog[0], prog);
        _exit(127);
    }
    if (feeder >= 0) close(feed_pipe[0]);
    if (drain) {
        close(out_pipe[1]);
        while (read(out_pipe[0], buf, sizeof buf) > 0) {
        }
    }
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    if (feeder >= 0) waitpid(feeder, NULL, 0);
    double t1 = now();
    printf("%.6f %ld %d\n", t1 - t0, ru.ru_maxrss * 1024L, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
