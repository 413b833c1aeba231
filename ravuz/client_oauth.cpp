/* Authorisation of introduced peers against a file of accepted names. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/common_log.h"
#include "common/common_str.h"
#include "ravuz/client.h"

#define OAUTH_DEFAULT_PATH "/tmp/.ravuz.passwd"
#define OAUTH_PREFIX       8  /* session, then a zero word */
#define OAUTH_MAX          63 /* bytes of the masked string */
#define OAUTH_HEX_SKIP     16 /* hex digits of the prefix, never compared */

static pthread_mutex_t oauth_lock = PTHREAD_MUTEX_INITIALIZER;
static char* oauth_path = NULL; /* NULL: the default */

int ravuz_client_set_passwd_file(const char* path)
{
    char* copy = NULL;
    if (path != NULL && (copy = strdup(path)) == NULL)
        return -1;
    pthread_mutex_lock(&oauth_lock);
    free(oauth_path);
    oauth_path = copy;
    pthread_mutex_unlock(&oauth_lock);
    return 0;
}

/* Mask byte of a position of the string, computed where it is used so that
   the table is not a plain constant in the binary. */
static uint8_t oauth_mask(size_t pos)
{
    unsigned k = (unsigned)(pos % 5);
    return (uint8_t)((0x5Bu + k * 0x3Du) ^ (0xA6u >> k));
}

int oauth_hexname(const char* peer_name, uint32_t peer_session, char* out, size_t outlen)
{
    uint8_t s[OAUTH_MAX];
    uint32_t zero = 0;
    memcpy(s, &peer_session, 4);
    memcpy(s + 4, &zero, 4);
    size_t n = OAUTH_PREFIX;
    for (const char* p = peer_name; *p != '\0' && *p != '@' && n < OAUTH_MAX; p++, n++)
        s[n] = (uint8_t)*p ^ oauth_mask(n);
    if (outlen < 2 * n + 1)
        return -1;
    return data2hexstr(s, out, (int)n);
}

int ravuz_client_passwd_line(const char* peer_name, char* out, size_t outlen)
{
    if (peer_name == NULL || out == NULL)
        return -1;
    /* the session part is not compared: any value makes a valid line */
    return oauth_hexname(peer_name, 0, out, outlen);
}

/* Only a file that no one else could have written decides who may come in. */
static bool oauth_file_trusted(int fd, const char* path)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        TL_LOG("[warning]: %s is writable by others, every peer is rejected", path);
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        TL_LOG("[warning]: %s belongs to another user, every peer is rejected", path);
        return false;
    }
    return true;
}

bool check_oauth(const char* peer_name, uint32_t peer_session)
{
    char path[4096];
    pthread_mutex_lock(&oauth_lock);
    snprintf(path, sizeof(path), "%s", oauth_path != NULL ? oauth_path : OAUTH_DEFAULT_PATH);
    pthread_mutex_unlock(&oauth_lock);

    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true; /* no file: no restriction */
    FILE* fp = fdopen(fd, "r");
    if (fp == NULL) {
        close(fd);
        return false;
    }
    if (!oauth_file_trusted(fd, path)) {
        fclose(fp);
        return false;
    }

    char hex[2 * OAUTH_MAX + 1];
    if (oauth_hexname(peer_name, peer_session, hex, sizeof(hex)) < 0) {
        fclose(fp);
        return false;
    }
    bool accepted = false;
    char line[256];
    while (!accepted && fgets(line, sizeof(line), fp) != NULL) {
        char* tokens[16];
        int n = str2key(line, " \r\n", tokens, 16);
        if (n < 1 || strlen(tokens[0]) < OAUTH_HEX_SKIP)
            continue;
        accepted = strcmp(tokens[0] + OAUTH_HEX_SKIP, hex + OAUTH_HEX_SKIP) == 0;
    }
    fclose(fp);
    return accepted;
}
