// The program's start-up once in a new process, the start-up benchmark's child: linked as the
// program is (its floors and their libraries, none of the benchmark's or the tests'), it starts the
// program's main window on the installation of TARVOLTINE_HOME, prints "shown" once the window is
// up and its first events are processed, then closes it.
#include "core/russian.h"
#include "startupprogram.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char **argv) {
    // As the program: local times without a zone file read per conversion.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QApplication app(argc, argv);
    UseRussianTexts();
    StartupBoxes boxes;
    {
        StartedProgram started;
        StartProgram(started);
        std::fputs("shown\n", stdout);
        std::fflush(stdout);
    }
    for (const QString &text : boxes.texts)
        std::fprintf(stderr, "box: %s\n", text.toLocal8Bit().constData());
    return boxes.texts.isEmpty() ? 0 : 1;
}
