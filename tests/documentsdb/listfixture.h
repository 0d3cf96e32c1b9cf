// A demo installation for the document list tests: the shared session, the payment list's menu
// item and the list window shown.
#pragma once

#include "core/datamodule.h"
#include "db/query.h"
#include "demousers.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "server/server.h"
#include "steps/steps.h"
#include "testdb.h"
#include "testscope.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

// Runs fn on the next modal window once it is shown (while the test runs).
inline void onModal(std::function<void(QWidget *)> fn) {
    QTimer::singleShot(0, TestScope(), [fn] {
        QWidget *w = QApplication::activeModalWidget();
        if (w)
            fn(w);
        else
            onModal(fn);
    });
}

// Answers every box with the given answer and keeps the texts shown.
struct Boxes {
    explicit Boxes(int answer = forms::AnswerOk) {
        forms::SetBoxHook([this, answer](const QString &text, const QString &, int) {
            texts << text;
            return answer;
        });
    }
    ~Boxes() { forms::SetBoxHook({}); }
    Boxes(const Boxes &) = delete;
    Boxes &operator=(const Boxes &) = delete;
    QStringList texts;
};

// The last document list window shown, or null.
inline TfrmAllDoc *ShownDocumentList() {
    TfrmAllDoc *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *l = qobject_cast<TfrmAllDoc *>(w); l && l->isVisible())
            found = l;
    return found;
}

class DemoListFixture : public ::testing::Test {
protected:
    explicit DemoListFixture(int documents) : documents_(documents) {}
    void SetUp() override {
        ReleaseAllDocs(); // documents pooled by earlier tests belong to their sessions
        server::registerPackages();
        RegisterDocumentSteps();
        s().open(db.database(), db.schema());
        server::installSchema(s());
        server::DemoOptions o;
        o.installDir = dir.path();
        o.adminPassword = QStringLiteral("Demo-1234");
        o.userPasswords = testdb::demoUserPasswords();
        o.documents = documents_;
        server::createDemo(s(), o);
        s().commit();
        item = db::Query(s())
                   .scalar(QStringLiteral("select ID_NMENU from %1 where MENUNAME = "
                                          "'Платежные документы'")
                               .arg(table("NMENU")))
                   .toInt();
    }
    void TearDown() override {
        CurrentUserId.clear();
        s().context().userId.clear();
        while (TfrmAllDoc *l = ShownDocumentList())
            delete l;
        ReleaseAllDocs();
        s().rollback();
        s().close();
    }
    db::Session &s() { return DM->OSMain; }
    // The user the program acts for from now on in this test, with his rights.
    void actAs(const QString &user) {
        CurrentUserId = user;
        s().context().userId = user;
    }
    QString table(const QString &name) { return s().schema() + QLatin1Char('.') + name; }
    void exec(const QString &sql, const QVariantList &values = {}) {
        db::Query q(s(), sql);
        for (int i = 0; i < values.size(); ++i)
            q.bind(QStringLiteral("V%1").arg(i), values[i]);
        q.execute();
    }

    testdb::TestDatabase db;
    TDM dm;
    QTemporaryDir dir;
    int item = 0;

private:
    int documents_;
};
