// The main-menu editor of the demo, as its administrator uses it: a name longer than its column,
// typed for a group or an item, is refused naming the field, and nothing is stored until it fits.
#include "demoinstall.h"

#include "admin/editmenu.h"
#include "admin/frmenu.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

using namespace demoinstall;

class MenuEditor : public DemoInstallation<0> {};

// ASSERT inside a handler lambda leaves that lambda only, so what the dialogs say is gathered in
// outer variables and compared once the menu action has returned.
TEST_F(MenuEditor, ANameLongerThanItsColumnIsRefusedNamingTheField) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    QAction *settings = shownAction(form.get(), QStringLiteral("Настройка меню"));
    ASSERT_NE(settings, nullptr);
    // With no such group min() yields NULL, which reads as 0 and stops the test at the check
    // below.
    const qint64 group =
        scalar(QStringLiteral("select min(ID_NMENUGROUP) from %S.NMENUGROUP where GROUPNAME = "
                              ":NAME"),
               {{QStringLiteral("NAME"), QStringLiteral("Операции")}})
            .toLongLong();
    ASSERT_GT(group, 0);
    // The letter takes two bytes in UTF-8, so 255 of them are 510 bytes: the name fits only if the
    // limit counts characters. One more makes 256, the number the refusal must quote.
    const QString fits = QString(255, QChar(0x0416));
    const QString longer = fits + QLatin1Char('x');
    QStringList groupBoxes, itemBoxes;
    QString groupName;
    bool renamed = false;
    qint64 item = 0;
    onModal<TfrmMenu>([&](TfrmMenu *menu) {
        // A group of its own, renamed as the tree's editor renames it.
        menu->selectGroup(group);
        // On failure the reason goes into groupBoxes, so the comparison after the dialog closes
        // fails and shows it.
        if (!menu->AddGroup(false)) {
            groupBoxes << QStringLiteral("no group: ") + boxes.join(u'|');
            menu->reject();
            return;
        }
        menu->tree()->EndNodeEdit();
        const qint64 added = menu->currentGroup();
        boxes.clear();
        EXPECT_FALSE(menu->RenameGroup(added, longer));
        groupBoxes << boxes.join(u'|');
        // Read between the two renames: after the refusal the row must still hold the name the
        // group was created with.
        groupName = scalar(QStringLiteral("select GROUPNAME from %S.NMENUGROUP where "
                                          "ID_NMENUGROUP = :ID"),
                           {{QStringLiteral("ID"), added}})
                        .toString();
        renamed = menu->RenameGroup(added, fits);

        // An item of the group typed in the item editor and saved with its OK button.
        menu->selectGroup(added);
        // Registered before AddItem below, which brings up the editor this handler serves.
        onModal<TfrmEditMenu>([&](TfrmEditMenu *editor) {
            item = editor->item().value(QStringLiteral("ID_NMENU")).toLongLong();
            editor->setFieldId(QStringLiteral("ID_SRIGHT"),
                               scalar(QStringLiteral("select min(ID_SRIGHT) from %S.SRIGHT")));
            auto *name = editor->findChild<QLineEdit *>(QStringLiteral("MENUNAME"));
            auto *buttons = editor->findChild<QDialogButtonBox *>();
            ASSERT_NE(name, nullptr);
            ASSERT_NE(buttons, nullptr);
            QPushButton *ok = nullptr;
            // Found by role, so the test does not depend on the button's caption.
            for (QAbstractButton *b : buttons->buttons())
                if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole)
                    ok = qobject_cast<QPushButton *>(b);
            ASSERT_NE(ok, nullptr);
            name->setFocus();
            // insert() leaves the cursor behind the final 'x', where the Backspace below needs it.
            name->insert(longer);
            boxes.clear();
            ok->click();
            itemBoxes << boxes.join(u'|');
            EXPECT_TRUE(editor->isVisible());
            // The editor already has an id for the item, but a refused save must leave no row
            // under it.
            EXPECT_EQ(scalar(QStringLiteral("select count(*) from %S.NMENU where ID_NMENU = :ID"),
                             {{QStringLiteral("ID"), item}})
                          .toInt(),
                      0);
            // Removes the 'x': 256 characters become 255, and the same open editor can save.
            QTest::keyClick(name, Qt::Key_Backspace);
            boxes.clear();
            ok->click();
            // A save without a box joins to an empty string, the second entry expected below.
            itemBoxes << boxes.join(u'|');
            // Closes an editor that refused again, so that a failure does not leave it waiting.
            if (editor->isVisible())
                editor->reject();
        });
        menu->AddItem();
        menu->reject();
    });
    // The handlers above run within this call, so the results are complete only after it.
    settings->trigger();
    EXPECT_EQ(groupBoxes, QStringList{QStringLiteral(
                              "В поле \"Имя группы\" 256 символов, а помещается не более 255")});
    EXPECT_EQ(groupName, QStringLiteral("Новая группа"));
    EXPECT_TRUE(renamed) << boxes.join(u'|').toStdString();
    EXPECT_EQ(itemBoxes, (QStringList{QStringLiteral("В поле \"Название пункта меню\" 256 "
                                                     "символов, а помещается не более 255"),
                                      QString()}));
    EXPECT_EQ(scalar(QStringLiteral("select MENUNAME from %S.NMENU where ID_NMENU = :ID"),
                     {{QStringLiteral("ID"), item}})
                  .toString(),
              fits);
    stop(form);
}

} // namespace
