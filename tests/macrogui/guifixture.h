// Macro windows on the offscreen platform: runs a macro function for its text result and acts
// on the modal window the macro shows, found by its object name.
#pragma once

#include "macrofixture.h"

#include "macro/vclkav.h"

#include <QApplication>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>

class MacroGuiTest : public MacroTest {
protected:
    void TearDown() override {
        if (pending_)
            delete pending_;
        MacroTest::TearDown();
    }

    // The text (or the number as text) the function answers; "<failed>" when the run fails.
    QString call(const QString &module, const QString &procedure) {
        KavValue result;
        kav().ValueMake(&result);
        QString text = QStringLiteral("<failed>");
        if (KavCache->RunFunction(module, procedure, nullptr, &result)) {
            if (result.type == KAV_STRING)
                text = vclkav::scriptToText(result.u.s);
            else if (result.type == KAV_INTEGER)
                text = QString::number(result.u.i);
            else
                text = QStringLiteral("<type %1>").arg(result.type);
        }
        kav().ValueClear(&result);
        return text;
    }

    // Runs the action once on the first modal window of that object name that shows.
    void whenShown(const char *name, std::function<void(QWidget *)> action) {
        delete pending_;
        pending_ = new QTimer;
        pending_->setInterval(10);
        const QString wanted = QString::fromLatin1(name);
        QObject::connect(pending_, &QTimer::timeout, [this, wanted, action] {
            QWidget *w = QApplication::activeModalWidget();
            if (!w || w->objectName() != wanted || !w->isVisible())
                return;
            pending_->stop();
            action(w);
        });
        pending_->start();
    }

    template <class T> static T *child(QWidget *w, const char *name) {
        T *c = w->findChild<T *>(QString::fromLatin1(name));
        EXPECT_TRUE(c) << name;
        return c;
    }

    QTimer *pending_ = nullptr;
};
