/* A file system that stops answering, for the host library's tests: it serves one file, "file", with
 * the bytes of SOURCE, and every read of it blocks until the process gets SIGUSR1 (as a network file
 * system whose server went away does; a process reading it waits in the kernel, where SIGKILL does not
 * reach it). Written against libfuse3.
 *
 *   aw_fuse_stall SOURCE MOUNTPOINT
 *
 * It writes "ready\n" to standard output once the file system is mounted, and ends (unmounting it) on
 * SIGTERM; send SIGUSR1 first, so that no read is left waiting. Each read that started writes "read\n" to
 * standard output as well, so that a test can wait until a reader is blocked. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *source_path;
static off_t source_size;
static sem_t released;

static void release(int sig) {
    (void)sig;
    sem_post(&released); /* async-signal-safe; each waiter passes it on */
}

static void say(const char *line) {
    /* One write of a short line: whole even with several readers at once. */
    ssize_t k = write(STDOUT_FILENO, line, strlen(line));
    (void)k;
}

static void *stall_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->direct_io = 1; /* every read reaches this process: nothing is answered from the page cache */
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    say("ready\n");
    return NULL;
}

static int stall_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/file") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = source_size;
        return 0;
    }
    return -ENOENT;
}

static int stall_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                         enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "file", NULL, 0, 0);
    return 0;
}

static int stall_open(const char *path, struct fuse_file_info *fi) {
    if (strcmp(path, "/file") != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    fi->direct_io = 1;
    return 0;
}

static int stall_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)fi;
    if (strcmp(path, "/file") != 0) return -ENOENT;
    say("read\n");
    while (sem_wait(&released) != 0 && errno == EINTR) {
    }
    sem_post(&released);
    int fd = open(source_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    ssize_t k = pread(fd, buf, size, offset);
    int error = errno;
    close(fd);
    return k < 0 ? -error : (int)k;
}

static const struct fuse_operations operations = {
    .init = stall_init,
    .getattr = stall_getattr,
    .readdir = stall_readdir,
    .open = stall_open,
    .read = stall_read,
};

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: aw_fuse_stall SOURCE MOUNTPOINT\n");
        return 2;
    }
    struct stat st;
    if (stat(argv[1], &st) != 0) {
        perror(argv[1]);
        return 2;
    }
    source_path = realpath(argv[1], NULL);
    source_size = st.st_size;
    sem_init(&released, 0, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = release;
    sigaction(SIGUSR1, &sa, NULL);
    /* Foreground, several threads (a stalled read holds one), others may read it (the worker's user). */
    char *args[] = {argv[0], "-f", "-o", "allow_other,auto_unmount", argv[2], NULL};
    return fuse_main(5, args, &operations, NULL);
}
