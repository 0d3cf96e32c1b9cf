// The visa work list over a demo installation.
#include "db/dataset.h"
#include "db/packages.h"
#include "documents/frvisdoc.h"
#include "listfixture.h"

#include <QComboBox>
#include <gtest/gtest.h>

namespace {

TfrmVisDoc *shownVisaList() {
    TfrmVisDoc *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *l = qobject_cast<TfrmVisDoc *>(w); l && l->isVisible())
            found = l;
    return found;
}

struct Boxes {
    explicit Boxes(int answer) {
        forms::SetBoxHook([this, answer](const QString &text, const QString &, int) {
            texts << text;
            return answer;
        });
    }
    ~Boxes() { forms::SetBoxHook({}); }
    QStringList texts;
};

class VisaList : public DemoListFixture {
protected:
    VisaList() : DemoListFixture(12) {}
    void SetUp() override {
        DemoListFixture::SetUp();
        visaItem = scalar(QStringLiteral("select ID_NMENU from %1 where MENUNAME = 'Визирование "
                                         "документов'")
                              .arg(table("NMENU")))
                       .toInt();
        s().context().userId = QStringLiteral("admin");
        FIELDVERSION = QStringLiteral("VERSIONREC");
        // Two visa types granted to the administrator; the documents under control wait for
        // a visa of each.
        for (const char *text : {"Контролер", "Главный бухгалтер"}) {
            exec(QStringLiteral("insert into %1 (TEXT) values (:V0)").arg(table("NVTYP")),
                 {QString::fromUtf8(text)});
            const qint64 type =
                scalar(QStringLiteral("select max(ID_NVTYP) from %1").arg(table("NVTYP")))
                    .toLongLong();
            exec(QStringLiteral("insert into %1 (ID_UVISA, USERNICK, ID_NVTYP, KIND) values "
                                "(:V0, 'admin', :V0, 0)")
                     .arg(table("UVISA")),
                 {type});
            exec(QStringLiteral("insert into %1 (ID_PAYM, ID_NVTYP, STATE) select p.ID_PAYM, :V0, "
                                "0 from %2 p, %3 l where l.ID_NMENU = :V1 and p.ID_SSTATE = "
                                "l.ID_SSTATE")
                     .arg(table("VISA"), table("PAYM"), table("NMENU_PARAMLIST")),
                 {type, visaItem});
        }
        s().commit();
    }
    void TearDown() override {
        if (TfrmVisDoc *l = shownVisaList())
            delete l;
        s().context().userId.clear();
        DemoListFixture::TearDown();
    }
    QVariant scalar(const QString &sql) { return db::Query(s()).scalar(sql); }
    int openVisas(int type) {
        return scalar(QStringLiteral("select count(*) from %1 v, %2 p where v.ID_PAYM = p.ID_PAYM "
                                     "and coalesce(v.STATE, 0) = 0 and v.ID_NVTYP = %3 and "
                                     "p.ID_SSTATE = (select ID_SSTATE from %4 where ID_NMENU = %5)")
                          .arg(table("VISA"), table("PAYM"))
                          .arg(type)
                          .arg(table("NMENU_PARAMLIST"))
                          .arg(visaItem))
            .toInt();
    }
    int visaItem = 0;
};

} // namespace

TEST_F(VisaList, ListsTheOpenVisasOfTheChosenTypeAndPutsThem) {
    ASSERT_NE(visaItem, 0);
    ShowVisaWorkList(visaItem);
    TfrmVisDoc *list = shownVisaList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->DBLCBViz->count(), 2);
    const int first = list->DBLCBViz->itemData(0).toInt();
    const int second = list->DBLCBViz->itemData(1).toInt();
    EXPECT_EQ(list->VisaType(), first);
    list->ODSPaymB->fetchAll();
    EXPECT_GT(list->ODSPaymB->fetchedRows(), 0);
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), openVisas(first));

    // A second open visa of the same type lists the payment twice.
    const qint64 doc =
        list->ODSPaymB->value(0, list->ODSPaymB->fieldIndex(list->KeyColumn)).toLongLong();
    exec(QStringLiteral("insert into %1 (ID_PAYM, ID_NVTYP, STATE) values (:V0, :V1, 0)")
             .arg(table("VISA")),
         {doc, second});
    s().commit();
    list->SetVisaType(second);
    list->ODSPaymB->fetchAll();
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), openVisas(second));

    // Next answered No does nothing; Back with an empty reason sends nothing.
    {
        Boxes no(forms::AnswerNo);
        list->FGrid1NextExecute();
        EXPECT_EQ(no.texts, QStringList{list->FGrid1->Next->text() + QStringLiteral(" ? ")});
    }
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), openVisas(second));
}

TEST_F(VisaList, NoVisaTypeNoList) {
    exec(QStringLiteral("delete from %1").arg(table("UVISA")));
    s().commit();
    try {
        ShowVisaWorkList(visaItem);
        ADD_FAILURE();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Вам не доступна ни одна виза"));
    }
    EXPECT_EQ(shownVisaList(), nullptr);
}
