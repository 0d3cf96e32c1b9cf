// The counterparty's categories: lines by code, ticks from the links, the save replacing the
// links, and the question on closing with unsaved ticks.
#include "netfixture.h"
#include "references/frkorrcatlnk.h"

#include <QListWidget>
#include <QPushButton>

namespace {

class Categories : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        seedReferences();
        korr = addCounterparty(1, QStringLiteral("Банк один"));
        other = addCounterparty(2, QStringLiteral("Банк два"));
        // A link of another counterparty and one whose category is gone.
        exec("insert into %1.lnkrct (ID_SCAT, ID_NKORR) values (3, :V0)", {other});
        exec("insert into %1.lnkrct (ID_SCAT, ID_NKORR) values (99, :V0)", {korr});
        s().commit();
    }
    // Sorting by key lets a test compare the result with a fixed list whatever order the save
    // inserted in. The query runs on the fixture's own session, so it would also see rows that
    // session has not committed; the test of a save checks inTransaction separately for that
    // reason.
    QList<qint64> links(qint64 id) {
        db::Query q(s(), QStringLiteral("select ID_SCAT from %1.lnkrct where ID_NKORR = :V0 "
                                        "order by ID_SCAT")
                             .arg(s().schema()));
        q.bind(QStringLiteral("V0"), id);
        q.execute();
        QList<qint64> ids;
        while (q.next())
            ids << q.field(0).toLongLong();
        return ids;
    }
    qint64 korr = 0, other = 0;
};

TEST_F(Categories, TwoTicksBecomeTheLinksAndAMissingCategoryIsDropped) {
    TKorrCatLnk form;
    ASSERT_TRUE(form.LoadLinks(korr));
    ASSERT_EQ(form.clInp->count(), 3);
    EXPECT_EQ(form.clInp->item(0)->text(), QStringLiteral("A - Первая"));
    EXPECT_EQ(form.clInp->item(2)->text(), QStringLiteral("C - Третья"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(form.clInp->item(i)->checkState(), Qt::Unchecked) << i;
    EXPECT_FALSE(form.changed());

    // OK without a click writes nothing: the stale link stays.
    form.show();
    form.btSave->click();
    EXPECT_EQ(links(korr), (QList<qint64>{99}));

    form.LoadLinks(korr);
    form.show();
    form.clInp->item(0)->setCheckState(Qt::Checked); // A, key 2
    form.clInp->item(1)->setCheckState(Qt::Checked); // B, key 1
    EXPECT_TRUE(form.changed());
    form.btSave->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(links(korr), (QList<qint64>{1, 2}));
    EXPECT_EQ(links(other), (QList<qint64>{3}));
    EXPECT_FALSE(s().inTransaction());

    form.LoadLinks(korr);
    EXPECT_EQ(form.clInp->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(form.clInp->item(1)->checkState(), Qt::Checked);
    EXPECT_EQ(form.clInp->item(2)->checkState(), Qt::Unchecked);
}

TEST_F(Categories, ClosingWithUnsavedTicksAsks) {
    // In the Yes case the third line is category C with key 3, so the stale 99 gives way to 3; the
    // other two answers must leave 99 untouched.
    const struct {
        int answer;
        bool staysOpen;
        QList<qint64> stored;
    } cases[] = {{forms::AnswerCancel, true, {99}},
                 {forms::AnswerNo, false, {99}},
                 {forms::AnswerYes, false, {3}}};
    for (const auto &c : cases) {
        // Each round starts again from the single link 99, so the outcome of one answer cannot
        // leak into the next.
        exec("delete from %1.lnkrct where ID_NKORR = :V0", {korr});
        exec("insert into %1.lnkrct (ID_SCAT, ID_NKORR) values (99, :V0)", {korr});
        s().commit();
        TKorrCatLnk form;
        form.LoadLinks(korr);
        form.show();
        form.clInp->item(2)->setCheckState(Qt::Checked);
        boxes.clear();
        // The answer must be set before reject(), because the box hook returns it while the
        // question is being asked.
        boxAnswer = c.answer;
        form.reject();
        EXPECT_EQ(boxes, QStringList{QStringLiteral("Сообщение|Внесены изменения, сохранить?")});
        EXPECT_EQ(form.isVisible(), c.staysOpen) << c.answer;
        EXPECT_EQ(links(korr), c.stored) << c.answer;
        if (c.staysOpen) {
            EXPECT_EQ(form.clInp->item(2)->checkState(), Qt::Checked);
        }
    }
}

} // namespace
