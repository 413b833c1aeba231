/*
 * Remembers the SHA-256 certificate fingerprint of each server in a text file and compares later
 * connections against it: a server not yet listed is accepted and recorded, a listed one must show
 * the same fingerprint. A caller gets the file path and the server key from the first two
 * functions, then passes both to the check. The check opens and locks the file, searches it, and
 * appends a line if nothing matched, all under one exclusive lock.
 */
#include "common/smartio/ravuz_known_hosts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/common_log.h"
#include "common/common_str.h"

int ravuz_known_hosts_default(char* out, size_t outlen)
{
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    int n;
    // A relative XDG_STATE_HOME is ignored and HOME is tried instead, so the file's place does not
    // depend on the working directory.
    if (state != NULL && state[0] == '/')
        n = snprintf(out, outlen, "%s/tunlink/known_hosts", state);
    else if (home != NULL && home[0] != '\0')
        n = snprintf(out, outlen, "%s/.local/state/tunlink/known_hosts", home);
    else
        return -1;
    // snprintf returns the length the full path needs, so n equal to outlen already means it was
    // cut short.
    return n > 0 && (size_t)n < outlen ? 0 : -1;
}

void ravuz_known_hosts_key(const char* host, const char* port, char* out, size_t outlen)
{
    // A host with colons, as in IPv6, gets brackets to keep the port distinct: "::1" and "443"
    // give "[::1]:443".
    if (strchr(host, ':') != NULL)
        snprintf(out, outlen, "[%s]:%s", host, port);
    else
        snprintf(out, outlen, "%s:%s", host, port);
}

/* mkdir -p of the file's directory; new directories are ours alone. */
static void known_hosts_mkdirs(const char* path)
{
    char dir[4096];
    if (snprintf(dir, sizeof dir, "%s", path) >= (int)sizeof dir)
        return;
    char* slash = strrchr(dir, '/');
    if (slash == NULL || slash == dir)
        return;
    *slash = '\0';
    // Starts after the first character so that a leading slash never yields an empty name. For
    // /a/b/known_hosts the loop makes /a, and the call after it makes /a/b.
    for (char* p = dir + 1; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        // The result is ignored because the directory usually exists already; a real failure shows
        // up when the file is opened.
        mkdir(dir, 0700);
        *p = '/';
    }
    mkdir(dir, 0700);
}

/* Open, locked, and safe to trust: ours, and nobody else may write it. */
static int known_hosts_open(const char* path)
{
    known_hosts_mkdirs(path);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        TL_LOG("[error]: cannot open known-hosts file %s: %s", path, str_errno(errno));
        return -1;
    }
    struct stat st;
    // Checks the open descriptor, not the path, so the file examined is the one later read and
    // written.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        TL_LOG("[error]: known-hosts file %s is not a file of ours that only we may write "
               "(chmod 600 it); refusing to trust servers from it",
               path);
        close(fd);
        return -1;
    }
    // Waits for other holders. Since search and append share this lock, two processes meeting a
    // new server cannot both add it.
    if (flock(fd, LOCK_EX) != 0) {
        TL_LOG("[error]: cannot lock known-hosts file %s: %s", path, str_errno(errno));
        close(fd);
        return -1;
    }
    return fd;
}

/* 1 listed with `fp`, 0 not listed, -1 listed with another (its text in `old`). */
static int known_hosts_find(FILE* f, const char* server, const uint8_t fp[RAVUZ_TLS_FP_LEN],
                            char old[RAVUZ_TLS_FP_TEXT])
{
    char line[1024];
    while (fgets(line, sizeof line, f) != NULL) {
        char name[512], algo[32], text[256];
        if (line[0] == '#' || sscanf(line, "%511s %31s %255s", name, algo, text) != 3)
            continue;
        uint8_t listed[RAVUZ_TLS_FP_LEN];
        if (strcmp(name, server) != 0 || strcasecmp(algo, "sha256") != 0 ||
            ravuz_tls_fp_parse(text, listed) != 0)
            continue;
        // The first valid line for the server decides; later lines for it are not looked at.
        if (memcmp(listed, fp, RAVUZ_TLS_FP_LEN) == 0)
            return 1;
        ravuz_tls_fp_text(listed, old);
        return -1;
    }
    return 0;
}

static int known_hosts_append(int fd, const char* path, const char* server,
                              const uint8_t fp[RAVUZ_TLS_FP_LEN])
{
    char text[RAVUZ_TLS_FP_TEXT];
    char line[700];
    ravuz_tls_fp_text(fp, text);
    int n = snprintf(line, sizeof line, "%s sha256 %s\n", server, text);
    /* A last line without its newline must not swallow ours. */
    off_t end = lseek(fd, 0, SEEK_END);
    char last = '\n';
    if (end > 0 && pread(fd, &last, 1, end - 1) != 1)
        last = '\n';
    // The write lands at the end because of the lseek above. A short write counts as failure.
    if ((last != '\n' && write(fd, "\n", 1) != 1) || n <= 0 || write(fd, line, (size_t)n) != n) {
        TL_LOG("[error]: cannot write known-hosts file %s: %s", path, str_errno(errno));
        return -1;
    }
    return 0;
}

// Returns 0 if the fingerprint was listed or has just been recorded, -1 on a mismatch or any file
// error; *added is 1 only after a successful append.
int ravuz_known_hosts_check(const char* path, const char* server,
                            const uint8_t fp[RAVUZ_TLS_FP_LEN], int* added)
{
    *added = 0;
    int fd = known_hosts_open(path);
    if (fd < 0)
        return -1;
    // fclose closes its descriptor, so the stream gets a duplicate. The lock belongs to the shared
    // open file and lasts until fd is closed too.
    int rd = dup(fd);
    FILE* f = rd < 0 ? NULL : fdopen(rd, "r");
    if (f == NULL) {
        if (rd >= 0)
            close(rd);
        close(fd);
        return -1;
    }
    char old[RAVUZ_TLS_FP_TEXT];
    int found = known_hosts_find(f, server, fp, old);
    fclose(f);
    int ret = 0;
    if (found < 0) {
        char now[RAVUZ_TLS_FP_TEXT];
        ravuz_tls_fp_text(fp, now);
        TL_LOG("[error]: the certificate of server %s has CHANGED: %s holds sha256 %s, the server "
               "presented sha256 %s; refusing to connect (someone may be in the middle; if the "
               "server's certificate was replaced on purpose, remove its line from %s)",
               server, path, old, now, path);
        ret = -1;
    } else if (found == 0) {
        ret = known_hosts_append(fd, path, server, fp);
        *added = ret == 0;
    }
    close(fd); /* also releases the lock */
    return ret;
}
