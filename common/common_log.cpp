/*
 * Formats the build time once for callers, and ends the process on a failed assertion, printing
 * the source path cut to its last component.
 */
#include "common/common_log.h"

#include <stdlib.h>
#include <string.h>

#include "common/common_assert.h"

static FILE* log_stream;

void common_log_init(void)
{
    log_stream = stdout;
}

/* Day of the week (0 = Sunday) of a Gregorian date. */
static int weekday_of(int year, int month, int day)
{
    static const int offset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as months of the year before, so a leap day affects only dates
    // after it.
    if (month < 3)
        year -= 1;
    // 1 March 2024 gives 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 = 5, Friday.
    return (year + year / 4 - year / 100 + year / 400 + offset[month - 1] + day) % 7;
}

/* __DATE__ is "Mmm dd yyyy" (day padded with a space), __TIME__ "hh:mm:ss". */
static void format_buildtime(char* out, size_t size)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* date = __DATE__;
    int month = 1;
    for (int i = 0; i < 12; i++) {
        if (strncmp(date, months[i], 3) == 0)
            month = i + 1;
    }
    // atoi skips the space that pads a one-digit day.
    int day = atoi(date + 4);
    int year = atoi(date + 7);
    snprintf(out, size, "%s %.3s %2d %s %d", days[weekday_of(year, month, day)], date, day,
             __TIME__, year);
}

const char* common_log_buildtime(void)
{
    static char stamp[32];
    // The static initializer fills the stamp on the first call only; concurrent first callers wait
    // for it.
    static const bool formatted = (format_buildtime(stamp, sizeof stamp), true);
    (void)formatted;
    return stamp;
}

const char* common_log_filename(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void tl_assert_fail(const char* expr, const char* file, int line, const char* func)
{
    // abort() need not flush stdio buffers, so pending output could be lost without this.
    fflush(stdout);
    fprintf(stderr, "assertion \"%s\" failed: file \"%s\", line %d, function %s\n", expr,
            common_log_filename(file), line, func);
    abort();
}
