/*
 * Formats printf-style text into a string sized by a first, measuring pass.
 */
#include "imgcore/text.h"

#include <cstdarg>
#include <cstdio>

std::string format_text(const char *fmt, ...)
{
    va_list args, again;
    va_start(args, fmt);
    // The measuring pass uses up args, so the writing pass needs this copy.
    va_copy(again, args);
    int len = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(len > 0 ? (size_t)len : 0, '\0');
    if (len > 0)
        vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}
