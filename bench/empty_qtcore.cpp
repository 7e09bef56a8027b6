// The floor of a process start for ravelcam: a program that links QtCore
// and calls it once, so that the linker keeps it, and does nothing else.
// bench.py builds it and times it beside the program.

#include <QtGlobal>

int main()
{
    return qVersion()[0] == '\0';
}
