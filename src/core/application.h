// The application object of the program: no exception leaves an event handler.
#pragma once

#include <QApplication>

// An exception that escapes an event handler (a command, a timer, a dialog's button) is shown and
// logged as the failure of that handler, and the event loop goes on. It must not travel on: Qt's
// widget library is built without exception support, so an exception passing through a dialog's
// exec() skips its clean-up and leaves the dialog pointing at the destroyed event loop, and the
// dialog's destruction later crashes the program.
class TApplication : public QApplication {
public:
    TApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};
