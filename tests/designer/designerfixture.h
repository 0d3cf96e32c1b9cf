// A schema with the form catalogues and three storage tables of a parent, a child and a
// grandchild form (a commented column, an amount, a foreign key) for the designer's tests.
#pragma once

#include "db/ddl.h"
#include "db/dialect.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include <gtest/gtest.h>
#include <memory>

// Prepares one database per test: installs the server's schema, creates the storage tables,
// registers them in NTABLE and chains forms 10, 11 and 12 through ID_NFORM_PARENT. SetUp works in
// dependency order, because insertForm looks up the table's key in tables_ and a child form needs
// the key of its parent. Tests then change rows with exec and read them back with scalar, field
// and the helpers built on these, all on the session s_. SetUp inserts no NFIELD rows itself; a
// test gets them by running the synchronisation.
class DesignerDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        server::registerPackages();
        db_ = std::make_unique<testdb::TestDatabase>();
        s_ = db_->open();
        server::installSchema(*s_);
        db::applyDdl(
            *s_,
            QStringLiteral(
                "CREATE TABLE DZBANK (ID NUMBER NOT NULL, NAME VARCHAR2(40), PRIMARY KEY (ID));\n"
                "CREATE TABLE DZDOC (ID NUMBER(10) NOT NULL, NUM VARCHAR2(20), SUMMA NUMBER(32,12),"
                " BANK_ID NUMBER, DOCDATE DATE, PRIMARY KEY (ID),"
                " FOREIGN KEY (BANK_ID) REFERENCES DZBANK(ID));\n"
                "COMMENT ON COLUMN DZDOC.NUM IS 'Номер документа';\n"
                "CREATE TABLE DZPAY (ID NUMBER NOT NULL, PURPOSE VARCHAR2(200), PRIMARY KEY "
                "(ID));\n"
                "COMMENT ON COLUMN DZPAY.PURPOSE IS 'Назначение';\n"
                "CREATE TABLE DZTAX (ID NUMBER NOT NULL, KBK CHAR(20), PRIMARY KEY (ID));\n"
                "CREATE TABLE DZODD (ID NUMBER NOT NULL, A VARCHAR2(5), F FLOAT, Z VARCHAR2(5), "
                "PRIMARY KEY (ID));\n"));
        int id = 1;
        // Keys and codes differ on purpose of lookup: code 1 gets key 101, code 4 gets 103, code
        // 13 gets 109. A test therefore compares types through typeCode, not by ID_STYPEFIELD.
        for (int code : {1, 2, 4, 7, 9, 10, 11, 12, 13}) {
            exec(QStringLiteral("insert into STYPEFIELD (ID_STYPEFIELD, CODE, TEXT) values "
                                "(%1, %2, 'Тип %2')")
                     .arg(100 + id++)
                     .arg(code));
        }
        // DZMISSING is registered here but not created above, which gives tests a form table that
        // the database lacks.
        for (const char *t : {"DZDOC", "DZPAY", "DZTAX", "DZODD", "DZMISSING", "DZBANK"})
            tables_[QLatin1String(t)] = insertTable(QLatin1String(t));
        parent_ = insertForm(10, QVariant(), QStringLiteral("DZDOC"));
        child_ = insertForm(11, parent_, QStringLiteral("DZPAY"));
        grandchild_ = insertForm(12, child_, QStringLiteral("DZTAX"));
        // Ends the fixture's own transaction, so that a later check of inTransaction() speaks of
        // the code under test.
        s_->commit();
    }

    // Does not commit: a test that needs its rows settled calls s_->commit() afterwards.
    void exec(const QString &sql) {
        db::Query q(*s_, sql);
        q.execute();
    }
    QVariant scalar(const QString &sql) {
        db::Query q(*s_);
        return q.scalar(sql);
    }
    qint64 insertTable(const QString &name) {
        const qint64 id = s_->dialect().nextSequenceValue(*s_, QStringLiteral("SEQUENCE_NTABLE"));
        db::Query q(*s_, QStringLiteral("insert into NTABLE (ID_NTABLE, NAME) values (:I, :N)"));
        q.bind(QStringLiteral("I"), id);
        q.bind(QStringLiteral("N"), name);
        q.execute();
        return id;
    }
    qint64 insertForm(int code, const QVariant &parent, const QString &table) {
        const qint64 id = s_->dialect().nextSequenceValue(*s_, QStringLiteral("SEQUENCE_NFORM"));
        db::Query q(*s_, QStringLiteral("insert into NFORM (ID_NFORM, ID_NFORM_PARENT, CODE, TEXT, "
                                        "ID_NTABLE) values (:I, :P, :C, :T, :TB)"));
        q.bind(QStringLiteral("I"), id);
        q.bind(QStringLiteral("P"), parent);
        q.bind(QStringLiteral("C"), code);
        q.bind(QStringLiteral("T"), QStringLiteral("Форма %1").arg(code));
        // An empty name stores null, a form without storage. A name absent from tables_ would
        // store 0, the default of QHash::value, and not null.
        q.bind(QStringLiteral("TB"), table.isEmpty() ? QVariant() : QVariant(tables_.value(table)));
        q.execute();
        return id;
    }
    // A field row of the form on the table, by NAME: the asked columns, or an empty list.
    QVariantList field(qint64 form, const QString &table, const QString &name,
                       const QString &columns) {
        // The column list goes into the text because SQL cannot bind column names; the values are
        // bound.
        db::Query q(*s_, QStringLiteral("select %1 from NFIELD where ID_NFORM = :F and "
                                        "ID_NTABLE = :T and NAME = :N")
                             .arg(columns));
        q.bind(QStringLiteral("F"), form);
        q.bind(QStringLiteral("T"), tables_.value(table));
        q.bind(QStringLiteral("N"), name);
        q.execute();
        QVariantList out;
        // Reads the first match and ignores further ones, so duplicates have to be counted
        // separately.
        if (q.next()) {
            for (int i = 0; i < q.fieldCount(); ++i)
                out << q.field(i);
        }
        return out;
    }
    // Returns 0 when the form has no such field, which tests use as the sign of absence.
    qint64 fieldId(qint64 form, const QString &table, const QString &name) {
        const QVariantList v = field(form, table, name, QStringLiteral("ID_NFIELD"));
        return v.isEmpty() ? 0 : v[0].toLongLong();
    }
    qint64 typeCode(const QVariant &typeId) {
        return scalar(QStringLiteral("select CODE from STYPEFIELD where ID_STYPEFIELD = %1")
                          .arg(typeId.toLongLong()))
            .toLongLong();
    }
    int fieldCount(qint64 form) {
        return scalar(QStringLiteral("select count(*) from NFIELD where ID_NFORM = %1").arg(form))
            .toInt();
    }

    // Declared before s_ so that it is destroyed after it: the session closes while its database
    // object still exists.
    std::unique_ptr<testdb::TestDatabase> db_;
    std::unique_ptr<db::Session> s_;
    QHash<QString, qint64> tables_;
    qint64 parent_ = 0, child_ = 0, grandchild_ = 0;
};
