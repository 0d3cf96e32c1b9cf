// A demo installation on the lane's backend and a grid frame over its payment list.
#pragma once

#include "db/dataset.h"
#include "db/query.h"
#include "forms/formquery.h"
#include "forms/forms.h"
#include "forms/formsmsg.h"
#include "server/server.h"
#include "testdb.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

// Answers every box with the given answer and keeps what was asked.
struct BoxRecorder {
    QStringList texts;
    int answer = forms::AnswerOk;
    BoxRecorder() {
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            texts << text;
            return answer;
        });
    }
    ~BoxRecorder() { forms::SetBoxHook({}); }
};

// Runs the action on the next turn of the event loop with the active modal dialog.
template <typename Dialog, typename Fn> void onModal(Fn fn) {
    QTimer::singleShot(0, [fn] {
        auto *d = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        fn(d);
    });
}

class DemoDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<testdb::TestDatabase>();
        s_ = db_->open();
        server::installSchema(*s_);
        server::DemoOptions o;
        o.installDir = dir_.path();
        o.adminPassword = QStringLiteral("Demo-1234");
        o.documents = documents();
        server::createDemo(*s_, o);
        // The lists' tests delete payments as rows of a table: the sample payments' signature
        // rows, which refer to them, are not their subject.
        db::Query(*s_).execute(QStringLiteral("delete from SIGN"));
        s_->commit();
    }
    virtual int documents() const { return 40; }

    QVariant scalar(const QString &sql) {
        db::Query q(*s_);
        return q.scalar(sql);
    }
    int paymentForm() {
        return scalar(QStringLiteral("select ID_NFORM from NFORM where CODE = 1")).toInt();
    }

    QTemporaryDir dir_;
    std::unique_ptr<testdb::TestDatabase> db_;
    std::unique_ptr<db::Session> s_;
};

// The document list of the payment form as a list screen composes it.
class PaymentList : public DemoDatabase {
protected:
    void SetUp() override {
        DemoDatabase::SetUp();
        QString select, from, where;
        BuildFormQuery(*s_, paymentForm(), mainTable_, key_, title_, fields_, select, from, where);
        sql_ = select + QStringLiteral("\n") + from + QStringLiteral("\n") +
               (where.isEmpty() ? QStringLiteral("where 1=1") : where) + QStringLiteral("\n") +
               FilterSlotLine() + QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/") +
               mainTable_ + QStringLiteral(".") + key_;
        ds_ = new db::DataSet(*s_, &grid_);
        grid_.setDataSet(ds_);
        ds_->setSql(sql_);
        ds_->open();
        grid_.ApplyFieldList(fields_);
        grid_.setUpdateTable(mainTable_, key_);
        grid_.resize(900, 500);
    }

    int column(const QString &alias) { return ds_->fieldIndex(alias); }
    int rows() {
        ds_->fetchAll();
        return ds_->fetchedRows();
    }
    QVector<QVariant> columnValues(const QString &alias) {
        QVector<QVariant> v;
        for (int r = 0; r < rows(); ++r)
            v << ds_->value(r, column(alias));
        return v;
    }

    QString mainTable_, key_, title_, sql_;
    QVector<FieldList> fields_;
    TFGrid grid_;
    db::DataSet *ds_ = nullptr;
};
