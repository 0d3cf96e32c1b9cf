// The application object of the program: no exception leaves an event handler.
#pragma once

#include <QApplication>

#include <exception>

// An exception that escapes an event handler (a command, a timer, a dialog's button) is shown and
// logged as the failure of that handler, and the event loop goes on. It must not travel on: Qt's
// widget library is built without exception support, so an exception passing through a dialog's
// exec() skips its clean-up and leaves the dialog pointing at the destroyed event loop, and the
// dialog's destruction later crashes the program.
class TApplication : public QApplication {
public:
    TApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;

    // How such an exception is told to the user: set by the floor that knows the screens' words
    // for a refusal of the database; without it, the exception's own text.
    using Wording = QString (*)(const std::exception &);
    static void setWording(Wording wording);
};
