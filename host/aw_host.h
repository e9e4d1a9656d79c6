/* aw_host: the host side of archive_worker, with a C interface (C99 and later, C++).
 *
 * A host builds a request from values, runs the worker on it and gets one outcome with the parsed reply:
 *
 *     aw_request *req;
 *     aw_result *res;
 *     aw_request_new(AW_CMD_INDEX, &req);
 *     aw_request_set_archive(req, bytes, length);
 *     if (aw_run(req, worker_path, 10000, 0, &res) == AW_OK) {
 *         if (aw_result_outcome(res) == AW_DONE) { ...aw_result_entry(res, i, &entry)... }
 *         else fprintf(stderr, "%s\n", aw_result_message(res));
 *         aw_result_free(res);
 *     }
 *     aw_request_free(req);
 *
 * aw_run blocks its thread until the outcome. A host built on an event loop starts a job instead
 * (aw_job_start), watches the one descriptor the job gives (aw_job_fd) for readability among its own,
 * calls aw_job_step when it is readable, and takes the result when the step says the job has ended; any
 * number of jobs can share one thread, and aw_job_cancel has a job's worker killed at once from anywhere.
 * No step waits: a run ends, and the step that says so returns, within about 20 ms of its deadline or its
 * cancel whatever the worker or the archive file does (see SYSTEM below).
 *
 * The worker installed with this library is named by the pkg-config variable "worker"
 * (pkg-config --variable=worker aw_host), fixed when the library is installed.
 *
 * MEMORY. Every setter copies what it is given: the caller may release its buffers as soon as the call
 * returns. Two descriptors are the exceptions: an archive given as a descriptor is duplicated (the
 * duplicate is the request's, the caller's own may be closed); the descriptor of a capture request is
 * borrowed (never closed) and must stay open until the run has started (aw_run or aw_job_start has
 * opened the file anew for the worker). A request belongs to the caller
 * until aw_request_free; a job until aw_job_free; a result until aw_result_free. Every pointer a result
 * hands out (names, data, digests, its message) points into the result and stays valid until
 * aw_result_free; nothing it returns is to be freed on its own. Strings returned by aw_status_text,
 * aw_outcome_name, aw_version and aw_error_detail are owned by the library. Everything a request or a
 * result holds (password, texts, archive, resources, the decoded reply) is overwritten with zeros
 * before its memory is released. A reply's memory grows with the bytes that arrive: room for a payload is
 * reserved at the length its head announces (after that length passed its limits), but pages are taken
 * only as bytes fill them, and only those are wiped (a head that announces 128 MiB and sends nothing costs
 * nothing). A run whose outcome is not AW_DONE has given up what the reply had filled by the time it ends:
 * up to 4 MiB is wiped and released in the step that ends it, more by a thread of the library's, so that
 * no step wipes hundreds of MiB.
 *
 * ERRORS. Functions that can fail return an aw_status; on a failure the objects passed in are left as
 * they were and no output is produced, and aw_error_detail() says which rule or which system call
 * failed. A value that breaks a rule of the protocol is refused when it is set (AW_ERR_LIMIT), so a
 * request the library sends is one the worker will parse; a value equal to a limit passes. What depends
 * on several fields (a ZIP archive where only ZIP is taken) or on a file is checked when the run starts.
 * What only the worker can judge (the archive's contents, the NFC form of an export name) comes back as
 * an outcome.
 *
 * THREADS. The library keeps no global state but the detail text of the last failed call, which is kept
 * per thread. Different objects may be used from different threads at once; one object must not be
 * changed while another thread uses it. Reading a result and running the same request from several
 * threads at once are safe. aw_job_cancel is the one call that may be made on a job while another thread
 * steps or waits on it; it is also safe in a signal handler. A worker that stops reading gives a failed
 * write, never SIGPIPE (the request is sent with MSG_NOSIGNAL); no signal disposition of the process is
 * changed, and a thread's signal mask only for the moment a process or thread of the library's is started
 * (every signal blocked, then the mask restored before the call returns). The library starts threads of
 * its own, detached, every signal blocked in them: one per run whose archive is given as a descriptor
 * (it reads the file while the run sends it), one per large release (above), and one per worker that
 * could not be reaped when its run ended (below).
 *
 * CHILD PROCESSES. The worker is started with no shell, no PATH search, the path as given (relative
 * paths against the current folder), exactly one argument (the command), an empty environment, default
 * signal dispositions and an empty signal mask, in a process group of its own. It inherits only its three
 * standard descriptors: standard input is the request pipe (for capture, the file reopened read-only);
 * standard output the reply pipe; standard error /dev/null, or the host's own standard error with
 * AW_RUN_INHERIT_STDERR. Its exit status cannot be taken by anything else in the host: the worker is
 * started, waited for and reaped by a small keeper process of the library's (which runs none of the
 * host's code and reports the status through a pipe), so neither SIGCHLD set to SIG_IGN or SA_NOCLDWAIT
 * nor a handler that reaps with waitpid(-1) or wait() touches it; the keeper itself ends without SIGCHLD,
 * and only a wait with __WALL or __WCLONE would see it. The worker is signalled only through its process
 * descriptor, never by a pid that could have been reused. When a run ends, everything still in the
 * worker's process group is killed, and so is what the worker started that left its group (setsid): the
 * keeper is the subreaper of the worker's descendants. The worker and the keeper are reaped on every path:
 * before the run ends, or, for a worker that cannot die yet, by a thread of the library's as soon as it
 * can.
 *
 * SYSTEM. Linux 5.4 or later: the library starts, signals and reaps its processes through process
 * descriptors (clone with CLONE_PIDFD, Linux 5.2; pidfd_send_signal, 5.1; poll on a process descriptor,
 * 5.3; waitid with P_PIDFD, 5.4), and closes descriptors with close_range where the kernel has it (5.9),
 * one by one otherwise. On x86-64 the keeper shares the host's memory (a clone with CLONE_VM, which costs
 * what starting a thread costs whatever the host's size); where such a clone is refused, and under
 * valgrind, which ends a process that makes one (the library looks for valgrind before it tries), the
 * keeper is a copy of the host instead: a copy of the host's page tables per run (milliseconds for a host
 * of several GiB), the same in every other respect, so a host runs under valgrind's memcheck as it runs
 * without it. Other architectures always get the copy.
 * The host may fork at any time in any thread, with or without exec: every descriptor of the library's
 * is close-on-exec, and the request goes through a socket that is shut down for writing when it is all
 * sent, so a child holding a copy of it cannot keep the worker from the end of its input.
 * Network and FUSE file systems (NFS, SMB, sshfs, GVFS, rclone): when a server stops answering, a process
 * that reads a file there waits in the kernel, where not even SIGKILL reaches it. A worker that waits so
 * (a capture of such a file) is killed at the deadline or the cancel; as it cannot die yet, the run ends
 * 20 ms later without it, as AW_TIMED_OUT or AW_CANCELLED, and a thread of the library's waits for it and
 * reaps it and its keeper once the read returns: until then that costs the stuck process, the keeper, the
 * thread and three descriptors, nothing in the thread that steps the job. An archive given as a descriptor
 * is read by a thread of the job's, never by the stepping thread: a read that stalls holds that thread
 * (and two descriptors) until it returns, and the run ends at its time-out or cancel like any other.
 *
 * WINDOWS (Windows 10 or later, x86-64; from 1.2). Everything above holds but what is about processes and
 * descriptors. The worker is started with CreateProcessAsUserW (or CreateProcessW into an AppContainer),
 * suspended, with the path as given (made absolute, no search), the command as its one argument, an
 * empty environment, and a start-up list that names exactly its three standard handles: standard input a
 * named pipe (for capture, the file reopened read-only with ReOpenFile), standard output a named pipe,
 * standard error NUL or, with AW_RUN_INHERIT_STDERR, the host's. The host's ends of the pipes are
 * overlapped, uniquely named, local only and of one instance, opened by the library itself before the
 * worker starts. Before it runs, the worker is put in a job object of its own: killed when the job's last
 * handle closes, one active process (it can start no child), 2 GiB of memory, 60 s of CPU time, ended on
 * an unhandled exception, every user-interface restriction. It runs in an AppContainer without
 * capabilities where the system offers one and the worker's folder admits it (ALL APPLICATION PACKAGES
 * may read and execute there, as in Program Files), else with a restricted token at low integrity (every
 * privilege removed but traversal, Administrators for deny only): either way it cannot write the user's
 * files. The mitigation policies the worker applies to itself are applied at its creation too (with
 * forced relocation, bottom-up and high-entropy ASLR and heap termination, which only creation can set).
 * A run whose confinement cannot be set up fails with AW_ERR_SYSTEM ("confinement: ..." in
 * aw_error_detail); the worker is never started unconfined. A time-out or cancel ends the job
 * (TerminateJobObject). A process handle names one process as long as it is open and no other part of
 * the host is told of the worker's end, so there is no keeper process. The object to wait on is an event
 * (aw_job_handle; aw_job_fd gives -1): a thread-pool wait on each pending pipe operation, on the worker's
 * process, on the archive reader and on the deadline sets it. A worker that ended with an exception (an
 * exit code of 0xC0000000 or above: a crash, or the fail-fast 0xC0000409 of a check that gave up) is
 * AW_SIGNALED, with the code in aw_result_exception. aw_error_detail gives the system's own text of the
 * failed call (GetLastError). Descriptors of the C runtime are taken where this header asks for one
 * (aw_request_set_archive_fd, _set_capture_fd: their HANDLE is used); aw_request_set_archive_handle and
 * _set_capture_handle take a HANDLE. The library is aw_host.dll, exporting exactly the functions of this
 * header, with its import library, and libaw_host.a for a static link (link bcrypt and ntdll with it).
 * Verified only under wine 8 (the tests run there): wine accepts the job's limits, the token, the
 * mitigation policies and the handle list, and enforces only some (the handle list, kill-on-close);
 * AppContainers it lacks, so the restricted token is what runs there. None of it was tried on a Windows
 * kernel.
 */
#ifndef AW_HOST_H
#define AW_HOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(AW_HOST_BUILD) && defined(__GNUC__)
#define AW_HOST_API __attribute__((visibility("default")))
#else
#define AW_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- version -------------------------------------------------------------------------------------------- */

/* The version of this header; aw_version() gives the library's, which may be newer. */
#define AW_HOST_VERSION_MAJOR 1
#define AW_HOST_VERSION_MINOR 2
#define AW_HOST_VERSION_PATCH 0
#define AW_HOST_VERSION_STRING "1.2.0"

/* The library's version, "MAJOR.MINOR.PATCH". The interface of a minor version adds to that of the
 * versions before it and changes nothing in them. */
AW_HOST_API const char *aw_version(void);

/* ---- protocol limits (checked by the setters; a value equal to a limit passes) ---------------------- */

/* Largest archive a request carries, and largest archive or captured file a reply carries. */
#define AW_MAX_ARCHIVE_BYTES 134217728ull
/* Longest password, in bytes of UTF-8. */
#define AW_MAX_PASSWORD_BYTES 4096u
/* Largest decoded-work budget of a request (also the default), and largest work a reply may report. */
#define AW_MAX_WORK_LIMIT 536870912ull
/* Longest entry name (resource name, primary entry, rename pairs, added resources). */
#define AW_MAX_NAME_BYTES 4096u
/* Largest document text of a rewrite (the Markdown entry cap). */
#define AW_MAX_TEXT_BYTES 16777216ull
/* Most rename pairs of a rewrite, and largest encoded rename table (count plus records). */
#define AW_MAX_RENAMES 10000u
#define AW_MAX_RENAME_TABLE_BYTES 2097152ull
/* Most resources a rewrite adds, and most bytes of all of them together. */
#define AW_MAX_RESOURCES 33u
#define AW_MAX_RESOURCE_DATA_BYTES 52428800ull
/* Longest document name of an export (one path component on common file systems). */
#define AW_MAX_DOCUMENT_NAME_BYTES 255u
/* Most entries a reply lists, and most bytes of all their names together. */
#define AW_MAX_ENTRIES 10000u
#define AW_MAX_TOTAL_NAME_BYTES 1048576u
/* Largest entry a batch or resource reply carries (the cap of the largest entry class). */
#define AW_MAX_ENTRY_BYTES 67108864ull

/* ---- status of a call ---------------------------------------------------------------------------- */

typedef enum aw_status {
    AW_OK = 0,
    /* A required pointer was NULL, a number was out of its range (unknown command, negative
     * descriptor), or the call does not apply to the request's command. */
    AW_ERR_ARGUMENT = 1,
    /* A value breaks a rule of the protocol: above a limit, empty where it may not be, not UTF-8, a zero
     * byte in a name, a character an export name may not hold, an archive that is not ZIP where only ZIP
     * is taken, a capture descriptor that is not an open readable regular file of at most 128 MiB. */
    AW_ERR_LIMIT = 2,
    /* aw_run: a field the command needs was never set (rewrite: the primary entry; export: the document
     * name; resource: the name; capture: the descriptor). */
    AW_ERR_INCOMPLETE = 3,
    /* Memory could not be allocated. */
    AW_ERR_MEMORY = 4,
    /* aw_run: the worker's program could not be started (errno holds the reason: ENOENT, EACCES,
     * ENOEXEC ...). What the host's system lacks is AW_ERR_SYSTEM, never this. */
    AW_ERR_SPAWN = 5,
    /* A system call failed in the host (errno holds the reason): making the pipes, sockets or processes
     * of a run (EMFILE, ENFILE, EAGAIN, ENOMEM), polling, reading. A worker that was started has been
     * killed. */
    AW_ERR_SYSTEM = 6
} aw_status;

/* A short English text for a status; never NULL. */
AW_HOST_API const char *aw_status_text(aw_status status);

/* What the last call in this thread that returned a status other than AW_OK found wrong, in one line for
 * people: the field and the rule it broke ("password: longer than 4096 bytes", "archive: not a ZIP (an
 * export takes only ZIP)"), or the system call and its reason ("cannot start ./worker: No such file or
 * directory"). Calls that succeed leave it as it is. Never NULL; "" before the first failure. */
AW_HOST_API const char *aw_error_detail(void);

/* SHA-256 of `length` bytes at `data` (NULL allowed when `length` is 0) into `digest`: the digest every
 * reply uses, for hosts that want to compare one with their own bytes. */
AW_HOST_API void aw_sha256(const void *data, size_t length, uint8_t digest[32]);

/* ---- requests -------------------------------------------------------------------------------------- */

/* The worker's sub-commands; each takes its own request. */
typedef enum aw_command {
    AW_CMD_INDEX = 1,    /* QNARIPC1 -> QNARIDX1: the validated entry list */
    AW_CMD_BATCH = 2,    /* QNARIPC1 -> QNARBSP1: every file entry, decoded */
    AW_CMD_RESOURCE = 3, /* QNARRSC1 / QNARRSC2 -> QNARRSP1: one entry, decoded */
    AW_CMD_REWRITE = 4,  /* QNREWR03 -> QNSAVED1: the archive with a new document text */
    AW_CMD_EXPORT = 5,   /* QNPACK01 -> QNSAVED1: a plain or encrypted ZIP, or an AME bundle (7z) */
    AW_CMD_CAPTURE = 6   /* an open file -> QNSNAP01: a consistent snapshot of it */
} aw_command;

typedef struct aw_request aw_request;

/* A new empty request for `command`: no archive (an empty one), no password, the largest work limit.
 * AW_ERR_ARGUMENT for an unknown command or a NULL `out`; AW_ERR_MEMORY. */
AW_HOST_API aw_status aw_request_new(aw_command command, aw_request **out);

/* Wipes everything the request holds and releases it. NULL is ignored. */
AW_HOST_API void aw_request_free(aw_request *request);

/* The archive file's bytes, copied (all commands but capture). At most AW_MAX_ARCHIVE_BYTES. `bytes`
 * may be NULL when `length` is 0. Replaces an earlier archive. */
AW_HOST_API aw_status aw_request_set_archive(aw_request *request, const void *bytes, size_t length);

/* The archive as a file (all commands but capture), for a host that does not hold it in memory: `fd`
 * must be open for reading on a regular file of at most AW_MAX_ARCHIVE_BYTES (AW_ERR_LIMIT otherwise).
 * The request keeps a duplicate of it (close-on-exec; the caller may close `fd`) until the archive is
 * replaced or the request freed. Each run sends the file's bytes from offset 0 to its length when the run
 * starts, read in pieces as the worker takes them, by a thread of the library's (a read that stalls, on a
 * file system that stopped answering, holds that thread, never a step): the file is never held whole in
 * the host, and neither the caller's file offset nor the file is changed. A file that grows meanwhile
 * is sent at its length at the start; one that shrinks ends the run as AW_FAILED. Replaces an earlier
 * archive (bytes or file). */
AW_HOST_API aw_status aw_request_set_archive_fd(aw_request *request, int fd);

/* The password, copied (all commands but capture): UTF-8, at most AW_MAX_PASSWORD_BYTES; empty means
 * none. Replaces (and wipes) an earlier one, e.g. to run the same request again after
 * AW_PASSWORD_REQUIRED. */
AW_HOST_API aw_status aw_request_set_password(aw_request *request, const char *password, size_t length);

/* The decoded-work budget in bytes (all commands but capture): at most AW_MAX_WORK_LIMIT. */
AW_HOST_API aw_status aw_request_set_work_limit(aw_request *request, uint64_t bytes);

/* Resource: the stored name of the wanted entry (UTF-8, 1 to AW_MAX_NAME_BYTES bytes, no zero byte).
 * With `verified_zip` non-zero the request is QNARRSC2 (the archive must be a ZIP: the worker checks
 * the whole directory and decodes only this entry); otherwise QNARRSC1 (ZIP or 7z, the whole archive
 * decoded and checked). */
AW_HOST_API aw_status aw_request_set_resource(aw_request *request, const char *name, size_t name_length,
                                              int verified_zip);

/* Rewrite: the stored name of the document entry (UTF-8, 1 to AW_MAX_NAME_BYTES bytes, no zero byte)
 * and its new text (UTF-8, at most AW_MAX_TEXT_BYTES; may be empty). */
AW_HOST_API aw_status aw_request_set_primary(aw_request *request, const char *name, size_t name_length,
                                             const char *text, size_t text_length);

/* Rewrite: one more rename pair (each name UTF-8, 1 to AW_MAX_NAME_BYTES bytes, no zero byte); at most
 * AW_MAX_RENAMES pairs whose encoded table (2 bytes, then 4 bytes and both names per pair) stays within
 * AW_MAX_RENAME_TABLE_BYTES. The worker renames entries of 7z archives. */
AW_HOST_API aw_status aw_request_add_rename(aw_request *request, const char *from, size_t from_length,
                                            const char *to, size_t to_length);

/* Rewrite: one more entry to add (name as for a rename pair; `data` copied, may be NULL when `length`
 * is 0). At most AW_MAX_RESOURCES, all data together at most AW_MAX_RESOURCE_DATA_BYTES. The worker
 * refuses a name that exists already, except manifest.json, which it replaces. */
AW_HOST_API aw_status aw_request_add_resource(aw_request *request, const char *name, size_t name_length,
                                              const void *data, size_t length);

/* Export: `ame` zero for a plain export (the ZIP itself; with a password, every entry stored and
 * encrypted with AES-256), non-zero for an AME bundle (7z). The document name is UTF-8, 1 to
 * AW_MAX_DOCUMENT_NAME_BYTES bytes, not "." or "..", without control characters (U+0000 to U+001F,
 * U+007F to U+009F), "/", ":" or "\". (The worker stores it in NFC and refuses it should that form be
 * longer than the limit.) The archive must be a ZIP, which aw_run checks. */
AW_HOST_API aw_status aw_request_set_export(aw_request *request, int ame, const char *document_name,
                                            size_t name_length);

/* Capture: the descriptor of the file to snapshot, borrowed: it is neither duplicated nor closed here
 * and must stay open until the run has started (aw_run or aw_job_start has returned). The run checks
 * that it is open for reading on a regular file of at most AW_MAX_ARCHIVE_BYTES. The worker gets the same
 * file opened anew for reading only (through /proc/self/fd; where that is not possible, a read-only
 * descriptor is passed as it is and a read-write one is refused with AW_ERR_LIMIT), so it can never write
 * the host's file and the host's file offset does not move. The worker reads the file from offset 0 and
 * refuses one that changes while it reads. */
AW_HOST_API aw_status aw_request_set_capture_fd(aw_request *request, int fd);

/* ---- the system's own handles (1.2) ------------------------------------------------------------------ */

/* A file or an object to wait on as the system names it: a descriptor on Linux, a HANDLE on Windows. */
#if defined(_WIN32)
typedef void *aw_native_handle;
#define AW_NO_NATIVE_HANDLE ((aw_native_handle)0)
#else
typedef int aw_native_handle;
#define AW_NO_NATIVE_HANDLE (-1)
#endif

/* The archive as a file, by the system's handle. Linux: aw_request_set_archive_fd. Windows: a HANDLE
 * open for reading (FILE_READ_DATA) on a regular disk file of at most AW_MAX_ARCHIVE_BYTES; the request
 * keeps a handle of its own, the file reopened with ReOpenFile (its own file position), or where the
 * file's sharing forbids a second open and the handle is one of overlapped I/O (FILE_FLAG_OVERLAPPED,
 * whose position no read moves) a duplicate. A synchronous handle whose sharing forbids a second open is
 * refused with AW_ERR_LIMIT: every read through it would move the caller's file position. Otherwise as
 * aw_request_set_archive_fd. */
AW_HOST_API aw_status aw_request_set_archive_handle(aw_request *request, aw_native_handle file);

/* Capture, by the system's handle. Linux: aw_request_set_capture_fd. Windows: a HANDLE open for reading
 * on a regular disk file, borrowed as a capture descriptor is; the worker gets the file reopened for
 * reading only with ReOpenFile (a file whose sharing forbids that is refused with AW_ERR_LIMIT). */
AW_HOST_API aw_status aw_request_set_capture_handle(aw_request *request, aw_native_handle file);

/* One entry of a batch reply handed to the host as it arrives (aw_entry is described below). Return 0
 * to go on, anything else to stop the run (the worker is killed; the outcome is AW_CANCELLED). The entry
 * and its data are valid only during the call (the data is wiped right after). Entries come in the
 * reply's order, each checked like those of a buffered reply; whether the reply as a whole is sound is
 * known only at the end: a host keeps what it received only when the outcome is AW_DONE. Called from
 * the thread that runs or steps the job; it must not free or change the request, nor step or free the
 * job (aw_job_cancel is allowed). */
typedef struct aw_entry aw_entry;
typedef int (*aw_entry_callback)(void *context, const aw_entry *entry);

/* Batch: hand each entry to `callback` as it arrives instead of keeping the whole reply, so that the
 * host holds one entry at a time (at most 64 MiB) instead of every decoded byte (up to the work limit).
 * The result then holds no entries (aw_result_entry_count is 0) but the digest and the decoded work. A
 * NULL callback restores the buffered form. */
AW_HOST_API aw_status aw_request_set_entry_callback(aw_request *request, aw_entry_callback callback, void *context);

/* ---- running ---------------------------------------------------------------------------------------- */

/* Flags of aw_run and aw_job_start. */
#define AW_RUN_INHERIT_STDERR 1u /* the worker's standard error is the host's (default: /dev/null) */

typedef struct aw_result aw_result;

/* Runs `worker_path` on the request and waits for the outcome: aw_job_start, aw_job_wait,
 * aw_job_result and aw_job_free in one call. The request is written while the reply is read, so neither
 * side blocks on a full pipe. With `timeout_ms` non-zero, a worker that has not both closed its output
 * and exited that many milliseconds after it was started is killed with SIGKILL (AW_TIMED_OUT), and
 * aw_run returns once it has died, or 20 ms after the kill when it cannot die yet (see SYSTEM); zero
 * waits as long as the worker runs (the worker's own CPU-time limit still applies). A reply that
 * breaks the protocol stops the worker at its first wrong byte (AW_FAILED); the most a reply can make the
 * host hold follows from the request: for batch its work limit (or one entry, with an entry callback),
 * for resource the smaller of the work limit and 64 MiB, for rewrite and export 128 MiB, for capture the
 * file's size.
 *
 * AW_OK: the worker ran and *out holds the result (whatever its outcome). Otherwise *out is untouched:
 * AW_ERR_ARGUMENT (NULL request, path or out; unknown flag), AW_ERR_INCOMPLETE, AW_ERR_LIMIT (the
 * archive of an export or a QNARRSC2 resource request is not a ZIP; the archive file or the capture
 * descriptor), AW_ERR_SPAWN, AW_ERR_SYSTEM, AW_ERR_MEMORY. */
AW_HOST_API aw_status aw_run(const aw_request *request, const char *worker_path, uint32_t timeout_ms,
                             unsigned flags, aw_result **out);

/* ---- running from an event loop ------------------------------------------------------------------------ */

typedef struct aw_job aw_job;

/* Starts the worker on the request and returns at once with the running job. Arguments, checks and
 * failures as for aw_run. The request is borrowed: it must stay alive and unchanged until the job has
 * ended (its archive, texts and entry callback are read while the job runs). */
AW_HOST_API aw_status aw_job_start(const aw_request *request, const char *worker_path, uint32_t timeout_ms,
                                   unsigned flags, aw_job **out);

/* The descriptor to watch: it becomes readable (POLLIN, EPOLLIN, G_IO_IN ...) whenever the job has
 * something to do, including at its time-out and when it is cancelled. Owned by the job; do not read,
 * close or change it. Once the job has ended it is never readable again (a cancel or a step after the end
 * included), so a loop may keep its watch until aw_job_free or drop it at the end. -1 for a NULL job. */
AW_HOST_API int aw_job_fd(const aw_job *job);

/* The object to wait on, as the system names it (1.2): on Linux the descriptor of aw_job_fd; on Windows
 * an event (a manual-reset event, owned by the job: do not close, set or reset it) to wait on with
 * WaitForMultipleObjects or MsgWaitForMultipleObjects, Qt's QWinEventNotifier or GLib's GPollFD, which
 * is signalled whenever the job has something to do and never after the end. AW_NO_NATIVE_HANDLE for
 * NULL. (On Windows aw_job_fd gives -1: there is no descriptor.) */
AW_HOST_API aw_native_handle aw_job_handle(const aw_job *job);

/* Does what is ready and never waits, a bounded amount each call (one read of the reply, of at most
 * 1 MiB, and one write of the request; the step that sees the worker's end reads what is left in the
 * reply pipe, at most the 1 MiB a pipe holds), and sets *ended to 1 once the job is over (then take the
 * result), else 0. Once the outcome is settled (the worker exited, the time-out passed, a cancel, a reply
 * that broke the protocol) the job waits, in its descriptor, until its killed or exited worker has been
 * reaped, at most 20 ms: a worker that cannot die yet (see SYSTEM) is then left to the library's reaping
 * thread, and the step after that sets *ended. Calling it when nothing is ready, or after the end, is
 * harmless. AW_ERR_ARGUMENT for NULL. */
AW_HOST_API aw_status aw_job_step(aw_job *job, int *ended);

/* Steps the job until it ends, blocking the thread. AW_ERR_ARGUMENT for NULL. */
AW_HOST_API aw_status aw_job_wait(aw_job *job);

/* Ends the job as AW_CANCELLED ("cancelled by the host"): has the worker killed at once; its descriptor
 * turns readable, and the job ends at a step once the worker has died, at most 20 ms later (see
 * aw_job_step). Safe from any thread and from a signal handler, any time until aw_job_free; a job whose
 * outcome is settled already keeps it. NULL is ignored. */
AW_HOST_API void aw_job_cancel(aw_job *job);

/* Bytes of the reply received so far (for progress). 0 for NULL. */
AW_HOST_API uint64_t aw_job_reply_bytes(const aw_job *job);

/* Once the job has ended: AW_OK and the result in *out (taken once; later calls give AW_ERR_ARGUMENT),
 * or the host-side failure that ended it (AW_ERR_SYSTEM with errno, AW_ERR_MEMORY; the worker was
 * killed). AW_ERR_ARGUMENT while the job runs. */
AW_HOST_API aw_status aw_job_result(aw_job *job, aw_result **out);

/* Releases the job, without waiting. One still running is cancelled first: its worker and everything it
 * started are killed, and a thread of the library's reaps them once they have died. NULL is ignored. */
AW_HOST_API void aw_job_free(aw_job *job);

/* ---- results ------------------------------------------------------------------------------------------ */

/* Exactly one per run. */
typedef enum aw_outcome {
    /* The worker did the work; the reply was parsed and checked. */
    AW_DONE = 0,
    /* index / batch: the request or the archive was rejected (the worker gives no reason); resource:
     * "not found", which answers a missing entry, a rejected request or archive, a missing password and
     * every failure alike. */
    AW_REJECTED = 1,
    /* index / batch: the archive needs a password and none was given (exit code 3). */
    AW_PASSWORD_REQUIRED = 2,
    /* The worker failed (exit code 1: rewrite, export or capture failed, or a reply could not be
     * written), ended with an exit code it never uses for this command, or its reply broke the protocol
     * (the message says how). A partial reply is discarded. */
    AW_FAILED = 3,
    /* The worker was ended by a signal (aw_result_signal). SIGSYS is a bug in the worker: report it,
     * and never retry the same archive in a loop, since it ends the same way. */
    AW_SIGNALED = 4,
    /* The time-out passed: the worker was killed with SIGKILL; its reply is discarded. (It was reaped
     * before the run ended, or is reaped by the library's thread once it can die: see SYSTEM.) */
    AW_TIMED_OUT = 5,
    /* The host ended the run: aw_job_cancel, or an entry callback that asked to stop. The worker was
     * killed, as at a time-out; its reply is discarded. */
    AW_CANCELLED = 6
} aw_outcome;

/* "done", "rejected", "password required", "failed", "signaled", "timed out", "cancelled"; never NULL. */
AW_HOST_API const char *aw_outcome_name(aw_outcome outcome);

/* Wipes the reply and everything parsed from it and releases the result. NULL is ignored. */
AW_HOST_API void aw_result_free(aw_result *result);

AW_HOST_API aw_command aw_result_command(const aw_result *result);
AW_HOST_API aw_outcome aw_result_outcome(const aw_result *result);
/* One line for people: what happened and, for failures, why (e.g. "malformed reply: trailing bytes";
 * for SIGSYS "ended by signal 31 (SIGSYS): a worker bug: report it, never retry the same archive in a
 * loop"). Never NULL. */
AW_HOST_API const char *aw_result_message(const aw_result *result);
/* The worker's exit code, or -1 when it did not exit by itself (signaled, timed out, stopped for an
 * oversized reply). */
AW_HOST_API int aw_result_exit_code(const aw_result *result);
/* The signal that ended the worker (AW_SIGNALED), else 0. Always 0 on Windows (aw_result_exception). */
AW_HOST_API int aw_result_signal(const aw_result *result);
/* Windows (1.2): the exception code the worker ended with (AW_SIGNALED: an exit code of 0xC0000000 or
 * above, such as 0xC0000005 for an access violation or 0xC0000409 for a fail-fast), else 0. Always 0 on
 * Linux. */
AW_HOST_API uint32_t aw_result_exception(const aw_result *result);

/* The fields below hold data only for AW_DONE; otherwise they are 0, NULL or empty. */

/* Decoded work the worker reports (index, batch, resource, rewrite, export); 0 for capture. */
AW_HOST_API uint64_t aw_result_decoded_work(const aw_result *result);
/* 32 bytes of SHA-256: of the archive sent (index, batch; checked against it), of the produced archive
 * (rewrite, export; checked against it) or of the captured bytes (capture; checked). NULL for
 * resource. */
AW_HOST_API const uint8_t *aw_result_sha256(const aw_result *result);

typedef enum aw_entry_kind {
    AW_ENTRY_FILE = 1,
    AW_ENTRY_FOLDER = 2,
    AW_ENTRY_LINK = 3
} aw_entry_kind;

struct aw_entry {
    const char *name;   /* the stored name, UTF-8, NUL-terminated (names never hold a zero byte) */
    size_t name_length; /* bytes before the NUL; 1 to AW_MAX_NAME_BYTES */
    aw_entry_kind kind; /* batch: always AW_ENTRY_FILE */
    const uint8_t *data; /* batch: the decoded bytes; index: NULL */
    size_t size;        /* batch: number of decoded bytes; index: 0 */
};

/* Entries of an index reply (in the archive's order) or a buffered batch reply (file entries, in
 * ascending byte order of their names, no two alike); 0 for the other commands and for a batch whose
 * entries went to an entry callback. */
AW_HOST_API size_t aw_result_entry_count(const aw_result *result);
/* Fills *out with entry `index` and returns 1; returns 0 (and leaves *out alone) when `index` is out of
 * range or `out` is NULL. */
AW_HOST_API int aw_result_entry(const aw_result *result, size_t index, aw_entry *out);

/* The one payload of a resource (the entry's decoded bytes), rewrite or export (the produced archive)
 * or capture (the file's bytes) reply, and its length in *length (which may be NULL). NULL and 0 for
 * index and batch. The pointer may be NULL when the length is 0. */
AW_HOST_API const uint8_t *aw_result_data(const aw_result *result, size_t *length);

/* The identity of a captured file as the worker's fstat saw it. */
typedef struct aw_stamp {
    int64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t mtime_sec, mtime_nsec;
    int64_t ctime_sec, ctime_nsec;
} aw_stamp;

/* Capture: fills *out and returns 1; otherwise returns 0. */
AW_HOST_API int aw_result_stamp(const aw_result *result, aw_stamp *out);

#ifdef __cplusplus
}
#endif

#endif /* AW_HOST_H */
