#include "terminal.h"

void status_show(StatusLine& line, std::string text) {
    const int width = term_width(line.out);
    // The last column stays free: writing into it makes some terminals wrap.
    if (width > 1 && text.size() > size_t(width - 1)) text.resize(size_t(width - 1));
    std::string out(1, '\r');
    out += text;
    if (line.shown > text.size()) out.append(line.shown - text.size(), ' ');
    std::fputs(out.c_str(), line.out);
    std::fflush(line.out);
    line.shown = text.size();
}

void status_clear(StatusLine& line) {
    if (line.shown == 0) return;
    // Appended piecewise: a chain of operator+ here draws a false -Wrestrict from
    // the 32-bit cross compiler.
    std::string blank(1, '\r');
    blank.append(line.shown, ' ');
    blank += '\r';
    std::fputs(blank.c_str(), line.out);
    std::fflush(line.out);
    line.shown = 0;
}

void status_keep(StatusLine& line) {
    if (line.shown == 0) return;
    std::fputs("\n", line.out);
    std::fflush(line.out);
    line.shown = 0;
}
