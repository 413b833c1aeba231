#ifndef RAVUZ_LOGNAMES_H
#define RAVUZ_LOGNAMES_H

/*
 * Names that come from the network (peer names, login names) are logged
 * through this: control characters, DEL and a backslash are written as
 * \xNN, so that a name cannot start a line of its own or pass
 * for another entry. Long names are cut and end in "...".
 */

#include <stddef.h>

#define RAVUZ_LOGNAME_MAX 200

/* Escaped copy of `name` (NULL gives "(null)") in `out`; gives `out`. */
const char* ravuz_log_name(const char* name, char* out, size_t size);

/* Declares `var` holding the escaped form of `name`. */
#define RAVUZ_LOGNAME(var, name) \
    char var[RAVUZ_LOGNAME_MAX]; \
    ravuz_log_name((name), var, sizeof(var))

#endif
