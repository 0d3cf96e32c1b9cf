// A box asked during waited work shows the ordinary pointer; the wait cursors come back after.
#include "core/messages.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Answers the next box with its default button and tells what the pointer was meanwhile.
void answerNextBox(bool &overridden, bool &seen) {
    QTimer::singleShot(0, [&overridden, &seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            answerNextBox(overridden, seen);
            return;
        }
        seen = true;
        overridden = QApplication::overrideCursor() != nullptr;
        box->done(QMessageBox::Yes);
    });
}

} // namespace

TEST(AskingCursor, BoxesShowTheArrowInsideWaitedWorkAndTheWaitCursorsComeBack) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool overridden = true;
    bool seen = false;
    answerNextBox(overridden, seen);
    MessageOrLog(QStringLiteral("Текст"), QStringLiteral("Ошибка"), MbIconError);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(overridden);

    seen = false;
    overridden = true;
    answerNextBox(overridden, seen);
    EXPECT_TRUE(ConfirmYesNo(QStringLiteral("Продолжить?")));
    EXPECT_TRUE(seen);
    EXPECT_FALSE(overridden);

    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QApplication::restoreOverrideCursor();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    QApplication::restoreOverrideCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}
