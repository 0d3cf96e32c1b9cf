// The reference-book screens on the test installation: a clerk who holds the read, edit and menu
// rights, message boxes answered by the test, and a helper that acts on the next modal window.
#pragma once

#include "sprfixture.h"

#include "forms/forms.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <functional>

// Runs the action on the modal window of the class once it is shown.
template <typename Dialog> void whenShown(std::function<void(Dialog *)> action) {
    QTimer::singleShot(0, [action] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr) << "no modal window of the expected class";
        action(dialog);
    });
}

class SprScreenTest : public SprTest {
protected:
    enum Right { EditRight = 5, ReadRight = 6, MenuRight = 7 };

    void SetUp() override {
        SprTest::SetUp();
        server::registerPackages();
        QStandardPaths::setTestModeEnabled(true);
        forgetLayouts();
        for (const char *t : Definitions)
            saved.append(rowsOf(t));
        for (int r : {EditRight, ReadRight, MenuRight})
            exec("insert into %1.sright (ID_SRIGHT, CODE, TEXT) values (:V0, :V1, 'r')",
                 {r, 900 + r});
        exec("insert into %1.users (ID_USERS, USERNICK) values (1, 'clerk')");
        grant(ReadRight);
        grant(EditRight);
        grant(MenuRight);
        exec("update %1.form set ID_SRIGHT_READ = 6");
        DM->OSMain.commit();
        DM->OSMain.context().userId = QStringLiteral("clerk");
        ResetAllSpr();
        forms::SetBoxHook([this](const QString &text, const QString &caption, int) {
            boxes << caption + '|' + text;
            return answers.isEmpty() ? int(forms::AnswerOk) : answers.takeFirst();
        });
    }
    void TearDown() override {
        forms::SetBoxHook({});
        DM->OSMain.context().userId.clear();
        DM->OSMain.rollback();
        for (const char *t : {"NMENU", "SMENU", "SKEY", "URIGHT", "USERS", "SRIGHT"})
            exec(QStringLiteral("delete from %1.") + t);
        // The definitions go back to the installation's, whatever the test changed.
        for (const char *t : Definitions)
            exec(QStringLiteral("delete from %1.") + t);
        for (int i = int(saved.size()) - 1; i >= 0; --i) {
            for (const QVariantList &row : saved[i].second) {
                QStringList marks;
                for (int c = 0; c < row.size(); ++c)
                    marks << QStringLiteral(":V%1").arg(c);
                exec(QStringLiteral("insert into %1.") + Definitions[i] + " (" +
                         saved[i].first.join(',') + ") values (" + marks.join(',') + ")",
                     row);
            }
        }
        DM->OSMain.commit();
        forgetLayouts();
        LayoutRoot = QStringLiteral("2.1/");
        SprTest::TearDown();
    }

    // The layouts this test process saves, under a root of its own (tests run side by side),
    // removed so that each test finds its screen in the layout the screen starts from.
    static void forgetLayouts() {
        LayoutRoot = QStringLiteral("test-references-%1/").arg(QCoreApplication::applicationPid());
        QSettings(QStringLiteral("Veltrona"), QStringLiteral("Tarvoltine"))
            .remove(LayoutRoot.chopped(1));
    }

    void grant(int right) {
        exec("insert into %1.uright (ID_URIGHT, USERNICK, ID_SRIGHT) values (:V0, 'clerk', :V0)",
             {right});
    }
    void revoke(int right) {
        exec("delete from %1.uright where ID_SRIGHT = :V0", {right});
        DM->OSMain.commit();
    }

    static constexpr const char *Definitions[] = {"LKPFL", "LKP",  "LINK",
                                                  "FIELD", "FORM", "STYPEFIELD"}; // children first
    // The columns and rows of a table.
    QPair<QStringList, QList<QVariantList>> rowsOf(const char *table) {
        db::Query q(DM->OSMain,
                    QStringLiteral("select * from %1.").arg(DM->OSMain.schema()) + table);
        q.execute();
        QStringList columns;
        for (int c = 0; c < q.fieldCount(); ++c) {
            const QString name = q.fieldName(c);
            columns << (name == "LEFT" ? '"' + name + '"' : name); // a reserved word
        }
        QList<QVariantList> rows;
        while (q.next()) {
            QVariantList row;
            for (int c = 0; c < q.fieldCount(); ++c)
                row << q.field(c);
            rows << row;
        }
        return {columns, rows};
    }

    QList<QPair<QStringList, QList<QVariantList>>> saved;
    QStringList boxes;
    QList<int> answers; // the buttons the user presses, in turn; none left: OK
};
