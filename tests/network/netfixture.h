// An installation of the whole schema on the lane's backend for the network and calendar
// screens, with the message boxes and the operation log caught.
#pragma once

#include "core/datamodule.h"
#include "core/frlog.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/settings.h"
#include "db/query.h"
#include "forms/forms.h"
#include "server/server.h"
#include "testdb.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        server::registerPackages();
        s().open(db.database(), db.schema());
        server::installSchema(s());
        // Nobody signed on to an empty own registry: the first administrator, who holds the
        // right of every screen.
        NOFERROWIN = true;
        s().commit();
        FIELDVERSION = QStringLiteral("VERSIONREC");
        SetMessageBoxHook([this](const QString &text, const QString &caption, int) {
            boxes << caption + QLatin1Char('|') + text;
            return int(AnswerOk);
        });
        forms::SetBoxHook([this](const QString &text, const QString &caption, int) {
            boxes << caption + QLatin1Char('|') + text;
            return boxAnswer;
        });
        SetLogWindowSink([this](const QString &line) { log << line; });
    }
    void TearDown() override {
        SetLogWindowSink({});
        forms::SetBoxHook({});
        SetMessageBoxHook({});
        s().rollback();
        s().close();
        NOFERROWIN = false;
    }

    db::Session &s() { return DM->OSMain; }
    // The statement with %1 as the schema name and :V0, :V1 … bound in order.
    void exec(const QString &sql, const QVariantList &values = {}) {
        db::Query q(s(), sql.arg(s().schema()));
        for (int i = 0; i < values.size(); ++i)
            q.bind(QStringLiteral("V%1").arg(i), values[i]);
        q.execute();
    }
    QVariant scalar(const QString &sql) {
        db::Query q(s());
        return q.scalar(sql.arg(s().schema()));
    }
    // Runs the action on the modal window once it shows; closes it when the action left it open.
    template <typename W> static void whenShown(std::function<void(W *)> action) {
        QTimer::singleShot(0, [action] {
            auto *w = qobject_cast<W *>(QApplication::activeModalWidget());
            ASSERT_NE(w, nullptr);
            action(w);
            if (w->isVisible()) {
                ADD_FAILURE() << "the window stayed open";
                w->close();
            }
        });
    }

    // The reference rows of the network: currencies 810 and 840, account kinds, a node, a
    // crypto system, a bank-code kind and three categories. Committed.
    void seedReferences() {
        exec("insert into %1.sfi (ID_SFI, CODE, TEXT) values (1, '810', 'Рубль')");
        exec("insert into %1.sfi (ID_SFI, CODE, TEXT) values (2, '840', 'Доллар')");
        exec("insert into %1.sacc (ID_SACC, CODE, TEXT) values (1, 1, 'Корсчет')");
        exec("insert into %1.sacc (ID_SACC, CODE, TEXT) values (2, 2, 'Транзитный')");
        exec("insert into %1.node (ID_NODE, CODE, TEXT) values (1, 5, 'Узел пять')");
        exec("insert into %1.scryptosys (ID_SCRYPTOSYS, CODE, MODULE, TEXT) values "
             "(1, 1, 'c_openssl', 'OpenSSL')");
        exec("insert into %1.stbic (ID_STBIC, CODE, TEXT) values (1, 1, 'БИК')");
        exec("insert into %1.scat (ID_SCAT, CODE, TEXT) values (1, 'B', 'Вторая')");
        exec("insert into %1.scat (ID_SCAT, CODE, TEXT) values (2, 'A', 'Первая')");
        exec("insert into %1.scat (ID_SCAT, CODE, TEXT) values (3, 'C', 'Третья')");
        s().commit();
    }
    // A counterparty; its key.
    qint64 addCounterparty(int code, const QString &name, const QVariant &node = {}) {
        exec("insert into %1.nkorr (CODE, TEXT, AUTOROUTE, ID_NODE) values (:V0, :V1, 0, :V2)",
             {code, name, node.isNull() ? QVariant(QMetaType(QMetaType::LongLong)) : node});
        return scalar(QStringLiteral("select max(ID_NKORR) from %1.nkorr")).toLongLong();
    }
    // Types the text at the end of the line as a user would (any letters).
    static void typeText(QLineEdit *e, const QString &text) {
        e->setText(e->text() + text);
        emit e->textEdited(e->text());
    }
    // Fails the test when a modal window is open once the events run (a do-nothing command
    // that opened one), and closes it.
    static void expectNoModal() {
        QTimer::singleShot(0, [] {
            if (QWidget *w = QApplication::activeModalWidget()) {
                ADD_FAILURE() << "a window opened: " << w->windowTitle().toStdString();
                w->close();
            }
        });
    }

    testdb::TestDatabase db;
    TDM dm;
    QStringList boxes, log;
    int boxAnswer = forms::AnswerOk;
};
