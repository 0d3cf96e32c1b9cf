// The program's start-up to its main window, shared by the start-up benchmark (again and again in
// its own process) and its child program (once in a new process each time).
#pragma once

#include "core/datamodule.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/persist.h"
#include "shell/entry.h"
#include "shell/frlogin.h"
#include "shell/maincnt.h"
#include "shell/mainlinks.h"

#include <QApplication>
#include <QMainWindow>
#include <QStringList>
#include <memory>

// The administrator's password of the benchmark's installation.
inline const QString StartupAdminPassword = QStringLiteral("Bench-1234");

// What a start-up leaves open, closed when it goes.
struct StartedProgram {
    std::unique_ptr<TDM> dataModule;
    std::unique_ptr<QMainWindow> window;
    ~StartedProgram() {
        if (window)
            window->close();
        window.reset();
        dataModule.reset();
        StartupComplete = false;
        LayoutRoot = QStringLiteral("2.1/");
    }
};

// The program's start-up as `tarvoltine /B /L admin /P …` runs it: the batch sign-in's digest
// begun, the splash, the data module, the main window's start-up from the configuration file
// through the log-in, the main window shown and its first events processed.
inline void StartProgram(StartedProgram &started) {
    HeadlessMode = false;
    BatchSignIn = true;
    BatchLogin = QStringLiteral("admin");
    BatchPassword = StartupAdminPassword;
    PrepareBatchSignIn();
    ShowStartSplash();
    started.dataModule = std::make_unique<TDM>();
    auto form = std::make_unique<TForm1>();
    form->Create();
    form->show();
    started.window = std::move(form);
    QApplication::processEvents();
}

// Boxes of the start-up are collected; the run fails when one stood.
struct StartupBoxes {
    QStringList texts;
    StartupBoxes() {
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            texts << text;
            return int(AnswerOk);
        });
    }
    ~StartupBoxes() { SetMessageBoxHook({}); }
};
