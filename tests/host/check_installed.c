/* A host written in C99 against aw_host.h, built three ways: in the build tree (a test of its own), against
 * an installation under a scratch prefix, and against the installed package (scripts/package-check, with
 * pkg-config). It runs `index` and `batch` on a ZIP document with the given worker and checks the
 * replies, then runs itself as a worker that never answers and checks that the time-out killed and
 * reaped it.
 *
 *   check_installed WORKER ARCHIVE
 *
 * Started with a single argument (as the worker is: the command), it is that never-answering worker. */
#define _POSIX_C_SOURCE 200809L

#include <aw_host.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Long enough for the real worker on a small document, short for one that never answers. */
#define HANG_TIMEOUT_MS 300u
#define RUN_TIMEOUT_MS 60000u
/* The document entry every sample document holds. */
#define DOCUMENT_ENTRY "index.md"

/* How long a worker the library could not reap at once (one slow to die on a loaded machine) may take
 * to be reaped by the library's own thread after the run: generous; the wait ends when it is done. */
#define REAP_BOUND_MS 60000

static int failures = 0;

/* Every process of the run reaped, the library's keeper (which ends without SIGCHLD, so only a wait with
 * __WALL sees it) included; looked at without reaping anything (WNOWAIT), up to REAP_BOUND_MS. */
static int no_children_left(void) {
    const struct timespec pause = {0, 1000000};
    int waited;
    for (waited = 0; waited < REAP_BOUND_MS; waited++) {
        siginfo_t info;
        errno = 0;
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == -1 && errno == ECHILD) return 1;
        nanosleep(&pause, NULL);
    }
    return 0;
}

static void check(int ok, const char *what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) failures++;
}

static unsigned char *read_file(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *data = NULL;
    size_t cap = 0, n = 0;
    if (!f) return NULL;
    for (;;) {
        if (n == cap) {
            unsigned char *grown;
            cap = cap ? cap * 2 : 65536;
            grown = realloc(data, cap);
            if (!grown) break;
            data = grown;
        }
        {
            size_t k = fread(data + n, 1, cap - n, f);
            n += k;
            if (k == 0) break;
        }
    }
    fclose(f);
    *size = n;
    return data;
}

static aw_result *run_command(aw_command command, const unsigned char *archive, size_t size, const char *worker,
                              uint32_t timeout_ms) {
    aw_request *req = NULL;
    aw_result *res = NULL;
    aw_status st;
    if (aw_request_new(command, &req) != AW_OK) return NULL;
    st = aw_request_set_archive(req, archive, size);
    if (st == AW_OK) st = aw_run(req, worker, timeout_ms, 0, &res);
    if (st != AW_OK) printf("aw_run: %s\n", aw_status_text(st));
    aw_request_free(req);
    return res;
}

static int has_entry(const aw_result *res, const char *name, aw_entry *found) {
    size_t i;
    for (i = 0; i < aw_result_entry_count(res); i++) {
        aw_entry e;
        if (aw_result_entry(res, i, &e) && e.name_length == strlen(name) && memcmp(e.name, name, e.name_length) == 0) {
            if (found) *found = e;
            return 1;
        }
    }
    return 0;
}

static char self_path[4096];

int main(int argc, char **argv) {
    unsigned char *archive;
    size_t size = 0;
    aw_result *res;
    aw_entry doc;
    uint8_t digest[32];
    ssize_t len;

    memset(&doc, 0, sizeof doc);
    if (argc == 2) { /* started as a worker: never answer */
        for (;;) pause();
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s WORKER ARCHIVE\n", argv[0]);
        return 2;
    }
    archive = read_file(argv[2], &size);
    if (!archive) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    aw_sha256(archive, size, digest);

    res = run_command(AW_CMD_INDEX, archive, size, argv[1], RUN_TIMEOUT_MS);
    check(res && aw_result_outcome(res) == AW_DONE, "index: done");
    if (res) printf("    %s, %lu entries\n", aw_result_message(res), (unsigned long)aw_result_entry_count(res));
    check(res && has_entry(res, DOCUMENT_ENTRY, &doc) && doc.kind == AW_ENTRY_FILE, "index: lists " DOCUMENT_ENTRY);
    check(res && aw_result_sha256(res) && memcmp(aw_result_sha256(res), digest, 32) == 0, "index: digest of the archive");
    aw_result_free(res);

    res = run_command(AW_CMD_BATCH, archive, size, argv[1], RUN_TIMEOUT_MS);
    check(res && aw_result_outcome(res) == AW_DONE, "batch: done");
    check(res && has_entry(res, DOCUMENT_ENTRY, &doc) && doc.size > 0 && doc.data != NULL, "batch: decodes " DOCUMENT_ENTRY);
    if (res && has_entry(res, DOCUMENT_ENTRY, &doc)) {
        size_t line = 0;
        while (line < doc.size && doc.data[line] != '\n') line++;
        printf("    " DOCUMENT_ENTRY ": %lu bytes, first line: %.*s\n", (unsigned long)doc.size, (int)line, (const char *)doc.data);
    }
    check(res && aw_result_decoded_work(res) >= doc.size, "batch: decoded work covers the entries");
    aw_result_free(res);

    len = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    check(len > 0, "own path for the never-answering worker");
    if (len > 0) {
        self_path[len] = '\0';
        res = run_command(AW_CMD_INDEX, archive, size, self_path, HANG_TIMEOUT_MS);
        check(res && aw_result_outcome(res) == AW_TIMED_OUT, "a worker that never answers: timed out");
        if (res) printf("    %s\n", aw_result_message(res));
        check(res && aw_result_exit_code(res) == -1 && aw_result_entry_count(res) == 0, "a worker that never answers: no reply");
        check(no_children_left(), "a worker that never answers: killed and reaped");
        aw_result_free(res);
    }
    free(archive);
    printf("%s\n", failures ? "check_installed: FAILED" : "check_installed: all checks passed");
    return failures ? 1 : 0;
}
