// Plugins write their date as "dd.mm.yy" or "dd.mm.yyyy"; the tools show
// every one as "yyyy-mm-dd".
#pragma once

#include <cstdio>
#include <string>

namespace netrill_tools {

inline std::string PluginDate(const char* date) {
    if (date == nullptr) return "(none)";
    unsigned day = 0, month = 0, year = 0;
    int used = 0;
    if (std::sscanf(date, "%2u.%2u.%4u%n", &day, &month, &year, &used) != 3 || date[used] != '\0' || day < 1 ||
        day > 31 || month < 1 || month > 12) {
        return date;  // a form not known here is shown as it stands
    }
    if (used == 8) year += 2000;  // two digits: this century
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", year, month, day);
    return text;
}

}  // namespace netrill_tools
